#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/billing/billing.h"
#include "app/billing/billing_test_support.h"
#include "tests/support/stored_names.h"

namespace tby::billing {
namespace {

using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;
using tby::testing::names_of;
using tby::testing::stored_names;

class PlansTest : public testing_support::BillingStoreTest {};

TEST_F(PlansTest, CreationStoresTheRecordAndOneAuditEntry) {
  const Value plan =
      create_tuition_plan(kCorp, "Infant Full Day", "infant", "full_time", 150000,
                          {.as_of = "2025-06-01T08:00:00+02:00", .actor_role = "director"});
  EXPECT_EQ(keys_of(plan), names(rowshape::kTuitionPlanFields));
  EXPECT_EQ(plan, (Value{{"plan_id", "PLAN-0001"},
                         {"name", "Infant Full Day"},
                         {"age_band", "infant"},
                         {"schedule_pattern", "full_time"},
                         {"monthly_rate_cents", 150000},
                         {"sibling_discount_bps", 1000},
                         {"late_fee_cents_per_min", 200},
                         {"late_grace_mins", 5},
                         {"created_at", "2025-06-01T06:00:00.000000Z"},
                         {"updated_at", "2025-06-01T06:00:00.000000Z"}}));
  const Value row = raw_row(PLANS_TABLE, kCorp, "PLAN-0001");
  EXPECT_EQ(names_of(row), stored_names(rowshape::kTuitionPlanFields));
  const std::vector<Value> audit = audit_entries(kCorp);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["entity_type"], "tuition_plan");
  EXPECT_EQ(audit[0]["action"], "create");
  EXPECT_EQ(audit[0]["actor_role"], "director");
  EXPECT_EQ(Value::parse(audit[0]["details"].get<std::string>()),
            (Value{{"plan_id", "PLAN-0001"}}));
  EXPECT_EQ(events.back().event_type, "tuition_plan.create");
  EXPECT_EQ(create_tuition_plan(kCorp, "Second", "toddler", "morning_only", 1)["plan_id"],
            "PLAN-0002");
}

TEST_F(PlansTest, BoundsAndRefusalsWriteNothing) {
  struct Case {
    const char* name;
    Value plan_name, band, schedule, rate;
    PlanOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"teacher, all invalid",
       "",
       "x",
       "x",
       0,
       {.actor_role = "teacher"},
       "permission:insufficient_role"},
      {"viewer",
       "Plan",
       "infant",
       "full_time",
       1,
       {.actor_role = "viewer"},
       "permission:insufficient_role"},
      {"bad role", "Plan", "infant", "full_time", 1, {.actor_role = ""}, "permission:missing_role"},
      {"bad as_known_at",
       "Plan",
       "infant",
       "full_time",
       1,
       {.as_known_at = "nope"},
       "value:invalid_as_of"},
      {"one-character name", "P", "infant", "full_time", 1, {}, "value:invalid_tuition_plan"},
      {"name 121",
       std::string(121, 'n'),
       "infant",
       "full_time",
       1,
       {},
       "value:invalid_tuition_plan"},
      {"band in capitals", "Plan", "Infant", "full_time", 1, {}, "value:invalid_tuition_plan"},
      {"schedule", "Plan", "infant", "weekends", 1, {}, "value:invalid_tuition_plan"},
      {"rate 0", "Plan", "infant", "full_time", 0, {}, "value:invalid_tuition_plan"},
      {"rate 10000001", "Plan", "infant", "full_time", 10000001, {}, "value:invalid_tuition_plan"},
      {"rate text", "Plan", "infant", "full_time", "100", {}, "value:invalid_tuition_plan"},
      {"rate 1e2",
       "Plan",
       "infant",
       "full_time",
       Value::parse("1e2"),
       {},
       "value:invalid_tuition_plan"},
      {"rate null", "Plan", "infant", "full_time", nullptr, {}, "value:invalid_tuition_plan"},
      {"discount 5001",
       "Plan",
       "infant",
       "full_time",
       1,
       {.sibling_discount_bps = 5001},
       "value:invalid_tuition_plan"},
      {"fee 5001",
       "Plan",
       "infant",
       "full_time",
       1,
       {.late_fee_cents_per_min = 5001},
       "value:invalid_tuition_plan"},
      {"grace 61",
       "Plan",
       "infant",
       "full_time",
       1,
       {.late_grace_mins = 61},
       "value:invalid_tuition_plan"},
      {"grace true",
       "Plan",
       "infant",
       "full_time",
       1,
       {.late_grace_mins = true},
       "value:invalid_tuition_plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                create_tuition_plan(kCorp, c.plan_name, c.band, c.schedule, c.rate, c.opts);
              }),
              c.expected);
  }
  EXPECT_EQ(footprint(), footprint("beta-corp"));  // both empty
  const Value edge = create_tuition_plan(
      kCorp, std::string(120, 'n'), "school_age", "part_time_tth", 10000000,
      {.sibling_discount_bps = 5000, .late_fee_cents_per_min = 0, .late_grace_mins = 60});
  EXPECT_EQ(edge["plan_id"], "PLAN-0001");
  EXPECT_EQ(edge["sibling_discount_bps"], 5000);
}

TEST_F(PlansTest, ListStepsAndOrder) {
  create_tuition_plan(kCorp, "Old", "infant", "full_time", 1, {.as_of = "2026-01-01T00:00:00Z"});
  create_tuition_plan(kCorp, "Twin A", "toddler", "full_time", 1,
                      {.as_of = "2026-02-01T00:00:00Z"});
  create_tuition_plan(kCorp, "Twin B", "infant", "full_time", 1, {.as_of = "2026-02-01T00:00:00Z"});
  Value odd = raw_row(PLANS_TABLE, kCorp, "PLAN-0001");
  odd["sk"] = odd["plan_id"] = "PLAN-0004";
  odd["created_at"] = "not a time";
  raw_put(PLANS_TABLE, odd);

  struct Case {
    const char* name;
    std::string band;
    ListOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"all, newest first, unreadable last", "", {}, "PLAN-0003,PLAN-0002,PLAN-0001,PLAN-0004"},
      {"infant", "infant", {}, "PLAN-0003,PLAN-0001,PLAN-0004"},
      {"Infant", "Infant", {}, ""},
      {"blank band", "   ", {.as_of = "bad"}, ""},
      {"as_of before the twins", "", {.as_of = "2026-01-15T00:00:00Z"}, "PLAN-0001,PLAN-0004"},
      {"as_known_at bounds too",
       "",
       {.as_known_at = "2026-01-15T00:00:00Z"},
       "PLAN-0001,PLAN-0004"},
      {"limit and offset", "", {.limit = "2", .offset = 1}, "PLAN-0002,PLAN-0001"},
      {"no limit from offset",
       "",
       {.limit = nullptr, .offset = ""},
       "PLAN-0003,PLAN-0002,PLAN-0001,PLAN-0004"},
      {"offset past the end", "", {.offset = 9}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(list_tuition_plans(kCorp, c.band, c.opts), "plan_id"), c.expected);
  }
  struct Refusal {
    const char* name;
    ListOptions opts;
    std::string expected;
  };
  const std::vector<Refusal> refusals = {
      {"limit 0", {.limit = 0}, "value:invalid_limit"},
      {"limit -1", {.limit = -1}, "value:invalid_limit"},
      {"limit 501", {.limit = 501}, "value:invalid_limit"},
      {"limit true", {.limit = true}, "value:invalid_limit"},
      {"limit letters", {.limit = "ten"}, "value:invalid_limit"},
      {"offset -1", {.offset = -1}, "value:invalid_offset"},
      {"bad stamp", {.as_of = "2026-02-30"}, "value:invalid_as_of"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { list_tuition_plans(kCorp, "", c.opts); }), c.expected);
  }
  EXPECT_EQ(outcome([&] { list_tuition_plans("nobody-corp"); }), "permission:missing_corp");
}

}  // namespace
}  // namespace tby::billing
