#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/staff/staff.h"
#include "app/staff/staff_test_support.h"

namespace tby::staff {
namespace {

using testing_support::keys_of;
using testing_support::kCorp;
using testing_support::names;
using testing_support::outcome;

using RecordsTest = testing_support::StaffStoreTest;

const std::vector<std::string> kDerived = {"is_eligible", "briefings_count", "last_briefing_at",
                                           "room_briefings"};

TEST_F(RecordsTest, RegistrationStoresRecordAuditEventAndView) {
  const Value view = register_staff(kCorp, "Ada Lovelace", "teacher",
                                    {.home_room_id = "ROOM-0001", .actor_role = "director"});
  const Value row = raw_row(STAFF_TABLE, kCorp, "STF-0001");
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(keys_of(row), names(std::vector<std::string>{"corp_id", "sk"},
                                names(rowshape::kStaffFields)));
  EXPECT_EQ(row["full_name"], "Ada Lovelace");
  EXPECT_EQ(row["role_title"], "teacher");
  EXPECT_EQ(row["home_room_id"], "ROOM-0001");
  EXPECT_EQ(row["linked_guardian_id"], "");
  EXPECT_EQ(row["status"], "active");
  EXPECT_EQ(row["status_reason"], "");
  EXPECT_EQ(row["created_at"], row["updated_at"]);

  EXPECT_EQ(keys_of(view), names(rowshape::kStaffFields, kDerived));
  EXPECT_EQ(view["staff_id"], "STF-0001");
  EXPECT_EQ(view["created_at"], row["created_at"]);
  EXPECT_EQ(view["is_eligible"], false);
  EXPECT_EQ(view["briefings_count"], 0);
  EXPECT_EQ(view["last_briefing_at"], "");
  EXPECT_EQ(view["room_briefings"], Value::array());

  const std::vector<Value> audit = audit_entries();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["entity_type"], "staff");
  EXPECT_EQ(audit[0]["entity_id"], "STF-0001");
  EXPECT_EQ(audit[0]["actor_role"], "director");
  EXPECT_EQ(audit[0]["action"], "create");
  EXPECT_EQ(audit[0]["details"], "{\"staff_id\": \"STF-0001\"}");
  EXPECT_EQ(audit[0]["created_at"], row["created_at"]);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "staff.create");
}

TEST_F(RecordsTest, RefusedRegistrationsWriteNothing) {
  struct Case {
    const char* name;
    std::string corp;
    Value full_name, role_title;
    RegisterOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"corp not allowed", "gamma-corp", "Ada", "teacher", {}, "permission:missing_corp"},
      {"role blank", kCorp, "Ada", "teacher", {.actor_role = ""}, "permission:missing_role"},
      {"role before stamps", kCorp, "Ada", "teacher", {.as_of = "x", .actor_role = "Owner"},
       "permission:invalid_role"},
      {"as_of malformed", kCorp, "Ada", "teacher", {.as_of = "2025-01-01"}, "value:invalid_as_of"},
      {"as_known_at malformed", kCorp, "Ada", "teacher", {.as_known_at = "soon"},
       "value:invalid_as_of"},
      {"stamps before the name", kCorp, "A", "teacher", {.as_of = "x"}, "value:invalid_as_of"},
      {"name of one character", kCorp, "A", "teacher", {}, "value:invalid_staff"},
      {"name of 121 characters", kCorp, std::string(121, 'n'), "teacher", {},
       "value:invalid_staff"},
      {"name absent", kCorp, nullptr, "teacher", {}, "value:invalid_staff"},
      {"name a number", kCorp, 42, "teacher", {}, "value:invalid_staff"},
      {"title in other letter case", kCorp, "Ada", "Teacher", {}, "value:invalid_staff"},
      {"title not listed", kCorp, "Ada", "janitor", {}, "value:invalid_staff"},
      {"status suspended", kCorp, "Ada", "teacher", {.status = "suspended"},
       "value:invalid_staff"},
      {"status null", kCorp, "Ada", "teacher", {.status = nullptr}, "value:invalid_staff"},
      {"home room of 21 characters", kCorp, "Ada", "teacher",
       {.home_room_id = std::string(21, 'r')}, "value:invalid_staff"},
      {"home room with a space", kCorp, "Ada", "teacher", {.home_room_id = "ROOM 1"},
       "value:invalid_staff"},
      {"home room a number", kCorp, "Ada", "teacher", {.home_room_id = 7}, "value:invalid_staff"},
      {"guardian with a space", kCorp, "Ada", "teacher", {.linked_guardian_id = "GUARD 1"},
       "value:invalid_staff"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { register_staff(c.corp, c.full_name, c.role_title, c.opts); }),
              c.expected);
  }
  EXPECT_EQ(footprint(), before);
}

TEST_F(RecordsTest, AcceptedRegistrations) {
  struct Case {
    const char* name;
    Value full_name, role_title;
    RegisterOptions opts;
  };
  const std::vector<Case> cases = {
      {"name of two characters", "Al", "floater", {}},
      {"name of 120 characters", std::string(120, 'n'), "nurse", {}},
      {"status empty", "Ada Byron King", "director", {.status = ""}},
      {"home room of 20 characters naming no room", "Ada", "assistant",
       {.home_room_id = std::string(20, 'r'), .linked_guardian_id = "GUARD-9999"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value view = register_staff(kCorp, c.full_name, c.role_title, c.opts);
    const Value row = raw_row(STAFF_TABLE, kCorp, view["staff_id"]);
    EXPECT_EQ(row["full_name"], c.full_name);
    EXPECT_EQ(row["status"], "active");
    EXPECT_EQ(row["home_room_id"], c.opts.home_room_id);
    EXPECT_EQ(row["linked_guardian_id"], c.opts.linked_guardian_id);
  }
  // The same name again is another member.
  const Value again = register_staff(kCorp, "Al", "floater");
  EXPECT_EQ(again["staff_id"], "STF-0005");
}

TEST_F(RecordsTest, BackDatedRegistrationIsInvisibleBeforeItsStamp) {
  const Value view =
      register_staff(kCorp, "Ada", "teacher", {.as_of = "2025-03-01T09:30:00+01:00"});
  EXPECT_EQ(view["created_at"], "2025-03-01T08:30:00.000000Z");
  EXPECT_EQ(view["updated_at"], "2025-03-01T08:30:00.000000Z");
  EXPECT_EQ(get_staff(kCorp, "STF-0001", {.as_of = "2025-03-01T08:29:59Z"}), Value::object());
  EXPECT_EQ(get_staff(kCorp, "STF-0001", {.as_known_at = "2025-03-01T08:29:59Z"}),
            Value::object());
  EXPECT_EQ(get_staff(kCorp, "STF-0001", {.as_of = "2025-03-01T08:30:00Z"})["staff_id"],
            "STF-0001");
}

TEST_F(RecordsTest, StatusMoves) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // the moves made first
    std::string status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"active to suspended", {}, "suspended", "ok"},
      {"active to terminated", {}, "terminated", "ok"},
      {"suspended to active", {"suspended"}, "active", "ok"},
      {"suspended to terminated", {"suspended"}, "terminated", "ok"},
      {"active to active", {}, "active", "value:invalid_staff"},
      {"suspended to suspended", {"suspended"}, "suspended", "value:invalid_staff"},
      {"terminated to active", {"terminated"}, "active", "value:invalid_staff"},
      {"terminated to suspended", {"terminated"}, "suspended", "value:invalid_staff"},
      {"terminated to terminated", {"terminated"}, "terminated", "value:invalid_staff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add_member();
    for (const std::string& move : c.before) set_staff_status(kCorp, id, move);
    const Value before = footprint();
    EXPECT_EQ(outcome([&] { set_staff_status(kCorp, id, c.status, {.reason = "Review"}); }),
              c.expected);
    if (c.expected != "ok") {
      EXPECT_EQ(footprint(), before);
      continue;
    }
    const Value row = raw_row(STAFF_TABLE, kCorp, id);
    EXPECT_EQ(row["status"], c.status);
    EXPECT_EQ(row["status_reason"], "Review");
    const Value entry = audit_entries().back();
    EXPECT_EQ(entry["entity_id"], id);
    EXPECT_EQ(entry["action"], "staff_status");
    EXPECT_EQ(entry["details"], "{\"reason\": \"Review\", \"status\": \"" + c.status + "\"}");
    EXPECT_EQ(entry["created_at"], row["updated_at"]);
    EXPECT_EQ(events.back().event_type, "staff.staff_status");
  }
}

TEST_F(RecordsTest, RefusedStatusChangesWriteNothing) {
  const std::string id = add_member("teacher", "ROOM-0001", "2025-03-01T08:00:00Z");
  struct Case {
    const char* name;
    std::string staff_id;
    Value status;
    StatusOptions opts;
    std::string expected;
    std::string corp = kCorp;
  };
  const std::vector<Case> cases = {
      {"corp not allowed", id, "suspended", {}, "permission:missing_corp", "gamma-corp"},
      {"teacher, with a bad status too", id, "gone", {.actor_role = "teacher"},
       "permission:insufficient_role"},
      {"nurse", id, "suspended", {.actor_role = "nurse"}, "permission:insufficient_role"},
      {"role before stamps", id, "suspended", {.actor_role = "viewer", .as_of = "x"},
       "permission:insufficient_role"},
      {"stamps before values", id, "gone", {.as_of = "x"}, "value:invalid_as_of"},
      {"status outside the three", id, "Suspended", {}, "value:invalid_staff"},
      {"status a number", id, 1, {}, "value:invalid_staff"},
      {"reason of 241 characters", id, "suspended", {.reason = std::string(241, 'r')},
       "value:invalid_staff"},
      {"values before the member", "STF-9999", "gone", {}, "value:invalid_staff"},
      {"no such member", "STF-9999", "suspended", {}, "not_found:staff_not_found"},
      {"a point in time before the member", id, "suspended",
       {.as_of = "2025-02-28T08:00:00Z"}, "value:invalid_staff"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { set_staff_status(c.corp, c.staff_id, c.status, c.opts); }),
              c.expected);
  }
  EXPECT_EQ(footprint(), before);
  // The same change at the member's own moment is accepted.
  EXPECT_EQ(outcome([&] {
              set_staff_status(kCorp, id, "suspended", {.as_of = "2025-03-01T08:00:00Z"});
            }),
            "ok");
}

TEST_F(RecordsTest, StatusReplyShowsEligibilityAndEveryBriefing) {
  put_room("ROOM-0002");
  const std::string id = eligible_member("teacher", "ROOM-0001");
  acknowledge_room_briefing(kCorp, id, "ROOM-0002", {.as_of = "2030-01-01T00:00:00Z"});
  const Value shift = clock_in_staff(kCorp, id, "ROOM-0002");

  const Value suspended = set_staff_status(kCorp, id, "suspended", {.reason = "Leave review"});
  EXPECT_EQ(keys_of(suspended), names(rowshape::kStaffFields, kDerived));
  EXPECT_EQ(suspended["status_reason"], "Leave review");
  EXPECT_EQ(suspended["is_eligible"], false);
  // The briefing dated in the future is shown: this reply applies no point in time.
  EXPECT_EQ(suspended["briefings_count"], 1);
  EXPECT_EQ(raw_row(SHIFTS_TABLE, kCorp, shift["shift_id"])["status"], "active");

  const Value back = set_staff_status(kCorp, id, "active");
  EXPECT_EQ(back["status_reason"], "");
  EXPECT_EQ(back["is_eligible"], true);
}

}  // namespace
}  // namespace tby::staff
