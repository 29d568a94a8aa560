// The child routes of a real tallowby on the seeded demo corp: the four
// demo children as every role sees them, and a registration in a fresh corp
// that leaves the seed as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/children/children.h"
#include "app/rowshape/rowshape.h"
#include "app/tenants/tenants.h"
#include "tests/support/seeded_api.h"

namespace tby {
namespace {

using testing::ApiReply;
using testing::error_code;
using testing::header_or;
using testing::kSeedCorp;

class SeededChildrenTest : public testing::SeededApiTest {
 protected:
  // The child ids of a list reply joined by ","; or "<status> <code>".
  std::string listed(const std::string& query, std::string_view role = "owner") {
    const ApiReply reply = get("/api/children" + query, role);
    if (reply.status != 200) return fmt::format("{} {}", reply.status, error_code(reply));
    std::string ids;
    for (const Value& child : reply.json()) {
      ids += (ids.empty() ? "" : ",") + child["child_id"].get<std::string>();
    }
    return ids;
  }
};

TEST_F(SeededChildrenTest, TheDemoChildrenNewestFirst) {
  const ApiReply reply = get("/api/children");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(header_or(reply, "X-Total-Count"), "4");
  EXPECT_EQ(listed(""), "CHD-0002,CHD-0004,CHD-0003,CHD-0001");

  const ApiReply one = get("/api/children/CHD-0002", "nurse");
  ASSERT_EQ(one.status, 200) << one.body;
  const Value child = one.json();
  EXPECT_EQ(child["first_name"], "Theo");
  EXPECT_EQ(child["last_name"], "Okafor");
  EXPECT_EQ(child["dob"], "2024-01-10");
  EXPECT_EQ(child["legal_hold"], true);
  EXPECT_EQ(child["medical_notes"], "Peanut anaphylaxis plan");
  EXPECT_EQ(child.size(), children::kChildViewFields.size());
  EXPECT_EQ(get("/api/children/CHD-0003").json()["is_medically_excluded"], true);
}

TEST_F(SeededChildrenTest, FiltersOnTheSeededRecords) {
  struct Case {
    const char* name;
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"held", "?legal_hold=true", "CHD-0002"},
      {"restricted", "?erasure_status=restricted", "CHD-0003"},
      {"opened last name, any case", "?last_name=LIND", "CHD-0003"},
      {"known before the later three", "?as_known_at=2025-06-01T00:00:00Z", "CHD-0001"},
      {"page", "?limit=2&offset=1", "CHD-0004,CHD-0003"},
      {"hold yes", "?legal_hold=yes", "400 invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed(c.query), c.expected);
  }
}

TEST_F(SeededChildrenTest, EveryRoleOnEveryChildRoute) {
  const std::string corp = fresh_corp();  // registrations go there
  const std::vector<std::string> everyone(tenants::kRoleNames.begin(), tenants::kRoleNames.end());
  const std::vector<std::string> governance = {"owner", "director"};
  struct Route {
    const char* name;
    const char* method;
    std::string target;
    Value body;
    std::string corp;
    std::vector<std::string> allowed;
    int status;  // when allowed
  };
  const std::vector<Route> routes = {
      {"list", "GET", "/api/children", nullptr, std::string(kSeedCorp), everyone, 200},
      {"one child", "GET", "/api/children/CHD-0001", nullptr, std::string(kSeedCorp), everyone,
       200},
      // The hold the child already has: nothing is written.
      {"legal hold",
       "POST",
       "/api/children/CHD-0001/legal-hold",
       {{"legal_hold", false}},
       std::string(kSeedCorp),
       governance,
       200},
      {"register", "POST", "/api/children", {}, corp, governance, 201},
  };
  int registered = 0;
  for (const Route& route : routes) {
    for (const std::string& role : everyone) {
      SCOPED_TRACE(fmt::format("{} as {}", route.name, role));
      Value body = route.body;
      if (std::string_view(route.name) == "register") {
        body = {{"first_name", "Ava" + std::string(1, static_cast<char>('a' + registered))},
                {"last_name", "Stone"},
                {"dob", "2024-02-02"}};
      }
      const bool allowed =
          std::find(route.allowed.begin(), route.allowed.end(), role) != route.allowed.end();
      const ApiReply reply = std::string_view(route.method) == "GET"
                                 ? get(route.target, role, route.corp)
                                 : post(route.target, body, role, route.corp);
      if (allowed) {
        EXPECT_EQ(reply.status, route.status) << reply.body;
        if (std::string_view(route.name) == "register") ++registered;
      } else {
        EXPECT_EQ(reply.status, 403) << reply.body;
        EXPECT_EQ(error_code(reply), "insufficient_role");
      }
    }
  }
  EXPECT_EQ(store.counter(corp, "CHD"), registered);
  EXPECT_EQ(get("/api/children/CHD-0001", "viewer").json()["medical_notes"], "***");
  EXPECT_EQ(get("/api/children", "viewer").json()[0]["medical_notes"], "***");
  EXPECT_EQ(store.audit_entries(kSeedCorp).size(), 2u) << "only the seed's own entries";
}

TEST_F(SeededChildrenTest, ARegistrationInAFreshCorpLeavesTheSeedAlone) {
  const std::string corp = fresh_corp();
  const ApiReply made =
      post("/api/children", {{"first_name", "Nia"}, {"last_name", "Vale"}, {"dob", "2024-05-06"}},
           "director", corp);
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json()["child_id"], "CHD-0001");
  EXPECT_EQ(made.json()["last_name"], "Vale");

  // Stored sealed, in the record's field order, and opened by this process's
  // store from the same nimbrel.
  const Value row = store.row("children", corp, "CHD-0001");
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  std::vector<std::string> expected = {"corp_id", "sk"};
  expected.insert(expected.end(), rowshape::kChildFields.begin(), rowshape::kChildFields.end());
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(row["last_name"].get<std::string>().starts_with("enc:v2:"));
  EXPECT_EQ(children::open_child_field(corp, row, "last_name"), "Vale");
  EXPECT_EQ(store.counter(corp, "CHD"), 1);
  ASSERT_EQ(store.audit_entries(corp).size(), 1u);
  EXPECT_EQ(store.audit_entries(corp)[0]["action"], "create");

  EXPECT_EQ(store.counter(kSeedCorp, "CHD"), 4);
  EXPECT_EQ(store.rows("children", kSeedCorp).size(), 4u);
  EXPECT_EQ(listed(""), "CHD-0002,CHD-0004,CHD-0003,CHD-0001");
}

}  // namespace
}  // namespace tby
