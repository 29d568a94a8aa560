#include "app/porchlight/porchlight_auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/porchlight/porchlight_errors.h"
#include "app/porchlight/porchlight_test_support.h"
#include "platform/errors/errors.h"
#include "tests/support/scoped_env.h"

namespace tby::porchlight {
namespace {

constexpr double kNow = 1800000000.0;
constexpr const char* kSecret = "s3cr3t-for-tests";
constexpr const char* kHs256 = R"({"alg":"HS256","typ":"JWT"})";

using testing::b64u;

// A token signed with the test secret unless told otherwise.
std::string token(std::string_view header_json, std::string_view payload_json,
                  std::string_view secret = kSecret) {
  return testing::signed_token(header_json, payload_json, secret);
}

// Signs the two segment texts exactly as given, so that a token whose only
// defect is a segment's encoding carries a valid signature.
std::string signed_segments(const std::string& header_segment, const std::string& payload_segment) {
  const std::string input = header_segment + "." + payload_segment;
  return input + "." + b64u(testing::hmac_sha256(kSecret, input));
}

// The same segment in the "+" "/" alphabet; it must have had a "-" or "_".
std::string standard_alphabet(std::string segment) {
  bool changed = false;
  for (char& c : segment) {
    if (c == '-' || c == '_') {
      c = c == '-' ? '+' : '/';
      changed = true;
    }
  }
  if (!changed) ADD_FAILURE() << "segment has no URL-safe character: " << segment;
  return segment;
}

std::string bearer(std::string_view payload_json) { return "Bearer " + token(kHs256, payload_json); }

using tby::testing::ScopedEnv;

// "ok:<corp>|<role>" or the error's "<status or kind>:<code>".
std::string outcome(const std::function<std::pair<std::string, std::string>()>& f) {
  try {
    auto [corp, role] = f();
    return "ok:" + corp + "|" + role;
  } catch (const HttpError& e) {
    return std::to_string(e.status()) + ":" + e.code();
  } catch (const PermissionDenied& e) {
    return "perm:" + e.code();
  } catch (const AppError& e) {
    return "other:" + e.code();
  }
}

TEST(B64uDecode, StrictUnpaddedUrlSafe) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> bytes;  // nullopt: invalid_base64
  };
  const Case cases[] = {
      {"one byte", "QQ", "A"},
      {"unused bits set are ignored", "QR", "A"},
      {"two bytes", "QUI", "AB"},
      {"three bytes", "QUJD", "ABC"},
      {"url alphabet", "-_-_", std::string("\xfb\xff\xbf", 3)},
      {"empty", "", std::nullopt},
      {"remainder one", "QUJDR", std::nullopt},
      {"single char", "Q", std::nullopt},
      {"padding", "QQ==", std::nullopt},
      {"standard alphabet plus", "a+bc", std::nullopt},
      {"standard alphabet slash", "a/bc", std::nullopt},
      {"whitespace", " QQ", std::nullopt},
      {"non-ascii", "Q\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.bytes) {
      EXPECT_EQ(b64u_decode(c.input), *c.bytes) << c.name;
    } else {
      try {
        b64u_decode(c.input);
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const InvalidValue& e) {
        EXPECT_EQ(e.code(), "invalid_base64") << c.name;
      }
    }
  }
}

TEST(ValidNumClaim, NumbersThatAreFiniteAndNotBooleans) {
  struct Case {
    const char* name;
    Value value;
    bool numeric;
  };
  const Case cases[] = {
      {"integer", 5, true},
      {"negative", -5, true},
      {"unsigned beyond int64", Value(std::uint64_t{18446744073709551615ull}), true},
      {"fraction", 1.5, true},
      {"true", true, false},
      {"false", false, false},
      {"nan", std::numeric_limits<double>::quiet_NaN(), false},
      {"infinity", std::numeric_limits<double>::infinity(), false},
      {"text", "1800000000", false},
      {"null", nullptr, false},
      {"list", Value::array({1}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_num_claim(c.value), c.numeric) << c.name;
}

TEST(ConstantTimeEqual, LengthsAndBytes) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

TEST(VerifyJwt, TokenRules) {
  ScopedEnv secret("JWT_SECRET", kSecret);
  const std::string good = token(kHs256, R"({"exp":1800000060,"corp":"alpha-corp","role":"owner"})");
  const std::string header_seg = b64u(kHs256);
  const std::string exp_seg = b64u(R"({"exp":1800000060})");            // 24 characters
  const std::string odd_seg = b64u(R"({"exp":1800000060,"x":"???"})");  // holds "_", needs "=="
  const std::string body = header_seg + "." + exp_seg;
  const std::string sig = b64u(testing::hmac_sha256(kSecret, body));
  std::string deep(100000, '[');
  deep += std::string(100000, ']');

  struct Case {
    const char* name;
    std::string auth;
    std::string expected;
  };
  const Case cases[] = {
      {"valid", "Bearer " + good, "ok:alpha-corp|owner"},
      {"prefix in capitals", "BEARER " + good, "ok:alpha-corp|owner"},
      {"spaces after the prefix and at the end", "bEaReR    " + good + "   ", "ok:alpha-corp|owner"},
      {"tab after the word", "Bearer\t" + good, "401:unauthorized"},
      {"other scheme", "Basic " + good, "401:unauthorized"},
      {"no header", "", "401:unauthorized"},
      {"prefix only", "Bearer ", "401:unauthorized"},
      {"null token", "Bearer NuLl", "401:unauthorized"},
      {"undefined token", "Bearer undefined", "401:unauthorized"},
      {"two segments", "Bearer " + body, "401:unauthorized"},
      {"four segments", "Bearer " + body + "." + sig + "." + sig, "401:unauthorized"},
      {"empty signature", "Bearer " + body + ".", "401:unauthorized"},
      {"padded signature", "Bearer " + body + "." + sig + "=", "401:unauthorized"},
      // Correctly signed, so only the strict decoding of the payload refuses them.
      {"control: payload signed as written", "Bearer " + signed_segments(header_seg, exp_seg),
       "ok:|"},
      {"payload remainder one", "Bearer " + signed_segments(header_seg, exp_seg + "A"),
       "401:unauthorized"},
      {"payload in the standard alphabet",
       "Bearer " + signed_segments(header_seg, standard_alphabet(odd_seg)), "401:unauthorized"},
      {"payload padded", "Bearer " + signed_segments(header_seg, odd_seg + "=="),
       "401:unauthorized"},
      {"non-ascii in the token", "Bearer " + body + "." + sig + "\xc3\xa9", "401:unauthorized"},
      {"alg lower case", "Bearer " + token(R"({"alg":"hs256"})", R"({"exp":1800000060})"),
       "401:unauthorized"},
      {"alg none", "Bearer " + token(R"({"alg":"none"})", R"({"exp":1800000060})"), "401:unauthorized"},
      {"no alg", "Bearer " + token(R"({"typ":"JWT"})", R"({"exp":1800000060})"), "401:unauthorized"},
      {"alg not text", "Bearer " + token(R"({"alg":256})", R"({"exp":1800000060})"), "401:unauthorized"},
      {"header an array", "Bearer " + token(R"(["HS256"])", R"({"exp":1800000060})"), "401:unauthorized"},
      {"payload an array", "Bearer " + token(kHs256, R"([1800000060])"), "401:unauthorized"},
      {"payload not json", "Bearer " + token(kHs256, R"({"exp":)"), "401:unauthorized"},
      {"payload not utf-8", "Bearer " + token(kHs256, "{\"exp\":1800000060,\"corp\":\"\xff\"}"),
       "401:unauthorized"},
      {"nesting beyond the reader's limit", "Bearer " + token(kHs256, deep), "401:unauthorized"},
      {"other secret", "Bearer " + token(kHs256, R"({"exp":1800000060})", "another"), "401:unauthorized"},
      {"signature over other text", "Bearer " + b64u(kHs256) + "." + b64u(R"({"exp":1800000061})") + "." + sig,
       "401:unauthorized"},
      {"exp absent", bearer(R"({"corp":"alpha-corp"})"), "401:unauthorized"},
      {"exp null", bearer(R"({"exp":null})"), "401:unauthorized"},
      {"exp text", bearer(R"({"exp":"1800000060"})"), "401:unauthorized"},
      {"exp true", bearer(R"({"exp":true})"), "401:unauthorized"},
      {"exp beyond double range", bearer(R"({"exp":1e400})"), "401:unauthorized"},
      {"exp NaN", bearer(R"({"exp":NaN})"), "401:unauthorized"},
      {"exp Infinity", bearer(R"({"exp":Infinity})"), "401:unauthorized"},
      {"exp equal to now", bearer(R"({"exp":1800000000})"), "401:unauthorized"},
      {"exp a fraction after now", bearer(R"({"exp":1800000000.25})"), "ok:|"},
      {"exp huge unsigned", bearer(R"({"exp":18446744073709551615})"), "ok:|"},
      {"exp integer beyond 64 bits", bearer(R"({"exp":100000000000000000000})"), "ok:|"},
      {"exp integer beyond double range", bearer("{\"exp\":1" + std::string(400, '0') + "}"),
       "401:unauthorized"},
      {"exp given twice, last wins", bearer(R"({"exp":1,"exp":1800000060})"), "ok:|"},
      {"nbf null", bearer(R"({"exp":1800000060,"nbf":null})"), "401:unauthorized"},
      {"nbf equal to now", bearer(R"({"exp":1800000060,"nbf":1800000000})"), "ok:|"},
      {"nbf in the future", bearer(R"({"exp":1800000060,"nbf":1800000001})"), "401:unauthorized"},
      {"nbf text", bearer(R"({"exp":1800000060,"nbf":"0"})"), "401:unauthorized"},
      {"corp_id when corp absent", bearer(R"({"exp":1800000060,"corp_id":"alpha-corp"})"),
       "ok:alpha-corp|"},
      {"tenant when corp empty", bearer(R"({"exp":1800000060,"corp":"","tenant":"beta-corp"})"),
       "ok:beta-corp|"},
      {"corp of spaces is set and trims to empty",
       bearer(R"({"exp":1800000060,"corp":"   ","corp_id":"alpha-corp"})"), "ok:|"},
      {"corp false and zero are not set",
       bearer(R"({"exp":1800000060,"corp":false,"corp_id":0,"tenant":" gamma "})"), "ok:gamma|"},
      {"integer corp in decimal", bearer(R"({"exp":1800000060,"corp":42})"), "ok:42|"},
      {"role trimmed", bearer(R"({"exp":1800000060,"role":" owner "})"), "ok:|owner"},
      {"user_role when role null", bearer(R"({"exp":1800000060,"role":null,"user_role":"nurse"})"),
       "ok:|nurse"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { return verify_jwt(c.auth, kNow); }), c.expected) << c.name;
  }
}

TEST(VerifyJwt, SecretUnsetOrEmptyRefusesEveryToken) {
  const std::string auth = bearer(R"({"exp":1800000060,"corp":"alpha-corp"})");
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv secret("JWT_SECRET", value);
    EXPECT_EQ(outcome([&] { return verify_jwt(auth, kNow); }), "401:unauthorized")
        << (value ? "empty" : "unset");
  }
}

TEST(BearerMode, OnlyTheWordJwt) {
  struct Case {
    std::optional<std::string> value;
    bool bearer;
  };
  const Case cases[] = {{"jwt", true}, {"  JWT\t", true}, {"Jwt", true}, {"jwts", false},
                        {"header", false}, {"", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    ScopedEnv mode("AUTH_MODE", c.value);
    EXPECT_EQ(bearer_mode(), c.bearer) << c.value.value_or("(unset)");
  }
}

std::vector<httpd::Header> hdrs(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<httpd::Header> out;
  for (auto [n, v] : list) out.push_back({n, v});
  return out;
}

TEST(ResolveAuth, TrustedHeaders) {
  ScopedEnv mode("AUTH_MODE", std::nullopt);
  ScopedEnv corps("ALLOWED_CORPS", std::nullopt);
  struct Case {
    const char* name;
    int route;
    std::vector<httpd::Header> headers;
    bool trusted;
    std::string expected;
  };
  const Case cases[] = {
      {"corp trimmed", 2, hdrs({{"X-Corp-Id", "  alpha-corp "}, {"X-Role", "viewer"}}), true,
       "ok:alpha-corp|viewer"},
      {"header names in any case, first occurrence",
       2, hdrs({{"x-corp-id", "beta-corp"}, {"X-CORP-ID", "alpha-corp"}, {"x-role", "nurse"}}), true,
       "ok:beta-corp|nurse"},
      {"untrusted peer", 2, hdrs({{"X-Corp-Id", "alpha-corp"}, {"X-Role", "owner"}}), false,
       "401:unauthorized"},
      {"untrusted peer on a portal route", 124, hdrs({{"X-Corp-Id", "alpha-corp"}}), false,
       "ok:alpha-corp|portal"},
      {"untrusted peer on the last portal route", 128,
       hdrs({{"X-Corp-Id", "alpha-corp"}, {"X-Role", "owner"}}), false, "ok:alpha-corp|portal"},
      {"untrusted peer just past the portal routes", 129,
       hdrs({{"X-Corp-Id", "alpha-corp"}, {"X-Role", "owner"}}), false, "401:unauthorized"},
      {"untrusted peer just before the portal routes", 123,
       hdrs({{"X-Corp-Id", "alpha-corp"}, {"X-Role", "owner"}}), false, "401:unauthorized"},
      {"untrusted peer on a portal route, unlisted corp", 124, hdrs({{"X-Corp-Id", "nope"}}),
       false, "perm:missing_corp"},
      {"no corp", 2, hdrs({{"X-Role", "owner"}}), true, "perm:missing_corp"},
      {"unlisted corp before the role", 2, hdrs({{"X-Corp-Id", "nope"}, {"X-Role", "bogus"}}), true,
       "perm:missing_corp"},
      {"empty X-Role hides X-User-Role", 2,
       hdrs({{"X-Corp-Id", "alpha-corp"}, {"X-Role", ""}, {"X-User-Role", "teacher"}}), true,
       "perm:missing_role"},
      {"X-User-Role when X-Role absent", 2,
       hdrs({{"X-Corp-Id", "alpha-corp"}, {"X-User-Role", "teacher"}}), true, "ok:alpha-corp|teacher"},
      {"no role at all", 2, hdrs({{"X-Corp-Id", "alpha-corp"}}), true, "perm:missing_role"},
      {"role not trimmed", 2, hdrs({{"X-Corp-Id", "alpha-corp"}, {"X-Role", "owner\xc2\xa0"}}), true,
       "perm:invalid_role"},
      {"role outside the route's set", 3, hdrs({{"X-Corp-Id", "alpha-corp"}, {"X-Role", "teacher"}}),
       true, "perm:insufficient_role"},
      {"portal route ignores the role", 124,
       hdrs({{"X-Corp-Id", "alpha-corp"}, {"X-Role", "viewer"}}), true, "ok:alpha-corp|portal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { return resolve_auth(c.route, c.headers, c.trusted); }), c.expected)
        << c.name;
  }
}

TEST(ResolveAuth, BearerTokens) {
  ScopedEnv mode("AUTH_MODE", " JWT ");
  ScopedEnv secret("JWT_SECRET", kSecret);
  ScopedEnv corps("ALLOWED_CORPS", std::nullopt);
  auto with = [](const std::string& auth) { return hdrs({{"authorization", auth.c_str()}}); };
  const std::string owner = bearer(R"({"exp":9999999999,"corp":"alpha-corp","role":" owner "})");
  const std::string no_role = bearer(R"({"exp":9999999999,"corp":"alpha-corp"})");
  const std::string director = bearer(R"({"exp":9999999999,"corp":"alpha-corp","role":"director"})");
  const std::string unlisted = bearer(R"({"exp":9999999999,"corp":"nope-corp","role":"owner"})");
  const std::string blank_corp =
      bearer(R"({"exp":9999999999,"corp":"  ","corp_id":"alpha-corp","role":"owner"})");
  const std::string expired = bearer(R"({"exp":1000,"corp":"nope-corp","role":"owner"})");
  struct Case {
    const char* name;
    int route;
    std::vector<httpd::Header> headers;
    std::string expected;
  };
  const Case cases[] = {
      {"owner trimmed", 3, with(owner), "ok:alpha-corp|owner"},
      {"no role claim", 2, with(no_role), "perm:missing_role"},
      {"no role claim on a portal route", 125, with(no_role), "ok:alpha-corp|portal"},
      {"a role on a portal route is kept unchecked", 124, with(director), "ok:alpha-corp|director"},
      {"unlisted corp is 403", 2, with(unlisted), "perm:missing_corp"},
      {"blank corp claim", 2, with(blank_corp), "perm:missing_corp"},
      {"token checked before the corp", 2, with(expired), "401:unauthorized"},
      {"trusted headers ignored", 2,
       hdrs({{"X-Corp-Id", "alpha-corp"}, {"X-Role", "owner"}}), "401:unauthorized"},
  };
  for (const Case& c : cases) {
    // A bearer token speaks for itself: the peer does not matter.
    EXPECT_EQ(outcome([&] { return resolve_auth(c.route, c.headers, false); }), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace tby::porchlight
