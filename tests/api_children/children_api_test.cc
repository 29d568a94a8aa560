// The child routes through the whole stack: HTTP, authentication, the route
// table, dispatch, the adapter, the children module, the store and nimbrel.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/children/children_test_support.h"
#include "app/porchlight/porchlight_test_support.h"

namespace tby {
namespace {

namespace pt = porchlight::testing;
using children::testing_support::ChildrenStoreTest;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class ChildrenApiTest : public ChildrenStoreTest {
 protected:
  void SetUp() override {
    ChildrenStoreTest::SetUp();
    // DynamoDB promises no order of attributes: replies must not depend on one.
    tby::testing::scramble_replies(nimbrel);
    server = std::make_unique<pt::TestServer>();
  }
  void TearDown() override {
    server.reset();
    ChildrenStoreTest::TearDown();
  }

  HeaderList auth(const std::string& role = "owner", const std::string& corp = "alpha-corp") {
    return {{"X-Corp-Id", corp}, {"X-Role", role}};
  }
  pt::HttpReply get(const std::string& target, const std::string& role = "owner") {
    return pt::request(server->port(), "GET", target, auth(role));
  }
  pt::HttpReply post(const std::string& target, const Value& body,
                     const std::string& role = "owner") {
    HeaderList headers = auth(role);
    headers.emplace_back("Content-Type", "application/json");
    return pt::request(server->port(), "POST", target, headers, body.dump());
  }
  pt::HttpReply register_child(const std::string& first, const std::string& last,
                               const std::string& dob, Value extra = Value::object()) {
    Value body = {{"first_name", first}, {"last_name", last}, {"dob", dob}};
    for (const auto& [key, value] : extra.items()) body[key] = value;
    return post("/api/children", body);
  }
  // The child ids of a list reply, joined by ","; or "<status> <code>".
  std::string listed(const std::string& query) {
    const pt::HttpReply reply = get("/api/children" + query);
    if (reply.status != 200) return fmt::format("{} {}", reply.status, reply.json()["code"].get<std::string>());
    std::string ids;
    for (const Value& child : reply.json()) {
      ids += (ids.empty() ? "" : ",") + child["child_id"].get<std::string>();
    }
    return ids;
  }

  std::unique_ptr<pt::TestServer> server;
};

TEST_F(ChildrenApiTest, RegistrationAndItsReplayInOtherLetterCase) {
  const pt::HttpReply made =
      register_child("Alpha", "Omega", "2024-03-05", {{"gestational_weeks", 39}});
  ASSERT_EQ(made.status, 201) << made.body;
  const Value child = made.json();
  EXPECT_EQ(child["child_id"], "CHD-0001");
  EXPECT_EQ(child["first_name"], "Alpha");
  EXPECT_EQ(child["gestational_weeks"], 39);
  EXPECT_EQ(child.size(), 17u);
  ASSERT_NE(made.header("Content-Type"), nullptr);
  EXPECT_TRUE(made.header("Content-Type")->starts_with("application/json"));

  const pt::HttpReply replay =
      register_child("ALPHA", "omega", "2024-03-05", {{"gestational_weeks", 30}});
  ASSERT_EQ(replay.status, 200) << replay.body;
  EXPECT_EQ(replay.json(), child);
  EXPECT_EQ(stored_seq("alpha-corp", "CHD"), 1);
  EXPECT_EQ(audit_entries("alpha-corp").size(), 1u);

  const pt::HttpReply other = register_child("Alpha", "Omega", "2024-03-06");
  ASSERT_EQ(other.status, 201);
  EXPECT_EQ(other.json()["child_id"], "CHD-0002");
}

TEST_F(ChildrenApiTest, NimbrelHoldsOnlySealedNames) {
  ASSERT_EQ(register_child("Zebulon", "Quixley", "2023-11-27",
                           {{"medical_notes", "egg allergy"}}).status, 201);
  // Every item of the child and index tables and of the audit log, as the
  // service stores it.
  std::string everything;
  for (const char* table : {"tby_children", "tby_child_dedupe", "tby_audit_logs"}) {
    const Value scan = raw_ddb->call("Scan", Value{{"TableName", table}});
    ASSERT_FALSE(scan["Items"].empty()) << table;
    everything += scan["Items"].dump();
  }
  for (const char* plain : {"Zebulon", "zebulon", "Quixley", "quixley", "2023-11-27"}) {
    EXPECT_EQ(everything.find(plain), std::string::npos) << plain;
  }
  const Value row = raw_row("children", "alpha-corp", "CHD-0001");
  for (const char* field : {"first_name", "last_name", "dob"}) {
    EXPECT_TRUE(row[field].get<std::string>().starts_with("enc:v2:")) << field;
  }
  EXPECT_EQ(row["medical_notes"], "egg allergy") << "stored as given";
  EXPECT_EQ(children::open_child_field("alpha-corp", row, "last_name"), "Quixley");
}

TEST_F(ChildrenApiTest, RefusedBodies) {
  struct Case {
    const char* name;
    Value body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"weeks as a JSON string of digits",
       {{"first_name", "A"}, {"last_name", "B"}, {"dob", "2024-01-01"}, {"gestational_weeks", "40"}},
       400, "invalid_child"},
      {"dob not a date", {{"first_name", "A"}, {"last_name", "B"}, {"dob", "2023-02-30"}}, 400,
       "invalid_child"},
      {"name of two words", {{"first_name", "A B"}, {"last_name", "B"}, {"dob", "2024-01-01"}}, 400,
       "invalid_child"},
      {"language not one word",
       {{"first_name", "A"}, {"last_name", "B"}, {"dob", "2024-01-01"}, {"primary_language", "e n"}},
       400, "invalid_child"},
      {"unknown key", {{"first_name", "A"}, {"nickname", "B"}}, 400, "unknown_field"},
      {"client-chosen id",
       {{"child_id", "CHD-0042"}, {"first_name", "A"}, {"last_name", "B"}, {"dob", "2024-01-01"}},
       400, "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pt::HttpReply reply = post("/api/children", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    const Value error = reply.json();
    EXPECT_EQ(error["ok"], false);
    EXPECT_EQ(error["code"], c.code);
    EXPECT_EQ(error["status"], c.status);
  }

  // A whole registration that arrives shorter than its Content-Length (the
  // client went away) stores nothing, though the bytes that came are valid.
  const std::string whole = R"({"first_name":"A","last_name":"B","dob":"2024-01-01"})";
  HeaderList headers = auth();
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Content-Length", std::to_string(whole.size() + 10));
  const pt::HttpReply cut = pt::request(server->port(), "POST", "/api/children", headers, whole);
  EXPECT_EQ(cut.status, 400) << cut.body;
  EXPECT_EQ(cut.json()["code"], "invalid_request");

  EXPECT_EQ(stored_seq("alpha-corp", "CHD"), 0);
  EXPECT_TRUE(raw_ddb->call("Scan", Value{{"TableName", "tby_children"}})["Items"].empty());
}

TEST_F(ChildrenApiTest, PointsInTime) {
  ASSERT_EQ(register_child("Early", "Bird", "2024-01-01", {{"as_of", "2025-01-01T00:00:00Z"}}).status,
            201);
  ASSERT_EQ(register_child("Late", "Comer", "2024-01-01").status, 201);

  const pt::HttpReply early = get("/api/children/CHD-0001");
  ASSERT_EQ(early.status, 200);
  EXPECT_EQ(early.json()["created_at"], "2025-01-01T00:00:00.000000Z");

  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"before its creation", "/api/children/CHD-0001?as_of=2024-12-31T23:59:59Z", 404,
       "child_not_found"},
      {"known before its creation", "/api/children/CHD-0001?as_known_at=2024-06-01T00:00:00Z", 404,
       "child_not_found"},
      {"at its creation", "/api/children/CHD-0001?as_of=2025-01-01T00:00:00Z", 200, ""},
      {"the later child a year ago", "/api/children/CHD-0002?as_of=2025-12-01T00:00:00Z", 404,
       "child_not_found"},
      {"malformed stamp", "/api/children/CHD-0001?as_of=yesterday", 400, "invalid_as_of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pt::HttpReply reply = get(c.target);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.code.empty()) {
      EXPECT_EQ(reply.json()["code"], c.code);
    }
  }
  EXPECT_EQ(listed("?as_of=2025-06-01T00:00:00Z"), "CHD-0001");
  EXPECT_EQ(listed(""), "CHD-0002,CHD-0001");
}

TEST_F(ChildrenApiTest, ListFiltersAndPagingHeaders) {
  ASSERT_EQ(register_child("Alpha", "Omega", "2024-01-01", {{"as_of", "2025-01-01T00:00:00Z"}}).status, 201);
  ASSERT_EQ(register_child("Bea", "Megan", "2024-01-01", {{"as_of", "2025-02-01T00:00:00Z"}}).status, 201);
  ASSERT_EQ(register_child("Cy", "Smith", "2024-01-01", {{"as_of", "2025-03-01T00:00:00Z"}}).status, 201);
  ASSERT_EQ(post("/api/children/CHD-0003/legal-hold", {{"legal_hold", true}}).status, 200);
  Value restricted = raw_row("children", "alpha-corp", "CHD-0002");
  restricted["erasure_status"] = "restricted";
  raw_put("children", restricted);

  struct Case {
    const char* name;
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"substring of the decrypted last name", "?last_name=MEG", "CHD-0002,CHD-0001"},
      {"blank last name", "?last_name=%20%20", ""},
      {"exact erasure status", "?erasure_status=restricted", "CHD-0002"},
      {"active", "?erasure_status=active", "CHD-0003,CHD-0001"},
      {"status in other case", "?erasure_status=Active", ""},
      {"held", "?legal_hold=true", "CHD-0003"},
      {"not held", "?legal_hold=false", "CHD-0002,CHD-0001"},
      {"hold yes", "?legal_hold=yes", "400 invalid_request"},
      {"filters together", "?last_name=e&legal_hold=false&erasure_status=active", "CHD-0001"},
      {"bad limit", "?limit=501", "400 invalid_limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed(c.query), c.expected);
  }

  const pt::HttpReply page = get("/api/children?limit=1&offset=1");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(*page.header("X-Total-Count"), "3");
  EXPECT_EQ(*page.header("X-Limit"), "1");
  EXPECT_EQ(*page.header("X-Offset"), "1");
  ASSERT_EQ(page.json().size(), 1u);
  EXPECT_EQ(page.json()[0]["child_id"], "CHD-0002");

  const pt::HttpReply whole = get("/api/children?last_name=%20");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(*whole.header("X-Total-Count"), "0");
  EXPECT_EQ(*whole.header("X-Limit"), "200") << "the default page size";
  EXPECT_EQ(*whole.header("X-Offset"), "0");
}

TEST_F(ChildrenApiTest, LegalHoldRoute) {
  ASSERT_EQ(register_child("Alpha", "Omega", "2024-01-01").status, 201);
  const pt::HttpReply held =
      post("/api/children/CHD-0001/legal-hold", {{"legal_hold", true}, {"reason", "court order"}});
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(held.json()["legal_hold"], true);
  EXPECT_EQ(audit_entries("alpha-corp").back()["details"],
            "{\"legal_hold\": true, \"reason\": \"court order\"}");

  EXPECT_EQ(post("/api/children/CHD-0001/legal-hold", {{"legal_hold", nullptr}}).json()["code"],
            "invalid_child");
  EXPECT_EQ(post("/api/children/CHD-0404/legal-hold", {{"legal_hold", true}}).status, 404);

  // Without legal_hold the hold is cleared.
  const pt::HttpReply cleared = post("/api/children/CHD-0001/legal-hold", Value::object());
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.json()["legal_hold"], false);
  EXPECT_EQ(raw_row("children", "alpha-corp", "CHD-0001")["legal_hold"], false);
}

TEST_F(ChildrenApiTest, RoleSetsOfTheChildRoutes) {
  ASSERT_EQ(register_child("Alpha", "Omega", "2024-01-01", {{"medical_notes", "asthma"}}).status,
            201);
  struct Route {
    const char* name;
    const char* method;
    std::string target;
    Value body;
    std::vector<std::string> allowed;
  };
  const std::vector<std::string> everyone = {"owner", "director", "lead_teacher",
                                             "teacher", "nurse", "viewer"};
  const std::vector<Route> routes = {
      {"list", "GET", "/api/children", nullptr, everyone},
      {"register", "POST", "/api/children",
       {{"first_name", "Alpha"}, {"last_name", "Omega"}, {"dob", "2024-01-01"}},
       {"owner", "director"}},
      {"one child", "GET", "/api/children/CHD-0001", nullptr, everyone},
      {"legal hold", "POST", "/api/children/CHD-0001/legal-hold", {{"legal_hold", false}},
       {"owner", "director"}},
  };
  for (const Route& route : routes) {
    for (const std::string& role : everyone) {
      SCOPED_TRACE(fmt::format("{} as {}", route.name, role));
      const bool allowed =
          std::find(route.allowed.begin(), route.allowed.end(), role) != route.allowed.end();
      const pt::HttpReply reply = std::string(route.method) == "GET"
                                      ? get(route.target, role)
                                      : post(route.target, route.body, role);
      if (allowed) {
        EXPECT_EQ(reply.status, 200) << reply.body;
      } else {
        EXPECT_EQ(reply.status, 403) << reply.body;
        EXPECT_EQ(reply.json()["code"], "insufficient_role");
      }
    }
  }
  // A viewer sees the child but not its medical notes, in one read and in
  // the list; staff roles see them.
  const pt::HttpReply viewer = get("/api/children/CHD-0001", "viewer");
  EXPECT_EQ(viewer.json()["first_name"], "Alpha");
  EXPECT_EQ(viewer.json()["medical_notes"], "***");
  EXPECT_EQ(get("/api/children", "viewer").json()[0]["medical_notes"], "***");
  EXPECT_EQ(get("/api/children/CHD-0001", "nurse").json()["medical_notes"], "asthma");
  const pt::HttpReply no_role =
      pt::request(server->port(), "GET", "/api/children", {{"X-Corp-Id", "alpha-corp"}});
  EXPECT_EQ(no_role.status, 403);
  EXPECT_EQ(no_role.json()["code"], "missing_role");
  const pt::HttpReply other_corp = pt::request(server->port(), "GET", "/api/children",
                                               auth("owner", "gamma-corp"));
  EXPECT_EQ(other_corp.status, 403);
  EXPECT_EQ(other_corp.json()["code"], "missing_corp");
}

}  // namespace
}  // namespace tby
