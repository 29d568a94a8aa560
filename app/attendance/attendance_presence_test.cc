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
  // "sk kind subject room created_at" of every presence row but the marker.
  std::set<std::string> presence_rows() {
    std::set<std::string> out;
    for (const Value& row : rows_of(rowshape::PRESENCE_TABLE, kCorp)) {
      if (row["sk"] == rowshape::PRESENCE_COMPLETE_SK) continue;
      out.insert(fmt::format("{} {} {} {} {}", row["sk"].get<std::string>(),
                             row["kind"].get<std::string>(), row["subject_id"].get<std::string>(),
                             row["room_id"].get<std::string>(),
                             row.value("created_at", Value("(none)")).dump()));
    }
    return out;
  }
  // The same, as the record tables say it.
  std::set<std::string> from_records() {
    std::set<std::string> out;
    for (const Value& row : rows_of(ATTENDANCE_TABLE, kCorp)) {
      if (row["status"] != CHECKED_IN) continue;
      out.insert(fmt::format("{} child {} {} {}", row["sk"].get<std::string>(),
                             row["child_id"].get<std::string>(), row["room_id"].get<std::string>(),
                             row["created_at"].dump()));
    }
    for (const Value& row : rows_of(detail::SHIFTS_TABLE, kCorp)) {
      if (row["status"] != "active") continue;
      out.insert(fmt::format("{} staff {} {} {}", row["sk"].get<std::string>(),
                             row["staff_id"].get<std::string>(), row["room_id"].get<std::string>(),
                             row["created_at"].dump()));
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
                      rowshape::shift_presence_row("STF-0099", "ROOM-0001", kNow));
  cloudhold::put_item(rowshape::PRESENCE_TABLE, kCorp, "ATT-0099",
                      rowshape::child_presence_row("CHD-0099", "ROOM-0001", kNow));
  check_in("CHD-0001", "ROOM-0001");
  EXPECT_EQ(presence_rows(), from_records());
  EXPECT_EQ(presence_rows().size(), 2u);
  const std::string marker(rowshape::PRESENCE_COMPLETE_SK);
  EXPECT_TRUE(raw_row(rowshape::PRESENCE_TABLE, kCorp, marker).is_object());
}

// The open check-ins other areas read, whatever state a corp's rows are in:
// kept by this build, written by a build that kept no created_at, or not
// complete. The answer is the records' every time.
TEST_F(PresenceTest, CheckedInAnswersAsTheRecordsOnEveryLayout) {
  for (const char* room : {"ROOM-0001", "ROOM-0002"}) {
    put_room(room, {.capacity = 9, .max_ratio = 9});
  }
  clock_in("ROOM-0001");  // STF-0001
  clock_in("ROOM-0002");  // STF-0002
  for (const char* c : {"CHD-0001", "CHD-0002", "CHD-0003"}) child(c, "ROOM-0001");
  child("CHD-0004", "ROOM-0002");
  const std::string yesterday = "2025-06-14T08:00:00.000000Z";
  const std::string later = "2025-06-15T10:30:00.000000Z";
  check_in("CHD-0001", "ROOM-0001", {.as_of = yesterday});  // ATT-0001, still open
  check_in("CHD-0002", "ROOM-0001");                         // ATT-0002, moved below
  check_in("CHD-0003", "ROOM-0001");                         // ATT-0003, checked out
  check_out_child(kCorp, "ATT-0003", {.guardian_id = "GUARD-0001", .pickup_pin = kPin});
  check_in("CHD-0003", "ROOM-0001", {.as_of = later});  // ATT-0004
  check_in("CHD-0004", "ROOM-0002");                     // ATT-0005
  initiate_room_transfer(kCorp, "CHD-0002", "ROOM-0001", "ROOM-0002", {.as_of = later});
  accept_room_transfer(kCorp, "XFER-0001", "STF-0002", {.as_of = later});
  ASSERT_EQ(presence_rows(), from_records()) << "the transfer keeps the check-in's stamp";

  auto open = [](const char* id, const char* child_id, const char* room, const std::string& at) {
    return Value{
        {"attendance_id", id}, {"child_id", child_id}, {"room_id", room}, {"created_at", at}};
  };
  const Value all = Value::array({open("ATT-0001", "CHD-0001", "ROOM-0001", yesterday),
                                  open("ATT-0002", "CHD-0002", "ROOM-0002", kNow),
                                  open("ATT-0004", "CHD-0003", "ROOM-0001", later),
                                  open("ATT-0005", "CHD-0004", "ROOM-0002", kNow)});
  struct Case {
    const char* name;
    CheckedInOptions opts;
    std::vector<int> expected;  // indexes into `all`
  };
  const std::vector<Case> cases = {
      {"every room", {}, {0, 1, 2, 3}},
      {"one room", {.room_id = "ROOM-0001"}, {0, 2}},
      {"the room a transfer moved to", {.room_id = "ROOM-0002", .consistent = true}, {1, 3}},
      {"one child, checked in again", {.child_id = "CHD-0003"}, {2}},
      {"child and room", {.room_id = "ROOM-0002", .child_id = "CHD-0002"}, {1}},
      {"child in another room", {.room_id = "ROOM-0001", .child_id = "CHD-0002"}, {}},
      {"unknown room", {.room_id = "ROOM-0009"}, {}},
  };
  auto expect_cases = [&](const std::string& layout) {
    for (const Case& c : cases) {
      SCOPED_TRACE(layout + ": " + c.name);
      Value expected = Value::array();
      for (int i : c.expected) expected.push_back(all[static_cast<std::size_t>(i)]);
      EXPECT_EQ(Value(checked_in(kCorp, c.opts)), expected);
    }
  };
  expect_cases("rows of this build");

  // An older build's rows carry no created_at; one of them outlived its
  // check-out, which the record has the last word on.
  for (Value row : rows_of(rowshape::PRESENCE_TABLE, kCorp)) {
    if (row["kind"] != rowshape::PRESENCE_CHILD) continue;
    row.erase("created_at");
    raw_put(rowshape::PRESENCE_TABLE, row);
  }
  Value stale = rows_of(rowshape::PRESENCE_TABLE, kCorp).front();
  stale["sk"] = "ATT-0003";
  stale["subject_id"] = "CHD-0003";
  raw_put(rowshape::PRESENCE_TABLE, stale);
  expect_cases("rows without created_at");

  // Without the marker the rows may miss a check-in: the records answer,
  // and the read rebuilds nothing.
  for (const char* sk : {rowshape::PRESENCE_COMPLETE_SK.data(), "ATT-0005"}) {
    raw_delete(rowshape::PRESENCE_TABLE, kCorp, sk);
  }
  const Value before = footprint();
  expect_cases("rows not complete");
  EXPECT_EQ(footprint(), before);

  EXPECT_EQ(outcome([] { checked_in(" "); }), "permission:missing_corp");
}

}  // namespace
}  // namespace tby::attendance
