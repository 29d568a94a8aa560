#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/nutrition/nutrition.h"
#include "app/nutrition/nutrition_test_support.h"

namespace tby::nutrition {
namespace {

using testing_support::kCorp;
using testing_support::outcome;

constexpr const char* kDay = "2026-03-02";
constexpr const char* kNoon = "2026-03-02T12:00:00Z";

using testing_support::PresenceRows;

// Each case runs on every kind of presence rows a corp may hold.
class HeadcountTest : public testing_support::NutritionStoreTest,
                      public ::testing::WithParamInterface<PresenceRows> {
 protected:
  // Two rooms, where ROOM-10000 sorts first as text; the menu of the day's
  // lunch is tagged milk and PEANUT.
  void SetUp() override {
    NutritionStoreTest::SetUp();
    use_presence(GetParam());
    put_room("ROOM-9999");
    put_room("ROOM-10000");
    put_menu(kDay, "lunch", Value::array({"milk", "PEANUT", "tree nut", "nut"}));
  }

  Value count(const HeadcountOptions& opts) { return kitchen_headcount(kCorp, opts); }
};

TEST_P(HeadcountTest, PresentChildrenAndTheirSubstitutions) {
  // CHD-0001: Peanut before Milk in key order; CHD-0002 twice in the room;
  // CHD-0003 without a matching allergy; CHD-0004 checked out; CHD-0005 in
  // the other room; CHD-0006's allergy comes later than noon, CHD-0007's
  // check-in too.
  put_attendance("ATT-0001", "CHD-0001", "ROOM-10000");
  put_attendance("ATT-0002", "CHD-0002", "ROOM-10000");
  put_attendance("ATT-0003", "CHD-0002", "ROOM-10000");
  put_attendance("ATT-0004", "CHD-0003", "ROOM-10000");
  put_attendance("ATT-0005", "CHD-0004", "ROOM-10000", "checked_out");
  put_attendance("ATT-0006", "CHD-0005", "ROOM-9999");
  put_attendance("ATT-0007", "CHD-0006", "ROOM-10000");
  put_attendance("ATT-0008", "CHD-0007", "ROOM-10000", "checked_in",
                 "2026-03-02T13:00:00.000000Z");
  put_allergy("ALRG-0001", "CHD-0001", "Peanut", testing_support::kEarly, "severe");
  put_allergy("ALRG-0002", "CHD-0001", "Milk", testing_support::kEarly, "mild");
  put_allergy("ALRG-0003", "CHD-0002", "Tree Nut");
  put_allergy("ALRG-0004", "CHD-0003", "Peanut ");
  put_allergy("ALRG-0005", "CHD-0003", "nuts");
  put_allergy("ALRG-0006", "CHD-0004", "milk");
  put_allergy("ALRG-0007", "CHD-0005", "milk");
  put_allergy("ALRG-0008", "CHD-0006", "milk", "2026-03-02T13:00:00.000000Z");

  const Value report = count({.menu_date = kDay, .as_of = kNoon});
  std::vector<std::string> keys;
  for (const auto& [key, v] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, std::vector<std::string>(HEADCOUNT_FIELDS.begin(), HEADCOUNT_FIELDS.end()));
  EXPECT_EQ(report["room_id"], "ROOM-10000") << "the smallest room id as text";
  EXPECT_EQ(report["menu_date"], kDay);
  EXPECT_EQ(report["meal_type"], "lunch");
  EXPECT_EQ(report["present_count"], 5) << "records, CHD-0002 twice";
  EXPECT_EQ(report["standard_meals"], 3) << "children with a substitution subtracted";
  EXPECT_EQ(report["menu_found"], true);
  const Value expected = Value::array(
      {Value{{"child_id", "CHD-0001"}, {"allergen", "Peanut"}, {"severity", "severe"},
             {"reaction_plan", "Plan ALRG-0001"}},
       Value{{"child_id", "CHD-0002"}, {"allergen", "Tree Nut"}, {"severity", "severe"},
             {"reaction_plan", "Plan ALRG-0003"}}});
  EXPECT_EQ(report["allergen_substitutions"], expected);

  const Value later = count({.menu_date = kDay});
  EXPECT_EQ(later["allergen_substitutions"].size(), 3u) << "CHD-0006's allergy is known now";
  EXPECT_EQ(later["present_count"], 6) << "and CHD-0007's check-in";
}

TEST_P(HeadcountTest, ChecksAndDefaultsInOrder) {
  put_attendance("ATT-0001", "CHD-0001", "ROOM-9999");
  put_room("ROOM-0500", "2026-03-02T13:00:00.000000Z");
  struct Case {
    const char* name;
    HeadcountOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"malformed as_of first", {.menu_date = "x", .as_of = "noon"}, "value:invalid_as_of"},
      {"malformed as_known_at", {.as_known_at = "noon"}, "value:invalid_as_of"},
      {"blank date counts as given", {.menu_date = "  ", .as_of = kNoon}, "value:invalid_menu"},
      {"impossible date", {.menu_date = "2026-02-29"}, "value:invalid_menu"},
      {"blank meal type", {.meal_type = " ", .as_of = kNoon}, "value:invalid_menu"},
      {"date before room", {.room_id = " ", .menu_date = "2026-13-01"}, "value:invalid_menu"},
      {"room of blanks", {.room_id = "  ", .as_of = kNoon}, "not_found:room_not_found"},
      {"room with a blank", {.room_id = "ROOM-9999 ", .as_of = kNoon}, "not_found:room_not_found"},
      {"unknown room", {.room_id = "ROOM-0001", .as_of = kNoon}, "not_found:room_not_found"},
      {"room created later", {.room_id = "ROOM-0500", .as_of = kNoon}, "not_found:room_not_found"},
      {"no menu for a given date", {.menu_date = "2026-03-03"}, "not_found:menu_not_found"},
      {"given date, no supper menu", {.menu_date = kDay, .meal_type = "supper"},
       "not_found:menu_not_found"},
      {"menu published after as_of",
       {.menu_date = kDay, .as_of = "2025-12-31T00:00:00Z"},
       "not_found:menu_not_found"},
      {"meal type without a date", {.meal_type = "supper", .as_of = kNoon}, "ok"},
      {"no date: today's lunch", {.room_id = "ROOM-9999", .as_of = kNoon}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { count(c.opts); }), c.expected);
  }
  const Value no_menu = count({.meal_type = "supper", .as_of = "2026-03-02T23:30:00Z"});
  EXPECT_EQ(no_menu["menu_date"], kDay) << "the UTC day of as_of";
  EXPECT_EQ(no_menu["menu_found"], false);
  EXPECT_EQ(no_menu["allergen_substitutions"], Value::array());
  EXPECT_EQ(count({.room_id = "ROOM-9999", .as_of = kNoon})["present_count"], 1);
}

TEST_P(HeadcountTest, NoMenuMeansStandardMealsForAll) {
  put_attendance("ATT-0001", "CHD-0001", "ROOM-10000");
  put_allergy("ALRG-0001", "CHD-0001", "milk");
  const Value report = count({.as_of = "2026-03-05T12:00:00Z"});
  EXPECT_EQ(report["menu_found"], false);
  EXPECT_EQ(report["present_count"], 1);
  EXPECT_EQ(report["standard_meals"], 1);
  EXPECT_EQ(report["allergen_substitutions"], Value::array());
}

TEST_P(HeadcountTest, WithoutAnyRoomEveryCheckedInChildCounts) {
  for (const std::string room : {"ROOM-9999", "ROOM-10000"}) raw_delete("rooms", kCorp, room);
  put_attendance("ATT-0001", "CHD-0001", "ROOM-9999");
  put_attendance("ATT-0002", "CHD-0002", "ROOM-10000");
  const Value report = count({.menu_date = kDay});
  EXPECT_EQ(report["room_id"], "");
  EXPECT_EQ(report["present_count"], 2);
}

TEST_P(HeadcountTest, ReadsTwoItemsAndTwoPartitionsWhateverTheHeadcount) {
  TBY_NIMBREL_ONLY();  // counts nimbrel's calls
  for (int i = 1; i <= 30; ++i) {
    const std::string child = "CHD-" + std::to_string(1000 + i);
    put_attendance("ATT-" + std::to_string(1000 + i), child, "ROOM-9999");
    put_allergy("ALRG-" + std::to_string(1000 + i), child, i % 2 ? "milk" : "egg");
  }
  const std::int64_t gets = ddb_calls("GetItem");
  const std::int64_t queries = ddb_calls("Query");
  const Value report = count({.room_id = "ROOM-9999", .menu_date = kDay});
  EXPECT_EQ(report["allergen_substitutions"].size(), 15u);
  // The presence rows and the allergies; a corp without complete rows reads
  // its attendance records too, and a row of an older build its record.
  const bool complete = GetParam() != PresenceRows::kNone;
  const bool stamped = GetParam() != PresenceRows::kWithoutStamp;
  EXPECT_EQ(ddb_calls("GetItem") - gets, stamped ? 2 : 32)
      << "the room, the menu, and the record of each row of an older build";
  EXPECT_EQ(ddb_calls("Query") - queries, complete ? 2 : 3) << "no call per child";
  EXPECT_TRUE(audit_entries(kCorp).empty());
}

INSTANTIATE_TEST_SUITE_P(Presence, HeadcountTest, testing_support::kEveryPresence,
                         testing_support::presence_name);

}  // namespace
}  // namespace tby::nutrition
