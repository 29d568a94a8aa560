// The seeded-corp fixture: one tallowby per process, the identity headers it
// sends, the fresh corps it hands out, and the raw rows it reads.
#include "tests/support/seeded_api.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tby::testing {
namespace {

class SeededApiFixtureTest : public SeededApiTest {};

TEST_F(SeededApiFixtureTest, OneProcessServesTheSeededCorp) {
  EXPECT_EQ(&SeededApi::shared(), &api);
  const ApiReply health = api.send("GET", "/health", "", "");
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.json()["status"], "ok");
  // The seed's marker and counters are there before the first request.
  EXPECT_EQ(store.counter(kSeedCorp, "CHD"), 4);
  EXPECT_EQ(store.counter(kSeedCorp, "GUARD"), 3);
  EXPECT_EQ(store.rows("households", kSeedCorp).size(), 2u);
}

TEST_F(SeededApiFixtureTest, IdentityHeaders) {
  struct Case {
    const char* name;
    std::string role, corp;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"a role of the seeded corp", "viewer", std::string(kSeedCorp), 200, ""},
      {"no role header", "", std::string(kSeedCorp), 403, "missing_role"},
      {"no corp header", "owner", "", 403, "missing_corp"},
      {"a corp off the list", "owner", "gamma-corp", 403, "missing_corp"},
      {"not a role", "janitor", std::string(kSeedCorp), 403, "invalid_role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiReply reply = get("/api/children", c.role, c.corp);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.code.empty()) {
      EXPECT_EQ(error_code(reply), c.code);
    }
  }
}

TEST_F(SeededApiFixtureTest, FreshCorpsAreEmptyAllowedAndDistinct) {
  std::set<std::string> corps;
  for (int i = 0; i < 3; ++i) {
    const std::string corp = fresh_corp();
    EXPECT_TRUE(corps.insert(corp).second) << corp;
    const ApiReply reply = get("/api/children", "owner", corp);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(reply.json().empty());
    EXPECT_EQ(header_or(reply, "X-Total-Count"), "0");
    EXPECT_TRUE(store.rows("children", corp).empty());
  }
}

TEST_F(SeededApiFixtureTest, JsonBodiesCarryTheirContentType) {
  const std::string corp = fresh_corp();
  const ApiReply made =
      post("/api/children", {{"first_name", "Ida"}, {"last_name", "Moss"}, {"dob", "2024-01-01"}},
           "owner", corp);
  ASSERT_EQ(made.status, 201) << made.body;
  const ApiReply plain =
      api.send("POST", "/api/children", "owner", corp, made.body, {{"Content-Type", "text/plain"}});
  EXPECT_EQ(plain.status, 415) << plain.body;
  EXPECT_EQ(error_code(plain), "unsupported_media_type");
  EXPECT_EQ(store.counter(corp, "CHD"), 1);
}

}  // namespace
}  // namespace tby::testing
