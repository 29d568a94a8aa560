// The reads that decide a health write see the latest write, even where
// DynamoDB's ordinary reads may still answer from before it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/health/health_test_support.h"
#include "tests/support/nimbrel_clients.h"

namespace tby::health {
namespace {

using testing_support::HealthStoreTest;
using testing_support::kCorp;
using testing_support::outcome;

class ConsistencyTest : public HealthStoreTest {};

TEST_F(ConsistencyTest, GatesReadTheWriteJustMade) {
  TBY_NIMBREL_ONLY();
  tby::testing::set_switches(nimbrel, Value{{"stale_reads", true}});
  // A consenting link written now; an ordinary read would still miss it.
  raw_put("custody_links", {{"corp_id", kCorp},
                            {"sk", "CUST-0099"},
                            {"custody_id", "CUST-0099"},
                            {"child_id", "CHD-0002"},
                            {"guardian_id", "GUARD-0001"},
                            {"medical_consent", true},
                            {"restriction_kind", "none"}});
  const std::string auth = authorize_medication(kCorp, "CHD-0002", "Saline", "2puffs", "nasal", 4,
                                                3, {.guardian_id = "GUARD-0001"})["med_auth_id"];

  // Each second write is decided by what the first one wrote.
  struct Case {
    const char* name;
    std::function<void()> first, second;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"an allergy twice",
       [] { register_allergy(kCorp, "CHD-0001", "Kiwi", "mild", "No kiwi"); },
       [] { register_allergy(kCorp, "CHD-0001", "kiwi", "mild", "No kiwi"); },
       "value:duplicate_allergy"},
      {"two doses at once",
       [&] { administer_medication(kCorp, auth, "STF-0001", {.witness_staff_id = "STF-0002"}); },
       [&] { administer_medication(kCorp, auth, "STF-0003", {.witness_staff_id = "STF-0002"}); },
       "value:dose_interval_not_met"},
      {"closing an incident twice", [] { close_incident(kCorp, "INC-0001", "Healed"); },
       [] { close_incident(kCorp, "INC-0001", "Healed"); }, "value:invalid_incident_transition"},
      {"two guardians acknowledging",
       [] { acknowledge_incident(kCorp, "INC-0004", "GUARD-0002"); },
       [] { acknowledge_incident(kCorp, "INC-0004", "GUARD-0001"); },
       "value:incident_already_acknowledged"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.first), "ok") << c.name;
    EXPECT_EQ(outcome(c.second), c.expected) << c.name;
  }
  EXPECT_EQ(stored_seq(kCorp, "ALRG"), 3);
  EXPECT_EQ(stored_seq(kCorp, "MAR"), 3);
  EXPECT_EQ(raw_row("incidents", kCorp, "INC-0004")["acknowledged_by_guardian_id"], "GUARD-0002");
}

}  // namespace
}  // namespace tby::health
