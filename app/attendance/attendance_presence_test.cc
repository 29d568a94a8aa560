// The presence rows against what the record tables say: kept by every writer
// (attendance's and staff's), rebuilt for a corp without them, and giving the
// gates the answers the record tables give.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/attendance/attendance.h"
#include "app/attendance/attendance_internal.h"
#include "app/attendance/attendance_test_support.h"
#include "app/staff/staff.h"

namespace tby::attendance {
namespace {

using testing_support::kCorp;
using testing_support::kNow;
using testing_support::outcome;

constexpr const char* kPin = "8093";
using ClockOut = staff::ClockOutOptions;

class PresenceTest : public testing_support::AttendanceStoreTest {
 protected:
  void SetUp() override {
    AttendanceStoreTest::SetUp();
    put_guardian("GUARD-0001", kPin);
    for (const char* room : {"ROOM-0001", "ROOM-0002"}) put_room(room, {.capacity = 3, .max_ratio = 2});
  }
  // An eligible member whose home room is `room`, clocked in there through
  // the staff module; returns the shift id.
  std::string clock_in(const std::string& room) {
    const std::string staff_id =
        staff::register_staff(kCorp, "Test Member", "teacher", {.home_room_id = room})["staff_id"];
    for (std::string_view kind : staff::REQUIRED) {
      staff::upsert_staff_clearance(kCorp, staff_id, std::string(kind), "CERT-1", "2020-01-01",
                                    "2099-12-31");
    }
    return staff::clock_in_staff(kCorp, staff_id, room)["shift_id"];
  }
  void child(const std::string& child_id, const std::string& room) {
    put_child(child_id, 30, room);
    put_link(child_id, "GUARD-0001");
  }
  // "kind subject room" of every presence row but the marker, in key order.
  std::set<std::string> presence_rows() {
    std::set<std::string> out;
    for (const Value& row : rows_of(rowshape::PRESENCE_TABLE, kCorp)) {
      if (row["sk"] == rowshape::PRESENCE_COMPLETE_SK) continue;
      out.insert(fmt::format("{} {} {} {}", row["sk"].get<std::string>(),
                             row["kind"].get<std::string>(), row["subject_id"].get<std::string>(),
                             row["room_id"].get<std::string>()));
    }
    return out;
  }
  // The same, as the record tables say it.
  std::set<std::string> from_records() {
    std::set<std::string> out;
    for (const Value& row : rows_of(ATTENDANCE_TABLE, kCorp)) {
      if (row["status"] != CHECKED_IN) continue;
      out.insert(fmt::format("{} child {} {}", row["sk"].get<std::string>(),
                             row["child_id"].get<std::string>(), row["room_id"].get<std::string>()));
    }
    for (const Value& row : rows_of(detail::SHIFTS_TABLE, kCorp)) {
      if (row["status"] != "active") continue;
      out.insert(fmt::format("{} staff {} {}", row["sk"].get<std::string>(),
                             row["staff_id"].get<std::string>(), row["room_id"].get<std::string>()));
    }
    return out;
  }
  void forget_presence() {
    for (const Value& row : rows_of(rowshape::PRESENCE_TABLE, kCorp)) {
      raw_delete(rowshape::PRESENCE_TABLE, kCorp, row["sk"]);
    }
  }
  // Gated requests that are all refused, so that they write nothing: their
  // outcomes, in order.
  std::vector<std::string> probes() {
    return {
        outcome([] { check_in_child(kCorp, "CHD-0001", "ROOM-0001", {.as_of = kNow}); }),
        outcome([] { check_in_child(kCorp, "CHD-0004", "ROOM-0001", {.as_of = kNow}); }),
        outcome([] { check_in_child(kCorp, "CHD-0005", "ROOM-0002", {.as_of = kNow}); }),
        outcome([] { initiate_room_transfer(kCorp, "CHD-0005", "ROOM-0001", "ROOM-0002"); }),
        outcome([] { accept_room_transfer(kCorp, "XFER-0001", "STF-0002", {.as_of = kNow}); }),
    };
  }
};

TEST_F(PresenceTest, EveryWriterKeepsTheRowsAndTheGatesAgreeOnBothPaths) {
  const std::string shift_1 = clock_in("ROOM-0001");  // STF-0001
  clock_in("ROOM-0002");                              // STF-0002
  for (const char* c : {"CHD-0001", "CHD-0002", "CHD-0003"}) child(c, "ROOM-0001");
  child("CHD-0004", "ROOM-0001");
  child("CHD-0005", "ROOM-0002");
  child("CHD-0006", "ROOM-0002");
  child("CHD-0007", "ROOM-0002");
  check_in("CHD-0001", "ROOM-0001");
  check_in("CHD-0002", "ROOM-0001");
  EXPECT_EQ(presence_rows(), from_records());

  // A second shift in ROOM-0001 through staff's clock-in lets a third child in.
  clock_in("ROOM-0001");  // STF-0003
  check_in("CHD-0003", "ROOM-0001");
  check_in("CHD-0006", "ROOM-0002");
  check_in("CHD-0007", "ROOM-0002");
  EXPECT_EQ(presence_rows(), from_records());

  // A check-out and a check-in again; a transfer left in transit.
  check_out_child(kCorp, "ATT-0003", {.guardian_id = "GUARD-0001", .pickup_pin = kPin});
  check_in("CHD-0003", "ROOM-0001");
  ASSERT_EQ(initiate_room_transfer(kCorp, "CHD-0007", "ROOM-0002", "ROOM-0001",
                                   {.as_of = kNow})["transfer_id"],
            "XFER-0001");
  EXPECT_EQ(presence_rows(), from_records());

  const std::vector<std::string> expected = {
      "value:already_checked_in", "value:room_capacity_exceeded", "value:room_ratio_breach",
      "value:child_not_checked_in", "value:accepting_staff_not_in_room"};
  EXPECT_EQ(probes(), expected) << "kept rows";
  forget_presence();
  EXPECT_EQ(probes(), expected) << "rows rebuilt from the records";
  EXPECT_TRUE(presence_rows().empty()) << "a refusal commits no rebuild either";

  // Staff's clock-outs close their rows, whether the rows are there or not.
  const ClockOut override{.emergency_override = true, .reason = "Drill"};
  staff::clock_out_staff(kCorp, shift_1, override);
  EXPECT_TRUE(presence_rows().empty()) << "nothing rebuilt yet";
  start_emergency_muster(kCorp, "Drill", {.as_of = kNow});
  EXPECT_EQ(presence_rows(), from_records()) << "the first write rebuilds and commits them";
  const std::string room_2_shift = staff::list_staff_shifts(
      kCorp, {.room_id = "ROOM-0002", .active_only = true})[0]["shift_id"];
  staff::clock_out_staff(kCorp, room_2_shift, override);
  EXPECT_EQ(presence_rows(), from_records());
  EXPECT_EQ(presence_rows().size(), 6u) << "five children, one open shift";
}

TEST_F(PresenceTest, ACheckInCountsTowardsTheLastClockOut) {
  const std::string shift = clock_in("ROOM-0001");
  child("CHD-0001", "ROOM-0001");
  check_in_child(kCorp, "CHD-0001", "ROOM-0001");
  EXPECT_EQ(outcome([&] { staff::clock_out_staff(kCorp, shift); }),
            "value:ratio_breach_on_clockout");
  check_out_child(kCorp, "ATT-0001", {.guardian_id = "GUARD-0001", .pickup_pin = kPin});
  EXPECT_EQ(outcome([&] { staff::clock_out_staff(kCorp, shift); }), "ok");
  EXPECT_EQ(presence_rows(), from_records());
  EXPECT_TRUE(presence_rows().empty());
}

TEST_F(PresenceTest, RebuildReplacesStaleRows) {
  child("CHD-0001", "ROOM-0001");
  put_open_shift("STF-0001", "ROOM-0001");
  // A row for a shift that is not open and one for an absent child, left
  // without the marker.
  cloudhold::put_item(rowshape::PRESENCE_TABLE, kCorp, "SHIFT-0099",
                      rowshape::shift_presence_row("STF-0099", "ROOM-0001"));
  cloudhold::put_item(rowshape::PRESENCE_TABLE, kCorp, "ATT-0099",
                      rowshape::child_presence_row("CHD-0099", "ROOM-0001"));
  check_in("CHD-0001", "ROOM-0001");
  EXPECT_EQ(presence_rows(), from_records());
  EXPECT_EQ(presence_rows().size(), 2u);
  const std::string marker(rowshape::PRESENCE_COMPLETE_SK);
  EXPECT_TRUE(raw_row(rowshape::PRESENCE_TABLE, kCorp, marker).is_object());
}

}  // namespace
}  // namespace tby::attendance
