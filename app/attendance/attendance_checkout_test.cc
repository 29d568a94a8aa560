#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/attendance/attendance.h"
#include "app/attendance/attendance_internal.h"
#include "app/attendance/attendance_test_support.h"

namespace tby::attendance {
namespace {

using testing_support::kCorp;
using testing_support::kLongAgo;
using testing_support::kNow;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;
using testing_support::stamp_from_now;
using testing_support::unordered;

constexpr const char* kRoom = "ROOM-0001";
constexpr const char* kPin = "8093";

class CheckOutTest : public testing_support::AttendanceStoreTest {
 protected:
  void SetUp() override {
    AttendanceStoreTest::SetUp();
    put_room(kRoom);
    put_open_shift("STF-0001", kRoom);
    put_guardian("GUARD-0001", kPin);
  }
  std::string present(const std::string& child_id, CheckInOptions opts = {}) {
    put_child(child_id, 30, kRoom);
    put_link(child_id, "GUARD-0001");
    return check_in(child_id, kRoom, opts);
  }
  CheckOutOptions by_parent(CheckOutOptions opts = {}) {
    opts.guardian_id = "GUARD-0001";
    opts.pickup_pin = kPin;
    return opts;
  }
};

TEST_F(CheckOutTest, OrderOfChecks) {
  const std::string first = present("CHD-0001");
  const std::string second = present("CHD-0002");
  check_out_child(kCorp, second, by_parent({.client_event_id = "ev-2"}));
  const std::string third = present("CHD-0003");
  put_staff("STF-0009", "GUARD-0001");

  struct Case {
    const char* name;
    std::string attendance_id;
    CheckOutOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"role first", "nothing", {.client_event_id = "a b", .actor_role = "viewer"},
       "permission:insufficient_role"},
      {"bad role", first, {.actor_role = "Owner"}, "permission:invalid_role"},
      {"stamps", first, {.pickup_pin = "1", .as_of = "12:00"}, "value:invalid_as_of"},
      {"spaced staff id", first, {.guardian_id = "GUARD-1", .actor_staff_id = "a b"},
       "value:invalid_attendance"},
      {"guardian id ending in a line feed", first, {.guardian_id = "GUARD-0001\n", .pickup_pin = "1"},
       "value:pickup_not_authorized"},
      {"PIN of 3", first, {.pickup_pin = "809", .pass_code = std::string(17, 'p')},
       "value:invalid_pickup_pin"},
      {"PIN as a number", first, {.pickup_pin = 8093}, "value:invalid_pickup_pin"},
      {"pass code of 17", first, {.pass_code = std::string(17, 'p'), .client_event_id = "a b"},
       "value:invalid_pickup_pass"},
      {"spaced client event id", first, {.client_event_id = "ev 1"}, "value:invalid_attendance"},
      {"replay naming another record", first, {.client_event_id = "ev-2"},
       "value:invalid_attendance"},
      {"no such record", "ATT-0999", by_parent(), "not_found:attendance_not_found"},
      {"a malformed id names no record", "ATT-1", by_parent(), "not_found:attendance_not_found"},
      {"already checked out", second, by_parent(), "value:invalid_attendance"},
      {"conflict of interest before credentials", third,
       {.guardian_id = "GUARD-0001", .pickup_pin = "0000", .actor_staff_id = "STF-0009"},
       "value:coi_self_approval_blocked"},
      {"no credentials at all", third, {}, "value:pickup_not_authorized"},
      {"wrong PIN", third, {.guardian_id = "GUARD-0001", .pickup_pin = "0000"},
       "value:invalid_pickup_pin"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { check_out_child(kCorp, c.attendance_id, c.opts); }), c.expected);
  }
  EXPECT_EQ(footprint(), before) << "no refusal writes anything";
}

TEST_F(CheckOutTest, ChangesTheFourFieldsAndAudits) {
  const std::string id = present("CHD-0001", {.guardian_id = "GUARD-0001", .pickup_pin = kPin});
  const Value stored = raw_row(ATTENDANCE_TABLE, kCorp, id);
  const std::string later = "2025-06-15T16:30:00.000000Z";
  const Value view = check_out_child(kCorp, id, by_parent({.as_of = later}));
  EXPECT_EQ(keys_of(view), names(kAttendanceViewFields));
  EXPECT_EQ(view["status"], CHECKED_OUT);
  EXPECT_EQ(view["checked_out_at"], later);
  EXPECT_EQ(view["updated_at"], later);

  Value expected = stored;
  expected["status"] = CHECKED_OUT;
  expected["checked_out_by_guardian_id"] = "GUARD-0001";
  expected["checked_out_at"] = later;
  expected["updated_at"] = later;
  EXPECT_EQ(unordered(raw_row(ATTENDANCE_TABLE, kCorp, id)), unordered(expected))
      << "nothing else changes";
  const Value entry = audit_entries().back();
  EXPECT_EQ(entry["action"], "check_out");
  EXPECT_EQ(entry["entity_id"], id);
  EXPECT_EQ(Value::parse(entry["details"].get<std::string>()), (Value{{"child_id", "CHD-0001"}}));
  EXPECT_EQ(events.back().event_type, "attendance.check_out");
}

TEST_F(CheckOutTest, ReplayAndRepeat) {
  const std::string id = present("CHD-0001", {.client_event_id = "ev-1"});
  put_pass("PASS-0001", "CHD-0001", "GUARD-0001", "4718", stamp_from_now(9));
  const Value first = check_out_child(kCorp, id, {.pass_code = "4718", .client_event_id = "ev-1"});
  EXPECT_EQ(raw_row(DEDUPE_TABLE, kCorp, "out:ev-1")["attendance_id"], id)
      << "the check-in's key does not collide";
  const Value before = footprint();

  const Value again = check_out_child(kCorp, id, {.pass_code = "4718", .client_event_id = "ev-1"});
  EXPECT_EQ(again, first);
  EXPECT_FALSE(again.contains("duplicate"));
  EXPECT_EQ(footprint(), before) << "no audit entry, no second use of the pass";

  EXPECT_EQ(outcome([&] { check_out_child(kCorp, id, {.pass_code = "4718"}); }),
            "value:invalid_attendance")
      << "without an event id a repeat is no replay";
}

TEST_F(CheckOutTest, ListFiltersSortsAndPages) {
  put_room("ROOM-0002");
  put_open_shift("STF-0002", "ROOM-0002");
  const std::string a = present("CHD-0001");  // ATT-0001
  put_child("CHD-0002", 30, "ROOM-0002");
  check_in("CHD-0002", "ROOM-0002");  // ATT-0002
  const std::string c = present("CHD-0003");  // ATT-0003
  check_out_child(kCorp, c, by_parent());
  // Two records of one instant: the greater id first.
  for (const char* id : {"ATT-0009", "ATT-0010"}) {
    cloudhold::put_item(ATTENDANCE_TABLE, kCorp, id,
                        Value{{"attendance_id", id}, {"child_id", "CHD-0009"}, {"room_id", "ROOM-0009"},
                              {"status", CHECKED_OUT}, {"created_at", "2025-06-16T00:00:00.000000Z"}});
  }

  const auto ids = [&](ListAttendanceOptions opts) {
    std::string out;
    for (const Value& row : list_attendance(kCorp, opts)) {
      out += (out.empty() ? "" : ",") + row["attendance_id"].get<std::string>();
    }
    return out;
  };
  EXPECT_EQ(ids({}), "ATT-0010,ATT-0009,ATT-0003,ATT-0002,ATT-0001");
  EXPECT_EQ(ids({.room_id = kRoom, .status = CHECKED_IN}), "ATT-0001");
  EXPECT_EQ(ids({.child_id = "CHD-0002"}), "ATT-0002");
  EXPECT_EQ(ids({.room_id = " "}), "") << "a blank filter";
  EXPECT_EQ(ids({.limit = 2, .offset = 1}), "ATT-0009,ATT-0003");
  EXPECT_EQ(ids({.offset = 9}), "");
  EXPECT_EQ(ids({.limit = nullptr, .offset = 3}), "ATT-0002,ATT-0001");
  EXPECT_EQ(ids({.as_of = "2025-06-15T23:00:00Z"}), "ATT-0003,ATT-0002,ATT-0001");
  EXPECT_EQ(outcome([&] { list_attendance(kCorp, {.limit = 0}); }), "value:invalid_limit");
  EXPECT_EQ(outcome([&] { list_attendance(kCorp, {.offset = -1}); }), "value:invalid_offset");
  EXPECT_EQ(outcome([&] { list_attendance(kCorp, {.actor_role = "guest"}); }),
            "permission:invalid_role");

  const Value view = list_attendance(kCorp, {.child_id = "CHD-0001", .actor_role = "viewer"})[0];
  EXPECT_EQ(keys_of(view), names(kAttendanceViewFields));
  EXPECT_FALSE(view.contains("pickup_pin"));
  EXPECT_FALSE(view.contains("pass_code_hash"));
}

TEST_F(CheckOutTest, ViewFallsBackToTheCheckInGuardian) {
  cloudhold::put_item(ATTENDANCE_TABLE, kCorp, "ATT-0001",
                      Value{{"updated_at", kLongAgo}, {"status", CHECKED_IN}, {"room_id", kRoom},
                            {"checked_in_by_guardian_id", "GUARD-0002"}, {"guardian_id", ""},
                            {"child_id", "CHD-0001"}, {"attendance_id", "ATT-0001"},
                            {"created_at", kLongAgo}});
  const Value view = list_attendance(kCorp)[0];
  EXPECT_EQ(keys_of(view), names(kAttendanceViewFields)) << "declared order, whatever is stored";
  EXPECT_EQ(view["guardian_id"], "GUARD-0002");
  EXPECT_EQ(view["client_event_id"], "");
  EXPECT_EQ(view["checked_in_at"], "");
}

// Two records of one child left checked in (data older than the rule that
// forbids it): the pass serves one check-out only.
TEST_F(CheckOutTest, OnePassAtTwoCheckOuts) {
  put_child("CHD-0001", 30, kRoom);
  put_link("CHD-0001", "GUARD-0001");
  put_pass("PASS-0001", "CHD-0001", "GUARD-0001", "4718", stamp_from_now(9));
  for (const char* id : {"ATT-0001", "ATT-0002"}) {
    cloudhold::put_item(ATTENDANCE_TABLE, kCorp, id,
                        Value{{"attendance_id", id}, {"child_id", "CHD-0001"}, {"room_id", kRoom},
                              {"status", CHECKED_IN}, {"created_at", kLongAgo}});
  }
  std::vector<std::string> both = at_once({
      [&] { check_out_child(kCorp, "ATT-0001", {.pass_code = "4718"}); },
      [&] { check_out_child(kCorp, "ATT-0002", {.pass_code = "4718"}); },
  });
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"ok", "value:invalid_pickup_pass"}));
  EXPECT_EQ(raw_row(detail::PASSES_TABLE, kCorp, "PASS-0001")["status"], "used");
  std::size_t check_outs = 0;
  for (const Value& entry : audit_entries()) check_outs += entry["action"] == "check_out";
  EXPECT_EQ(check_outs, 1u);
}

}  // namespace
}  // namespace tby::attendance
