// Acknowledging, closing and reopening the seeded incidents.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/health/health_test_support.h"
#include "tests/support/store_rows.h"

namespace tby::health {
namespace {

using testing_support::Footprint;
using testing_support::HealthStoreTest;
using testing_support::kCorp;
using testing_support::outcome;
using tby::testing::StoreRows;

class IncidentFlowTest : public HealthStoreTest {};

TEST_F(IncidentFlowTest, AcknowledgedOnceByALinkedGuardian) {
  // INC-0002 is about CHD-0002 with CHD-0003 as the other child. GUARD-0003
  // holds only a court-ordered link to CHD-0002 and none to CHD-0003.
  const Footprint before = footprint();
  EXPECT_EQ(outcome([] { acknowledge_incident(kCorp, "INC-0002", "GUARD-0003"); }),
            "permission:guardian_access_denied");
  EXPECT_EQ(outcome([] { acknowledge_incident(kCorp, "INC-0002", "GUARD-0001"); }),
            "permission:guardian_access_denied")
      << "no link to either child";
  EXPECT_EQ(footprint(), before);

  const Value acked =
      acknowledge_incident(kCorp, "INC-0002", "GUARD-0002", {.as_of = "2026-12-02T08:00:00Z"});
  EXPECT_EQ(acked["acknowledged_by_guardian_id"], "GUARD-0002");
  EXPECT_EQ(acked["acknowledged_at"], "2026-12-02T08:00:00.000000Z");
  EXPECT_EQ(acked["updated_at"], "2026-12-02T08:00:00.000000Z");
  EXPECT_EQ(acked["status"], "open") << "acknowledging changes no status";
  Value row = raw_row("incidents", kCorp, "INC-0002");
  row.erase("corp_id");
  row.erase("sk");
  EXPECT_EQ(StoreRows::by_name(row), StoreRows::by_name(acked));
  EXPECT_EQ(audit_entries().back()["action"], "acknowledge");

  // The same guardian again gets the record; nothing is written.
  const Footprint after = footprint();
  EXPECT_EQ(acknowledge_incident(kCorp, "INC-0002", "GUARD-0002"), acked);
  EXPECT_EQ(footprint(), after);

  // Another linked guardian is refused: CHD-0003 gets a parent link.
  raw_put("custody_links", {{"corp_id", kCorp},
                            {"sk", "CUST-0099"},
                            {"custody_id", "CUST-0099"},
                            {"child_id", "CHD-0003"},
                            {"guardian_id", "GUARD-0001"},
                            {"medical_consent", false},
                            {"restriction_kind", "none"}});
  EXPECT_EQ(outcome([] { acknowledge_incident(kCorp, "INC-0002", "GUARD-0001"); }),
            "value:incident_already_acknowledged");
  // Through the other child, that guardian could have acknowledged it.
  EXPECT_EQ(acknowledge_incident(kCorp, "INC-0001", "GUARD-0001")["acknowledged_by_guardian_id"],
            "GUARD-0001");
  EXPECT_EQ(footprint().counters["AUD"], after.counters.at("AUD") + 1);
}

TEST_F(IncidentFlowTest, AcknowledgementRefusals) {
  const Footprint before = footprint();
  struct Case {
    const char* name;
    std::string incident;
    Value guardian;
    ChangeOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no guardian", "INC-0001", "", {}, "value:invalid_incident"},
      {"a guardian id of another kind", "INC-0001", "STF-0001", {}, "value:invalid_incident"},
      {"an unknown incident", "INC-0404", "GUARD-0001", {}, "not_found:incident_not_found"},
      {"an unknown guardian", "INC-0001", "GUARD-0404", {}, "not_found:guardian_not_found"},
      {"dated before the incident",
       "INC-0001",
       "GUARD-0001",
       {.as_of = "2026-01-11T00:00:00Z"},
       "value:invalid_incident_transition"},
      {"a viewer",
       "INC-0001",
       "GUARD-0001",
       {.actor_role = "viewer"},
       "permission:insufficient_role"},
      {"a guardian of neither child",
       "INC-0003",
       "GUARD-0002",
       {},
       "permission:guardian_access_denied"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { acknowledge_incident(kCorp, c.incident, c.guardian, c.opts); }),
              c.expected)
        << c.name;
  }
  EXPECT_EQ(footprint(), before);
}

TEST_F(IncidentFlowTest, CloseAndReopenFollowTheStatus) {
  struct Step {
    const char* name;
    std::function<Value()> call;
    std::string status;  // after the step; or the refusal
  };
  const std::vector<Step> steps = {
      {"an open incident closes",
       [] {
         return close_incident(kCorp, "INC-0001", "Healed", {.as_of = "2026-12-01T08:00:00Z"});
       },
       "closed"},
      {"a closed one cannot close again", [] { return close_incident(kCorp, "INC-0001", "Again"); },
       "value:invalid_incident_transition"},
      {"it reopens", [] { return reopen_incident(kCorp, "INC-0001", "Swelling came back"); },
       "reopened"},
      {"a reopened one cannot reopen", [] { return reopen_incident(kCorp, "INC-0001", "More"); },
       "value:invalid_incident_transition"},
      {"a reopened one closes", [] { return close_incident(kCorp, "INC-0001", "Healed twice"); },
       "closed"},
      {"an open one cannot reopen", [] { return reopen_incident(kCorp, "INC-0002", "Why"); },
       "value:invalid_incident_transition"},
      {"the seeded closed one cannot close", [] { return close_incident(kCorp, "INC-0003", "x"); },
       "value:invalid_incident_transition"},
  };
  for (const Step& step : steps) {
    std::string got;
    const std::string result = outcome([&] { got = step.call()["status"].get<std::string>(); });
    EXPECT_EQ(result == "ok" ? got : result, step.status) << step.name;
  }

  const Value incident = get_incident(kCorp, "INC-0001");
  EXPECT_EQ(incident["status"], "closed");
  EXPECT_EQ(incident["reopen_count"], 1);
  EXPECT_EQ(incident["reopen_reason"], "Swelling came back");
  EXPECT_EQ(incident["resolution_note"], "Healed twice");
  EXPECT_NE(incident["closed_at"], "");
  EXPECT_GT(incident["reopened_at"].get<std::string>(), "2026-12-01T08:00:00.000000Z");

  const Value reopened = reopen_incident(kCorp, "INC-0003", "Fever again");
  EXPECT_EQ(reopened["closed_at"], "") << "a reopened incident is not closed";
  EXPECT_EQ(reopened["reopen_count"], 1);
  EXPECT_EQ(reopened["resolution_note"], "Cleared after 24h") << "the last resolution stays";
  std::vector<std::string> actions;
  for (const Value& entry : audit_entries()) actions.push_back(entry["action"]);
  EXPECT_EQ(std::vector<std::string>(actions.end() - 4, actions.end()),
            (std::vector<std::string>{"close", "reopen", "close", "reopen"}));
}

TEST_F(IncidentFlowTest, RefusedChangesWriteNothing) {
  const Footprint before = footprint();
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a close without a note", [] { close_incident(kCorp, "INC-0001", ""); },
       "value:invalid_incident"},
      {"a note over 1000 characters",
       [] { close_incident(kCorp, "INC-0001", std::string(1001, 'n')); }, "value:invalid_incident"},
      {"a note of null", [] { close_incident(kCorp, "INC-0001", nullptr); },
       "value:invalid_incident"},
      {"a reopen without a reason", [] { reopen_incident(kCorp, "INC-0003", ""); },
       "value:invalid_incident"},
      {"a reason over 240 characters",
       [] { reopen_incident(kCorp, "INC-0003", std::string(241, 'r')); }, "value:invalid_incident"},
      {"a teacher closing",
       [] { close_incident(kCorp, "INC-0001", "x", {.actor_role = "teacher"}); },
       "permission:insufficient_role"},
      {"closing before the incident existed",
       [] { close_incident(kCorp, "INC-0001", "x", {.as_of = "2026-01-01T00:00:00Z"}); },
       "value:invalid_incident_transition"},
      {"reopening an unknown incident", [] { reopen_incident(kCorp, "INC-0404", "x"); },
       "not_found:incident_not_found"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.call), c.expected) << c.name;
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(reopen_incident(kCorp, "INC-0003", std::string(240, 'r'))["status"], "reopened");
}

}  // namespace
}  // namespace tby::health
