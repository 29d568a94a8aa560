#include <gtest/gtest.h>

#include <algorithm>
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

constexpr const char* kRoom = "ROOM-0001";
constexpr const char* kPin = "8093";

class MusterTest : public testing_support::AttendanceStoreTest {
 protected:
  void SetUp() override {
    AttendanceStoreTest::SetUp();
    put_room(kRoom);
    put_guardian("GUARD-0001", kPin);
  }
  // An attendance row of the child in kRoom.
  void attendance_row(const std::string& id, const std::string& child_id,
                      std::string_view status = CHECKED_IN) {
    cloudhold::put_item(ATTENDANCE_TABLE, kCorp, id,
                        Value{{"attendance_id", id}, {"child_id", child_id}, {"room_id", kRoom},
                              {"status", status}, {"checked_out_by_guardian_id", ""},
                              {"checked_out_at", ""}, {"created_at", kLongAgo},
                              {"updated_at", kLongAgo}});
  }
  // A muster stored with one subject in the given status.
  std::string muster_with(std::string_view kind, std::string_view subject_id,
                          std::string_view status, std::string_view muster_status = MUSTER_ACTIVE) {
    const std::string id = fmt::format("MSTR-{:04}", ++musters_);
    const Value subject =
        rowshape::make_row(rowshape::kMusterSubjectFields, {kind, subject_id, kRoom, status, kLongAgo});
    cloudhold::put_item(MUSTERS_TABLE, kCorp, id,
                        rowshape::make_row(rowshape::kMusterFields,
                                           {id, "Drill", muster_status, Value::array({subject}), "",
                                            kLongAgo, kLongAgo}));
    return id;
  }
  std::string mark(const std::string& muster_id, const Value& kind, const Value& subject_id,
                   const Value& status, MarkOptions opts = {}) {
    if (opts.as_of.empty()) opts.as_of = kNow;
    return outcome([&] { mark_muster_status(kCorp, muster_id, kind, subject_id, status, opts); });
  }
  MarkOptions by_parent() { return {.guardian_id = "GUARD-0001", .pickup_pin = kPin}; }
  int musters_ = 0;
};

TEST_F(MusterTest, RollCallAtTheStart) {
  put_child("CHD-0001", 30, kRoom);
  put_child("CHD-0002", 30, kRoom);
  attendance_row("ATT-0002", "CHD-0002");
  attendance_row("ATT-0001", "CHD-0001");
  attendance_row("ATT-0003", "CHD-0003", CHECKED_OUT);
  put_open_shift("STF-0002", kRoom);
  put_open_shift("STF-0001", "ROOM-0002");
  put_open_shift("STF-0002", "ROOM-0002");  // the same member twice
  cloudhold::put_item(detail::SHIFTS_TABLE, kCorp, "SHIFT-0009",
                      Value{{"shift_id", "SHIFT-0009"}, {"staff_id", "STF-0009"},
                            {"room_id", kRoom}, {"status", "completed"}});

  const Value muster = start_emergency_muster(kCorp, "Fire drill", {.as_of = kNow});
  EXPECT_EQ(keys_of(muster), (std::vector<std::string>{"muster_id", "reason", "status", "subjects",
                                                        "closed_at", "created_at", "updated_at",
                                                        "unaccounted_count"}));
  EXPECT_EQ(muster["muster_id"], "MSTR-0001");
  EXPECT_EQ(muster["status"], MUSTER_ACTIVE);
  EXPECT_EQ(muster["closed_at"], "");
  EXPECT_EQ(muster["unaccounted_count"], 5);
  std::vector<std::string> roll;
  for (const Value& s : muster["subjects"]) {
    EXPECT_EQ(keys_of(s), names(rowshape::kMusterSubjectFields));
    EXPECT_EQ(s["status"], UNACCOUNTED);
    EXPECT_EQ(s["updated_at"], kNow);
    roll.push_back(fmt::format("{} {} {}", s["subject_kind"].get<std::string>(),
                               s["subject_id"].get<std::string>(), s["room_id"].get<std::string>()));
  }
  EXPECT_EQ(roll, (std::vector<std::string>{
                      "child CHD-0001 ROOM-0001", "child CHD-0002 ROOM-0001",
                      "staff STF-0002 ROOM-0001", "staff STF-0001 ROOM-0002",
                      "staff STF-0002 ROOM-0002"}))
      << "children, then staff, each in the store's key order";
  EXPECT_EQ(Value::parse(audit_entries().back()["details"].get<std::string>()),
            (Value{{"reason", "Fire drill"}}));
  EXPECT_EQ(events.back().event_type, "muster.start");
  EXPECT_EQ(start_emergency_muster(kCorp, "Second", {.as_of = kNow})["muster_id"], "MSTR-0002")
      << "several may be active";
}

TEST_F(MusterTest, AnEmptyRollCallClosesAtOnce) {
  const Value muster = start_emergency_muster(kCorp, "Drill");
  EXPECT_EQ(muster["subjects"], Value::array());
  EXPECT_EQ(muster["unaccounted_count"], 0);
  const Value closed = close_emergency_muster(kCorp, "MSTR-0001", {.as_of = kNow});
  EXPECT_EQ(closed["status"], MUSTER_CLOSED);
  EXPECT_EQ(closed["closed_at"], kNow);
  EXPECT_EQ(Value::parse(audit_entries().back()["details"].get<std::string>()),
            (Value{{"muster_id", "MSTR-0001"}}));
}

TEST_F(MusterTest, RefusedStartsAndCloses) {
  const std::string unaccounted = muster_with("child", "CHD-0001", UNACCOUNTED);
  const std::string closed = muster_with("staff", "STF-0001", ACCOUNTED, MUSTER_CLOSED);
  const std::string done = muster_with("staff", "STF-0001", ACCOUNTED);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"viewer starts", [] { start_emergency_muster(kCorp, "Drill", {.actor_role = "viewer"}); },
       "permission:insufficient_role"},
      {"reason of 1", [] { start_emergency_muster(kCorp, "x"); }, "value:invalid_muster"},
      {"reason of 161", [] { start_emergency_muster(kCorp, std::string(161, 'r')); },
       "value:invalid_muster"},
      {"no reason", [] { start_emergency_muster(kCorp, ""); }, "value:invalid_muster"},
      {"reason before stamps", [] { start_emergency_muster(kCorp, 5, {.as_of = "x"}); },
       "value:invalid_muster"},
      {"teacher closes", [&] { close_emergency_muster(kCorp, done, {.actor_role = "teacher"}); },
       "permission:insufficient_role"},
      {"no such muster", [] { close_emergency_muster(kCorp, "MSTR-0099"); },
       "not_found:muster_not_found"},
      {"closed already", [&] { close_emergency_muster(kCorp, closed); }, "value:invalid_muster"},
      {"someone unaccounted", [&] { close_emergency_muster(kCorp, unaccounted); },
       "value:unaccounted_subjects_remaining"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.call), c.expected);
  }
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(outcome([&] { close_emergency_muster(kCorp, done, {.actor_role = "lead_teacher"}); }),
            "ok");
  EXPECT_EQ(outcome([&] { close_emergency_muster(kCorp, done); }), "value:invalid_muster");
}

// Each (kind, held status, new status) once, on a muster of its own.
TEST_F(MusterTest, SubjectStateMatrix) {
  struct Case {
    std::string_view kind, held, mark;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"child", UNACCOUNTED, ACCOUNTED, "ok"},
      {"child", UNACCOUNTED, REUNIFIED, "ok"},
      {"child", ACCOUNTED, ACCOUNTED, "value:invalid_muster"},
      {"child", ACCOUNTED, REUNIFIED, "ok"},
      {"child", REUNIFIED, ACCOUNTED, "value:invalid_muster"},
      {"child", REUNIFIED, REUNIFIED, "value:invalid_muster"},
      {"staff", UNACCOUNTED, ACCOUNTED, "ok"},
      {"staff", UNACCOUNTED, REUNIFIED, "value:invalid_muster"},
      {"staff", ACCOUNTED, ACCOUNTED, "value:invalid_muster"},
      {"staff", ACCOUNTED, REUNIFIED, "value:invalid_muster"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} -> {}", c.kind, c.held, c.mark));
    const std::string subject =
        c.kind == "child" ? fmt::format("CHD-{:04}", ++n) : fmt::format("STF-{:04}", ++n);
    if (c.kind == "child") put_link(subject, "GUARD-0001");
    const std::string muster = muster_with(c.kind, subject, c.held);
    const Value before = raw_row(MUSTERS_TABLE, kCorp, muster);
    EXPECT_EQ(mark(muster, std::string(c.kind), subject, std::string(c.mark), by_parent()),
              c.expected);
    const Value after = raw_row(MUSTERS_TABLE, kCorp, muster);
    if (c.expected != "ok") {
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(after["subjects"][0]["status"], c.mark);
    EXPECT_EQ(after["subjects"][0]["updated_at"], kNow);
    EXPECT_EQ(after["updated_at"], kNow);
    EXPECT_EQ(Value::parse(audit_entries().back()["details"].get<std::string>()),
              (Value{{"status", c.mark}, {"subject_id", subject}}));
  }
}

TEST_F(MusterTest, RefusedMarksWriteNothing) {
  put_link("CHD-0001", "GUARD-0001");
  put_guardian("GUARD-0003", "2958");
  put_link("CHD-0001", "GUARD-0003", {.restriction = "court_order"});
  attendance_row("ATT-0001", "CHD-0001");
  const std::string muster = muster_with("child", "CHD-0001", UNACCOUNTED);
  const std::string closed = muster_with("child", "CHD-0001", UNACCOUNTED, MUSTER_CLOSED);
  struct Case {
    const char* name;
    std::string muster_id;
    Value kind, subject_id, status;
    MarkOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"viewer", muster, "child", "CHD-0001", "nothing", {.actor_role = "viewer"},
       "permission:insufficient_role"},
      {"a status outside the two, before the stamps", muster, "child", "CHD-0001", "unaccounted",
       {.as_of = "x"}, "value:invalid_muster"},
      {"stamps", muster, "child", "CHD-0001", ACCOUNTED, {.as_of = "x"}, "value:invalid_as_of"},
      {"guardian id of 41", muster, "child", "CHD-0001", REUNIFIED,
       {.guardian_id = std::string(41, 'g')}, "value:invalid_muster"},
      {"spaced guardian id", muster, "child", "CHD-0001", REUNIFIED, {.guardian_id = "GUARD 1"},
       "value:invalid_muster"},
      {"PIN of 65", muster, "child", "CHD-0001", REUNIFIED,
       {.guardian_id = "GUARD-0001", .pickup_pin = std::string(65, '1')},
       "value:invalid_pickup_pin"},
      {"no such muster", "MSTR-0099", "child", "CHD-0001", ACCOUNTED, {},
       "not_found:muster_not_found"},
      {"a closed muster", closed, "child", "CHD-0001", ACCOUNTED, {}, "value:invalid_muster"},
      {"no such subject", muster, "child", "CHD-0002", ACCOUNTED, {}, "value:invalid_muster"},
      {"the kind must match", muster, "staff", "CHD-0001", ACCOUNTED, {}, "value:invalid_muster"},
      {"an id that is no text", muster, "child", 1, ACCOUNTED, {}, "value:invalid_muster"},
      {"reunified without a guardian", muster, "child", "CHD-0001", REUNIFIED, {},
       "value:pickup_not_authorized"},
      {"an unknown guardian", muster, "child", "CHD-0001", REUNIFIED,
       {.guardian_id = "GUARD-0777", .pickup_pin = kPin}, "value:pickup_not_authorized"},
      {"a wrong PIN", muster, "child", "CHD-0001", REUNIFIED,
       {.guardian_id = "GUARD-0001", .pickup_pin = "0000"}, "value:invalid_pickup_pin"},
      {"an empty PIN", muster, "child", "CHD-0001", REUNIFIED, {.guardian_id = "GUARD-0001"},
       "value:invalid_pickup_pin"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mark(c.muster_id, c.kind, c.subject_id, c.status, c.opts), c.expected);
  }
  EXPECT_EQ(footprint(), before);

  EXPECT_EQ(mark(muster, "child", "CHD-0001", REUNIFIED,
                 {.guardian_id = "GUARD-0003", .pickup_pin = "2958"}),
            "value:pickup_restricted_court_order");
  Value after = footprint();
  EXPECT_EQ(after["audit"], before["audit"].get<std::size_t>() + 1);
  after["audit"] = before["audit"];
  after["events"] = before["events"];
  EXPECT_EQ(after, before) << "muster and attendance as they were";
  const Value entry = audit_entries().back();
  EXPECT_EQ(entry["entity_type"], "safeguarding");
  EXPECT_EQ(entry["entity_id"], "CHD-0001");
  EXPECT_EQ(Value::parse(entry["details"].get<std::string>()), (Value{{"guardian_id", "GUARD-0003"}}));
  EXPECT_EQ(events.back().event_type, "safeguarding.restricted_pickup_attempt");
}

TEST_F(MusterTest, ReunificationChecksOutEveryRecordStillIn) {
  put_child("CHD-0001", 30, kRoom);
  put_link("CHD-0001", "GUARD-0001");
  attendance_row("ATT-0001", "CHD-0001");
  attendance_row("ATT-0002", "CHD-0001");
  attendance_row("ATT-0003", "CHD-0001", CHECKED_OUT);
  put_link("CHD-0002", "GUARD-0001");
  attendance_row("ATT-0004", "CHD-0002", CHECKED_OUT);
  const Value started = start_emergency_muster(kCorp, "Evacuation", {.as_of = kNow});
  ASSERT_EQ(started["subjects"].size(), 2u);

  const std::string later = "2025-06-15T09:30:00.000000Z";
  const Value marked = mark_muster_status(kCorp, "MSTR-0001", "child", "CHD-0001", REUNIFIED,
                                          {.guardian_id = "GUARD-0001", .pickup_pin = kPin,
                                           .as_of = later});
  EXPECT_EQ(marked["unaccounted_count"], 1);
  for (const char* id : {"ATT-0001", "ATT-0002"}) {
    const Value row = raw_row(ATTENDANCE_TABLE, kCorp, id);
    EXPECT_EQ(row["status"], CHECKED_OUT) << id;
    EXPECT_EQ(row["checked_out_by_guardian_id"], "GUARD-0001") << id;
    EXPECT_EQ(row["checked_out_at"], later) << id;
    EXPECT_EQ(row["updated_at"], later) << id;
  }
  EXPECT_EQ(raw_row(ATTENDANCE_TABLE, kCorp, "ATT-0003")["updated_at"], kLongAgo);
  EXPECT_EQ(outcome([&] { check_out_child(kCorp, "ATT-0001", {.guardian_id = "GUARD-0001",
                                                             .pickup_pin = kPin}); }),
            "value:invalid_attendance")
      << "a reunified child is checked out already";
  EXPECT_EQ(rows_of(rowshape::PRESENCE_TABLE, kCorp).size(), 1u) << "only the marker";

  // A child checked in after the start is no subject.
  put_child("CHD-0005", 30, kRoom);
  put_open_shift("STF-0001", kRoom);
  EXPECT_EQ(mark("MSTR-0001", "child", "CHD-0005", ACCOUNTED), "value:invalid_muster");
}

TEST_F(MusterTest, ReunifyingAChildAlreadyOutWritesNoAttendance) {
  put_link("CHD-0001", "GUARD-0001");
  attendance_row("ATT-0001", "CHD-0001", CHECKED_OUT);
  const std::string muster = muster_with("child", "CHD-0001", ACCOUNTED);
  const std::vector<Value> rows = rows_of(ATTENDANCE_TABLE, kCorp);
  EXPECT_EQ(mark(muster, "child", "CHD-0001", REUNIFIED, by_parent()), "ok");
  EXPECT_EQ(rows_of(ATTENDANCE_TABLE, kCorp), rows);
}

TEST_F(MusterTest, TwoMarksAtOnceAreBothKept) {
  put_open_shift("STF-0001", kRoom);
  put_open_shift("STF-0002", kRoom);
  start_emergency_muster(kCorp, "Drill", {.as_of = kNow});
  EXPECT_EQ(at_once({[&] { mark_muster_status(kCorp, "MSTR-0001", "staff", "STF-0001", ACCOUNTED); },
                     [&] { mark_muster_status(kCorp, "MSTR-0001", "staff", "STF-0002", ACCOUNTED); }}),
            (std::vector<std::string>{"ok", "ok"}));
  const Value muster = raw_row(MUSTERS_TABLE, kCorp, "MSTR-0001");
  for (const Value& s : muster["subjects"]) EXPECT_EQ(s["status"], ACCOUNTED) << s["subject_id"];
  EXPECT_EQ(outcome([&] { close_emergency_muster(kCorp, "MSTR-0001"); }), "ok");
}

TEST_F(MusterTest, MarkRefusesToRunInsideAnOpenTransaction) {
  const std::string muster = muster_with("staff", "STF-0001", UNACCOUNTED);
  EXPECT_EQ(outcome([&] {
              cloudhold::atomic(kCorp, [&] {
                mark_muster_status(kCorp, muster, "staff", "STF-0001", ACCOUNTED);
              });
            }),
            "runtime:nested_transaction");
}

TEST_F(MusterTest, List) {
  muster_with("staff", "STF-0001", ACCOUNTED, MUSTER_CLOSED);  // MSTR-0001
  muster_with("staff", "STF-0001", UNACCOUNTED);                // MSTR-0002
  cloudhold::put_item(MUSTERS_TABLE, kCorp, "MSTR-0003",
                      Value{{"muster_id", "MSTR-0003"}, {"status", "active"},
                            {"created_at", "2030-01-01T00:00:00.000000Z"}});
  const auto ids = [&](ListMustersOptions opts) {
    std::string out;
    for (const Value& row : list_emergency_musters(kCorp, opts)) {
      out += (out.empty() ? "" : ",") + row["muster_id"].get<std::string>() + ":" +
             std::to_string(row["unaccounted_count"].get<int>());
    }
    return out;
  };
  EXPECT_EQ(ids({}), "MSTR-0003:0,MSTR-0002:1,MSTR-0001:0") << "no subject list counts 0";
  EXPECT_EQ(ids({.status = "closed"}), "MSTR-0001:0");
  EXPECT_EQ(ids({.status = "   "}), "");
  EXPECT_EQ(ids({.as_of = kNow}), "MSTR-0002:1,MSTR-0001:0");
  EXPECT_EQ(ids({.limit = 1, .offset = 2}), "MSTR-0001:0");
}

}  // namespace
}  // namespace tby::attendance
