// Requests a hostile client can write, over a real socket against the real
// front end and nimbrel: foreign Host names, ids the store cannot take,
// header lines that could be read two ways, and queries whose values must
// not reach the access log.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "app/lanewise/lanewise.h"
#include "app/porchlight/porchlight_handler.h"
#include "app/porchlight/porchlight_log.h"
#include "app/porchlight/porchlight_rate.h"
#include "app/porchlight/porchlight_test_support.h"
#include "tests/support/scoped_env.h"

namespace tby::porchlight {
namespace {

using cloudhold::testing_support::served_total;
using cloudhold::testing_support::StoreTest;
using testing::error_code;
using testing::HttpReply;
using testing::TestServer;
using tby::testing::ScopedEnv;

constexpr const char* kCorp = testing::kTestCorp;

// Answers every families and children route with what it was asked.
lanewise::RouteValue echo(const lanewise::RouteRequest& req) {
  return Value{{"route", req.route_no}, {"body", req.body}};
}

class HostileTest : public StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    detail::reset_rate_state();
    lanewise::set_adapter_for_testing(lanewise::Area::kFamilies, echo);
    lanewise::set_adapter_for_testing(lanewise::Area::kChildren, echo);
    lanewise::set_adapter_for_testing(lanewise::Area::kLearning, echo);
    cloudhold::put_item("households", kCorp, "HH-0001", Value{{"household_id", "HH-0001"}});
    server = std::make_unique<TestServer>();
  }
  void TearDown() override {
    server.reset();
    for (auto area : {lanewise::Area::kFamilies, lanewise::Area::kChildren,
                      lanewise::Area::kLearning}) {
      lanewise::set_adapter_for_testing(area, {});
    }
    StoreTest::TearDown();
  }

  // One request written as given: the request line, then `head` (header
  // lines, each with its CR LF), the empty line and `body`.
  HttpReply raw(std::uint16_t port, const std::string& line, const std::string& head,
                const std::string& body = {}) {
    return testing::parse_reply(
        testing::raw_exchange(port, line + "\r\n" + head + "\r\n" + body));
  }
  HttpReply raw(const std::string& line, const std::string& head, const std::string& body = {}) {
    return raw(server->port(), line, head, body);
  }

  std::unique_ptr<TestServer> server;
};

constexpr const char* kOwner = "X-Corp-Id: alpha-corp\r\nX-Role: owner\r\n";

// ---- the Host rule ----------------------------------------------------------------------

struct HostCase {
  const char* name;
  std::optional<std::string> host;  // nullopt: no Host line
  int status;
};

void expect_hosts(HostileTest& t, std::uint16_t port, const std::vector<HostCase>& cases,
                  const std::string& credentials) {
  for (const HostCase& c : cases) {
    std::string head = c.host ? "Host: " + *c.host + "\r\n" : "";
    HttpReply r = t.raw(port, "GET /api/households HTTP/1.1", head + credentials);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(error_code(r), "invalid_host") << c.name;
    }
  }
}

TEST_F(HostileTest, TrustedHeadersFromLoopbackNeedALoopbackOrAllowedHost) {
  expect_hosts(*this, server->port(),
               {
                   {"loopback address with port", "127.0.0.1:13805", 200},
                   {"loopback address", "127.0.0.1", 200},
                   {"another 127 address", "127.9.8.7:1", 200},
                   {"localhost", "localhost", 200},
                   {"localhost in capitals with port", "LOCALHOST:8080", 200},
                   {"a .localhost name", "app.localhost", 200},
                   {"a trailing dot", "localhost.:80", 200},
                   {"IPv6 loopback", "[::1]:13805", 200},
                   {"rebound foreign name", "evil.example", 400},
                   {"foreign name with the service's port", "evil.example:13805", 400},
                   {"loopback-looking prefix", "127.0.0.1.evil.example", 400},
                   {"localhost as a label", "localhost.evil.example", 400},
                   {"other IPv6", "[::2]", 400},
                   {"IPv6 without brackets", "::1", 400},
                   {"short IPv4 form", "127.1", 400},
                   {"port not digits", "127.0.0.1:http", 400},
                   {"empty", "", 400},
                   {"no Host at all", std::nullopt, 400},
               },
               kOwner);
  // Two Host lines are refused however good each is.
  HttpReply two = raw("GET /api/households HTTP/1.1",
                      std::string("Host: localhost\r\nHost: 127.0.0.1\r\n") + kOwner);
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(error_code(two), "invalid_host");
  // The rule comes before authentication.
  HttpReply anonymous = raw("GET /api/households HTTP/1.1", "Host: evil.example\r\n");
  EXPECT_EQ(error_code(anonymous), "invalid_host");
  // Only the API speaks for a corp: health and static files are not held back.
  EXPECT_EQ(raw("GET /health HTTP/1.1", "Host: evil.example\r\n").status, 200);

  ScopedEnv allowed("ALLOWED_HOSTS", " Tallowby.Example , ,kiosk.local.");
  expect_hosts(*this, server->port(),
               {
                   {"listed name, any case, with port", "tallowby.example:443", 200},
                   {"second listed name", "kiosk.local", 200},
                   {"loopback still", "localhost", 200},
                   {"unlisted", "evil.example", 400},
               },
               kOwner);
}

TEST_F(HostileTest, BearerTokensAndProxiesOnlyHonourAllowedHosts) {
  // A proxy at a listed address that is not loopback.
  ScopedEnv proxies("TRUSTED_PROXIES", "203.0.113.7");
  TestServer proxied({.handler = [](httpd::Connection& conn, const httpd::PeerAddress&) {
                        SpaHandler handler(conn, httpd::PeerAddress{"203.0.113.7", 40000});
                        handler.serve();
                      },
                      .admission = Admission::kHeadFirst});
  expect_hosts(*this, proxied.port(), {{"any name behind a proxy", "public.example", 200}},
               kOwner);
  {
    ScopedEnv mode("AUTH_MODE", "jwt");
    ScopedEnv secret("JWT_SECRET", "hostile-secret");
    // No token: the Host passes and authentication refuses.
    expect_hosts(*this, server->port(), {{"bearer, foreign name", "public.example", 401}}, "");
  }
  ScopedEnv allowed("ALLOWED_HOSTS", "public.example");
  expect_hosts(*this, proxied.port(),
               {{"proxy, listed", "public.example", 200},
                {"proxy, unlisted", "other.example", 400},
                {"proxy, loopback name is not listed", "localhost", 400}},
               kOwner);
  ScopedEnv mode("AUTH_MODE", "jwt");
  ScopedEnv secret("JWT_SECRET", "hostile-secret");
  expect_hosts(*this, server->port(),
               {{"bearer, listed", "public.example", 401}, {"bearer, unlisted", "evil.example", 400}},
               "");
}

// ---- ids the store cannot take ------------------------------------------------------------

TEST_F(HostileTest, AnIdLongerThanTheKeyLimitIsRefusedBeforeAnyStoreCall) {
  const std::string longest(1024, 'H');
  const std::string too_long(1025, 'H');
  struct Case {
    const char* name;
    std::string line;
    Value body;  // null: no body
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"path id", "DELETE /api/households/" + too_long, nullptr, 400, "invalid_household"},
      {"path id on a read", "GET /api/children/" + too_long, nullptr, 400, "invalid_child"},
      {"path id of the document bytes", "GET /api/documents/" + too_long + "/content", nullptr,
       400, "invalid_document"},
      {"body id with a one-word code", "POST /api/guardians",
       Value{{"household_id", too_long}, {"email", "a@b.example"}}, 400, "invalid_household"},
      {"body id of the path's family", "POST /api/pickup-passes",
       Value{{"child_id", too_long}, {"delegate_name", "Ann"}}, 400, "invalid_pickup_pass"},
      {"an id in a list", "POST /api/documents",
       Value{{"child_id", "CHD-0001"}, {"tagged_child_ids", Value::array({"CHD-0002", too_long})}},
       400, "invalid_document"},
      {"the longest id the store takes", "DELETE /api/households/" + longest, nullptr, 404,
       "household_not_found"},
  };
  for (const Case& c : cases) {
    const int64_t store_calls = served_total(nimbrel, "dynamodb");
    std::string body = c.body.is_null() ? "" : c.body.dump();
    std::string head = std::string("Host: 127.0.0.1\r\n") + kOwner;
    if (!body.empty()) {
      head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n";
    }
    HttpReply r = raw(c.line.substr(0, c.line.find(' ')) + " " +
                          c.line.substr(c.line.find(' ') + 1) + " HTTP/1.1",
                      head, body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(error_code(r), c.code) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(served_total(nimbrel, "dynamodb"), store_calls) << c.name << " reached the store";
    }
  }
}

// ---- header lines --------------------------------------------------------------------------

TEST_F(HostileTest, AHeaderLineReadableTwoWaysIsRefused) {
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"white space before the colon", "Host: 127.0.0.1\r\nX-Corp-Id : beta-corp\r\nX-Role: owner\r\n"},
      {"tab before the colon", "Host: 127.0.0.1\r\nContent-Length\t: 0\r\nX-Role: owner\r\n"},
      {"folded continuation", std::string("Host: 127.0.0.1\r\n") + kOwner + " X-Role: viewer\r\n"},
      {"folded with a tab", "Host: 127.0.0.1\r\nX-Corp-Id: alpha-corp\r\n\tbeta\r\n"},
  };
  for (const Case& c : cases) {
    HttpReply r = raw("GET /api/households HTTP/1.1", c.head);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.raw;
    EXPECT_EQ(error_code(r), "invalid_request") << c.name;
  }
}

// ---- the access log -------------------------------------------------------------------------

TEST_F(HostileTest, TheAccessLogKeepsQueryNamesNotValues) {
  struct Case {
    std::string target;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"/api/households?last_name=Smith&limit=5", "/api/households?last_name=***&limit=5"},
      {"/api/households?q=Ann+Lee&offset=10", "/api/households?q=***&offset=10"},
      {"/api/households?dob=2021-03-04", "/api/households?dob=***"},
      {"/api/households?email=ann%40example.org", "/api/households?email=***"},
      {"/api/households?code=4321&as_of=2025-01-01T00:00:00Z&as_known_at=2025-02-01",
       "/api/households?code=***&as_of=2025-01-01T00:00:00Z&as_known_at=2025-02-01"},
      {"/api/households?session=eyJhbGciOi.x.y", "/api/households?session=***"},
      {"/api/households?a=1&a=&flag", "/api/households?a=***&a=***&flag"},
      {"/api/households?%6cimit=3", "/api/households?%6cimit=3"},
      {"/api/households?limit", "/api/households?limit"},
      {"/health?name=Zo%C3%AB", "/health?name=***"},
      {"/api/nothing?child=Ann", "/api/nothing?child=***"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log(kHttpLogger);
    raw("GET " + c.target + " HTTP/1.1", std::string("Host: 127.0.0.1\r\n") + kOwner);
    ASSERT_EQ(log.lines().size(), 1u) << c.target;
    EXPECT_EQ(log.lines()[0].substr(0, log.lines()[0].rfind(' ', log.lines()[0].size() - 3)),
              "127.0.0.1 \"GET " + c.logged + " HTTP/1.1\"")
        << c.target;
  }
  // A request line the facility refuses is logged the same way.
  testing::LogCapture log(kHttpLogger);
  raw("GET /x?last_name=Smith extra HTTP/1.1", "");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "127.0.0.1 \"GET /x?last_name=*** extra HTTP/1.1\" 400 -");
}

}  // namespace
}  // namespace tby::porchlight
