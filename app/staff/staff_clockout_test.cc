#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/staff/staff.h"
#include "app/staff/staff_internal.h"
#include "app/staff/staff_test_support.h"

namespace tby::staff {
namespace {

using testing_support::date_from_today;
using testing_support::kCorp;
using testing_support::outcome;

constexpr const char* kDay = "2025-06-15";
constexpr const char* kClockIn = "2025-06-15T08:00:00.000000Z";
constexpr const char* kClockOut = "2025-06-15T12:00:00Z";
constexpr int kNoRecord = -1;  // a present row whose child has no record

class ClockOutTest : public testing_support::StaffStoreTest {
 protected:
  // Children of these ages (months on `day`) checked in to the room, each
  // with an attendance row; kNoRecord puts a row without a child record.
  void fill_room(const std::string& room_id, const std::vector<int>& ages,
                 const std::string& day = kDay) {
    for (int age : ages) {
      const std::string child = fmt::format("CHD-{:04}", ++children_);
      if (age != kNoRecord) put_child(child, rowshape::add_months(day, -age));
      put_attendance(fmt::format("ATT-{:04}", children_), child, room_id);
    }
  }
  // `count` open shifts in the room, clocked in at `at`; returns their ids.
  std::vector<std::string> open_shifts(const std::string& room_id, int count,
                                       const std::string& at = kClockIn) {
    std::vector<std::string> ids;
    for (int n = 0; n < count; ++n) {
      ids.push_back(fmt::format("SHIFT-{:04}", ++shifts_));
      put_open_shift(ids.back(), fmt::format("STF-{:04}", shifts_), room_id, at);
    }
    return ids;
  }
  std::string next_room() { return fmt::format("ROOM-{:04}", ++rooms_); }

  int children_ = 0;
  int shifts_ = 0;
  int rooms_ = 0;
};

TEST_F(ClockOutTest, RoomRatio) {
  struct Case {
    const char* name;
    Value max_ratio;  // null: no room record
    std::vector<int> ages;
    std::int64_t present, ratio;
  };
  const std::vector<Case> cases = {
      {"nobody present", 8, {}, 0, 8},
      {"11 months", 25, {11, 40}, 2, 4},
      {"12 months", 25, {12}, 1, 5},
      {"35 months", 25, {35}, 1, 6},
      {"36 months", 25, {36}, 1, 10},
      {"59 months", 25, {59}, 1, 10},
      {"60 months", 25, {60, 70}, 2, 15},
      {"room maximum below the table", 3, {60}, 1, 3},
      {"room maximum 0", 0, {60}, 1, 1},
      {"room maximum negative", -4, {60}, 1, 1},
      {"room maximum with a fraction", 8.9, {60}, 1, 8},
      {"room maximum as text", "8", {60}, 1, 1},
      {"no room record", nullptr, {60}, 1, 1},
      {"present without a child record", 8, {kNoRecord}, 1, 8},
      {"without a record beside an infant", 25, {kNoRecord, 11}, 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = next_room();
    if (!c.max_ratio.is_null()) put_room(room, c.max_ratio);
    fill_room(room, c.ages);
    const Value record = cloudhold::get_item(detail::ROOMS_TABLE, kCorp, room);
    EXPECT_EQ(detail::room_effective_ratio(kCorp, room, record, kDay),
              std::make_pair(c.present, c.ratio));
  }
}

TEST_F(ClockOutTest, RatioCountsOnlyChildrenCheckedInHere) {
  const std::string room = next_room();
  const std::string other = next_room();
  put_room(room, 25);
  fill_room(room, {40});
  fill_room(other, {11});
  put_child("CHD-0900", rowshape::add_months(kDay, -11));
  put_attendance("ATT-0900", "CHD-0900", room, "checked_out");
  put_child("CHD-0901", rowshape::add_months(kDay, -5), "crypto_shredded");
  put_attendance("ATT-0901", "CHD-0901", room);
  EXPECT_EQ(detail::room_effective_ratio(kCorp, room, cloudhold::get_item("rooms", kCorp, room),
                                         kDay),
            std::make_pair(std::int64_t{2}, std::int64_t{10}))
      << "the shredded child is present without an age";
}

TEST_F(ClockOutTest, Guard) {
  struct Case {
    const char* name;
    Value max_ratio;  // null: no room record
    std::vector<int> ages;
    int shifts;
    ClockOutOptions opts;
    std::string expected;
    bool override_stored = false;
  };
  const std::vector<int> thirteen = {30, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40};
  const std::vector<Case> cases = {
      {"worked example, three on duty", 8, thirteen, 3, {}, "value:ratio_breach_on_clockout"},
      {"worked example, four on duty", 8, thirteen, 4, {}, "ok"},
      {"nobody present, the last one leaves", 8, {}, 1, {}, "ok"},
      {"the last one with one child", 8, {40}, 1, {}, "value:ratio_breach_on_clockout"},
      {"leaving exactly the required", 8, {30, 30, 30, 30, 30, 30}, 2, {}, "ok"},
      {"leaving one fewer", 8, {30, 30, 30, 30, 30, 30, 30}, 2, {},
       "value:ratio_breach_on_clockout"},
      {"two without records, no room, two on duty", nullptr, {kNoRecord, kNoRecord}, 2, {},
       "value:ratio_breach_on_clockout"},
      {"two without records, no room, three on duty", nullptr, {kNoRecord, kNoRecord}, 3, {},
       "ok"},
      {"override by a teacher", 8, {40}, 1,
       {.emergency_override = true, .reason = "Fire drill", .actor_role = "teacher"},
       "permission:insufficient_role"},
      {"override by a nurse", 8, {40}, 1,
       {.emergency_override = true, .reason = "Fire drill", .actor_role = "nurse"},
       "permission:insufficient_role"},
      {"override by a director without a reason", 8, {40}, 1,
       {.emergency_override = true, .actor_role = "director"}, "value:invalid_shift"},
      {"role before reason", 8, {40}, 1, {.emergency_override = true, .actor_role = "teacher"},
       "permission:insufficient_role"},
      {"override false by a director", 8, {40}, 1,
       {.emergency_override = false, .reason = "Fire drill", .actor_role = "director"},
       "value:ratio_breach_on_clockout"},
      {"override by a director with a reason", 8, {40}, 1,
       {.emergency_override = true, .reason = "Fire drill", .actor_role = "director"}, "ok", true},
      {"override by an owner with a reason", 8, {40}, 1,
       {.emergency_override = true, .reason = "Fire drill"}, "ok", true},
      {"override not needed is not stored", 8, {40}, 2,
       {.emergency_override = true, .reason = "Fire drill", .actor_role = "director"}, "ok"},
      {"override not needed, by a teacher", 8, {}, 1,
       {.emergency_override = true, .actor_role = "teacher"}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = next_room();
    if (!c.max_ratio.is_null()) put_room(room, c.max_ratio);
    fill_room(room, c.ages);
    const std::string shift = open_shifts(room, c.shifts).front();
    ClockOutOptions opts = c.opts;
    opts.as_of = kClockOut;
    const Value before = footprint();
    Value closed;
    const std::string got = outcome([&] { closed = clock_out_staff(kCorp, shift, opts); });
    EXPECT_EQ(got, c.expected);
    if (c.expected != "ok") EXPECT_EQ(footprint(), before);
    if (got != "ok" || c.expected != "ok") continue;
    EXPECT_EQ(closed["status"], "completed");
    EXPECT_EQ(closed["clocked_out_at"], "2025-06-15T12:00:00.000000Z");
    EXPECT_EQ(closed["updated_at"], closed["clocked_out_at"]);
    EXPECT_EQ(closed["clocked_in_at"], kClockIn);
    EXPECT_EQ(closed["override_used"], c.override_stored);
    EXPECT_EQ(closed["override_reason"], c.override_stored ? "Fire drill" : "");
    EXPECT_EQ(detail::view_of(raw_row(SHIFTS_TABLE, kCorp, shift), rowshape::kStaffShiftFields), closed);
    const Value entry = audit_entries().back();
    EXPECT_EQ(entry["entity_type"], "shift");
    EXPECT_EQ(entry["entity_id"], shift);
    EXPECT_EQ(entry["action"], "clock_out");
    EXPECT_EQ(entry["actor_role"], std::string(opts.actor_role));
    EXPECT_EQ(entry["details"], c.override_stored ? "{\"override\": true}" : "{\"override\": false}");
    EXPECT_EQ(events.back().event_type, "shift.clock_out");
  }
}

TEST_F(ClockOutTest, RefusalsBeforeTheGuardWriteNothing) {
  const std::string room = next_room();
  put_room(room, 8);
  const std::string shift = open_shifts(room, 2).front();
  const std::string closed = open_shifts(room, 1).front();
  clock_out_staff(kCorp, closed, {.as_of = kClockOut});
  struct Case {
    const char* name;
    std::string shift_id;
    ClockOutOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"role unknown", shift, {.actor_role = "Owner"}, "permission:invalid_role"},
      {"override as text", shift, {.emergency_override = "true"}, "value:invalid_shift"},
      {"override as a number", shift, {.emergency_override = 1}, "value:invalid_shift"},
      {"override null", shift, {.emergency_override = nullptr}, "value:invalid_shift"},
      {"reason of 241 characters", shift, {.reason = std::string(241, 'r')},
       "value:invalid_shift"},
      {"reason a number", shift, {.reason = 5}, "value:invalid_shift"},
      {"values before the shift", "SHIFT-9999", {.emergency_override = 0},
       "value:invalid_shift"},
      {"stamps before the shift", "SHIFT-9999", {.as_of = "x"}, "value:invalid_as_of"},
      {"no such shift", "SHIFT-9999", {}, "not_found:shift_not_found"},
      {"closed already", closed, {}, "value:invalid_shift"},
      {"before its clock-in", shift, {.as_of = "2025-06-15T07:59:59Z"}, "value:invalid_shift"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { clock_out_staff(kCorp, c.shift_id, c.opts); }), c.expected);
  }
  EXPECT_EQ(footprint(), before);
  // At the very moment of its clock-in it closes.
  EXPECT_EQ(outcome([&] { clock_out_staff(kCorp, shift, {.as_of = kClockIn}); }), "ok");
}

TEST_F(ClockOutTest, ChildrenAreAgedOnTheEarlierOfTheStampAndToday) {
  // Five children and two on duty: at four children per adult (below 12
  // months) both must stay; at five one may leave.
  const std::string today = date_from_today(0);
  const std::string clocked_in = date_from_today(-90) + "T08:00:00Z";
  struct Case {
    const char* name;
    int age_today;
    std::string as_of;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"eleven months now", 11, "", "value:ratio_breach_on_clockout"},
      {"a future stamp does not age them", 11, date_from_today(60) + "T12:00:00Z",
       "value:ratio_breach_on_clockout"},
      {"twelve months now", 12, "", "ok"},
      {"a past stamp takes its own date", 12, date_from_today(-60) + "T12:00:00Z",
       "value:ratio_breach_on_clockout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = next_room();
    put_room(room, 25);
    fill_room(room, std::vector<int>(5, c.age_today), today);
    const std::string shift = open_shifts(room, 2, clocked_in).front();
    EXPECT_EQ(outcome([&] { clock_out_staff(kCorp, shift, {.as_of = c.as_of}); }), c.expected);
  }
}

TEST_F(ClockOutTest, ASuspendedMemberIsClockedOut) {
  put_room("ROOM-0001", 8);
  const std::string id = eligible_member("teacher", "ROOM-0001");
  const Value shift = clock_in_staff(kCorp, id, "ROOM-0001");
  set_staff_status(kCorp, id, "suspended");
  EXPECT_EQ(clock_out_staff(kCorp, shift["shift_id"].get<std::string>())["status"], "completed");
}

TEST_F(ClockOutTest, RacingClockOutsOfTheLastTwoShiftsLetOnePass) {
  const std::string room = next_room();
  put_room(room, 8);
  fill_room(room, {40, 40});
  const std::vector<std::string> shifts = open_shifts(room, 2);
  std::vector<std::string> results(2);
  std::vector<std::thread> threads;
  for (int n = 0; n < 2; ++n) {
    threads.emplace_back([&, n] {
      results[n] = outcome([&] { clock_out_staff(kCorp, shifts[n], {.as_of = kClockOut}); });
    });
  }
  for (std::thread& t : threads) t.join();
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "value:ratio_breach_on_clockout"}));
  const std::vector<Value> open = detail::partition_rows(
      SHIFTS_TABLE, kCorp, {{"room_id", room}, {"status", SHIFT_ACTIVE}});
  EXPECT_EQ(open.size(), 1u);
}

TEST_F(ClockOutTest, ARefusedCommitLeavesTheShiftOpen) {
  TBY_NIMBREL_ONLY();
  const std::string room = next_room();
  put_room(room, 8);
  const std::string shift = open_shifts(room, 1).front();
  const Value before = footprint();
  nimbrel.add_fault(tby::testing::server_fault("dynamodb", "TransactWriteItems"));
  EXPECT_EQ(outcome([&] { clock_out_staff(kCorp, shift, {.as_of = kClockOut}); }),
            "unavailable:sim_unavailable");
  nimbrel.clear_faults();
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(clock_out_staff(kCorp, shift, {.as_of = kClockOut})["status"], "completed");
}

}  // namespace
}  // namespace tby::staff
