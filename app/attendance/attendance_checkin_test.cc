#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/attendance/attendance.h"
#include "app/attendance/attendance_internal.h"
#include "app/attendance/attendance_test_support.h"
#include "tests/support/nimbrel_clients.h"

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

class CheckInTest : public testing_support::AttendanceStoreTest {
 protected:
  void SetUp() override {
    AttendanceStoreTest::SetUp();
    put_room(kRoom, {.capacity = 3, .max_ratio = 3});
    put_open_shift("STF-0001", kRoom);
    put_guardian("GUARD-0001", kPin);
  }
  // A child of 30 months enrolled in kRoom, with GUARD-0001 as parent.
  void enrolled(const std::string& child_id) {
    put_child(child_id, 30, kRoom);
    put_link(child_id, "GUARD-0001");
  }
  Value check_in_at_now(const std::string& child_id, CheckInOptions opts = {}) {
    if (opts.as_of.empty()) opts.as_of = kNow;
    return check_in_child(kCorp, child_id, kRoom, opts);
  }
};

// Each request fails at its own step: the state it meets would also fail a
// later step, so that the order is what is tested.
TEST_F(CheckInTest, OrderOfChecks) {
  enrolled("CHD-0001");
  check_in_at_now("CHD-0001", {.client_event_id = "ev-1"});
  put_child("CHD-0002", 30, "", "", "crypto_shredded");  // no enrollment either
  put_child("CHD-0003", 30, "", stamp_from_now(5));       // excluded, not enrolled
  put_child("CHD-0004", 30);
  put_enrollment("CHD-0004", kRoom, "pending");
  put_enrollment("CHD-0004", "ROOM-0002", "active");
  enrolled("CHD-0005");
  put_staff("STF-0009", "GUARD-0001");
  enrolled("CHD-0006");
  enrolled("CHD-0007");
  enrolled("CHD-0008");

  struct Case {
    const char* name;
    Value child_id;
    Value room_id;
    CheckInOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"role first, whatever the inputs", 5, "x", {.client_event_id = "a b", .actor_role = "viewer"},
       "permission:insufficient_role"},
      {"no role", "CHD-0006", kRoom, {.actor_role = ""}, "permission:missing_role"},
      {"stamps before inputs", 5, kRoom, {.as_of = "yesterday"}, "value:invalid_as_of"},
      {"as_known_at checked too", 5, kRoom, {.as_of = kNow, .as_known_at = "x"},
       "value:invalid_as_of"},
      {"child id of two digits", "CHD-12", "ROOM-1", {.pickup_pin = "1"}, "value:child_not_enrolled"},
      {"child id with a line feed", "CHD-0006\n", kRoom, {}, "value:child_not_enrolled"},
      {"child id as a number", 6, kRoom, {}, "value:child_not_enrolled"},
      {"room id of one digit", "CHD-0006", "ROOM-1", {.actor_staff_id = "a b"},
       "value:child_not_enrolled"},
      {"spaced staff id", "CHD-0006", kRoom, {.guardian_id = "GUARD-1", .actor_staff_id = "a b"},
       "value:invalid_attendance"},
      {"staff id of 41", "CHD-0006", kRoom, {.actor_staff_id = std::string(41, 's')},
       "value:invalid_attendance"},
      {"guardian id of two digits", "CHD-0006", kRoom, {.guardian_id = "GUARD-12", .pickup_pin = "1"},
       "value:pickup_not_authorized"},
      {"PIN of 3 digits", "CHD-0006", kRoom, {.pickup_pin = "123", .pass_code = std::string(17, 'p')},
       "value:invalid_pickup_pin"},
      {"PIN of 9 digits", "CHD-0006", kRoom, {.pickup_pin = "123456789"}, "value:invalid_pickup_pin"},
      {"pass code of 17", "CHD-0006", kRoom, {.pass_code = std::string(17, 'p'),
                                               .client_event_id = "a b"},
       "value:invalid_pickup_pass"},
      {"spaced client event id", "CHD-0006", kRoom, {.client_event_id = "ev 1"},
       "value:invalid_attendance"},
      {"client event id of 65", "CHD-0006", kRoom, {.client_event_id = std::string(65, 'e')},
       "value:invalid_attendance"},
      {"replay naming another child", "CHD-0006", kRoom, {.client_event_id = "ev-1"},
       "value:invalid_attendance"},
      {"no such child", "CHD-0099", "ROOM-0099", {}, "not_found:child_not_found"},
      {"no such room", "CHD-0002", "ROOM-0099", {}, "not_found:room_not_found"},
      {"erased before excluded or enrolled", "CHD-0002", kRoom, {}, "value:child_erased"},
      {"excluded before enrolled", "CHD-0003", kRoom, {}, "value:child_medically_excluded"},
      {"pending here, active elsewhere", "CHD-0004", kRoom, {}, "value:child_not_enrolled"},
      {"conflict of interest before credentials", "CHD-0005", kRoom,
       {.pickup_pin = "0000", .actor_staff_id = "STF-0009"}, "value:coi_self_approval_blocked"},
      {"a PIN alone is verified and refused", "CHD-0005", kRoom, {.pickup_pin = kPin},
       "value:pickup_not_authorized"},
      {"credentials before presence", "CHD-0001", kRoom, {.guardian_id = "GUARD-0001",
                                                          .pickup_pin = "0000"},
       "value:invalid_pickup_pin"},
      {"already checked in", "CHD-0001", kRoom, {}, "value:already_checked_in"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckInOptions opts = c.opts;
    if (opts.as_of.empty() && c.expected != "value:invalid_as_of") opts.as_of = kNow;
    EXPECT_EQ(outcome([&] { check_in_child(kCorp, c.child_id, c.room_id, opts); }), c.expected);
  }
  EXPECT_EQ(footprint(), before) << "no refusal writes anything";
}

TEST_F(CheckInTest, CapacityThenRatio) {
  // Four infants at ratio 4 in two rooms, one with one shift, one with two.
  for (const char* room : {"ROOM-0002", "ROOM-0003"}) {
    put_room(room, {.capacity = 10, .max_ratio = 25});
    put_open_shift("STF-0002", room);
  }
  put_open_shift("STF-0003", "ROOM-0003");
  for (int n = 11; n <= 15; ++n) put_child(fmt::format("CHD-{:04}", n), 5, "ROOM-0002");
  for (int n = 21; n <= 25; ++n) put_child(fmt::format("CHD-{:04}", n), 5, "ROOM-0003");
  for (const char* child : {"CHD-0001", "CHD-0002", "CHD-0003", "CHD-0004"}) enrolled(child);

  // Capacity 3 at ratio 3 with one shift: the third is admitted; the fourth
  // is refused for the capacity, though the ratio would refuse it too.
  check_in_at_now("CHD-0001");
  check_in_at_now("CHD-0002");
  check_in_at_now("CHD-0003");
  EXPECT_EQ(outcome([&] { check_in_at_now("CHD-0004"); }), "value:room_capacity_exceeded");

  for (int n = 11; n <= 14; ++n) {
    check_in_child(kCorp, fmt::format("CHD-{:04}", n), "ROOM-0002", {.as_of = kNow});
    check_in_child(kCorp, fmt::format("CHD-{:04}", n + 10), "ROOM-0003", {.as_of = kNow});
  }
  const Value before = footprint();
  EXPECT_EQ(outcome([&] { check_in_child(kCorp, "CHD-0015", "ROOM-0002", {.as_of = kNow}); }),
            "value:room_ratio_breach")
      << "the fifth infant needs a second member of staff";
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(outcome([&] { check_in_child(kCorp, "CHD-0025", "ROOM-0003", {.as_of = kNow}); }),
            "ok");
}

// Children registered after a back-dated stamp are still in the room: they
// count towards the ratio whatever the stamp says.
TEST_F(CheckInTest, ABackDatedStampCountsEveryChildPresent) {
  constexpr const char* kRegistered = "2025-01-01T00:00:00.000000Z";
  constexpr const char* kBefore = "2024-06-01T09:00:00.000000Z";
  put_room("ROOM-0002", {.capacity = 10, .max_ratio = 2});
  put_open_shift("STF-0002", "ROOM-0002");
  put_child("CHD-0001", 30, "ROOM-0002", "", "active", kRegistered);
  put_child("CHD-0002", 30, "ROOM-0002", "", "active", kRegistered);
  put_child("CHD-0003", 30, "ROOM-0002");
  check_in_child(kCorp, "CHD-0001", "ROOM-0002", {.as_of = kNow});
  check_in_child(kCorp, "CHD-0002", "ROOM-0002", {.as_of = kNow});
  const Value before = footprint();
  EXPECT_EQ(outcome([&] { check_in_child(kCorp, "CHD-0003", "ROOM-0002", {.as_of = kBefore}); }),
            "value:room_ratio_breach");
  EXPECT_EQ(footprint(), before);
}

TEST_F(CheckInTest, NoShiftRefusesEveryCheckIn) {
  put_room("ROOM-0002");
  put_child("CHD-0001", 40, "ROOM-0002");
  EXPECT_EQ(outcome([&] { check_in_child(kCorp, "CHD-0001", "ROOM-0002", {.as_of = kNow}); }),
            "value:room_ratio_breach");
}

TEST_F(CheckInTest, ExclusionEndsAtItsInstantAndTheClockHoldsIt) {
  const std::string just_after = rowshape::format_canonical(
      rowshape::parse_iso(kNow) + std::chrono::microseconds(1));
  struct Case {
    const char* name;
    std::string excluded_until, as_of, expected;
  };
  const std::vector<Case> cases = {
      {"ends exactly at now", kNow, kNow, "ok"},
      {"one microsecond after now", just_after, kNow, "value:child_medically_excluded"},
      {"a stamp past an exclusion the clock has not reached", stamp_from_now(3), stamp_from_now(4),
       "value:child_medically_excluded"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string child = fmt::format("CHD-{:04}", ++n);
    put_child(child, 30, kRoom, c.excluded_until);
    EXPECT_EQ(outcome([&] { check_in_child(kCorp, child, kRoom, {.as_of = c.as_of}); }),
              c.expected);
  }
}

TEST_F(CheckInTest, RecordViewAndAudit) {
  enrolled("CHD-0001");
  const Value view = check_in_at_now(
      "CHD-0001", {.guardian_id = "GUARD-0001", .pickup_pin = kPin, .client_event_id = "ev-1"});
  EXPECT_EQ(keys_of(view), names(kAttendanceViewFields));
  EXPECT_EQ(view["attendance_id"], "ATT-0001");
  EXPECT_EQ(view["status"], CHECKED_IN);
  EXPECT_EQ(view["guardian_id"], "GUARD-0001");
  EXPECT_EQ(view["checked_in_at"], kNow);
  EXPECT_EQ(view["checked_out_at"], "");
  EXPECT_EQ(view["client_event_id"], "ev-1");

  const Value row = raw_row(ATTENDANCE_TABLE, kCorp, "ATT-0001");
  for (std::string_view field : rowshape::kAttendanceFields) {
    ASSERT_TRUE(row.contains(field)) << field;
  }
  EXPECT_EQ(row["checked_in_by_guardian_id"], "GUARD-0001");
  EXPECT_EQ(cloudhold::decrypt_pii(row["pickup_pin"].get<std::string>(),
                                   "alpha-corp|attendance|ATT-0001|pickup_pin"),
            kPin);
  EXPECT_EQ(row["pass_code_hash"], "");
  EXPECT_EQ(unordered(raw_row(DEDUPE_TABLE, kCorp, "in:ev-1")),
            unordered(Value{{"corp_id", kCorp}, {"sk", "in:ev-1"}, {"attendance_id", "ATT-0001"},
                            {"created_at", kNow}}));
  ASSERT_EQ(audit_entries().size(), 1u);
  EXPECT_EQ(audit_entries()[0]["entity_type"], "attendance");
  EXPECT_EQ(audit_entries()[0]["action"], "check_in");
  EXPECT_EQ(Value::parse(audit_entries()[0]["details"].get<std::string>()),
            (Value{{"child_id", "CHD-0001"}, {"room_id", kRoom}}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "attendance.check_in");

  // An empty PIN is sealed too.
  enrolled("CHD-0002");
  check_in_at_now("CHD-0002");
  const std::string sealed = raw_row(ATTENDANCE_TABLE, kCorp, "ATT-0002")["pickup_pin"];
  EXPECT_EQ(sealed.rfind("enc:v2:", 0), 0u);
  EXPECT_EQ(cloudhold::decrypt_pii(sealed, "alpha-corp|attendance|ATT-0002|pickup_pin"), "");
}

TEST_F(CheckInTest, ReplayAnswersFromTheEarlierRecord) {
  enrolled("CHD-0001");
  put_pass("PASS-0001", "CHD-0001", "GUARD-0001", "4718", stamp_from_now(9));
  const Value first = check_in_at_now("CHD-0001", {.pass_code = "4718", .client_event_id = "ev-1"});
  check_out_child(kCorp, "ATT-0001", {.guardian_id = "GUARD-0001", .pickup_pin = kPin});
  const Value before = footprint();

  const Value again = check_in_at_now("CHD-0001", {.pass_code = "4718", .client_event_id = "ev-1"});
  EXPECT_EQ(keys_of(again), (std::vector<std::string>{"duplicate", "attendance"}));
  EXPECT_EQ(again["duplicate"], true);
  EXPECT_EQ(again["attendance"]["attendance_id"], first["attendance_id"]);
  EXPECT_EQ(again["attendance"]["status"], CHECKED_OUT) << "the record as it is now";
  EXPECT_EQ(footprint(), before) << "no record, audit entry or pass use";

  EXPECT_EQ(outcome([&] {
              check_in_child(kCorp, "CHD-0001", "ROOM-0002", {.client_event_id = "ev-1"});
            }),
            "value:invalid_attendance");
  // The same id may key one check-out.
  const Value second = check_in_at_now("CHD-0001", {.client_event_id = "ev-2"});
  EXPECT_EQ(outcome([&] {
              check_out_child(kCorp, second["attendance_id"].get<std::string>(),
                              {.guardian_id = "GUARD-0001", .pickup_pin = kPin,
                               .client_event_id = "ev-2"});
            }),
            "ok");
}

// A dedupe key left naming a record that is gone is pointed at the new one,
// so that the next replay answers from it.
TEST_F(CheckInTest, DedupeKeyOfAMissingRecordNamesTheNewRecord) {
  enrolled("CHD-0001");
  raw_put(DEDUPE_TABLE, Value{{"corp_id", kCorp}, {"sk", "in:ev-1"},
                              {"attendance_id", "ATT-0777"}, {"created_at", kLongAgo}});
  const Value made = check_in_at_now("CHD-0001", {.client_event_id = "ev-1"});
  EXPECT_EQ(made["attendance_id"], "ATT-0001");
  EXPECT_EQ(raw_row(DEDUPE_TABLE, kCorp, "in:ev-1")["attendance_id"], "ATT-0001");
  EXPECT_EQ(check_in_at_now("CHD-0001", {.client_event_id = "ev-1"})["duplicate"], true);
  EXPECT_EQ(stored_seq(kCorp, "ATT"), 1);
}

TEST_F(CheckInTest, RestrictedRefusalStoresOnlyTheSafeguardingEntry) {
  enrolled("CHD-0001");
  put_guardian("GUARD-0003", "2958");
  put_link("CHD-0001", "GUARD-0003", {.pickup_right = false, .restriction = "court_order"});
  put_pass("PASS-0001", "CHD-0001", "GUARD-0001", "4718", stamp_from_now(9));
  const Value before = footprint();
  std::vector<std::size_t> stored_at_publish;
  cloudhold::detail::set_event_publisher([&](const cloudhold::QueuedEvent& ev) {
    stored_at_publish.push_back(audit_entries().size());
    events.push_back(ev);
  });

  EXPECT_EQ(outcome([&] {
              check_in_at_now("CHD-0001", {.guardian_id = "GUARD-0003", .pickup_pin = "0000",
                                           .client_event_id = "ev-1"});
            }),
            "value:pickup_restricted_court_order");

  Value after = footprint();
  EXPECT_EQ(after["audit"], before["audit"].get<std::size_t>() + 1);
  EXPECT_EQ(after["events"], before["events"].get<std::size_t>() + 1);
  after["audit"] = before["audit"];
  after["events"] = before["events"];
  EXPECT_EQ(after, before) << "no attendance, dedupe, pass, presence or counter change";
  const Value entry = audit_entries().back();
  EXPECT_EQ(entry["entity_type"], "safeguarding");
  EXPECT_EQ(entry["entity_id"], "CHD-0001");
  EXPECT_EQ(entry["action"], "restricted_pickup_attempt");
  EXPECT_EQ(entry["actor_role"], "owner");
  EXPECT_EQ(entry["created_at"], kNow);
  EXPECT_EQ(Value::parse(entry["details"].get<std::string>()), (Value{{"guardian_id", "GUARD-0003"}}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "safeguarding.restricted_pickup_attempt");
  EXPECT_EQ(stored_at_publish, (std::vector<std::size_t>{1})) << "published after its commit";
}

TEST_F(CheckInTest, RefusesToRunInsideAnOpenTransaction) {
  TBY_NIMBREL_ONLY();
  enrolled("CHD-0001");
  const auto before = tby::testing::served_total(nimbrel, "dynamodb");
  EXPECT_EQ(outcome([&] { cloudhold::atomic(kCorp, [&] { check_in_at_now("CHD-0001"); }); }),
            "runtime:nested_transaction");
  EXPECT_EQ(tby::testing::served_total(nimbrel, "dynamodb"), before) << "before any read";
  EXPECT_EQ(outcome([&] {
              cloudhold::atomic(kCorp, [&] { check_out_child(kCorp, "ATT-0001"); });
            }),
            "runtime:nested_transaction");
}

// With reads that may answer from before the last write, as DynamoDB's may,
// every gate still sees it: the child's second check-in, the replay, the
// room's last seat, and the report right after.
TEST_F(CheckInTest, GatesSeeTheLastCommitWhenReadsMayBeStale) {
  TBY_NIMBREL_ONLY();
  for (const char* child : {"CHD-0001", "CHD-0002", "CHD-0003", "CHD-0004"}) enrolled(child);
  tby::testing::set_switches(nimbrel, Value{{"stale_reads", true}});
  EXPECT_EQ(check_in_at_now("CHD-0001", {.client_event_id = "ev-1"})["attendance_id"], "ATT-0001");
  EXPECT_EQ(outcome([&] { check_in_at_now("CHD-0001"); }), "value:already_checked_in");
  EXPECT_EQ(check_in_at_now("CHD-0001", {.client_event_id = "ev-1"})["duplicate"], true);
  check_in_at_now("CHD-0002");
  check_in_at_now("CHD-0003");
  EXPECT_EQ(outcome([&] { check_in_at_now("CHD-0004"); }), "value:room_capacity_exceeded");
  EXPECT_EQ(room_ratio_status(kCorp, kRoom, {.as_of = kNow})["present_count"], 3);
  EXPECT_EQ(stored_seq(kCorp, "ATT"), 3);
}

// A check-in reads its own rows, the ratio's children and the commit's
// counters and audit head in one batch and makes no point read, and each of
// its partition reads once, whether run ahead or not; a replay on
// a corp whose presence rows are not complete leaves them as they are.
TEST_F(CheckInTest, OneBatchReadsTheRowsOfACheckIn) {
  TBY_NIMBREL_ONLY();
  for (const char* child : {"CHD-0001", "CHD-0002", "CHD-0003"}) enrolled(child);
  check_in_at_now("CHD-0001", {.client_event_id = "ev-1"});
  check_in_at_now("CHD-0002");
  const auto calls = [&](const char* op) {
    return tby::testing::served_calls(nimbrel, "dynamodb", op);
  };
  const std::int64_t batches = calls("BatchGetItem");
  const std::int64_t gets = calls("GetItem");
  const std::int64_t queries = calls("Query");
  check_in_at_now("CHD-0003",
                  {.guardian_id = "GUARD-0001", .pickup_pin = kPin, .client_event_id = "ev-3"});
  EXPECT_EQ(calls("BatchGetItem"), batches + 1);
  EXPECT_EQ(calls("GetItem"), gets);
  EXPECT_EQ(calls("Query"), queries + 3) << "presence, enrollment and custody, each once";

  const std::string marker(rowshape::PRESENCE_COMPLETE_SK);
  raw_delete(rowshape::PRESENCE_TABLE, kCorp, marker);
  EXPECT_EQ(check_in_at_now("CHD-0001", {.client_event_id = "ev-1"})["duplicate"], true);
  EXPECT_TRUE(raw_row(rowshape::PRESENCE_TABLE, kCorp, marker).is_null());
  EXPECT_EQ(stored_seq(kCorp, "ATT"), 3);
}

TEST_F(CheckInTest, AFailedCommitWritesNothing) {
  TBY_NIMBREL_ONLY();
  enrolled("CHD-0001");
  const Value before = footprint();
  nimbrel.add_fault(tby::testing::server_fault("dynamodb", "TransactWriteItems"));
  EXPECT_EQ(outcome([&] { check_in_at_now("CHD-0001", {.client_event_id = "ev-1"}); }),
            "unavailable:sim_unavailable");
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(outcome([&] { check_in_at_now("CHD-0001", {.client_event_id = "ev-1"}); }), "ok");
}

TEST_F(CheckInTest, RacingCheckIns) {
  put_room("ROOM-0002", {.capacity = 1});
  put_open_shift("STF-0002", "ROOM-0002");
  put_child("CHD-0001", 40, "ROOM-0002");
  put_child("CHD-0002", 40, "ROOM-0002");
  enrolled("CHD-0003");
  enrolled("CHD-0004");

  std::vector<std::string> seat = at_once({
      [&] { check_in_child(kCorp, "CHD-0001", "ROOM-0002", {.as_of = kNow}); },
      [&] { check_in_child(kCorp, "CHD-0002", "ROOM-0002", {.as_of = kNow}); },
  });
  std::sort(seat.begin(), seat.end());
  EXPECT_EQ(seat, (std::vector<std::string>{"ok", "value:room_capacity_exceeded"}))
      << "the room's last seat";

  std::vector<std::string> twice = at_once({[&] { check_in_at_now("CHD-0003"); },
                                            [&] { check_in_at_now("CHD-0003"); }});
  std::sort(twice.begin(), twice.end());
  EXPECT_EQ(twice, (std::vector<std::string>{"ok", "value:already_checked_in"}));

  std::atomic<int> replays{0};
  const auto same_event = [&] {
    if (check_in_at_now("CHD-0004", {.client_event_id = "ev-4"}).contains("duplicate")) ++replays;
  };
  EXPECT_EQ(at_once({same_event, same_event}), (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(replays.load(), 1) << "one record, one replay";
  EXPECT_EQ(stored_seq(kCorp, "ATT"), 3);
  EXPECT_EQ(rows_of(ATTENDANCE_TABLE, kCorp).size(), 3u);
}

}  // namespace
}  // namespace tby::attendance
