#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/enrollment/enrollment.h"
#include "app/enrollment/enrollment_test_support.h"
#include "tests/support/nimbrel_clients.h"

namespace tby::enrollment {
namespace {

using testing_support::at_once;
using testing_support::EnrollmentStoreTest;
using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;

constexpr const char* kT0 = "2030-01-01T00:00:00.000000Z";

class EnrollTest : public EnrollmentStoreTest {
 protected:
  void SetUp() override {
    EnrollmentStoreTest::SetUp();
    child = make_child("Ezra", "2024-05-01");
    room = make_room(12, 24);
  }
  std::string child, room;
};

TEST_F(EnrollTest, CreatesPendingEnrollmentWithFiveRequirements) {
  const testing_support::Picture before = picture();
  const Value enrollment = enroll(child, room,
                                  {.schedule_pattern = "part_time_mwf",
                                   .start_date = "2026-03-01",
                                   .sibling_rank = 2,
                                   .as_of = kT0,
                                   .actor_role = "lead_teacher"});
  EXPECT_EQ(keys_of(enrollment), names(rowshape::kEnrollmentFields));
  EXPECT_EQ(enrollment, (Value{{"enrollment_id", "ENR-0001"},
                               {"child_id", child},
                               {"room_id", room},
                               {"schedule_pattern", "part_time_mwf"},
                               {"start_date", "2026-03-01"},
                               {"waitlist_id", ""},
                               {"sibling_rank", 2},
                               {"status", "pending"},
                               {"enrolled_at", ""},
                               {"created_at", kT0},
                               {"updated_at", kT0}}));
  Value stored = raw_row("enrollments", kCorp, "ENR-0001");
  for (const auto& [key, value] : enrollment.items()) EXPECT_EQ(stored[key], value) << key;

  for (std::size_t k = 0; k < REQ_KINDS.size(); ++k) {
    const std::string id = rowshape::new_id("REQ", static_cast<std::int64_t>(k) + 1);
    SCOPED_TRACE(id);
    Value req = raw_row("enrollment_requirements", kCorp, id);
    req.erase("corp_id");
    req.erase("sk");
    EXPECT_EQ(req.size(), rowshape::kEnrollmentRequirementFields.size());
    EXPECT_EQ(req, (Value{{"requirement_id", id},
                          {"enrollment_id", "ENR-0001"},
                          {"child_id", child},
                          {"req_kind", REQ_KINDS[k]},
                          {"status", "open"},
                          {"due_at", "2026-03-08T00:00:00.000000Z"},
                          {"is_overdue", false},
                          {"document_id", ""},
                          {"waive_reason", ""},
                          {"resolved_at", ""},
                          {"created_at", kT0},
                          {"updated_at", kT0}}));
  }
  EXPECT_EQ(stored_seq(kCorp, "ENR"), 1);
  EXPECT_EQ(stored_seq(kCorp, "REQ"), 5);
  const std::vector<Value> audit = audit_entries();
  ASSERT_EQ(audit.size(), static_cast<std::size_t>(before.counters.at("AUD")) + 1);
  EXPECT_EQ(audit.back()["entity_type"], "enrollment");
  EXPECT_EQ(audit.back()["entity_id"], "ENR-0001");
  EXPECT_EQ(audit.back()["action"], "create");
  EXPECT_EQ(audit.back()["actor_role"], "lead_teacher");
  EXPECT_EQ(audit.back()["details"], "{\"child_id\": \"" + child + "\"}");
  ASSERT_EQ(events.size(), before.events + 1);
  EXPECT_EQ(events.back().event_type, "enrollment.create");
}

TEST_F(EnrollTest, DueTimeFromTheStartDateOrTheStampedDate) {
  struct Case {
    const char* name;
    Value start_date;
    std::string as_of, start, due;
  };
  const std::vector<Case> cases = {
      {"start date", "2026-03-01", "", "2026-03-01", "2026-03-08T00:00:00.000000Z"},
      {"no start date", "", "2026-01-10T23:59:59Z", "", "2026-01-17T00:00:00.000000Z"},
      {"null start date", nullptr, "2026-12-28T00:00:00Z", "", "2027-01-04T00:00:00.000000Z"},
      {"across February", "2028-02-25", "", "2028-02-25", "2028-03-03T00:00:00.000000Z"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string kid = make_child("Due" + std::to_string(i), "2024-01-01");
    const Value e = enroll(kid, room, {.start_date = c.start_date, .as_of = c.as_of});
    EXPECT_EQ(e["start_date"], c.start);
    for (const std::string& id : requirement_ids(e["enrollment_id"])) {
      EXPECT_EQ(raw_row("enrollment_requirements", kCorp, id)["due_at"], c.due);
    }
  }
}

TEST_F(EnrollTest, RefusedEnrollmentsWriteNothing) {
  const std::string shredded = make_child("Gone", "2024-01-01");
  change_row("children", shredded, {{"erasure_status", "crypto_shredded"}});
  const testing_support::Picture before = picture();
  struct Case {
    const char* name;
    Value child_id, room_id;
    EnrollOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"as_of malformed", child, room, {.as_of = "2026-01-01"}, "value:invalid_as_of"},
      {"child id malformed", "CHD-12", room, {}, "value:invalid_enrollment"},
      {"child id null", nullptr, room, {}, "value:invalid_enrollment"},
      {"room id malformed", child, "ROOM-12", {}, "value:invalid_enrollment"},
      {"room id with a space", child, room + " ", {}, "value:invalid_enrollment"},
      {"no such child", "CHD-0999", room, {}, "value:invalid_enrollment"},
      {"child crypto-shredded", shredded, room, {}, "value:child_erased"},
      {"shredded child before a bad schedule",
       shredded,
       room,
       {.schedule_pattern = "weekends"},
       "value:child_erased"},
      {"no such room", child, "ROOM-0999", {}, "value:invalid_enrollment"},
      {"schedule unknown",
       child,
       room,
       {.schedule_pattern = "Full_Time"},
       "value:invalid_enrollment"},
      {"rank as text", child, room, {.sibling_rank = "2"}, "value:invalid_enrollment"},
      {"rank 0", child, room, {.sibling_rank = 0}, "value:invalid_enrollment"},
      {"rank 11", child, room, {.sibling_rank = 11}, "value:invalid_enrollment"},
      {"rank true", child, room, {.sibling_rank = true}, "value:invalid_enrollment"},
      {"rank 2.0", child, room, {.sibling_rank = 2.0}, "value:invalid_enrollment"},
      {"start date without zeros",
       child,
       room,
       {.start_date = "2026-3-1"},
       "value:invalid_enrollment"},
      {"start date not a date",
       child,
       room,
       {.start_date = "2026-02-30"},
       "value:invalid_enrollment"},
      {"start date with a space",
       child,
       room,
       {.start_date = "2026-03-01 x"},
       "value:invalid_enrollment"},
      {"start date a number", child, room, {.start_date = 20260301}, "value:invalid_enrollment"},
      {"waitlist id of 21 characters",
       child,
       room,
       {.waitlist_id = std::string(21, 'W')},
       "value:invalid_enrollment"},
      {"waitlist id of two words",
       child,
       room,
       {.waitlist_id = "WAIT 1"},
       "value:invalid_enrollment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { enroll_child(kCorp, c.child_id, c.room_id, c.opts); }), c.expected);
  }
  EXPECT_EQ(outcome([&] { enroll_child(" ", child, room); }), "permission:missing_corp");
  EXPECT_EQ(outcome([&] { enroll_child(kCorp, child, room, {.actor_role = "Owner"}); }),
            "permission:invalid_role");
  EXPECT_EQ(picture(), before);
}

TEST_F(EnrollTest, AcceptedValues) {
  // The child is older than the room's bound; ranks at both ends; ids past 9999.
  const std::string old_child = make_child("Elder", "2019-01-01");
  EXPECT_EQ(outcome([&] { enroll(old_child, room, {.sibling_rank = 10}); }), "ok");
  change_row("children", child, {{"sk", "CHD-10000"}, {"child_id", "CHD-10000"}});
  change_row("rooms", room, {{"sk", "ROOM-10000"}, {"room_id", "ROOM-10000"}});
  EXPECT_EQ(outcome([&] { enroll("CHD-10000", "ROOM-10000", {.sibling_rank = 1}); }), "ok");
  for (std::size_t i = 0; i < SCHEDULES.size(); ++i) {
    const std::string kid = make_child("Sched" + std::to_string(i), "2024-01-01");
    EXPECT_EQ(enroll(kid, room, {.schedule_pattern = SCHEDULES[i]})["schedule_pattern"],
              SCHEDULES[i]);
  }
}

TEST_F(EnrollTest, DuplicateOnlyWhileAnEnrollmentIsOpen) {
  const std::string other_room = make_room();
  struct Case {
    const char* prior_status;
    std::string expected;
  };
  for (const Case& c :
       {Case{"pending", "value:duplicate_enrollment"}, Case{"active", "value:duplicate_enrollment"},
        Case{"on_leave", "value:duplicate_enrollment"}, Case{"graduated", "ok"},
        Case{"withdrawn", "ok"}}) {
    SCOPED_TRACE(c.prior_status);
    const std::string kid = make_child(std::string("Dup") + c.prior_status, "2024-01-01");
    const std::string first = enroll(kid, room)["enrollment_id"];
    change_row("enrollments", first, {{"status", c.prior_status}});
    const testing_support::Picture before = picture();
    EXPECT_EQ(outcome([&] { enroll(kid, room); }), c.expected);
    if (c.expected != "ok") EXPECT_EQ(picture(), before);
    EXPECT_EQ(outcome([&] { enroll(kid, other_room); }), "ok") << "another room is no duplicate";
  }
}

TEST_F(EnrollTest, NamedWaitlistEntry) {
  const std::string other_child = make_child("Other", "2024-01-01");
  const std::string other_room = make_room();
  const auto entry = [&](const std::string& kid, const std::string& in_room) {
    return add_waitlist_entry(kCorp, kid, in_room,
                              {.desired_start_date = "2030-03-01"})["waitlist_id"]
        .get<std::string>();
  };
  const auto set = [&](const std::string& id, const Value& fields) {
    Value row = raw_row("waitlist", kCorp, id);
    for (const auto& [k, v] : fields.items()) row[k] = v;
    raw_put("waitlist", row);
  };
  const std::string expired_stamp = "2020-01-01T00:00:00.000000Z";
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // returns the id to name
    bool accepted;
    std::string accepted_at;  // "now" or a stamp kept
  };
  const std::vector<Case> cases = {
      {"waiting entry of the child and room", [&] { return entry(child, room); }, true, "now"},
      {"offered entry past its expiry",
       [&] {
         const std::string id = entry(child, room);
         set(id, {{"status", "offered"}, {"offer_expires_at", expired_stamp}});
         return id;
       },
       true, "now"},
      {"entry already carrying accepted_at",
       [&] {
         const std::string id = entry(child, room);
         set(id, {{"status", "offered"}, {"accepted_at", expired_stamp}});
         return id;
       },
       true, expired_stamp},
      {"another child's entry", [&] { return entry(other_child, room); }, false, ""},
      {"another room's entry", [&] { return entry(child, other_room); }, false, ""},
      {"a declined entry",
       [&] {
         const std::string id = entry(child, room);
         set(id, {{"status", "declined"}});
         return id;
       },
       false, ""},
      {"no such entry", [] { return std::string("WAIT-0999"); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.prepare();
    const Value before = raw_row("waitlist", kCorp, id);
    const std::size_t audits = audit_entries().size();
    const Value e = enroll(child, room, {.waitlist_id = id, .as_of = kT0});
    EXPECT_EQ(e["waitlist_id"], id);
    const Value after = raw_row("waitlist", kCorp, id);
    if (c.accepted) {
      EXPECT_EQ(after["status"], "accepted");
      EXPECT_EQ(after["accepted_at"], c.accepted_at == "now" ? kT0 : c.accepted_at);
      EXPECT_EQ(after["resolved_at"], kT0);
      EXPECT_EQ(after["updated_at"], kT0);
    } else {
      EXPECT_EQ(after, before) << "untouched";
    }
    EXPECT_EQ(audit_entries().size(), audits + 1) << "the enrollment's entry only";
    // Frees the child for the next case.
    change_row("enrollments", e["enrollment_id"].get<std::string>(), {{"status", "withdrawn"}});
  }
}

TEST_F(EnrollTest, ReadsAtPointsInTimeAndTheList) {
  const std::string other = make_child("Second", "2024-01-01");
  const std::string other_room = make_room();
  enroll(child, room, {.as_of = "2026-01-01T00:00:00Z"});        // ENR-0001
  enroll(other, room, {.as_of = "2026-01-02T00:00:00Z"});        // ENR-0002
  enroll(child, other_room, {.as_of = "2026-01-02T00:00:00Z"});  // ENR-0003
  change_row("enrollments", "ENR-0002", {{"status", "active"}});

  EXPECT_EQ(keys_of(get_enrollment(kCorp, "ENR-0001")), names(rowshape::kEnrollmentFields));
  EXPECT_TRUE(get_enrollment(kCorp, "ENR-0002", {.as_of = "2026-01-01T23:59:59Z"}).empty());
  EXPECT_FALSE(get_enrollment(kCorp, "ENR-0002", {.as_of = "2026-01-02T00:00:00Z"}).empty());
  EXPECT_TRUE(get_enrollment(kCorp, "ENR-0999").empty());
  EXPECT_EQ(outcome([&] { get_enrollment(kCorp, "ENR-0001", {.as_of = "x"}); }),
            "value:invalid_as_of");

  const auto listed = [&](ListEnrollmentsOptions opts) {
    return ids_of(list_enrollments(kCorp, opts), "enrollment_id");
  };
  EXPECT_EQ(listed({}), "ENR-0003,ENR-0002,ENR-0001");
  EXPECT_EQ(listed({.status = "active"}), "ENR-0002");
  EXPECT_EQ(listed({.room_id = room}), "ENR-0002,ENR-0001");
  EXPECT_EQ(listed({.status = " "}), "");
  EXPECT_EQ(listed({.as_of = "2026-01-01T12:00:00Z"}), "ENR-0001");
  EXPECT_EQ(listed({.limit = 1, .offset = 1}), "ENR-0002");
  EXPECT_EQ(outcome([&] { list_enrollments(kCorp, {.limit = 0}); }), "value:invalid_limit");
}

TEST_F(EnrollTest, RefusedCommitLeavesNothing) {
  TBY_NIMBREL_ONLY();
  const testing_support::Picture before = picture();
  nimbrel.add_fault(tby::testing::server_fault("dynamodb", "TransactWriteItems"));
  EXPECT_EQ(outcome([&] { enroll(child, room); }), "unavailable:sim_unavailable");
  nimbrel.clear_faults();
  EXPECT_EQ(picture(), before);
  EXPECT_EQ(enroll(child, room)["enrollment_id"], "ENR-0001");
}

// Reads that may answer from before the latest write must not let a second
// open enrollment or a second acceptance of one offer through.
TEST_F(EnrollTest, StaleReadsDoNotOpenTheGates) {
  TBY_NIMBREL_ONLY();
  tby::testing::set_switches(nimbrel, Value{{"stale_reads", true}});
  enroll(child, room);
  EXPECT_EQ(outcome([&] { enroll(child, room); }), "value:duplicate_enrollment");
  EXPECT_EQ(cloudhold::query_corp("enrollments", kCorp, {.consistent = true}).size(), 1u);
}

TEST_F(EnrollTest, OneChildAndRoomEnrolledTwiceAtOnce) {
  EXPECT_EQ(at_once([&] { enroll(child, room); }, [&] { enroll(child, room); }),
            (std::vector<std::string>{"ok", "value:duplicate_enrollment"}));
  EXPECT_EQ(cloudhold::query_corp("enrollments", kCorp).size(), 1u);
  EXPECT_EQ(stored_seq(kCorp, "REQ"), 5);
}

}  // namespace
}  // namespace tby::enrollment
