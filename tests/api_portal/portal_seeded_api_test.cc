#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/seeded_api.h"

namespace tby {
namespace {

using testing::ApiReply;
using testing::error_code;
using testing::header_or;

// The demo guardians' keys as the seed's settings give them by default.
constexpr const char* kKey1 = "key-738264915527384619285736";
constexpr const char* kKey2 = "key-496173825864917253648291";
constexpr const char* kKey3 = "key-815392746618293574826153";

class PortalApiTest : public testing::SeededApiTest {
 protected:
  // A portal GET with the key (none when empty) and no role header.
  ApiReply portal(std::string_view target, std::string_view key,
                  std::string_view corp = testing::kSeedCorp) {
    testing::HeaderList headers;
    if (!key.empty()) headers.emplace_back("X-Access-Key", std::string(key));
    return api.send("GET", target, "", corp, {}, headers);
  }
  std::string ids(std::string_view target, std::string_view key, const std::string& field) {
    const ApiReply reply = portal(target, key);
    if (reply.status != 200) return status_of(reply);
    return listed(reply, field);
  }
  static std::string path(std::string_view route, std::string_view guardian,
                          std::string_view more = "") {
    return "/api/portal/" + std::string(route) + "?guardian_id=" + std::string(guardian) +
           std::string(more);
  }
};

TEST_F(PortalApiTest, EachGuardianSeesTheirOwn) {
  struct Case {
    const char* guardian;
    const char* key;
    const char* children;
    const char* incidents;
    const char* invoices;
    const char* messages;
  };
  const std::vector<Case> cases = {
      {"GUARD-0001", kKey1, "CHD-0001,CHD-0004", "INC-0001", "INV-0001", "MSG-0001"},
      {"GUARD-0002", kKey2, "CHD-0001,CHD-0002", "INC-0001,INC-0002,INC-0004", "INV-0002",
       "MSG-0002"},
      {"GUARD-0003", kKey3, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guardian);
    EXPECT_EQ(ids(path("children", c.guardian), c.key, "child_id"), c.children);
    EXPECT_EQ(ids(path("incidents", c.guardian), c.key, "incident_id"), c.incidents);
    EXPECT_EQ(ids(path("invoices", c.guardian), c.key, "invoice_id"), c.invoices);
    EXPECT_EQ(ids(path("messages", c.guardian), c.key, "message_id"), c.messages);
  }
  // What a guardian must not see of another child.
  const ApiReply incidents = portal(path("incidents", "GUARD-0002"), kKey2);
  for (const Value& row : incidents.json()) {
    EXPECT_FALSE(row.contains("other_child_id"));
    if (row["incident_id"] == "INC-0002") {
      EXPECT_EQ(row.dump().find("CHD-0003"), std::string::npos) << row.dump();
    }
  }
  const ApiReply invoices = portal(path("invoices", "GUARD-0001"), kKey1);
  EXPECT_FALSE(invoices.json()[0].contains("payer_splits"));
  EXPECT_FALSE(invoices.json()[0].contains("corp_id"));
}

TEST_F(PortalApiTest, TheDigestOfTheGuardiansChildCarriesNoCredentials) {
  const ApiReply digest =
      portal(path("digest", "GUARD-0001", "&child_id=CHD-0004&service_date=2026-01-12&limit=1"
                                          "&offset=5"),
             kKey1);
  ASSERT_EQ(digest.status, 200) << digest.body;
  EXPECT_EQ(header_or(digest, "X-Total-Count"), "(none)");
  const Value body = digest.json();
  EXPECT_EQ(body["child_id"], "CHD-0004");
  ASSERT_EQ(body["attendance"].size(), 1u) << body.dump();
  const Value& visit = body["attendance"][0];
  EXPECT_EQ(visit["attendance_id"], "ATT-0002");
  for (const char* secret : {"pickup_pin", "pass_code", "pass_code_hash", "corp_id"}) {
    EXPECT_FALSE(visit.contains(secret)) << secret;
  }
}

TEST_F(PortalApiTest, EveryRefusalIsTheSame403) {
  struct Case {
    const char* name;
    std::string target;
    const char* key;
    const char* corp;
  };
  const std::vector<Case> cases = {
      {"another guardian's id", path("children", "GUARD-0002"), kKey1, "alpha-corp"},
      {"an unknown key", path("children", "GUARD-0001"), "key-000000000000000000000000",
       "alpha-corp"},
      {"no key", path("invoices", "GUARD-0001"), "", "alpha-corp"},
      {"no guardian id", "/api/portal/messages", kKey1, "alpha-corp"},
      {"the right key in another corp", path("children", "GUARD-0001"), kKey1, "beta-corp"},
      {"another family's child", path("digest", "GUARD-0001", "&child_id=CHD-0002"), kKey1,
       "alpha-corp"},
      {"a court-ordered child", path("digest", "GUARD-0003", "&child_id=CHD-0002"), kKey3,
       "alpha-corp"},
      {"a court-ordered child after the order's expiry",
       path("digest", "GUARD-0003", "&child_id=CHD-0002&as_of=2029-06-01T00:00:00Z"), kKey3,
       "alpha-corp"},
      {"messages of another family's child", path("messages", "GUARD-0001", "&child_id=CHD-0002"),
       kKey1, "alpha-corp"},
      {"a bad limit with a bad key", path("children", "GUARD-0001", "&limit=0"), kKey2,
       "alpha-corp"},
  };
  const ApiReply first = portal(cases[0].target, cases[0].key, cases[0].corp);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiReply reply = portal(c.target, c.key, c.corp);
    EXPECT_EQ(status_of(reply), "403 guardian_access_denied");
    EXPECT_EQ(reply.body, first.body) << "one body whatever failed";
  }
}

TEST_F(PortalApiTest, PagingAndBadInput) {
  struct Case {
    const char* name;
    std::string target;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"a bad limit with a good key", path("children", "GUARD-0001", "&limit=0"),
       "400 invalid_limit"},
      {"a bad offset with a good key", path("incidents", "GUARD-0001", "&offset=x"),
       "400 invalid_offset"},
      {"a date that does not exist", path("digest", "GUARD-0001", "&child_id=CHD-0004"
                                                                  "&service_date=2026-02-30"),
       "400 invalid_message"},
      {"a bad as_of", path("children", "GUARD-0001", "&as_of=yesterday"), "400 invalid_as_of"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_of(portal(c.target, kKey1)), c.expected) << c.name;
  }
  // A bad stamp is refused before the key is looked at.
  EXPECT_EQ(status_of(portal(path("children", "GUARD-0001", "&as_of=yesterday"), "")),
            "400 invalid_as_of");

  for (const char* route : {"children", "incidents", "invoices", "messages"}) {
    SCOPED_TRACE(route);
    const ApiReply past = portal(path(route, "GUARD-0002", "&offset=50"), kKey2);
    ASSERT_EQ(past.status, 200) << past.body;
    EXPECT_EQ(past.json(), Value::array());
    const ApiReply whole = portal(path(route, "GUARD-0002"), kKey2);
    EXPECT_EQ(header_or(past, "X-Total-Count"), std::to_string(whole.json().size()));
    EXPECT_EQ(header_or(past, "X-Offset"), "50");
  }
  const ApiReply one = portal(path("incidents", "GUARD-0002", "&limit=1&offset=1"), kKey2);
  EXPECT_EQ(listed(one, "incident_id"), "INC-0002");
  EXPECT_EQ(header_or(one, "X-Total-Count"), "3");
  EXPECT_EQ(header_or(one, "X-Limit"), "1");
}

TEST_F(PortalApiTest, ThePortalWritesNothingAndNeverShowsTheKey) {
  const std::size_t audit = store.audit_entries(testing::kSeedCorp).size();
  const Value head = store.row("audit_logs", testing::kSeedCorp, rowshape::AUDIT_HEAD_SK);
  std::string replies;
  for (const char* route : {"children", "incidents", "invoices", "messages"}) {
    replies += portal(path(route, "GUARD-0001"), kKey1).body;
    replies += portal(path(route, "GUARD-0002"), kKey1).body;
  }
  // Role headers play no part on the portal.
  const ApiReply as_viewer = api.send("GET", path("children", "GUARD-0001"), "viewer",
                                      testing::kSeedCorp, {}, {{"X-Access-Key", kKey1}});
  EXPECT_EQ(as_viewer.status, 200) << as_viewer.body;
  EXPECT_EQ(store.audit_entries(testing::kSeedCorp).size(), audit);
  EXPECT_EQ(store.row("audit_logs", testing::kSeedCorp, rowshape::AUDIT_HEAD_SK), head);

  std::ifstream log(api.log_path());
  std::stringstream logged;
  logged << log.rdbuf();
  for (const char* key : {kKey1, kKey2}) {
    EXPECT_EQ(replies.find(key), std::string::npos);
    EXPECT_EQ(logged.str().find(key), std::string::npos);
  }
}

}  // namespace
}  // namespace tby
