#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "app/enrollment/enrollment.h"
#include "app/enrollment/enrollment_test_support.h"

namespace tby::enrollment {
namespace {

using testing_support::at_once;
using testing_support::EnrollmentStoreTest;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;

class TransitionTest : public EnrollmentStoreTest {
 protected:
  // A fresh child's enrollment in `room` with its requirements received,
  // stored with `status`.
  std::string enrollment_in(const std::string& room, const std::string& status) {
    const std::string kid = make_child("Kid" + std::to_string(++made_), "2024-01-01");
    const std::string id = enroll(kid, room)["enrollment_id"];
    receive_all(id);
    set_status(id, status);
    return id;
  }
  void set_status(const std::string& id, const std::string& status) {
    change_row("enrollments", id, {{"status", status}});
  }
  int made_ = 0;
};

TEST_F(TransitionTest, EveryStatusPair) {
  const std::string room = make_room(100);
  const std::vector<std::string> statuses = {"pending", "active", "on_leave", "graduated",
                                             "withdrawn"};
  for (const std::string& from : statuses) {
    for (const std::string& to : statuses) {
      SCOPED_TRACE(from + " -> " + to);
      const std::string id = enrollment_in(room, from);
      const bool allowed =
          std::find(TRANSITIONS.begin(), TRANSITIONS.end(),
                    std::pair<std::string_view, std::string_view>{from, to}) != TRANSITIONS.end();
      const testing_support::Picture before = picture();
      Value reply;
      const std::string result = outcome([&] {
        reply =
            transition_enrollment(kCorp, id, to, {.reason = "because", .actor_role = "director"});
      });
      if (!allowed) {
        EXPECT_EQ(result, "value:invalid_enrollment_transition");
        EXPECT_EQ(picture(), before);
        continue;
      }
      ASSERT_EQ(result, "ok");
      EXPECT_EQ(keys_of(reply), names(rowshape::kEnrollmentFields));
      EXPECT_EQ(reply["status"], to);
      EXPECT_EQ(raw_row("enrollments", kCorp, id)["status"], to);
      const Value audit = audit_entries().back();
      EXPECT_EQ(audit["action"], "transition_" + to);
      EXPECT_EQ(audit["actor_role"], "director");
      EXPECT_EQ(audit["details"], "{\"reason\": \"because\"}");
      EXPECT_EQ(events.back().event_type, "enrollment.transition_" + to);
    }
  }
}

TEST_F(TransitionTest, RefusalsBeforeAndAfterTheRead) {
  const std::string room = make_room();
  const std::string id = enrollment_in(room, "pending");
  const testing_support::Picture before = picture();
  struct Case {
    const char* name;
    std::string enrollment_id;
    Value to_status;
    TransitionOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"viewer, no such enrollment",
       "ENR-0999",
       "active",
       {.actor_role = "viewer"},
       "permission:insufficient_role"},
      {"teacher", id, "active", {.actor_role = "teacher"}, "permission:insufficient_role"},
      {"lead teacher",
       id,
       "active",
       {.actor_role = "lead_teacher"},
       "permission:insufficient_role"},
      {"nurse", id, "active", {.actor_role = "nurse"}, "permission:insufficient_role"},
      {"to_status empty", id, "", {}, "value:invalid_enrollment_transition"},
      {"to_status null", id, nullptr, {}, "value:invalid_enrollment_transition"},
      {"to_status a number", id, 5, {}, "value:invalid_enrollment_transition"},
      {"to_status padded", id, " active", {}, "value:invalid_enrollment_transition"},
      {"reason of 241 characters",
       id,
       "active",
       {.reason = std::string(241, 'r')},
       "value:invalid_enrollment_transition"},
      {"bad to_status on a missing enrollment",
       "ENR-0999",
       nullptr,
       {},
       "value:invalid_enrollment_transition"},
      {"as_of malformed", id, "active", {.as_of = "soon"}, "value:invalid_as_of"},
      {"no such enrollment", "ENR-0999", "active", {}, "not_found:enrollment_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { transition_enrollment(kCorp, c.enrollment_id, c.to_status, c.opts); }),
              c.expected);
  }
  EXPECT_EQ(picture(), before);
  EXPECT_EQ(outcome([&] {
              transition_enrollment(kCorp, id, "active", {.reason = std::string(240, 'r')});
            }),
            "ok");
}

TEST_F(TransitionTest, DayOneGate) {
  const std::string room = make_room(100);
  struct Case {
    const char* name;
    std::vector<std::string> resolutions;  // per requirement: open, received, waived
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"all open", {"open", "open", "open", "open", "open"}, "value:day1_compliance_incomplete"},
      {"one open",
       {"received", "received", "waived", "received", "open"},
       "value:day1_compliance_incomplete"},
      {"all received", {"received", "received", "received", "received", "received"}, "ok"},
      {"received and waived", {"waived", "received", "waived", "received", "waived"}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kid = make_child("Gate" + std::to_string(++made_), "2024-01-01");
    const std::string id = enroll(kid, room)["enrollment_id"];
    const std::vector<std::string> reqs = requirement_ids(id);
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      if (c.resolutions[i] == "received") satisfy_enrollment_requirement(kCorp, reqs[i]);
      if (c.resolutions[i] == "waived") waive_enrollment_requirement(kCorp, reqs[i], "deferred");
    }
    const testing_support::Picture before = picture();
    EXPECT_EQ(outcome([&] { transition_enrollment(kCorp, id, "active"); }), c.expected);
    if (c.expected != "ok") EXPECT_EQ(picture(), before);
  }
}

TEST_F(TransitionTest, DayOneGateReadsTheTableWhenKindsAreMissing) {
  // An enrollment whose requirements are not all there: the gate decides on
  // the ones the table holds.
  const std::string room = make_room(100);
  const std::string id = enroll(make_child("Partial", "2024-01-01"), room)["enrollment_id"];
  const std::vector<std::string> reqs = requirement_ids(id);
  raw_delete("enrollment_requirements", kCorp, reqs[0]);
  raw_delete("enrollment_requirements", kCorp, reqs[1]);
  satisfy_enrollment_requirement(kCorp, reqs[2]);
  satisfy_enrollment_requirement(kCorp, reqs[3]);
  EXPECT_EQ(outcome([&] { transition_enrollment(kCorp, id, "active"); }),
            "value:day1_compliance_incomplete");
  satisfy_enrollment_requirement(kCorp, reqs[4]);
  EXPECT_EQ(outcome([&] { transition_enrollment(kCorp, id, "active"); }), "ok");
  // None at all: nothing is open.
  const std::string bare = enroll(make_child("Bare", "2024-01-01"), room)["enrollment_id"];
  for (const std::string& req : requirement_ids(bare))
    raw_delete("enrollment_requirements", kCorp, req);
  EXPECT_EQ(outcome([&] { transition_enrollment(kCorp, bare, "active"); }), "ok");
}

TEST_F(TransitionTest, CapacityGate) {
  struct Case {
    const char* name;
    std::int64_t capacity;
    std::vector<std::string> others;  // statuses of the room's other enrollments
    std::string from;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"count equal to capacity",
       2,
       {"active", "active"},
       "pending",
       "value:room_capacity_exceeded"},
      {"one seat left", 2, {"active"}, "pending", "ok"},
      {"pending and on leave not counted",
       2,
       {"active", "pending", "on_leave", "withdrawn"},
       "pending",
       "ok"},
      {"back from leave into a full room",
       1,
       {"active"},
       "on_leave",
       "value:room_capacity_exceeded"},
      {"back from leave with a seat", 2, {"active"}, "on_leave", "ok"},
      {"over capacity already", 1, {"active", "active"}, "pending", "value:room_capacity_exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = make_room(c.capacity);
    for (const std::string& status : c.others) enrollment_in(room, status);
    const std::string id = enrollment_in(room, c.from);
    const testing_support::Picture before = picture();
    EXPECT_EQ(outcome([&] { transition_enrollment(kCorp, id, "active"); }), c.expected);
    if (c.expected != "ok") EXPECT_EQ(picture(), before);
  }
  // A room with no record sets no limit.
  const std::string room = make_room(1);
  enrollment_in(room, "active");
  const std::string id = enrollment_in(room, "pending");
  raw_delete("rooms", kCorp, room);
  EXPECT_EQ(outcome([&] { transition_enrollment(kCorp, id, "active"); }), "ok");
}

TEST_F(TransitionTest, EnrolledAtKeptOnReactivation) {
  const std::string room = make_room();
  const std::string id = enrollment_in(room, "pending");
  const Value first = transition_enrollment(kCorp, id, "active", {.as_of = "2030-01-01T00:00:00Z"});
  EXPECT_EQ(first["enrolled_at"], "2030-01-01T00:00:00.000000Z");
  EXPECT_EQ(first["updated_at"], "2030-01-01T00:00:00.000000Z");
  transition_enrollment(kCorp, id, "on_leave", {.as_of = "2030-02-01T00:00:00Z"});
  const Value again = transition_enrollment(kCorp, id, "active", {.as_of = "2030-03-01T00:00:00Z"});
  EXPECT_EQ(again["enrolled_at"], "2030-01-01T00:00:00.000000Z");
  EXPECT_EQ(again["updated_at"], "2030-03-01T00:00:00.000000Z");
  EXPECT_EQ(audit_entries().back()["action"], "transition_active");
}

TEST_F(TransitionTest, GatesIgnoreTheStamps) {
  // Enrollments and receipts made after a back-dated activation's stamp still
  // count: the gates see the records as they are now.
  const std::string room = make_room(1);
  const std::string id = enrollment_in(room, "pending");
  const std::string late = enroll(make_child("Late", "2024-01-01"), room,
                                  {.as_of = "2030-06-01T00:00:00Z"})["enrollment_id"];
  receive_all(late);
  transition_enrollment(kCorp, late, "active", {.as_of = "2030-06-01T00:00:00Z"});
  EXPECT_EQ(outcome([&] {
              transition_enrollment(kCorp, id, "active", {.as_of = "2020-01-01T00:00:00Z"});
            }),
            "value:room_capacity_exceeded");

  const std::string roomy = make_room(10);
  const std::string other = enroll(make_child("Early", "2024-01-01"), roomy,
                                   {.as_of = "2020-01-01T00:00:00Z"})["enrollment_id"];
  for (const std::string& req : requirement_ids(other)) {
    satisfy_enrollment_requirement(kCorp, req, {.as_of = "2030-01-01T00:00:00Z"});
  }
  EXPECT_EQ(outcome([&] {
              transition_enrollment(kCorp, other, "active", {.as_of = "2020-01-02T00:00:00Z"});
            }),
            "ok");
}

TEST_F(TransitionTest, TwoActivationsForTheLastSeat) {
  const std::string room = make_room(2);
  enrollment_in(room, "active");
  const std::string a = enrollment_in(room, "pending");
  const std::string b = enrollment_in(room, "pending");
  EXPECT_EQ(at_once([&] { transition_enrollment(kCorp, a, "active"); },
                    [&] { transition_enrollment(kCorp, b, "active"); }),
            (std::vector<std::string>{"ok", "value:room_capacity_exceeded"}));
  std::size_t active = 0;
  for (const Value& e : cloudhold::query_corp("enrollments", kCorp))
    active += e["status"] == "active";
  EXPECT_EQ(active, 2u);
}

}  // namespace
}  // namespace tby::enrollment
