#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/attendance/attendance.h"
#include "app/attendance/attendance_internal.h"
#include "app/attendance/attendance_test_support.h"

namespace tby::attendance {
namespace {

using testing_support::kCorp;
using testing_support::kDay;
using testing_support::kNow;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;
using testing_support::RoomSpec;

constexpr int kNoRecord = -1;  // a present row whose child has no record

class RatioTest : public testing_support::AttendanceStoreTest {
 protected:
  std::string next_room(const RoomSpec& spec = {}) {
    const std::string room = fmt::format("ROOM-{:04}", ++rooms_);
    put_room(room, spec);
    return room;
  }
  // Present rows of children of these ages (months on kDay); kNoRecord is a
  // row whose child has no record.
  std::vector<Value> present(const std::vector<int>& ages) {
    std::vector<Value> rows;
    for (int age : ages) {
      const std::string child = fmt::format("CHD-{:04}", ++children_);
      if (age != kNoRecord) put_child(child, age);
      rows.push_back(Value{{"child_id", child}});
    }
    return rows;
  }
  Value room_row(const std::string& room) { return cloudhold::get_item("rooms", kCorp, room); }
  detail::RatioResult ratio(const std::string& room, const std::vector<Value>& rows, bool nap,
                            const Value& extra = nullptr) {
    return detail::effective_ratio(kCorp, room_row(room), rows, nap, kNow, extra);
  }

  int rooms_ = 0;
  int children_ = 0;
};

TEST_F(RatioTest, StatutoryBandsAndTheRoomMaximum) {
  struct Case {
    const char* name;
    Value max_ratio;
    std::vector<int> ages;
    std::optional<std::int64_t> youngest;
    std::int64_t base, count;
  };
  const std::vector<Case> cases = {
      {"11 months", 25, {11, 40}, 11, 4, 2},
      {"12 months", 25, {12, 40}, 12, 5, 2},
      {"23 months", 25, {23}, 23, 5, 1},
      {"35 months", 25, {35}, 35, 6, 1},
      {"36 months", 25, {36}, 36, 10, 1},
      {"59 months", 25, {59}, 59, 10, 1},
      {"60 months", 25, {60, 70}, 60, 15, 2},
      {"room maximum 3, 18 months", 3, {18}, 18, 3, 1},
      {"room maximum 25, five-year-olds", 25, {60, 61}, 60, 15, 2},
      {"room maximum 0", 0, {60}, 60, 1, 1},
      {"room maximum negative", -4, {60}, 60, 1, 1},
      {"room maximum as a float", 8.9, {60}, 60, 8, 1},
      {"nobody present", 8, {}, std::nullopt, 8, 0},
      {"nobody present, room maximum 0", 0, {}, std::nullopt, 1, 0},
      {"a row without a child record counts nowhere", 25, {kNoRecord, 40}, 40, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = next_room({.max_ratio = c.max_ratio});
    const detail::RatioResult r = ratio(room, present(c.ages), false);
    EXPECT_EQ(r.youngest, c.youngest);
    EXPECT_EQ(r.base, c.base);
    EXPECT_EQ(r.effective, c.base);
    EXPECT_EQ(r.present_count, c.count);
  }
}

TEST_F(RatioTest, EnteringChildCountsWithoutAVisibilityTest) {
  const std::string room = next_room();
  put_child("CHD-0900", 11, "", "", "active", "2030-01-01T00:00:00.000000Z");
  const Value late = cloudhold::get_item("children", kCorp, "CHD-0900");
  const detail::RatioResult r = ratio(room, present({40}), false, late);
  EXPECT_EQ(r.present_count, 2);
  EXPECT_EQ(r.youngest, 11);
  EXPECT_EQ(r.base, 4);

  // Present, it would not be counted at kNow: it is registered later.
  const detail::RatioResult counted = ratio(room, {Value{{"child_id", "CHD-0900"}}}, false);
  EXPECT_EQ(counted.present_count, 0);
}

TEST_F(RatioTest, AgesAreTakenOnTheAgeDate) {
  const std::string room = next_room();
  put_child("CHD-0901", 0);  // born on kDay
  const std::vector<Value> rows = {Value{{"child_id", "CHD-0901"}}};
  const Value record = room_row(room);
  EXPECT_EQ(detail::effective_ratio(kCorp, record, rows, false, kNow).youngest, 0);
  EXPECT_EQ(detail::effective_ratio(kCorp, record, rows, false, kNow,
                                    nullptr, {.age_date = rowshape::add_months(kDay, 12)})
                .youngest,
            12)
      << "exactly 12 months on the same day of the month";
}

TEST_F(RatioTest, NapRelaxation) {
  enum Sleep { kAllAsleep, kOneAwake, kOneElsewhere, kNone };
  struct Case {
    const char* name;
    Value nap_ratio;
    std::vector<int> ages;
    bool asked;
    Sleep sleep;
    std::int64_t base, effective;
  };
  const std::vector<Case> cases = {
      {"nap ratio 8, base 5", 8, {18, 20}, true, kAllAsleep, 5, 8},
      {"nap ratio 12, base 5: twice the base", 12, {18}, true, kAllAsleep, 5, 10},
      {"nap ratio 3, base 5: lower", 3, {18}, true, kAllAsleep, 5, 3},
      {"youngest 12 qualifies", 8, {12}, true, kAllAsleep, 5, 8},
      {"one child awake", 8, {18, 20}, true, kOneAwake, 5, 5},
      {"one child asleep in another room", 8, {18, 20}, true, kOneElsewhere, 5, 5},
      {"no episodes at all", 8, {18}, true, kNone, 5, 5},
      {"not asked", 8, {18}, false, kAllAsleep, 5, 5},
      {"no nap ratio", 0, {18}, true, kAllAsleep, 5, 5},
      {"youngest 11", 8, {11, 18}, true, kAllAsleep, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = next_room({.max_ratio = 25, .nap_ratio = c.nap_ratio});
    const std::string other = next_room();
    const std::vector<Value> rows = present(c.ages);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string child = rows[i]["child_id"];
      const bool last = i + 1 == rows.size();
      if (c.sleep == kNone) continue;
      if (last && c.sleep == kOneAwake) {
        put_sleep(child, room, "awake");
      } else if (last && c.sleep == kOneElsewhere) {
        put_sleep(child, other);
      } else {
        put_sleep(child, room);
      }
    }
    const detail::RatioResult r = ratio(room, rows, c.asked);
    EXPECT_EQ(r.base, c.base);
    EXPECT_EQ(r.effective, c.effective);
  }
}

// The sleep table is not read unless every cheap condition holds: with it
// gone, a youngest child of 11 months still gets an answer, one of 12 not.
TEST_F(RatioTest, YoungestElevenReadsNoSleepTable) {
  const std::string room = next_room({.nap_ratio = 8});
  const std::vector<Value> infants = present({11, 30});
  const std::vector<Value> toddlers = present({12, 30});
  raw_ddb->delete_table(Value{{"TableName", "tby_sleep_episodes"}});

  EXPECT_EQ(ratio(room, infants, true).effective, 4);
  EXPECT_NE(outcome([&] { ratio(room, toddlers, true); }), "ok");
  EXPECT_EQ(ratio(room, toddlers, false).effective, 5) << "no nap asked: no read";
}

TEST_F(RatioTest, RequiredStaff) {
  struct Case {
    std::int64_t present, effective, required;
  };
  for (const Case& c : std::vector<Case>{{0, 4, 0}, {1, 4, 1}, {4, 4, 1}, {5, 4, 2}, {8, 4, 2},
                                         {9, 4, 3}, {1, 1, 1}}) {
    SCOPED_TRACE(c.present);
    EXPECT_EQ(detail::required_staff({.effective = c.effective, .present_count = c.present}),
              c.required);
  }
}

class RatioReportTest : public RatioTest {
 protected:
  // `ages` checked in to the room at kLongAgo, and `shifts` open shifts.
  void fill(const std::string& room, const std::vector<int>& ages, int shifts) {
    for (const Value& row : present(ages)) {
      const std::string id = fmt::format("ATT-{:04}", ++records_);
      cloudhold::put_item(ATTENDANCE_TABLE, kCorp, id,
                          Value{{"attendance_id", id},
                                {"child_id", row["child_id"]},
                                {"room_id", room},
                                {"status", CHECKED_IN},
                                {"created_at", testing_support::kLongAgo}});
    }
    for (int n = 0; n < shifts; ++n) put_open_shift(fmt::format("STF-{:04}", n + 1), room);
  }
  int records_ = 0;
};

TEST_F(RatioReportTest, KeysInOrderAndTheStaffingVerdict) {
  struct Case {
    const char* name;
    std::vector<int> ages;
    int shifts;
    std::int64_t required;
    bool compliant;
  };
  const std::vector<Case> cases = {
      {"empty room, no shift", {}, 0, 0, true},
      {"nine infants need three", {5, 5, 5, 5, 5, 5, 5, 5, 5}, 3, 3, true},
      {"nine infants, two on shift", {5, 5, 5, 5, 5, 5, 5, 5, 5}, 2, 3, false},
      {"eight infants need two", {5, 5, 5, 5, 5, 5, 5, 5}, 2, 2, true},
      {"one child needs one", {5}, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = next_room({.max_ratio = 25});
    fill(room, c.ages, c.shifts);
    const Value report = room_ratio_status(kCorp, room, {.as_of = kNow});
    EXPECT_EQ(keys_of(report), names(kRatioReportFields));
    EXPECT_EQ(report["room_id"], room);
    EXPECT_EQ(report["is_nap_mode"], false);
    EXPECT_EQ(report["present_count"], c.ages.size());
    EXPECT_EQ(report["active_staff_count"], c.shifts);
    EXPECT_EQ(report["required_staff"], c.required);
    EXPECT_EQ(report["is_compliant"], c.compliant);
    if (c.ages.empty()) {
      EXPECT_TRUE(report["youngest_age_months"].is_null());
      EXPECT_EQ(report["base_max_ratio"], 25);
      EXPECT_EQ(report["effective_max_ratio"], 25);
    } else {
      EXPECT_EQ(report["youngest_age_months"], 5);
      EXPECT_EQ(report["effective_max_ratio"], 4);
    }
  }
}

TEST_F(RatioReportTest, CountsOnlyWhatIsHereAndVisible) {
  const std::string room = next_room({.max_ratio = 25});
  const std::string other = next_room();
  fill(room, {40}, 1);
  fill(other, {11}, 1);
  put_child("CHD-0950", 11);
  cloudhold::put_item(ATTENDANCE_TABLE, kCorp, "ATT-0950",
                      Value{{"attendance_id", "ATT-0950"}, {"child_id", "CHD-0950"},
                            {"room_id", room}, {"status", CHECKED_OUT},
                            {"created_at", testing_support::kLongAgo}});
  put_child("CHD-0951", 11, "", "", "active", "2030-01-01T00:00:00.000000Z");
  cloudhold::put_item(ATTENDANCE_TABLE, kCorp, "ATT-0951",
                      Value{{"attendance_id", "ATT-0951"}, {"child_id", "CHD-0951"},
                            {"room_id", room}, {"status", CHECKED_IN},
                            {"created_at", testing_support::kLongAgo}});
  cloudhold::put_item(detail::SHIFTS_TABLE, kCorp, "SHIFT-0950",
                      Value{{"shift_id", "SHIFT-0950"}, {"room_id", room}, {"status", "completed"},
                            {"created_at", testing_support::kLongAgo}});

  const Value report = room_ratio_status(kCorp, room, {.is_nap_mode = 1, .as_of = kNow});
  EXPECT_EQ(report["is_nap_mode"], true) << "a non-zero number is true";
  EXPECT_EQ(report["present_count"], 1) << "checked out, or registered later: not counted";
  EXPECT_EQ(report["youngest_age_months"], 40);
  EXPECT_EQ(report["active_staff_count"], 1);

  EXPECT_EQ(outcome([&] { room_ratio_status(kCorp, room, {.as_of = "2019-01-01T00:00:00Z"}); }),
            "not_found:room_not_found")
      << "before the room was created";
  EXPECT_EQ(outcome([&] { room_ratio_status(kCorp, "ROOM-9999"); }), "not_found:room_not_found");
  EXPECT_EQ(outcome([&] { room_ratio_status(kCorp, room, {.as_of = "soon"}); }),
            "value:invalid_as_of");
  EXPECT_EQ(outcome([&] { room_ratio_status("nobody-corp", room); }), "permission:missing_corp");
  EXPECT_TRUE(audit_entries().empty());
}

TEST_F(RatioReportTest, NapModeOfTheReport) {
  const std::string room = next_room({.max_ratio = 6, .nap_ratio = 8});
  fill(room, {18}, 1);
  put_sleep("CHD-0001", room);
  const Value napping = room_ratio_status(kCorp, room, {.is_nap_mode = true, .as_of = kNow});
  EXPECT_EQ(napping["base_max_ratio"], 5);
  EXPECT_EQ(napping["effective_max_ratio"], 8);
  const Value awake = room_ratio_status(kCorp, room, {.is_nap_mode = "", .as_of = kNow});
  EXPECT_EQ(awake["is_nap_mode"], false);
  EXPECT_EQ(awake["effective_max_ratio"], 5);
}

}  // namespace
}  // namespace tby::attendance
