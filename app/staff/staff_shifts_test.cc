#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "app/staff/staff.h"
#include "app/staff/staff_test_support.h"

namespace tby::staff {
namespace {

using testing_support::date_from_today;
using testing_support::keys_of;
using testing_support::kCorp;
using testing_support::names;
using testing_support::outcome;
using testing_support::stored_keys_of;

class ShiftsTest : public testing_support::StaffStoreTest {
 protected:
  void SetUp() override {
    StaffStoreTest::SetUp();
    put_room("ROOM-0001");
    put_room("ROOM-0002");
  }
};

TEST_F(ShiftsTest, ClockInStoresShiftAuditAndEvent) {
  const std::string id = eligible_member("teacher", "ROOM-0001");
  const Value shift = clock_in_staff(kCorp, id, "ROOM-0001", {.actor_role = "lead_teacher"});
  EXPECT_EQ(keys_of(shift), names(rowshape::kStaffShiftFields));
  EXPECT_EQ(shift["shift_id"], "SHIFT-0001");
  EXPECT_EQ(shift["staff_id"], id);
  EXPECT_EQ(shift["room_id"], "ROOM-0001");
  EXPECT_EQ(shift["status"], "active");
  EXPECT_EQ(shift["clocked_out_at"], "");
  EXPECT_EQ(shift["override_used"], false);
  EXPECT_EQ(shift["override_reason"], "");
  EXPECT_EQ(shift["clocked_in_at"], shift["created_at"]);
  EXPECT_EQ(shift["updated_at"], shift["created_at"]);
  const Value row = raw_row(SHIFTS_TABLE, kCorp, "SHIFT-0001");
  const std::vector<std::string> stored = names(std::vector<std::string>{"corp_id", "sk"},
                                                names(rowshape::kStaffShiftFields));
  EXPECT_EQ(stored_keys_of(row), std::set<std::string>(stored.begin(), stored.end()));
  const Value entry = audit_entries().back();
  EXPECT_EQ(entry["entity_type"], "shift");
  EXPECT_EQ(entry["entity_id"], "SHIFT-0001");
  EXPECT_EQ(entry["actor_role"], "lead_teacher");
  EXPECT_EQ(entry["action"], "clock_in");
  EXPECT_EQ(entry["details"], "{\"room_id\": \"ROOM-0001\", \"staff_id\": \"" + id + "\"}");
  EXPECT_EQ(events.back().event_type, "shift.clock_in");
}

// The open shift's presence row lives exactly as long as the shift is open.
TEST_F(ShiftsTest, ClockInAndOutKeepTheShiftsPresenceRow) {
  const std::string id = eligible_member("teacher", "ROOM-0001");
  const std::string shift = clock_in_staff(kCorp, id, "ROOM-0001")["shift_id"];
  const Value row = raw_row(rowshape::PRESENCE_TABLE, kCorp, shift);
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["kind"], rowshape::PRESENCE_STAFF);
  EXPECT_EQ(row["subject_id"], id);
  EXPECT_EQ(row["room_id"], "ROOM-0001");
  clock_out_staff(kCorp, shift);
  EXPECT_TRUE(raw_row(rowshape::PRESENCE_TABLE, kCorp, shift).is_null());
}

TEST_F(ShiftsTest, ClockInChecksInOrderAndWritesNothingWhenRefused) {
  const std::string ready = eligible_member("teacher", "ROOM-0001");
  const std::string suspended = eligible_member("teacher", "ROOM-0001");
  set_staff_status(kCorp, suspended, "suspended");
  const std::string uncleared = add_member("teacher", "ROOM-0001");
  const std::string later = add_member("teacher", "ROOM-0001", "2099-01-01T00:00:00Z");
  const std::string on_duty = eligible_member("teacher", "ROOM-0002");
  clock_in_staff(kCorp, on_duty, "ROOM-0002");
  const std::string suspended_on_duty = eligible_member("teacher", "ROOM-0002");
  clock_in_staff(kCorp, suspended_on_duty, "ROOM-0002");
  set_staff_status(kCorp, suspended_on_duty, "suspended");

  struct Case {
    const char* name;
    Value staff_id, room_id;
    ClockInOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"role before ids", "STF-1", "ROOM-0001", {.actor_role = ""}, "permission:missing_role"},
      {"staff id of three digits", "STF-001", "ROOM-0001", {}, "value:clearance_missing"},
      {"staff id in lower case", "stf-0001", "ROOM-0001", {}, "value:clearance_missing"},
      {"staff id with a line feed", ready + "\n", "ROOM-0001", {}, "value:clearance_missing"},
      {"staff id empty", "", "ROOM-0001", {}, "value:clearance_missing"},
      {"staff id a number", 1, "ROOM-0001", {}, "value:clearance_missing"},
      {"room id of two digits", ready, "ROOM-01", {}, "value:clearance_missing"},
      {"room id null", ready, nullptr, {}, "value:clearance_missing"},
      {"ids before stamps", "STF-1", "ROOM-0001", {.as_of = "x"}, "value:clearance_missing"},
      {"stamps", ready, "ROOM-0001", {.as_known_at = "x"}, "value:invalid_as_of"},
      {"no member, no room", "STF-9999", "ROOM-9999", {}, "not_found:staff_not_found"},
      {"no room", ready, "ROOM-9999", {}, "not_found:room_not_found"},
      {"registered after the point in time", later, "ROOM-0001", {},
       "not_found:staff_not_found"},
      {"suspended", suspended, "ROOM-0001", {}, "value:staff_suspended"},
      {"suspended before the open shift", suspended_on_duty, "ROOM-0001", {},
       "value:staff_suspended"},
      {"no clearances", uncleared, "ROOM-0001", {}, "value:clearance_missing"},
      {"open shift in another room", on_duty, "ROOM-0001", {}, "value:already_clocked_in"},
      {"outside the home room without a briefing", ready, "ROOM-0002", {},
       "value:room_briefing_required"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { clock_in_staff(kCorp, c.staff_id, c.room_id, c.opts); }),
              c.expected);
  }
  EXPECT_EQ(footprint(), before);
}

TEST_F(ShiftsTest, WhoNeedsABriefing) {
  struct Case {
    const char* name;
    std::string title, home, room;
    Value briefing;  // null: none; else is_valid after acknowledgement (false: invalidated)
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"in the home room", "teacher", "ROOM-0001", "ROOM-0001", nullptr, "ok"},
      {"outside the home room, briefed", "teacher", "ROOM-0001", "ROOM-0002", true, "ok"},
      {"outside, briefing invalidated", "teacher", "ROOM-0001", "ROOM-0002", false,
       "value:room_briefing_required"},
      {"no home room", "assistant", "", "ROOM-0001", nullptr, "value:room_briefing_required"},
      {"no home room, briefed", "assistant", "", "ROOM-0001", true, "ok"},
      {"floater in the home room", "floater", "ROOM-0001", "ROOM-0001", nullptr,
       "value:room_briefing_required"},
      {"floater briefed", "floater", "ROOM-0001", "ROOM-0001", true, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& room = c.room;
    const std::string id = eligible_member(c.title, c.home);
    if (!c.briefing.is_null()) {
      acknowledge_room_briefing(kCorp, id, room);
      if (!c.briefing.get<bool>()) invalidate_room_briefings(kCorp, room);
    }
    EXPECT_EQ(outcome([&] { clock_in_staff(kCorp, id, room); }), c.expected);
  }
}

TEST_F(ShiftsTest, BackDatedClockInNeedsTheClearancesOfNowToo) {
  const std::string ten_days_ago = date_from_today(-10) + "T08:00:00Z";
  const std::string id = add_member("teacher", "ROOM-0001", ten_days_ago);
  clear_member(id, date_from_today(-1), ten_days_ago);
  const std::string five_days_ago = date_from_today(-5) + "T08:00:00Z";
  EXPECT_EQ(check_staff_eligibility(kCorp, id, {.as_of = five_days_ago})["eligible"], true);
  const Value before = footprint();
  EXPECT_EQ(outcome([&] { clock_in_staff(kCorp, id, "ROOM-0001", {.as_of = five_days_ago}); }),
            "value:clearance_expired");
  EXPECT_EQ(footprint(), before);

  // Renewed, the same back-dated clock-in passes and keeps its stamp.
  clear_member(id, "2099-12-31");
  const Value shift = clock_in_staff(kCorp, id, "ROOM-0001", {.as_of = five_days_ago});
  EXPECT_EQ(shift["clocked_in_at"], date_from_today(-5) + "T08:00:00.000000Z");
}

TEST_F(ShiftsTest, RoomIdsOfFiveDigitsAreAccepted) {
  put_room("ROOM-10000");
  const std::string id = eligible_member("teacher", "ROOM-10000");
  EXPECT_EQ(clock_in_staff(kCorp, id, "ROOM-10000")["room_id"], "ROOM-10000");
}

TEST_F(ShiftsTest, RacingClockInsOfOneMemberOpenOneShift) {
  const std::string id = eligible_member("teacher", "ROOM-0001");
  std::vector<std::string> results(2);
  std::vector<std::thread> threads;
  for (int n = 0; n < 2; ++n) {
    threads.emplace_back(
        [&, n] { results[n] = outcome([&] { clock_in_staff(kCorp, id, "ROOM-0001"); }); });
  }
  for (std::thread& t : threads) t.join();
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "value:already_clocked_in"}));
  EXPECT_EQ(cloudhold::query_corp(SHIFTS_TABLE, kCorp).size(), 1u);
  EXPECT_EQ(stored_seq(kCorp, "SHIFT"), 1);
}

TEST_F(ShiftsTest, ListFiltersOrderAndPointInTime) {
  const std::string joined = "2024-12-01T00:00:00Z";
  const std::string a = add_member("teacher", "ROOM-0001", joined);
  const std::string b = add_member("teacher", "ROOM-0002", joined);
  clear_member(a, "2099-12-31", joined);
  clear_member(b, "2099-12-31", joined);
  clock_in_staff(kCorp, a, "ROOM-0001", {.as_of = "2025-01-01T08:00:00Z"});
  clock_out_staff(kCorp, "SHIFT-0001", {.as_of = "2025-01-01T16:00:00Z"});
  clock_in_staff(kCorp, b, "ROOM-0002", {.as_of = "2025-01-02T08:00:00Z"});
  clock_in_staff(kCorp, a, "ROOM-0001", {.as_of = "2025-01-02T08:00:00Z"});

  const auto listed = [&](const ShiftListOptions& opts) {
    std::string ids;
    for (const Value& row : list_staff_shifts(kCorp, opts)) {
      EXPECT_EQ(keys_of(row), names(rowshape::kStaffShiftFields));
      ids += (ids.empty() ? "" : ",") + row["shift_id"].get<std::string>();
    }
    return ids;
  };
  struct Case {
    const char* name;
    ShiftListOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"all, ties to the higher id", {.limit = nullptr}, "SHIFT-0003,SHIFT-0002,SHIFT-0001"},
      {"room", {.room_id = "ROOM-0001"}, "SHIFT-0003,SHIFT-0001"},
      {"status", {.status = "completed"}, "SHIFT-0001"},
      {"status of no shift", {.status = "open"}, ""},
      {"active only", {.active_only = true}, "SHIFT-0003,SHIFT-0002"},
      {"active only and completed", {.status = "completed", .active_only = true}, ""},
      {"room and active only", {.room_id = "ROOM-0002", .active_only = true}, "SHIFT-0002"},
      {"blank room", {.room_id = "   "}, ""},
      {"blank room wins over a bad flag", {.room_id = " ", .active_only = "yes"}, ""},
      {"a page", {.limit = 1, .offset = 1}, "SHIFT-0002"},
      {"at a point in time", {.as_of = "2025-01-01T12:00:00Z"}, "SHIFT-0001"},
      {"as known then", {.as_known_at = "2025-01-01T07:00:00Z"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed(c.opts), c.expected);
  }
  for (const Value& flag : {Value("true"), Value(1), Value(nullptr)}) {
    SCOPED_TRACE(flag.dump());
    EXPECT_EQ(outcome([&] { list_staff_shifts(kCorp, {.active_only = flag}); }),
              "value:invalid_shift");
  }
  EXPECT_EQ(outcome([&] { list_staff_shifts(kCorp, {.limit = "0"}); }), "value:invalid_limit");
  EXPECT_EQ(outcome([&] { list_staff_shifts(kCorp, {.as_of = "x"}); }), "value:invalid_as_of");
  EXPECT_EQ(outcome([&] { list_staff_shifts("gamma-corp"); }), "permission:missing_corp");
}

}  // namespace
}  // namespace tby::staff
