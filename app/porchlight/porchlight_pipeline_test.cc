// The API pipeline over HTTP: a real server on loopback, the store on a real
// nimbrel, and small area adapters registered by the test in place of the
// domain ones.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "app/lanewise/lanewise.h"
#include "app/porchlight/porchlight_handler.h"
#include "app/porchlight/porchlight_log.h"
#include "app/porchlight/porchlight_rate.h"
#include "app/porchlight/porchlight_test_support.h"
#include "app/rowshape/rowshape.h"
#include "tests/support/scoped_env.h"

namespace tby::porchlight {
namespace {

using cloudhold::testing_support::server_fault;
using cloudhold::testing_support::StoreTest;
using testing::as;
using testing::error_code;
using testing::header_or;
using testing::Headers;
using testing::HttpReply;
using testing::request;
using testing::TestServer;
using tby::testing::ScopedEnv;

constexpr const char* kCorp = testing::kTestCorp;

Headers json_as(const std::string& role) { return as(role, {{"Content-Type", "application/json"}}); }

// Test adapters standing in for the domain areas. What they saw is kept for
// the assertions; they run on the server's worker thread.
struct Recorder {
  std::mutex mu;
  std::vector<Value> bodies;  // guarded by mu
  // Also guarded by mu. Holds the event ids seen so far, which is how the attendance adapter
  // recognizes a replay.
  std::set<std::string> check_in_events;
  // Atomic because the families adapter reads it after it has released mu, while the test's own
  // thread sets it.
  std::atomic<bool> fault_after_write{false};
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

// The stand-in list: a blank "q" lists nothing, then the page of "offset"
// and "limit". What the front end adds (the paging headers) is under test.
lanewise::ListResult households_page(const std::string& corp, const lanewise::QueryMap& qs) {
  // Gives the first value of a repeated query key, or null when the key is absent. front() needs
  // an element, so a key that is present must have at least one value.
  auto first = [&](std::string_view key) {
    auto it = qs.find(key);
    return it == qs.end() ? Value() : Value(it->second.front());
  };
  std::vector<Value> rows = cloudhold::query_corp("households", corp);
  // Runs before the rows are counted, so a blank filter also reports a total of 0.
  if (rowshape::has_blank_filter(first("q"))) rows.clear();
  const std::int64_t offset = rowshape::validate_offset(first("offset"));
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(first("limit"));
  // Counted before rows is moved into slice_page, so the total describes the whole list: three
  // rows with a limit of 1 give one item and a total of 3.
  const auto total = static_cast<std::int64_t>(rows.size());
  return {rowshape::slice_page(std::move(rows), offset, limit), total, limit, offset};
}

// Stands in for the household and guardian routes. It records the body before doing anything else,
// so an empty bodies list shows that no request got as far as this adapter. The lock covers just
// that push; the store calls below run without it.
lanewise::RouteValue families(const lanewise::RouteRequest& req) {
  {
    std::lock_guard<std::mutex> g(recorder().mu);
    recorder().bodies.push_back(req.body);
  }
  const std::string corp(req.corp_id);
  switch (req.route_no) {
    case 2:
      return households_page(corp, req.qs);
    // Draws the next sequence number without looking for a household of the same name. Route 7
    // below does look first.
    case 3: {
      const std::string id = cloudhold::new_id("HH", cloudhold::next_seq(corp, "HH"));
      return cloudhold::put_item("households", corp, id,
                                 Value{{"household_id", id}, {"name", req.body.value("name", "")}});
    }
    case 4:
      return cloudhold::get_item("households", corp, req.params.at("id"));
    case 5:
      // Echoes the id and leaves the row in the store, so a test must not expect the record to be
      // gone afterwards.
      return Value{{"deleted", req.params.at("id")}};
    // Get or create by email: a stored guardian with this email is returned as it is, otherwise a
    // new one is written. This gives the front end both outcomes of a snapshot route, a key added
    // (201) and no key added (200).
    case 7: {
      const std::string email = req.body.value("email", "");
      Value row;
      for (const Value& g : cloudhold::query_corp("guardians", corp)) {
        if (g.value("email", "") == email) row = g;
      }
      if (row.is_null()) {
        const std::string id = cloudhold::new_id("GUARD", cloudhold::next_seq(corp, "GUARD"));
        row = cloudhold::put_item("guardians", corp, id, Value{{"guardian_id", id}, {"email", email}});
      }
      // Makes the front end's second read of the table fail.
      if (recorder().fault_after_write) {
        // Added after this adapter's own query and write, so the Query it hits is the one
        // status_for_mutation makes. Added any earlier, it would fail the adapter and no write
        // would be committed.
        tby::testing::Nimbrel::shared().add_fault(server_fault("dynamodb", "Query"));
      }
      return row;
    }
    default:
      // A route number that has no case here shows up as an error reply, not as a plausible
      // result.
      throw NotFound("unexpected_route");
  }
}

// Never looks in the store, so a 404 for a missing child on a route served by this adapter must
// come from the front end's own checks.
lanewise::RouteValue children(const lanewise::RouteRequest& req) {
  return Value{{"child_id", req.params.at("id")}, {"legal_hold", true}, {"role", req.role}};
}

lanewise::RouteValue attendance(const lanewise::RouteRequest& req) {
  const std::string event = req.body.value("client_event_id", "");
  std::lock_guard<std::mutex> g(recorder().mu);
  // insert reports false in second for an id already in the set. The first "ev-1" therefore gives
  // duplicate false and the next one true, which the front end turns into 201 and 200.
  const bool replay = !recorder().check_in_events.insert(event).second;
  return Value{{"attendance_id", "ATT-0001"}, {"duplicate", replay}};
}

// Echoes the request headers the last area receives.
lanewise::RouteValue comms(const lanewise::RouteRequest& req) {
  Value seen = Value::object();
  if (req.headers) {
    // JSON keys are case-sensitive, so two spellings of one header name would appear as two keys
    // if both were passed on. The first-line-wins test relies on this.
    for (const auto& [name, value] : *req.headers) seen[name] = value;
  }
  return seen;
}

// Gives each test a server of its own, cleared rate buckets and recorder, one stored household and
// one stored child. The adapters are installed and the rows stored before the server starts, so
// the first request already finds them.
class PipelineTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The buckets live outside the fixture, so charges made by an earlier test would otherwise
    // count against this one.
    detail::reset_rate_state();
    {
      std::lock_guard<std::mutex> g(recorder().mu);
      recorder().bodies.clear();
      recorder().check_in_events.clear();
      recorder().fault_after_write = false;
    }
    lanewise::set_adapter_for_testing(lanewise::Area::kFamilies, families);
    lanewise::set_adapter_for_testing(lanewise::Area::kChildren, children);
    lanewise::set_adapter_for_testing(lanewise::Area::kAttendanceCare, attendance);
    lanewise::set_adapter_for_testing(lanewise::Area::kCommsCompliancePortal, comms);
    // HH-0001 and CHD-0001 are the records the tests address as existing; ids ending in 0404 are
    // never stored and stand for missing ones.
    cloudhold::put_item("households", kCorp, "HH-0001", Value{{"household_id", "HH-0001"}});
    cloudhold::put_item("children", kCorp, "CHD-0001", Value{{"child_id", "CHD-0001"}});
    // DynamoDB promises no order of attributes: replies must not depend on one.
    tby::testing::scramble_replies(nimbrel);
    server = std::make_unique<TestServer>();
  }
  void TearDown() override {
    // The server goes before its adapters, so its worker thread cannot call one while it is being
    // replaced.
    server.reset();
    for (auto area : {lanewise::Area::kFamilies, lanewise::Area::kChildren,
                      lanewise::Area::kAttendanceCare, lanewise::Area::kCommsCompliancePortal}) {
      lanewise::set_adapter_for_testing(area, {});
    }
    StoreTest::TearDown();
  }

  HttpReply send(std::string_view method, std::string_view target, const Headers& headers = {},
                 std::string_view body = {}) {
    return request(server->port(), method, target, headers, body);
  }

  std::unique_ptr<TestServer> server;
};

// None of these requests carries credentials, so a 204, 404 or 405 shows that routing answered
// first. The last case has a valid method and path, reaches authentication and gets 403.
TEST_F(PipelineTest, MethodsAndPathsAreSettledBeforeCredentials) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    int status;
    const char* code;  // "" for a reply without a body
    const char* allow;
  };
  const Case cases[] = {
      {"options of a list path", "OPTIONS", "/api/households", 204, "", "GET, POST, OPTIONS"},
      {"options of a record path", "OPTIONS", "/api/households/HH-0001", 204, "",
       "GET, DELETE, OPTIONS"},
      {"options of the audit log", "OPTIONS", "/api/audit-logs", 204, "", "GET, OPTIONS"},
      {"options of an unknown path", "OPTIONS", "/api/nothing-here", 404, "route_not_found", "(none)"},
      {"unknown path", "GET", "/api/nothing-here", 404, "route_not_found", "(none)"},
      {"wrong method", "DELETE", "/api/children", 405, "method_not_allowed", "GET, POST, OPTIONS"},
      {"HEAD of an API path", "HEAD", "/api/children", 405, "", "GET, POST, OPTIONS"},
      {"PATCH of a record", "PATCH", "/api/children/CHD-0001", 405, "method_not_allowed",
       "GET, OPTIONS"},
      {"POST to the audit log", "POST", "/api/audit-logs", 405, "method_not_allowed",
       "GET, HEAD, OPTIONS"},
      {"HEAD of the audit log passes its gate", "HEAD", "/api/audit-logs", 405, "", "GET, OPTIONS"},
      {"known route without credentials", "GET", "/api/households", 403, "missing_corp", "(none)"},
  };
  for (const Case& c : cases) {
    HttpReply r = send(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (*c.code) {
      EXPECT_EQ(error_code(r), c.code) << c.name;
    }
    // header_or yields "(none)" when the header is absent, so those rows also check that no Allow
    // header is sent.
    EXPECT_EQ(header_or(r, "Allow"), c.allow) << c.name;
  }
}

TEST_F(PipelineTest, TrustedHeadersFromAnUntrustedPeerAreRefused) {
  // The same server code, with the peer address a remote client would have.
  TestServer remote({.handler = [](httpd::Connection& conn, const httpd::PeerAddress&) {
    // The real connection comes from loopback; the handler is told this address instead, which
    // belongs to a range reserved for documentation.
    SpaHandler handler(conn, httpd::PeerAddress{"203.0.113.7", 40000});
    handler.serve();
  }});
  // The same headers are accepted from loopback in the other tests, so the peer address alone
  // accounts for the 401.
  HttpReply r = request(remote.port(), "GET", "/api/households", as("owner"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_code(r), "unauthorized");
  // Routing still answers first.
  EXPECT_EQ(request(remote.port(), "GET", "/api/nothing-here", as("owner")).status, 404);
  EXPECT_EQ(request(remote.port(), "OPTIONS", "/api/households").status, 204);

  // A bearer token speaks for itself, wherever it comes from.
  HttpReply bearer, forged;
  {
    // Both settings last until this block closes, so the two bearer requests are sent inside it.
    // The replies are declared outside so that they can be checked afterwards.
    ScopedEnv mode("AUTH_MODE", "jwt");
    ScopedEnv secret("JWT_SECRET", "pipeline-secret");
    // Header, claims and key all agree, and exp lies far in the future, so this token is accepted
    // from the remote peer that was refused above.
    const std::string token = testing::signed_token(
        R"({"alg":"HS256"})", R"({"exp":4102444800,"corp":"alpha-corp","role":"viewer"})",
        "pipeline-secret");
    bearer = request(remote.port(), "GET", "/api/households",
                     Headers{{"Authorization", "Bearer " + token}});
    // One extra character at the end spoils the signature while the claims stay the same, so the
    // 401 comes from the signature check.
    forged = request(remote.port(), "GET", "/api/households",
                     Headers{{"Authorization", "Bearer " + token + "x"}});
  }
  EXPECT_EQ(bearer.status, 200) << bearer.body;
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(error_code(forged), "unauthorized");
}

// Several rows break two rules at once, and the code in the reply tells which check ran first. For
// example, text/plain sent to a missing child gives 415, not 404, and malformed JSON sent to a
// missing child gives 404, not 400.
TEST_F(PipelineTest, ContentTypeThenRecordThenBody) {
  struct Case {
    const char* name;
    const char* path;
    Headers headers;
    const char* body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"text/plain to a missing child is 415", "/api/children/CHD-0404/legal-hold",
       as("owner", {{"Content-Type", "text/plain"}}), "{}", 415, "unsupported_media_type"},
      {"bad json to a missing child is 404", "/api/children/CHD-0404/legal-hold", json_as("owner"),
       "{not json", 404, "child_not_found"},
      {"bad json to an existing child", "/api/children/CHD-0001/legal-hold", json_as("owner"),
       "{not json", 400, "invalid_json"},
      {"client key for a missing parent is 404", "/api/children/CHD-0404/guardians",
       json_as("owner"), R"({"custody_id":"CUS-0001"})", 404, "child_not_found"},
      {"client key for an existing parent", "/api/children/CHD-0001/guardians", json_as("owner"),
       R"({"custody_id":"CUS-0001"})", 400, "invalid_request"},
      {"text/plain with an empty body", "/api/households",
       as("owner", {{"Content-Type", "text/plain"}}), "", 415, "unsupported_media_type"},
      {"a body without a content type", "/api/households", as("owner"), "{}", 415,
       "unsupported_media_type"},
      {"unknown body key", "/api/households", json_as("owner"), R"({"colour":"red"})", 400,
       "unknown_field"},
      {"taken primary key", "/api/households", json_as("owner"), R"({"household_id":" HH-0001 "})",
       409, "duplicate_pk"},
      {"unused primary key", "/api/households", json_as("owner"), R"({"household_id":"HH-0777"})",
       400, "invalid_request"},
      {"null primary key", "/api/households", json_as("owner"), R"({"household_id":null})", 400,
       "invalid_request"},
      {"role outside the route's set", "/api/households", json_as("teacher"), "{}", 403,
       "insufficient_role"},
  };
  for (const Case& c : cases) {
    HttpReply r = send("POST", c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(error_code(r), c.code) << c.name;
  }
  // Only the families adapter records bodies. For a request routed to another area this proves
  // nothing, and the status checked above has to do.
  std::lock_guard<std::mutex> g(recorder().mu);
  EXPECT_TRUE(recorder().bodies.empty()) << "a refused request reached the adapter";
}

TEST_F(PipelineTest, JsonMediaTypesThatPass) {
  // Between them these cover letter case, a parameter, surrounding spaces and the suffix rule: "
  // application/vnd.api+json " is trimmed and then accepted for its last five characters, "+json".
  const char* types[] = {"application/json", "Application/JSON; charset=utf-8",
                         " application/vnd.api+json ", "application/merge-patch+json;v=1"};
  for (const char* t : types) {
    HttpReply r = send("POST", "/api/households", as("owner", {{"Content-Type", t}}),
                       R"({"name":"Rivera"})");
    EXPECT_EQ(r.status, 201) << t;
  }
  // A body method with neither body nor content type passes too.
  EXPECT_EQ(send("POST", "/api/households", as("owner")).status, 201);
}

// DELETE is not a body method, so neither the text/plain type nor the malformed text is looked at,
// and the adapter gets an empty object.
TEST_F(PipelineTest, BodyOfOtherMethodsIsIgnored) {
  HttpReply r = send("DELETE", "/api/households/HH-0001",
                     as("owner", {{"Content-Type", "text/plain"}}), "not json at all");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (Value{{"deleted", "HH-0001"}}));
  EXPECT_EQ(send("DELETE", "/api/households/HH-0404", as("owner")).status, 404);
  std::lock_guard<std::mutex> g(recorder().mu);
  ASSERT_EQ(recorder().bodies.size(), 1u);
  EXPECT_EQ(recorder().bodies[0], Value::object());
}

// Position decides, not spelling: x-access-key in lower case comes first and wins over the later
// X-Access-Key. The echo keeps the name as the winning line spelled it, so the other spellings
// must be missing from the reply.
TEST_F(PipelineTest, DispatchGetsTheFirstLineOfEachNameInAnyCase) {
  HttpReply r = send("GET", "/api/tallies",
                     as("viewer", {{"X-Trace", "one"}, {"x-trace", "two"}, {"X-TRACE", "three"},
                                   {"x-access-key", "key-first"}, {"X-Access-Key", "key-second"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const Value seen = r.json();
  EXPECT_EQ(seen.value("X-Trace", ""), "one") << seen.dump();
  EXPECT_EQ(seen.value("x-access-key", ""), "key-first") << seen.dump();
  for (const char* later : {"x-trace", "X-TRACE", "X-Access-Key"}) {
    EXPECT_FALSE(seen.contains(later)) << later;
  }
  EXPECT_EQ(seen.value("X-Corp-Id", ""), kCorp);
}

// A remote peer may use the portal routes with plain identity headers, while the same headers get
// 401 on the other routes tried. The bucket checks at the end show which requests were charged,
// and where.
TEST_F(PipelineTest, PortalRoutesAnswerAnyPeerUnderTheirOwnBucket) {
  TestServer remote({.handler = [](httpd::Connection& conn, const httpd::PeerAddress&) {
    SpaHandler handler(conn, httpd::PeerAddress{"203.0.113.7", 40000});
    handler.serve();
  }});
  const Headers portal = {{"X-Corp-Id", kCorp}, {"X-Role", "owner"}, {"X-Access-Key", "key-x"}};
  HttpReply r = request(remote.port(), "GET", "/api/portal/children?guardian_id=GUARD-0001",
                        portal);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().value("X-Access-Key", ""), "key-x");
  // Being open to any peer does not switch off the identity check: these headers are still
  // refused, with 403.
  EXPECT_EQ(request(remote.port(), "GET", "/api/portal/children", {{"X-Corp-Id", "nope"}}).status,
            403);
  // Every other route from that peer stays shut.
  for (const char* path : {"/api/tallies", "/api/messages", "/api/children"}) {
    HttpReply other = request(remote.port(), "GET", path, portal);
    EXPECT_EQ(other.status, 401) << path;
    EXPECT_EQ(error_code(other), "unauthorized") << path;
  }
  // The accepted portal request was charged to "portal". The three refused with 401 stopped before
  // check_rate_limits, so the corp has no "gen" or "sens" bucket at all.
  EXPECT_TRUE(detail::bucket_tokens({kCorp, "portal"}).has_value());
  EXPECT_FALSE(detail::bucket_tokens({kCorp, "gen"}).has_value());
  EXPECT_FALSE(detail::bucket_tokens({kCorp, "sens"}).has_value());
}

// The list route goes to the real families adapter and the list pipeline.
TEST_F(PipelineTest, ListRepliesCarryPagingHeaders) {
  lanewise::set_adapter_for_testing(lanewise::Area::kFamilies, {});
  cloudhold::put_item("households", kCorp, "HH-0002", Value{{"household_id", "HH-0002"}});
  cloudhold::put_item("households", kCorp, "HH-0003", Value{{"household_id", "HH-0003"}});
  HttpReply page = send("GET", "/api/households?limit=1&offset=1", as("viewer"));
  EXPECT_EQ(page.status, 200);
  // One household comes from SetUp and two were added above, so the total is 3 although the page
  // holds a single row.
  EXPECT_EQ(header_or(page, "X-Total-Count"), "3");
  EXPECT_EQ(header_or(page, "X-Limit"), "1");
  EXPECT_EQ(header_or(page, "X-Offset"), "1");
  ASSERT_TRUE(page.json().is_array());
  EXPECT_EQ(page.json().size(), 1u);

  // %20 decodes to a space, which counts as a blank filter and matches nothing. The reply is still
  // an empty array with its paging headers, not an error.
  HttpReply empty = send("GET", "/api/households?q=%20", as("viewer"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
  EXPECT_EQ(header_or(empty, "X-Total-Count"), "0");
  EXPECT_EQ(header_or(empty, "X-Offset"), "0");

  // The three headers come in this order.
  std::vector<std::string> names;
  for (const auto& [n, v] : page.headers) {
    // Keeps the three paging headers in the order they arrived, so other headers in the reply do
    // not disturb the comparison.
    if (n.starts_with("X-Total") || n == "X-Limit" || n == "X-Offset") names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"X-Total-Count", "X-Limit", "X-Offset"}));
}

// The steps build on each other and must stay in this order: the second guardian post finds the
// row the first one stored, and the second check-in repeats "ev-1". Each expected status exercises
// one branch of status_for_mutation or the default after them.
TEST_F(PipelineTest, CreatedOrOk) {
  struct Step {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    int status;
  };
  const Step steps[] = {
      {"mint route", "POST", "/api/households", R"({"name":"A"})", 201},
      {"mint route again", "POST", "/api/households", R"({"name":"A"})", 201},
      {"snapshot route adding a row", "POST", "/api/guardians", R"({"email":"a@example.org"})", 201},
      {"snapshot route returning a stored row", "POST", "/api/guardians",
       R"({"email":"a@example.org"})", 200},
      {"action on a record", "POST", "/api/children/CHD-0001/legal-hold", R"({"legal_hold":true})",
       200},
      {"first check-in", "POST", "/api/attendance/check-in", R"({"client_event_id":"ev-1"})", 201},
      {"replayed check-in", "POST", "/api/attendance/check-in", R"({"client_event_id":"ev-1"})", 200},
      {"record read", "GET", "/api/households/HH-0001", "", 200},
  };
  for (const Step& s : steps) {
    HttpReply r = send(s.method, s.path, json_as("owner"), s.body);
    EXPECT_EQ(r.status, s.status) << s.name << ": " << r.body;
  }
}

TEST_F(PipelineTest, FailedReReadAfterACommittedWriteStillAnswersSuccess) {
  TBY_NIMBREL_ONLY();
  testing::LogCapture log(std::nullopt, LogLevel::kWarning);
  // Stays on for both posts below, so each of them has its second read of the table fail.
  recorder().fault_after_write = true;

  // A new row: its key was not in the snapshot, so 201.
  HttpReply added = send("POST", "/api/guardians", json_as("owner"), R"({"email":"b@example.org"})");
  // The next post takes a key snapshot and queries guardians before it reaches the re-read, so a
  // fault still pending would strike too early.
  nimbrel.clear_faults();
  EXPECT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.json().value("guardian_id", ""), "GUARD-0001");
  // Looks at the stored row directly, so the 201 is shown to match a write that really took place.
  EXPECT_FALSE(raw_row("guardians", kCorp, "GUARD-0001").is_null());

  // The stored row returned again: its key was in the snapshot, so 200.
  HttpReply same = send("POST", "/api/guardians", json_as("owner"), R"({"email":"b@example.org"})");
  nimbrel.clear_faults();
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.json().value("guardian_id", ""), "GUARD-0001");

  const std::vector<std::string> warnings = log.lines();
  // One warning for each failed re-read, two posts in all; the text names the table so that the
  // log tells where the read failed.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("guardians"), std::string::npos);
}

// With a burst of 4, the 404, 415, 400 and 200 answered after the uncharged group use up the
// bucket, and the fifth charged request gets 429. The uncharged ones end in dispatch_api before
// check_rate_limits is reached: at routing for the first three, at authentication for the unknown
// role.
TEST_F(PipelineTest, RateLimitChargesOnlyAuthenticatedMatchedRequests) {
  ScopedEnv burst("RATE_LIMIT_BURST", "4");
  ScopedEnv rps("RATE_LIMIT_RPS", "0");  // the floor: a token every ten seconds
  // None of these is charged.
  EXPECT_EQ(send("OPTIONS", "/api/households").status, 204);
  EXPECT_EQ(send("GET", "/api/nothing-here", as("owner")).status, 404);
  EXPECT_EQ(send("PUT", "/api/households", as("owner")).status, 405);
  EXPECT_EQ(send("GET", "/api/households", as("bogus")).status, 403);
  // A charged request stays charged when it fails later.
  EXPECT_EQ(send("POST", "/api/children/CHD-0404/legal-hold", json_as("owner"), "{}").status, 404);
  EXPECT_EQ(send("POST", "/api/households", as("owner", {{"Content-Type", "text/plain"}}), "x")
                .status,
            415);
  EXPECT_EQ(send("GET", "/api/documents/DOC-0404/content?as_of=soon", as("owner")).status, 400);
  EXPECT_EQ(send("GET", "/api/households", as("owner")).status, 200);
  HttpReply refused = send("GET", "/api/households", as("owner"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error_code(refused), "rate_limited");
  EXPECT_EQ(header_or(refused, "Retry-After"), "1");
  // The refusal comes before the content type and the document routes.
  HttpReply plain = send("POST", "/api/households", as("owner", {{"Content-Type", "text/plain"}}));
  EXPECT_EQ(plain.status, 429);
  EXPECT_EQ(error_code(plain), "rate_limited");
  EXPECT_EQ(send("GET", "/api/documents/DOC-0404/content?as_of=soon", as("owner")).status, 429);
  // Another corp has buckets of its own.
  EXPECT_EQ(send("GET", "/api/households", Headers{{"X-Corp-Id", "beta-corp"}, {"X-Role", "owner"}})
                .status,
            200);
}

}  // namespace
}  // namespace tby::porchlight
