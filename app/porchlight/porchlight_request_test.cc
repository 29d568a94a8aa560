#include "app/porchlight/porchlight_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/porchlight/porchlight_errors.h"
#include "app/porchlight/porchlight_trust.h"
#include "tests/support/scoped_env.h"

namespace tby::porchlight {
namespace {

// "<status> <code>" of the HttpError `f` raises, or "<accepted>".
template <class F>
std::string refusal_of(F&& f) {
  try {
    f();
  } catch (const HttpError& e) {
    return std::to_string(e.status()) + " " + e.code();
  }
  return "<accepted>";
}

using tby::testing::ScopedEnv;

TEST(SplitTarget, PathAndQueryOfEveryTargetForm) {
  struct Case {
    const char* name;
    std::string target;
    std::string path;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"origin form", "/api/children?limit=5", "/api/children", "limit=5"},
      {"no query", "/health", "/health", ""},
      {"empty query", "/health?", "/health", ""},
      {"second question mark stays in the query", "/a?b=1?c", "/a", "b=1?c"},
      {"fragment dropped", "/a#frag", "/a", ""},
      {"fragment before the query hides it", "/a#f?x=1", "/a", ""},
      {"query before fragment", "/a?x=1#f", "/a", "x=1"},
      {"parameters of the last segment", "/health;v=1", "/health", ""},
      {"semicolon in an inner segment stays", "/a;x/b", "/a;x/b", ""},
      {"parameters and query", "/a/b;p?q=1", "/a/b", "q=1"},
      {"double slash opens an authority", "//health", "", ""},
      {"authority then path", "//host/x/y", "/x/y", ""},
      {"authority then query", "//host?q", "", "q"},
      {"absolute form", "http://example.org/api/x?y", "/api/x", "y"},
      {"scheme without authority", "mailto:x", "x", ""},
      {"colon after a slash is no scheme", "/a:b", "/a:b", ""},
      {"scheme must start with a letter", "1a:b", "1a:b", ""},
      {"percent escapes intact", "/a%2Fb?x=%41", "/a%2Fb", "x=%41"},
      {"asterisk", "*", "*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestTarget t = split_target(c.target);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.query, c.query);
  }
}

TEST(NormalizePath, AcceptedPaths) {
  struct Case {
    const char* name;
    std::string raw;
    std::string normalised;
  };
  const std::vector<Case> cases = {
      {"root", "/", "/"},
      {"empty and dot segments", "/api//children/./", "/api/children"},
      {"trailing slash", "/health/", "/health"},
      {"many leading slashes", "////health", "/health"},
      {"leading slashes then inner double", "///a//b", "/a/b"},
      {"encoded dot segment", "/%2e/x", "/x"},
      {"three dots pass", "/a/.../b", "/a/.../b"},
      {"plus stays", "/a+b", "/a+b"},
      {"encoded utf-8", "/caf%C3%A9", "/caf\u00e9"},
      {"lower-case escapes", "/caf%c3%a9", "/caf\u00e9"},
      {"bad utf-8 escape becomes U+FFFD", "/x%C3", "/x\ufffd"},
      {"truncated then ascii", "/%E2%82z", "/\ufffdz"},
      {"percent without hex stays", "/100%/a%zz/%4", "/100%/a%zz/%4"},
      {"raw latin-1 byte", "/caf\xe9", "/caf\u00e9"},
      {"raw byte beside an escape", "/%C3\xa9", "/\ufffd\u00a9"},
      {"relative target", "x/y", "/x/y"},
      {"relative dot keeps its dot", ".", "/."},
      {"escaped space", "/a%20b", "/a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_path(c.raw), c.normalised);
  }
}

TEST(NormalizePath, RefusedPaths) {
  struct Case {
    const char* name;
    std::string raw;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"encoded dot-dot", "/a/%2e%2e/b", "404 not_found"},
      {"capital encoded dot-dot", "/x/%2E%2E/y", "404 not_found"},
      {"plain dot-dot", "/a/../b", "404 not_found"},
      {"dot-dot at the end", "/a/..", "404 not_found"},
      {"encoded slash", "/a/..%2fb", "404 not_found"},
      {"capital encoded slash", "/static/a%2Fb", "404 not_found"},
      {"encoded backslash", "/static/a%5Cb", "404 not_found"},
      {"lower encoded backslash", "/static/a%5cb", "404 not_found"},
      {"raw backslash", "/a\\b", "404 not_found"},
      {"encoded nul", "/index.html%00.png", "400 invalid_request"},
      {"raw nul", std::string("/a\0b", 4), "400 invalid_request"},
      {"nul on an api path", "/api/children/%00", "400 invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of([&] { normalize_path(c.raw); }), c.refusal);
  }
}

TEST(ParseQuery, NamesToValuesInOrder) {
  struct Case {
    const char* name;
    std::string query;
    QueryMap expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"repeated and blank", "a=1&a=&b", {{"a", {"1", ""}}, {"b", {""}}}},
      {"pieces without equals", "a&a=&b=1+2", {{"a", {"", ""}}, {"b", {"1 2"}}}},
      {"empty pieces skipped", "&&x=1&&", {{"x", {"1"}}}},
      {"split at the first equals", "k=a=b", {{"k", {"a=b"}}}},
      {"semicolon is no separator", "a=1;b=2", {{"a", {"1;b=2"}}}},
      {"escaped plus is a plus", "q=%2B1+2", {{"q", {"+1 2"}}}},
      {"escaped names", "%61%62=c", {{"ab", {"c"}}}},
      {"utf-8 value", "n=%C3%A9", {{"n", {"\u00e9"}}}},
      {"bad utf-8 value", "n=%FF", {{"n", {"\ufffd"}}}},
      {"empty name kept", "=v", {{"", {"v"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_query(c.query), c.expected);
  }
}

TEST(TransferEncoding, OnlyOneIdentityLinePasses) {
  struct Case {
    const char* name;
    std::vector<std::string_view> values;
    std::string outcome;
  };
  const std::string refused = "400 unsupported_transfer_encoding";
  const std::vector<Case> cases = {
      {"none", {}, "<accepted>"},
      {"identity", {"identity"}, "<accepted>"},
      {"identity in capitals with blanks", {" IDENTITY "}, "<accepted>"},
      {"identity list", {"identity, Identity"}, "<accepted>"},
      {"chunked", {"chunked"}, refused},
      {"identity then chunked", {"identity, chunked"}, refused},
      {"empty value", {""}, refused},
      {"empty piece", {"identity,"}, refused},
      {"two identity lines", {"identity", "identity"}, refused},
      {"gzip", {"gzip"}, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of([&] { check_transfer_encoding(c.values); }), c.outcome);
  }
}

TEST(DeclaredLength, ValuesAndRefusals) {
  ScopedEnv cap("MAX_REQUEST_BODY_BYTES", nullptr);
  struct Case {
    const char* name;
    std::vector<std::string_view> values;
    bool upload;
    std::string outcome;  // the length, or the refusal
  };
  const std::string bad = "400 invalid_request";
  const std::string too_large = "413 payload_too_large";
  const std::vector<Case> cases = {
      {"no field", {}, false, "0"},
      {"plain", {"12"}, false, "12"},
      {"blanks around", {"  12 "}, false, "12"},
      {"leading zeros", {"007"}, false, "7"},
      {"zero", {"0"}, false, "0"},
      {"two equal fields", {"5", "5"}, false, bad},
      {"comma list", {"5, 5"}, false, bad},
      {"plus sign", {"+12"}, false, bad},
      {"minus sign", {"-1"}, false, bad},
      {"exponent", {"1e3"}, false, bad},
      {"hex", {"0x10"}, false, bad},
      {"inner blank", {"12 34"}, false, bad},
      {"empty", {""}, false, bad},
      {"arabic-indic digit", {"\u0661"}, false, bad},
      {"at the cap", {"1048576"}, false, "1048576"},
      {"one above the cap", {"1048577"}, false, too_large},
      {"huge", {"99999999999999999999999999999"}, false, too_large},
      {"upload at its cap", {"16777216"}, true, "16777216"},
      {"upload above its cap", {"16777217"}, true, too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    std::string refusal = refusal_of([&] { got = std::to_string(declared_length(c.values, c.upload)); });
    EXPECT_EQ(refusal == "<accepted>" ? got : refusal, c.outcome);
  }
}

TEST(BodyLimit, FromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::int64_t cap;
  };
  const std::vector<Case> cases = {
      {nullptr, 1048576}, {"", 1048576},   {"0", 1048576},    {"-5", 1048576},
      {"abc", 1048576},   {" 2048 ", 2048}, {"0002048", 2048}, {"20 48", 1048576},
      {"1.5", 1048576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    ScopedEnv env("MAX_REQUEST_BODY_BYTES", c.value);
    EXPECT_EQ(body_limit(), c.cap);
  }
  // A raised general cap also raises an upload's.
  ScopedEnv env("MAX_REQUEST_BODY_BYTES", "20000000");
  std::vector<std::string_view> v = {"20000000"};
  EXPECT_EQ(declared_length(v, true), 20000000);
  ScopedEnv small("MAX_REQUEST_BODY_BYTES", "10");
  std::vector<std::string_view> eleven = {"11"};
  EXPECT_EQ(refusal_of([&] { declared_length(eleven, false); }), "413 payload_too_large");
  EXPECT_EQ(declared_length(eleven, true), 11);
}

TEST(UploadRequest, ShapeOfThePathAndMethod) {
  struct Case {
    const char* method;
    const char* path;
    bool upload;
  };
  const std::vector<Case> cases = {
      {"PUT", "/api/documents/DOC-0001/content", true},
      {"POST", "/api/documents/DOC-0001/bytes", true},
      {"POST", "/api/documents/x/y/bytes", true},
      {"GET", "/api/documents/DOC-0001/content", false},
      {"PATCH", "/api/documents/DOC-0001/content", false},
      {"PUT", "/api/documents/DOC-0001", false},
      {"PUT", "/api/documentsX/content", false},
      {"PUT", "/api/children/CHD-0001/content", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(is_upload_request(c.method, c.path), c.upload);
  }
}

TEST(ForceHttps, OnlyTrueInAnyCase) {
  struct Case {
    const char* value;
    bool on;
  };
  const std::vector<Case> cases = {{nullptr, false}, {"", false},      {"true", true},
                                   {" TRUE ", true}, {"True ", true},  {"1", false},
                                   {"yes", false},   {"truee", false}, {"t rue", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    ScopedEnv env("FORCE_HTTPS", c.value);
    EXPECT_EQ(force_https_enabled(), c.on);
  }
}

TEST(TrustedPeer, LoopbackAndListedProxies) {
  struct Case {
    const char* proxies;  // TRUSTED_PROXIES, nullptr: unset
    const char* address;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {nullptr, "127.0.0.1", true},
      {nullptr, "127.8.9.10", true},
      {nullptr, "::1", true},
      {nullptr, "::ffff:127.0.0.1", true},
      {nullptr, "0:0:0:0:0:0:0:1", true},
      {nullptr, "10.0.0.1", false},
      {nullptr, "::2", false},
      {nullptr, "", false},
      {nullptr, "localhost", false},
      {nullptr, "128.0.0.1", false},
      {"10.0.0.1", "10.0.0.1", true},
      {" 10.0.0.2 , 10.0.0.1 ", "10.0.0.1", true},
      {"10.0.0.2,,", "10.0.0.1", false},
      {"10.0.0.0/8", "10.0.0.1", false},
      {"fd00::0:7", "fd00::7", true},
      {"10.0.0.1", "::ffff:10.0.0.1", true},
      {"proxy.internal", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proxies ? c.proxies : "<unset>") + " / " + c.address);
    ScopedEnv env("TRUSTED_PROXIES", c.proxies);
    EXPECT_EQ(is_trusted_peer(c.address), c.trusted);
  }
}

TEST(LoggableRequestLine, MasksQueryValuesOnly) {
  struct Case {
    const char* line;
    const char* logged;
  };
  const Case cases[] = {
      {"GET /a HTTP/1.1", "GET /a HTTP/1.1"},
      {"GET /a?x=1&limit=2 HTTP/1.1", "GET /a?x=***&limit=2 HTTP/1.1"},
      {"GET /a?x=1#frag=2 HTTP/1.1", "GET /a?x=*** HTTP/1.1"},
      {"GET /a#x?y=1 HTTP/1.1", "GET /a HTTP/1.1"},
      {"GET  /a?x=1\t HTTP/1.1", "GET  /a?x=***\t HTTP/1.1"},
      {"GET /a?&&x=1& HTTP/1.1", "GET /a?&&x=***& HTTP/1.1"},
      {"GET /a?x==1 HTTP/1.1", "GET /a?x=*** HTTP/1.1"},
      {"GET /a?as_of=2025&as_known_at=&offset=+1 HTTP/1.1",
       "GET /a?as_of=2025&as_known_at=&offset=+1 HTTP/1.1"},
      {"GET /a?limit%3D5=secret HTTP/1.1", "GET /a?limit%3D5=*** HTTP/1.1"},
      {"/a?x=1 /b?y=2", "/a?x=*** /b?y=***"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(loggable_request_line(c.line), c.logged) << c.line;
}

}  // namespace
}  // namespace tby::porchlight
