// Whole replies of the request handler over real sockets: header order, the
// 204 and HEAD forms, HTTP/0.9, the HTTPS rule and the request-level errors.
#include "app/porchlight/porchlight_handler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/porchlight/porchlight_json.h"
#include "app/porchlight/porchlight_log.h"
#include "app/porchlight/porchlight_test_support.h"
#include "tests/support/scoped_env.h"

namespace tby::porchlight {
namespace {

using testing::HttpReply;
using testing::parse_reply;
using testing::raw_exchange;
using testing::request;
using testing::TestServer;
using testing::TestServerOptions;

using tby::testing::ScopedEnv;

const std::vector<std::string> kHeadOrder = {
    "Server",          "Date",
    "Content-Type",    "Content-Length",
    "Connection",      "Cache-Control",
    "X-Content-Type-Options", "X-Frame-Options",
    "Referrer-Policy", "Content-Security-Policy"};

const char kHealthBody[] = R"({"status": "ok", "app": "Tallowby", "engine": "nimbrel"})";

std::vector<std::string> with(std::vector<std::string> names, std::vector<std::string> more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

// The reason phrases these tests meet, written out independently of the
// handler's table.
std::string reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 426: return "Upgrade Required";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
  }
  return "?";
}

// The error body the front end writes for a code with no message.
std::string error_body(int status, const std::string& code) {
  return fmt::format(R"({{"ok": false, "error": "{0}", "code": "{0}", "status": {1}, "detail": "{0}"}})",
                     code, status);
}

class HandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(TestServerOptions{.nimbrel = false}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::uint16_t port() { return server_->port(); }
  static TestServer* server_;
  ScopedEnv no_https_{"FORCE_HTTPS", nullptr};
};
TestServer* HandlerTest::server_ = nullptr;

TEST_F(HandlerTest, HealthReplyBytes) {
  HttpReply r = request(port(), "GET", "/health");
  EXPECT_TRUE(r.raw.starts_with("HTTP/1.1 200 OK\r\n")) << r.raw;
  EXPECT_EQ(r.header_names(), kHeadOrder);
  ASSERT_NE(r.header("Server"), nullptr);
  EXPECT_TRUE(r.header("Server")->starts_with("Tallowby/2.1.0 "));
  EXPECT_TRUE(r.header("Date")->ends_with(" GMT"));
  EXPECT_EQ(*r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(*r.header("Content-Length"), std::to_string(std::string(kHealthBody).size()));
  EXPECT_EQ(*r.header("Connection"), "close");
  EXPECT_EQ(*r.header("Cache-Control"), "no-store");
  EXPECT_EQ(*r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(*r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(*r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(*r.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; frame-ancestors 'none'");
  EXPECT_EQ(r.body, kHealthBody);
}

TEST_F(HandlerTest, RequestLevelOutcomes) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code;  // "" for a success reply
    bool health = true;  // a success reply is the health body, else the index page
  };
  const std::vector<Case> cases = {
      {"health with trailing slash", "GET", "/health/", {}, 200, ""},
      {"health after many slashes", "GET", "////health", {}, 200, ""},
      {"health with parameters", "GET", "/health;v=1", {}, 200, ""},
      {"health with a query", "GET", "/health?x=1", {}, 200, ""},
      {"double slash is an authority", "GET", "//health", {}, 200, "", false},
      {"post to health", "POST", "/health", {}, 405, "method_not_allowed"},
      {"delete of health", "DELETE", "/health", {}, 405, "method_not_allowed"},
      {"patch of the root", "PATCH", "/", {}, 404, "not_found"},
      {"delete of the index", "DELETE", "/index.html", {}, 404, "not_found"},
      {"post outside the api", "POST", "/anything", {}, 404, "not_found"},
      {"api without slash is static", "GET", "/api", {}, 404, "not_found"},
      {"unknown static path", "GET", "/robots.txt", {}, 404, "not_found"},
      {"capital index", "GET", "/INDEX.HTML", {}, 404, "not_found"},
      {"encoded backslash", "GET", "/static/a%5Cb", {}, 404, "not_found"},
      {"encoded slash", "GET", "/static/a%2fb", {}, 404, "not_found"},
      {"encoded dot-dot", "GET", "/x/%2E%2E/y", {}, 404, "not_found"},
      {"encoded nul", "GET", "/index.html%00", {}, 400, "invalid_request"},
      {"nul on the api", "GET", "/api/children%00", {}, 400, "invalid_request"},
      {"chunked before a bad path",
       "GET",
       "/a/%2e%2e/b",
       {{"Transfer-Encoding", "chunked"}},
       400,
       "unsupported_transfer_encoding"},
      {"chunked on health", "GET", "/health", {{"Transfer-Encoding", "chunked"}}, 400,
       "unsupported_transfer_encoding"},
      {"identity passes", "GET", "/health", {{"Transfer-Encoding", " Identity "}}, 200, ""},
      {"bad path before a bad length",
       "GET",
       "/a/%2e%2e/b",
       {{"Content-Length", "x"}},
       404,
       "not_found"},
      {"bad length on health", "GET", "/health", {{"Content-Length", "+1"}}, 400, "invalid_request"},
      {"two lengths", "GET", "/health", {{"Content-Length", "0"}, {"Content-Length", "0"}}, 400,
       "invalid_request"},
      {"length above the cap", "GET", "/health", {{"Content-Length", "1048577"}}, 413,
       "payload_too_large"},
      {"unknown api route", "GET", "/api/no-such-thing", {}, 404, "route_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = request(port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_TRUE(r.raw.starts_with(fmt::format("HTTP/1.1 {} {}\r\n", c.status, reason_for(c.status))));
    if (c.code.empty()) {
      ASSERT_NE(r.header("Content-Type"), nullptr);
      if (c.health) {
        EXPECT_EQ(r.body, kHealthBody);
      } else {
        EXPECT_EQ(*r.header("Content-Type"), "text/html; charset=utf-8");
      }
      continue;
    }
    EXPECT_EQ(r.body, error_body(c.status, c.code));
    if (c.status == 405) {
      EXPECT_EQ(r.header_names(), with(kHeadOrder, {"Allow"}));
      EXPECT_EQ(*r.header("Allow"), "GET, HEAD, OPTIONS");
    } else {
      EXPECT_EQ(r.header_names(), kHeadOrder);
    }
  }
}

TEST_F(HandlerTest, OptionsOutsideTheApiIsA204WithAllow) {
  for (const char* target : {"/health", "/", "/no/such/file.png"}) {
    SCOPED_TRACE(target);
    HttpReply r = request(port(), "OPTIONS", target);
    EXPECT_TRUE(r.raw.starts_with("HTTP/1.1 204 \r\n")) << r.raw;
    EXPECT_EQ(r.header_names(), with(kHeadOrder, {"Allow"}));
    EXPECT_EQ(*r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(*r.header("Content-Length"), "0");
    EXPECT_EQ(*r.header("Allow"), "GET, HEAD, OPTIONS");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(HandlerTest, HeadCarriesTheGetLengthAndNoBody) {
  HttpReply get = request(port(), "GET", "/health");
  HttpReply head = request(port(), "HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(*head.header("Content-Length"), *get.header("Content-Length"));
  EXPECT_EQ(head.body, "");
  HttpReply missing = request(port(), "HEAD", "/missing.css");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(*missing.header("Content-Length"), std::to_string(error_body(404, "not_found").size()));
  EXPECT_EQ(missing.body, "");
}

TEST_F(HandlerTest, FacilityRefusalsAreFullJsonReplies) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"unknown method", "FOO / HTTP/1.1\r\n\r\n", 501},
      {"method in the wrong case", "get / HTTP/1.1\r\n\r\n", 501},
      {"version-less post", "POST /\r\n\r\n", 400},
      {"bad version", "GET / HTTX/1.1\r\n\r\n", 400},
      {"four words", "GET / HTTP/1.1 x\r\n\r\n", 400},
      {"version two", "GET / HTTP/2.0\r\n\r\n", 505},
      {"request line too long", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", 414},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = parse_reply(raw_exchange(port(), c.bytes));
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 300);
    EXPECT_EQ(r.reason, reason_for(c.status));
    EXPECT_EQ(r.header_names(), kHeadOrder);
    Value body = r.json();
    EXPECT_EQ(body["code"], "invalid_request");
    EXPECT_EQ(body["error"], "invalid_request");
    EXPECT_EQ(body["status"], c.status);
    EXPECT_TRUE(body["detail"].is_string());
  }
}

TEST_F(HandlerTest, VersionlessGetIsAnsweredWithTheBodyAlone) {
  std::string health = raw_exchange(port(), "GET /health\r\n");
  EXPECT_EQ(health, kHealthBody);
  std::string missing = raw_exchange(port(), "GET /missing\r\n");
  EXPECT_EQ(missing, error_body(404, "not_found"));
}

TEST_F(HandlerTest, AccessLogLinePerReply) {
  testing::LogCapture log(kHttpLogger, LogLevel::kInfo);
  request(port(), "GET", "/health?limit=100%");
  request(port(), "POST", "/health");
  raw_exchange(port(), "BREW /pot HTTP/1.1\r\n\r\n");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                       R"(127.0.0.1 "GET /health?limit=100% HTTP/1.1" 200 -)",
                       R"(127.0.0.1 "POST /health HTTP/1.1" 405 -)",
                       R"(127.0.0.1 "BREW /pot HTTP/1.1" 501 -)",
                   }));
}

TEST_F(HandlerTest, PeerGoneBeforeTheReplyIsQuiet) {
  for (int i = 0; i < 5; ++i) {
    int fd = testing::connect_loopback(port());
    std::string req = "GET /health HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ::close(fd);
  }
  EXPECT_EQ(request(port(), "GET", "/health").status, 200);
}

TEST_F(HandlerTest, HttpsRuleWithForwardedProtoFromLoopback) {
  ScopedEnv https("FORCE_HTTPS", "True ");
  struct Case {
    const char* method;
    const char* target;
    const char* proto;  // X-Forwarded-Proto, nullptr: none
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/", nullptr, 200},
      {"GET", "/health", nullptr, 200},
      {"HEAD", "/health", nullptr, 426},
      {"OPTIONS", "/health", nullptr, 426},
      {"HEAD", "/", nullptr, 426},
      {"GET", "/index.html", nullptr, 426},
      {"GET", "/api/children", nullptr, 426},
      {"POST", "/api/children", "http", 426},
      {"GET", "/index.html", "https, http", 426},
      {"GET", "/index.html", "HTTPS", 200},
      {"HEAD", "/health", " https ", 200},
      {"GET", "/nothing-here", "https", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " / " + (c.proto ? c.proto : "-"));
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.proto) headers.emplace_back("X-Forwarded-Proto", c.proto);
    HttpReply r = request(port(), c.method, c.target, headers);
    EXPECT_EQ(r.status, c.status);
    ASSERT_NE(r.header("Strict-Transport-Security"), nullptr);
    EXPECT_EQ(*r.header("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
    EXPECT_EQ(r.header_names(), with(kHeadOrder, {"Strict-Transport-Security"}));
    if (c.status == 426 && std::string_view(c.method) != "HEAD") {
      EXPECT_EQ(r.body, error_body(426, "https_required"));
    }
  }
}

TEST(HttpsRule, StrictTransportOnlyWhenTrue) {
  TestServer server(TestServerOptions{.nimbrel = false});
  for (const char* value : {"1", "yes", "", "false"}) {
    SCOPED_TRACE(value);
    ScopedEnv https("FORCE_HTTPS", value);
    HttpReply r = request(server.port(), "GET", "/health");
    EXPECT_EQ(r.header("Strict-Transport-Security"), nullptr);
    EXPECT_EQ(request(server.port(), "GET", "/index.html").status, 200);
  }
}

TEST(HttpsRule, ForwardedProtoFromAnUntrustedPeerIsIgnored) {
  // The handler is told the connection came from a documentation address.
  TestServer server(TestServerOptions{
      .nimbrel = false,
      .handler = [](httpd::Connection& conn, const httpd::PeerAddress& peer) {
        SpaHandler handler(conn, httpd::PeerAddress{"203.0.113.9", peer.port});
        handler.serve();
      }});
  ScopedEnv https("FORCE_HTTPS", "true");
  ScopedEnv proxies("TRUSTED_PROXIES", nullptr);
  std::vector<std::pair<std::string, std::string>> forwarded = {{"X-Forwarded-Proto", "https"}};
  EXPECT_EQ(request(server.port(), "GET", "/index.html", forwarded).status, 426);
  EXPECT_EQ(request(server.port(), "GET", "/", forwarded).status, 200);
  ScopedEnv listed("TRUSTED_PROXIES", "198.51.100.1, 203.0.113.9");
  EXPECT_EQ(request(server.port(), "GET", "/index.html", forwarded).status, 200);
}

TEST(ReplyError, UnencodableRepliesAreTheServersFault) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"non-finite reply", std::make_exception_ptr(NonFiniteNumber()), 500, "internal_error"},
      {"bytes in a reply", std::make_exception_ptr(UnencodableValue()), 500, "internal_error"},
      {"other invalid value", std::make_exception_ptr(InvalidValue("invalid_limit")), 400,
       "invalid_limit"},
      {"other wrong type", std::make_exception_ptr(WrongType("not_a_map")), 400,
       "invalid_request"},
      {"http error", std::make_exception_ptr(HttpError(426, "https_required")), 426,
       "https_required"},
      {"null", nullptr, 500, "internal_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpError e = reply_error(c.error);
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.code(), c.code);
  }
}

}  // namespace
}  // namespace tby::porchlight
