#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

constexpr const char* kDay = "2026-03-02";
const Value kLunch = Value::array({"Pasta", "Peas", "Apple", "Milk"});

using testing_support::PresenceRows;

// Each case runs on every kind of presence rows a corp may hold.
class MealsTest : public testing_support::NutritionStoreTest,
                  public ::testing::WithParamInterface<PresenceRows> {
 protected:
  void SetUp() override {
    NutritionStoreTest::SetUp();
    use_presence(GetParam());
    put_room("ROOM-0001");
    for (const std::string child : {"CHD-0001", "CHD-0002", "CHD-0003"}) put_child(child);
    put_child("CHD-0009", "crypto_shredded");
    put_attendance("ATT-0001", "CHD-0001", "ROOM-0001");
    put_attendance("ATT-0002", "CHD-0002", "ROOM-0001", "checked_out");
    put_attendance("ATT-0003", "CHD-0003", "ROOM-0001", "checked_in",
                   "2026-03-02T10:00:00.000000Z");
  }

  Value log(const std::string& child, const std::string& meal, const MealOptions& opts) {
    return log_meal_served(kCorp, child, kDay, meal, opts);
  }
};

TEST_P(MealsTest, RefusalsInTheirOrderWriteNothing) {
  struct Case {
    const char* name;
    Value child, date, meal;
    MealOptions opts;
    std::string expected;
  };
  const std::string long_text(241, 'x');
  const std::vector<Case> cases = {
      {"malformed child id", "CHD-12", kDay, "lunch", {.components = kLunch},
       "value:invalid_cacfp_components"},
      {"child id with a line break", "CHD-0001\n", kDay, "lunch", {.components = kLunch},
       "value:invalid_cacfp_components"},
      {"five digits pass the pattern", "CHD-12345", kDay, "lunch", {.components = kLunch},
       "not_found:child_not_found"},
      {"unknown child before a malformed as_of", "CHD-0404", kDay, "lunch",
       {.components = kLunch, .as_of = "soon"}, "not_found:child_not_found"},
      {"erased before the as_of and check-in", "CHD-0009", "bad", "lunch",
       {.as_of = "soon"}, "value:child_erased"},
      {"malformed as_of", "CHD-0001", kDay, "lunch", {.components = kLunch, .as_of = "soon"},
       "value:invalid_as_of"},
      {"impossible date", "CHD-0001", "2025-02-30", "lunch", {.components = kLunch},
       "value:invalid_cacfp_components"},
      {"unknown meal type", "CHD-0001", kDay, "brunch", {.components = kLunch},
       "value:invalid_cacfp_components"},
      {"checked out", "CHD-0002", kDay, "lunch", {.components = kLunch},
       "value:child_not_checked_in"},
      {"check-in after as_of", "CHD-0003", kDay, "lunch",
       {.components = kLunch, .as_of = "2026-03-02T09:00:00Z"}, "value:child_not_checked_in"},
      {"not checked in before bad components", "CHD-0002", kDay, "lunch", {.components = 5},
       "value:child_not_checked_in"},
      {"components absent", "CHD-0001", kDay, "lunch", {}, "value:invalid_cacfp_components"},
      {"components text of 241", "CHD-0001", kDay, "lunch", {.components = long_text},
       "value:invalid_cacfp_components"},
      {"components joined over 240", "CHD-0001", kDay, "am_snack",
       {.components = Value::array({std::string(120, 'a'), std::string(120, 'b')})},
       "value:invalid_cacfp_components"},
      {"substitution of 121", "CHD-0001", kDay, "lunch",
       {.components = kLunch, .substitution_applied = std::string(121, 's')},
       "value:invalid_cacfp_components"},
      {"substitution not text", "CHD-0001", kDay, "lunch",
       {.components = kLunch, .substitution_applied = 3}, "value:invalid_cacfp_components"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { log_meal_served(kCorp, c.child, c.date, c.meal, c.opts); }),
              c.expected);
  }
  EXPECT_EQ(footprint(), before);
}

TEST_P(MealsTest, ComponentMinimaPerMealType) {
  struct Case {
    const char* meal;
    Value components;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"breakfast", "Milk, Bread", "value:invalid_cacfp_components"},
      {"am_snack", "Milk, Bread", "ok"},
      {"pm_snack", Value::array({"Milk", " ", "Bread"}), "ok"},
      {"breakfast", Value::array({"Milk", "", "Bread", "Banana"}), "ok"},
      {"lunch", R"(["Pasta", "Peas", "Apple"])", "value:invalid_cacfp_components"},
      {"lunch", std::string(234, 'x') + ",a,b,c", "ok"},
      {"supper", "Soup,Bread,Pear", "value:invalid_cacfp_components"},
      {"supper", "Soup,Bread,Pear,Milk", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.meal) + " " + c.components.dump());
    EXPECT_EQ(outcome([&] { log("CHD-0001", c.meal, {.components = c.components}); }),
              c.expected);
  }
  const std::vector<Value> stored = rows_of("meals_served", kCorp);
  ASSERT_EQ(stored.size(), 5u);
  const Value snack = raw_row("meals_served", kCorp, "CHD-0001#2026-03-02#am_snack");
  EXPECT_EQ(snack["components"], Value::array({"Milk", "Bread"}));
  EXPECT_EQ(stored_seq(kCorp, "MEAL"), 5) << "refusals take no number";
}

TEST_P(MealsTest, TheRecordItsAuditEntryAndTheNextNumberAfterADuplicate) {
  const Value meal = log("CHD-0001", "lunch",
                         {.components = kLunch, .substitution_applied = "none needed",
                          .as_of = "2026-03-02T12:00:00Z", .actor_role = "teacher"});
  EXPECT_EQ(detail::wire_clean(raw_row("meals_served", kCorp, "CHD-0001#2026-03-02#lunch"),
                               rowshape::kMealServedFields),
            meal);
  EXPECT_EQ(meal, rowshape::make_row(rowshape::kMealServedFields,
                                     {"MEAL-0001", "CHD-0001", kDay, "lunch", kLunch,
                                      "none needed", "2026-03-02T12:00:00.000000Z"}));
  const Value entry = audit_entries(kCorp).back();
  EXPECT_EQ(entry["entity_type"], "meal_served");
  EXPECT_EQ(entry["action"], "log");
  EXPECT_EQ(entry["actor_role"], "teacher");
  EXPECT_EQ(events.back().event_type, "meal_served.log");

  EXPECT_EQ(outcome([&] { log("CHD-0001", "lunch", {.components = kLunch}); }),
            "value:duplicate_meal_service");
  EXPECT_EQ(stored_seq(kCorp, "MEAL"), 1);
  EXPECT_EQ(log("CHD-0001", "supper", {.components = kLunch})["meal_id"], "MEAL-0002")
      << "another meal type of the same day is its own record";
  EXPECT_EQ(audit_entries(kCorp).size(), 2u);
}

TEST_P(MealsTest, AllergenRuleReadsTheStoredMenuAndEveryAllergy) {
  put_menu(kDay, "lunch", Value::array({"Sesame", "eggs"}), "2026-03-02T11:00:00.000000Z");
  put_allergy("ALRG-0001", "CHD-0001", "sesame", "2026-03-02T11:30:00.000000Z");
  put_allergy("ALRG-0002", "CHD-0003", "egg");
  struct Case {
    const char* name;
    std::string child, meal, as_of, substitution, expected;
  };
  const std::vector<Case> cases = {
      {"back-dated log still needs it", "CHD-0001", "lunch", "2026-03-02T10:00:00Z", "",
       "value:allergen_substitution_required"},
      {"no plural matching", "CHD-0003", "lunch", "", "", "ok"},
      {"without a menu no check", "CHD-0001", "supper", "", "", "ok"},
      {"any substitution text", "CHD-0001", "lunch", "", "x", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                log(c.child, c.meal,
                    {.components = kLunch, .substitution_applied = c.substitution,
                     .as_of = c.as_of});
              }),
              c.expected);
  }
  EXPECT_EQ(raw_row("meals_served", kCorp, "CHD-0001#2026-03-02#lunch")["substitution_applied"],
            "x");
}

TEST_P(MealsTest, AnEarlierDaysOpenCheckInCounts) {
  put_attendance("ATT-0001", "CHD-0001", "ROOM-0001", "checked_in", "2026-02-27T08:00:00.000000Z");
  EXPECT_EQ(outcome([&] { log("CHD-0001", "lunch", {.components = kLunch}); }), "ok");
}

// Rows written while nimbrel serves stale reads are missed by any read that
// is not consistent: the child, its check-in, the menu and the allergy must
// all be seen.
TEST_P(MealsTest, ReadsThatDecideTheLogAreConsistent) {
  TBY_NIMBREL_ONLY();
  tby::testing::set_switches(nimbrel, Value{{"stale_reads", true}});
  put_child("CHD-0050");
  put_attendance("ATT-0050", "CHD-0050", "ROOM-0001");
  put_menu(kDay, "lunch", Value::array({"Sesame"}));
  put_allergy("ALRG-0050", "CHD-0050", "sesame");
  const std::string bare = outcome([&] { log("CHD-0050", "lunch", {.components = kLunch}); });
  const std::string with_sub = outcome(
      [&] { log("CHD-0050", "lunch", {.components = kLunch, .substitution_applied = "Plain"}); });
  const std::string again = outcome(
      [&] { log("CHD-0050", "lunch", {.components = kLunch, .substitution_applied = "Plain"}); });
  tby::testing::set_switches(nimbrel, Value{{"stale_reads", false}});
  EXPECT_EQ(bare, "value:allergen_substitution_required");
  EXPECT_EQ(with_sub, "ok");
  EXPECT_EQ(again, "value:duplicate_meal_service");
  EXPECT_EQ(stored_seq(kCorp, "MEAL"), 1);
}

TEST_P(MealsTest, TwoLogsAtOnceGiveOneRecord) {
  std::vector<std::string> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back(
        [&, i] { results[i] = outcome([&] { log("CHD-0001", "lunch", {.components = kLunch}); }); });
  }
  for (std::thread& t : threads) t.join();
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "value:duplicate_meal_service"}));
  EXPECT_EQ(stored_seq(kCorp, "MEAL"), 1);
  EXPECT_EQ(rows_of("meals_served", kCorp).size(), 1u);
  EXPECT_EQ(audit_entries(kCorp).size(), 1u);
}

TEST_P(MealsTest, ACommitFaultLeavesNothing) {
  TBY_NIMBREL_ONLY();
  nimbrel.add_fault(tby::testing::server_fault("dynamodb", "TransactWriteItems"));
  EXPECT_EQ(outcome([&] { log("CHD-0001", "lunch", {.components = kLunch}); }),
            "unavailable:sim_unavailable");
  nimbrel.clear_faults();
  EXPECT_EQ(footprint()["MEAL"], 0);
  EXPECT_EQ(log("CHD-0001", "lunch", {.components = kLunch})["meal_id"], "MEAL-0001");
}

// A check-out committed after the log's first look at the check-in, while
// the log waits for the corp, refuses the log: the test is made again where
// the log writes.
TEST_P(MealsTest, ACheckOutCommittedBeforeTheWriteRefusesIt) {
  TBY_NIMBREL_ONLY();  // counts nimbrel's calls
  std::string result;
  std::thread logger;
  cloudhold::atomic(kCorp, [&] {
    Value record = raw_row("attendance", kCorp, "ATT-0001");
    record["status"] = "checked_out";
    cloudhold::put_item("attendance", kCorp, "ATT-0001", record);
    cloudhold::delete_item(rowshape::PRESENCE_TABLE, kCorp, "ATT-0001");
    // The child, (a row of an older build: the check-in record,) the
    // duplicate check: then the log waits for this transaction's lock.
    const std::int64_t reads = GetParam() == PresenceRows::kWithoutStamp ? 3 : 2;
    const std::int64_t gets = ddb_calls("GetItem");
    logger = std::thread([&] {
      result = outcome([&] {
        log("CHD-0001", "lunch", {.components = kLunch, .substitution_applied = "Plain"});
      });
    });
    for (int i = 0; i < 1000 && ddb_calls("GetItem") - gets < reads; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ddb_calls("GetItem") - gets, reads);
  });
  logger.join();
  EXPECT_EQ(result, "value:child_not_checked_in");
  EXPECT_EQ(stored_seq(kCorp, "MEAL"), 0);
  EXPECT_TRUE(rows_of("meals_served", kCorp).empty());
}

TEST_P(MealsTest, ListsNewestFirstWithTheirFilters) {
  log("CHD-0001", "lunch", {.components = kLunch, .as_of = "2026-03-02T12:00:00Z"});
  log("CHD-0001", "am_snack", {.components = "Milk,Pear", .as_of = "2026-03-02T10:00:00Z"});
  log("CHD-0003", "lunch", {.components = kLunch, .as_of = "2026-03-02T12:00:00Z"});
  const auto ids = [&](const MealListOptions& opts) {
    std::vector<std::string> out;
    for (const Value& m : list_meals_served(kCorp, opts)) out.push_back(m["meal_id"]);
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids({}), (Ids{"MEAL-0003", "MEAL-0001", "MEAL-0002"}));
  EXPECT_EQ(ids({.child_id = "CHD-0001"}), (Ids{"MEAL-0001", "MEAL-0002"}));
  EXPECT_EQ(ids({.service_date = kDay, .meal_type = "lunch"}), (Ids{"MEAL-0003", "MEAL-0001"}));
  EXPECT_EQ(ids({.as_of = "2026-03-02T11:00:00Z"}), (Ids{"MEAL-0002"}));
  EXPECT_EQ(ids({.meal_type = " "}), Ids{});
  EXPECT_EQ(ids({.limit = nullptr, .offset = 2}), (Ids{"MEAL-0002"}));
  EXPECT_EQ(outcome([&] { list_meals_served(kCorp, {.child_id = "CHD-0404"}); }),
            "not_found:child_not_found");
}

INSTANTIATE_TEST_SUITE_P(Presence, MealsTest, testing_support::kEveryPresence,
                         testing_support::presence_name);

}  // namespace
}  // namespace tby::nutrition
