#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/nutrition/nutrition.h"
#include "app/nutrition/nutrition_test_support.h"
#include "tests/support/nimbrel_clients.h"

namespace tby::nutrition {
namespace {

using testing_support::kCorp;
using testing_support::outcome;

class HaccpTest : public testing_support::NutritionStoreTest {};

TEST_F(HaccpTest, ThresholdsAndBounds) {
  struct Case {
    const char* point;
    Value temp;
    std::string action, expected;
    bool outside;
  };
  const std::vector<Case> cases = {
      {"fridge", 410, "", "ok", false},
      {"fridge", 411, "", "value:corrective_action_required", true},
      {"fridge", 411, "Moved stock", "ok", true},
      {"freezer", 0, "", "ok", false},
      {"freezer", 1, "", "value:corrective_action_required", true},
      {"freezer", -100, "", "ok", false},
      {"hot_hold", 1350, "", "ok", false},
      {"hot_hold", 1349, "", "value:corrective_action_required", true},
      {"cooking", 1650, "", "ok", false},
      {"cooking", 1649, "Cooked longer", "ok", true},
      {"freezer", -400, "", "ok", false},
      {"cooking", 5000, "", "ok", false},
      {"freezer", -401, "", "value:invalid_haccp", false},
      {"cooking", 5001, "", "value:invalid_haccp", false},
      {"fridge", "410", "", "value:invalid_haccp", false},
      {"fridge", 410.0, "", "value:invalid_haccp", false},
      {"fridge", true, "", "value:invalid_haccp", false},
      {"fridge", nullptr, "", "value:invalid_haccp", false},
      {"Fridge", 400, "", "value:invalid_haccp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + c.temp.dump());
    Value made;
    EXPECT_EQ(outcome([&] {
                made = log_haccp_temp(kCorp, c.point, c.temp, {.corrective_action = c.action});
              }),
              c.expected);
    if (c.expected == "ok") {
      EXPECT_EQ(made["out_of_range"], c.outside);
      EXPECT_EQ(made["corrective_action"], c.action);
    }
  }
  EXPECT_EQ(stored_seq(kCorp, "HACCP"), 9) << "only the accepted readings took a number";
  EXPECT_EQ(audit_entries(kCorp).size(), 9u);
}

TEST_F(HaccpTest, OtherRefusalsWriteNothing) {
  put_staff("STF-0001");
  struct Case {
    const char* name;
    HaccpOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"label of 81", {.unit_label = std::string(81, 'L')}, "value:invalid_haccp"},
      {"label not text", {.unit_label = 5}, "value:invalid_haccp"},
      {"action of 241", {.corrective_action = std::string(241, 'a')}, "value:invalid_haccp"},
      {"staff id with a blank", {.staff_id = "STF-0001 "}, "value:invalid_haccp"},
      {"staff id of three digits", {.staff_id = "STF-001"}, "value:invalid_haccp"},
      {"staff id over 20", {.staff_id = "STF-" + std::string(17, '1')}, "value:invalid_haccp"},
      {"unknown member", {.staff_id = "STF-0002"}, "not_found:staff_not_found"},
      {"unknown member of five digits", {.staff_id = "STF-12345"}, "not_found:staff_not_found"},
      {"malformed as_known_at", {.as_known_at = "later"}, "value:invalid_as_of"},
      {"no role", {.actor_role = ""}, "permission:missing_role"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { log_haccp_temp(kCorp, "fridge", 380, c.opts); }), c.expected);
  }
  EXPECT_EQ(footprint(), before);
}

TEST_F(HaccpTest, TheRecordInItsWrittenOrder) {
  put_staff("STF-0001", "suspended");
  const Value made = log_haccp_temp(kCorp, "cooking", 1700,
                                    {.unit_label = "",
                                     .corrective_action = "Stirred",
                                     .staff_id = "STF-0001",
                                     .as_of = "2026-03-02T12:00:00Z",
                                     .actor_role = "nurse"});
  EXPECT_EQ(made, rowshape::make_row(kHaccpWrittenFields,
                                     {"HACCP-0001", "cooking", "", 1700, false, "Stirred",
                                      "STF-0001", "2026-03-02T12:00:00.000000Z"}))
      << "a suspended member's id is accepted; an empty label stays empty";
  const Value entry = audit_entries(kCorp).back();
  EXPECT_EQ(entry["entity_type"], "haccp");
  EXPECT_EQ(entry["entity_id"], "HACCP-0001");
  EXPECT_EQ(entry["actor_role"], "nurse");
  EXPECT_EQ(events.back().event_type, "haccp.log");
  EXPECT_EQ(log_haccp_temp(kCorp, "fridge", 380)["unit_label"], DEFAULT_UNIT_LABEL);
}

TEST_F(HaccpTest, TheStaffRecordIsReadOnlyForAGivenId) {
  TBY_NIMBREL_ONLY();  // counts nimbrel's calls
  put_staff("STF-0001");
  const std::int64_t start = ddb_calls("GetItem");
  log_haccp_temp(kCorp, "fridge", 380);
  const std::int64_t without = ddb_calls("GetItem") - start;
  log_haccp_temp(kCorp, "fridge", 380, {.staff_id = "STF-0001"});
  const std::int64_t with = ddb_calls("GetItem") - start - without;
  EXPECT_EQ(with - without, 1);
}

TEST_F(HaccpTest, AMemberStoredJustBeforeIsFound) {
  TBY_NIMBREL_ONLY();
  tby::testing::set_switches(nimbrel, Value{{"stale_reads", true}});
  put_staff("STF-0007");
  const std::string got =
      outcome([&] { log_haccp_temp(kCorp, "fridge", 380, {.staff_id = "STF-0007"}); });
  tby::testing::set_switches(nimbrel, Value{{"stale_reads", false}});
  EXPECT_EQ(got, "ok") << "the member is read consistently";
}

TEST_F(HaccpTest, TwentyReadingsAtOnceGetConsecutiveIds) {
  std::vector<std::string> ids(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] { ids[i] = log_haccp_temp(kCorp, "fridge", 380)["haccp_id"]; });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> distinct(ids.begin(), ids.end());
  std::set<std::string> expected;
  for (int i = 1; i <= 20; ++i) expected.insert(rowshape::new_id("HACCP", i));
  EXPECT_EQ(distinct, expected);
  EXPECT_EQ(stored_seq(kCorp, "HACCP"), 20);
}

TEST_F(HaccpTest, ListsNewestFirstWithTheirFilters) {
  log_haccp_temp(kCorp, "fridge", 380, {.unit_label = "Fridge A", .as_of = "2026-03-02T08:00:00Z"});
  log_haccp_temp(kCorp, "freezer", -20, {.unit_label = "Freezer", .as_of = "2026-03-02T09:00:00Z"});
  log_haccp_temp(kCorp, "fridge", 390, {.unit_label = "Fridge B", .as_of = "2026-03-02T09:00:00Z"});
  const auto ids = [&](const HaccpListOptions& opts) {
    std::vector<std::string> out;
    for (const Value& m : list_haccp_logs(kCorp, opts)) out.push_back(m["haccp_id"]);
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids({}), (Ids{"HACCP-0003", "HACCP-0002", "HACCP-0001"}));
  EXPECT_EQ(ids({.check_point = "fridge"}), (Ids{"HACCP-0003", "HACCP-0001"}));
  EXPECT_EQ(ids({.unit_label = "Fridge A"}), (Ids{"HACCP-0001"}));
  EXPECT_EQ(ids({.unit_label = "Fridge"}), Ids{}) << "the operation's filter is exact";
  EXPECT_EQ(ids({.check_point = "\t"}), Ids{});
  EXPECT_EQ(ids({.as_of = "2026-03-02T08:30:00Z"}), (Ids{"HACCP-0001"}));
  EXPECT_EQ(ids({.limit = nullptr, .offset = 1}), (Ids{"HACCP-0002", "HACCP-0001"}));
}

}  // namespace
}  // namespace tby::nutrition
