// Incident reports and their reads on the seeded demo corp.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/health/health_internal.h"
#include "app/health/health_test_support.h"
#include "tests/support/store_rows.h"

namespace tby::health {
namespace {

using testing_support::Footprint;
using testing_support::HealthStoreTest;
using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;
using tby::testing::StoreRows;

class IncidentsTest : public HealthStoreTest {};

TEST_F(IncidentsTest, ReportOpensTheIncidentWithTheGuardianAccounts) {
  const Value alone = report_incident(
      kCorp, "CHD-0001", "minor_injury", "Bumped an elbow", "Ice pack",
      {.room_id = "ROOM-0001", .as_of = "2026-12-01T10:00:00Z", .actor_role = "teacher"});
  EXPECT_EQ(keys_of(alone), names(detail::kIncidentFields));
  EXPECT_EQ(alone["incident_id"], "INC-0005");
  EXPECT_EQ(alone["status"], "open");
  EXPECT_EQ(alone["primary_guardian_summary"], "Bumped an elbow");
  EXPECT_EQ(alone["other_child_id"], "");
  EXPECT_EQ(alone["other_guardian_summary"], "");
  EXPECT_EQ(alone["temp_tenths_f"], 0);
  EXPECT_EQ(alone["reopen_count"], 0);
  for (const char* empty : {"acknowledged_by_guardian_id", "acknowledged_at", "resolution_note",
                            "reopen_reason", "reopened_at", "closed_at"}) {
    EXPECT_EQ(alone[empty], "") << empty;
  }
  EXPECT_EQ(alone["created_at"], "2026-12-01T10:00:00.000000Z");
  EXPECT_EQ(StoreRows::by_name(stored("incidents", "INC-0005")), StoreRows::by_name(alone));
  const Value entry = audit_entries().back();
  EXPECT_EQ(entry["entity_type"], "incident");
  EXPECT_EQ(entry["action"], "report");
  EXPECT_EQ(entry["actor_role"], "teacher");

  const Value together =
      report_incident(kCorp, "CHD-0002", "biting", "Theo bit Elsa on the arm", "Washed the bite",
                      {.other_child_id = "CHD-0003", .temp_tenths_f = 986});
  EXPECT_EQ(together["other_child_id"], "CHD-0003");
  const std::string other = together["other_guardian_summary"];
  EXPECT_EQ(other, kOtherGuardianSummary);
  // The other family's account names no child and repeats neither text.
  for (const char* leak : {"Theo", "Elsa", "CHD-", "bit", "Washed"}) {
    EXPECT_EQ(other.find(leak), std::string::npos) << leak;
  }
  EXPECT_EQ(together["temp_tenths_f"], 986);
}

TEST_F(IncidentsTest, RefusedReportsWriteNothing) {
  patch("children", "CHD-0004", {{"erasure_status", "crypto_shredded"}});
  const Footprint before = footprint();
  struct Case {
    const char* name;
    Value child, kind, summary, action;
    IncidentOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a kind outside the set", "CHD-0001", "fall", "x", "", {}, "value:invalid_incident"},
      {"no summary", "CHD-0001", "biting", "", "", {}, "value:invalid_incident"},
      {"a summary over 1000 characters",
       "CHD-0001",
       "biting",
       std::string(1001, 's'),
       "",
       {},
       "value:invalid_incident"},
      {"an action over 1000 characters",
       "CHD-0001",
       "biting",
       "x",
       std::string(1001, 'a'),
       {},
       "value:invalid_incident"},
      {"the same child twice",
       "CHD-0001",
       "biting",
       "x",
       "",
       {.other_child_id = "CHD-0001"},
       "value:invalid_incident"},
      {"another child id of another kind",
       "CHD-0001",
       "biting",
       "x",
       "",
       {.other_child_id = "GUARD-0001"},
       "value:invalid_incident"},
      {"a temperature as text",
       "CHD-0001",
       "illness_fever",
       "x",
       "",
       {.temp_tenths_f = "1012"},
       "value:invalid_incident"},
      {"a temperature in degrees, not tenths",
       "CHD-0001",
       "illness_fever",
       "x",
       "",
       {.temp_tenths_f = 101},
       "value:invalid_incident"},
      {"a temperature over 115 degrees",
       "CHD-0001",
       "illness_fever",
       "x",
       "",
       {.temp_tenths_f = 1151},
       "value:invalid_incident"},
      {"a negative temperature",
       "CHD-0001",
       "illness_fever",
       "x",
       "",
       {.temp_tenths_f = -1},
       "value:invalid_incident"},
      {"a room id of another kind",
       "CHD-0001",
       "biting",
       "x",
       "",
       {.room_id = "RM-0001"},
       "value:invalid_incident"},
      {"an unknown child", "CHD-0099", "biting", "x", "", {}, "not_found:child_not_found"},
      {"an unknown other child",
       "CHD-0001",
       "biting",
       "x",
       "",
       {.other_child_id = "CHD-0099"},
       "not_found:child_not_found"},
      {"an erased other child",
       "CHD-0001",
       "biting",
       "x",
       "",
       {.other_child_id = "CHD-0004"},
       "value:child_erased"},
      {"an unknown room",
       "CHD-0001",
       "biting",
       "x",
       "",
       {.room_id = "ROOM-0099"},
       "not_found:room_not_found"},
      {"a viewer",
       "CHD-0001",
       "biting",
       "x",
       "",
       {.actor_role = "viewer"},
       "permission:insufficient_role"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        outcome([&] { report_incident(kCorp, c.child, c.kind, c.summary, c.action, c.opts); }),
        c.expected)
        << c.name;
  }
  EXPECT_EQ(footprint(), before);
}

TEST_F(IncidentsTest, AcceptedTemperatures) {
  for (const std::int64_t tenths : {0, 800, 1150}) {
    const Value incident = report_incident(kCorp, "CHD-0001", "illness_fever", "Checked", "",
                                           {.temp_tenths_f = tenths});
    EXPECT_EQ(incident["temp_tenths_f"], tenths);
  }
}

TEST_F(IncidentsTest, ReadsAtAPointInTime) {
  EXPECT_EQ(get_incident(kCorp, "INC-0003")["status"], "closed");
  EXPECT_EQ(keys_of(get_incident(kCorp, "INC-0002")), names(detail::kIncidentFields));
  EXPECT_EQ(get_incident(kCorp, "INC-0001", {.as_of = "2026-01-11T00:00:00Z"}), Value::object());
  EXPECT_EQ(get_incident(kCorp, "INC-0404"), Value::object());
  EXPECT_EQ(get_incident("beta-corp", "INC-0001"), Value::object());
  EXPECT_EQ(outcome([] { get_incident(kCorp, "INC-0001", {.as_known_at = "x"}); }),
            "value:invalid_as_of");

  EXPECT_EQ(ids_of(list_incidents(kCorp), "incident_id"), "INC-0001,INC-0002,INC-0004,INC-0003");
  EXPECT_EQ(ids_of(list_incidents(kCorp, {.as_of = "2026-01-11T00:00:00Z"}), "incident_id"),
            "INC-0004,INC-0003");
  EXPECT_EQ(ids_of(list_incidents(kCorp, {.limit = nullptr, .offset = 3}), "incident_id"),
            "INC-0003");
}

}  // namespace
}  // namespace tby::health
