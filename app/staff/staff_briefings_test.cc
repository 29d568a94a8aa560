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

using BriefingsTest = testing_support::StaffStoreTest;

TEST_F(BriefingsTest, FirstAcknowledgementCreatesAndTheNextRenews) {
  put_room("ROOM-0001");
  const std::string id = add_member();
  const Value made = acknowledge_room_briefing(kCorp, id, "ROOM-0001", {.actor_role = "teacher"});
  EXPECT_EQ(keys_of(made), names(rowshape::kRoomBriefingFields));
  EXPECT_EQ(made["briefing_id"], "BRIEF-0001");
  EXPECT_EQ(made["staff_id"], id);
  EXPECT_EQ(made["room_id"], "ROOM-0001");
  EXPECT_EQ(made["is_valid"], true);
  EXPECT_EQ(made["acknowledged_at"], made["created_at"]);
  EXPECT_EQ(made["updated_at"], made["created_at"]);
  Value entry = audit_entries().back();
  EXPECT_EQ(entry["entity_type"], "room_briefing");
  EXPECT_EQ(entry["entity_id"], "BRIEF-0001");
  EXPECT_EQ(entry["actor_role"], "teacher");
  EXPECT_EQ(entry["action"], "create");
  EXPECT_EQ(entry["details"], "{\"room_id\": \"ROOM-0001\", \"staff_id\": \"" + id + "\"}");
  EXPECT_EQ(events.back().event_type, "room_briefing.create");

  // A renewal of a valid briefing still writes and audits.
  const Value renewed = acknowledge_room_briefing(kCorp, id, "ROOM-0001");
  EXPECT_EQ(renewed["briefing_id"], "BRIEF-0001");
  EXPECT_EQ(renewed["created_at"], made["created_at"]);
  EXPECT_GT(renewed["acknowledged_at"].get<std::string>(), made["acknowledged_at"].get<std::string>());
  EXPECT_EQ(renewed["updated_at"], renewed["acknowledged_at"]);
  entry = audit_entries().back();
  EXPECT_EQ(entry["entity_id"], "BRIEF-0001");
  EXPECT_EQ(entry["action"], "renew");
  EXPECT_EQ(entry["details"], "{\"room_id\": \"ROOM-0001\"}");
  EXPECT_EQ(events.back().event_type, "room_briefing.renew");
  EXPECT_EQ(stored_seq(kCorp, "BRIEF"), 1);
  EXPECT_EQ(cloudhold::query_corp(BRIEFINGS_TABLE, kCorp).size(), 1u);
}

TEST_F(BriefingsTest, InvalidationOfARoom) {
  put_room("ROOM-0001");
  put_room("ROOM-0002");
  std::vector<std::string> members;
  for (int n = 0; n < 4; ++n) {
    members.push_back(add_member());
    acknowledge_room_briefing(kCorp, members.back(), "ROOM-0001");
  }
  acknowledge_room_briefing(kCorp, members[0], "ROOM-0002");
  EXPECT_EQ(invalidate_room_briefings(kCorp, "ROOM-0001", {.as_of = "2030-01-01T00:00:00Z"}), 4);
  acknowledge_room_briefing(kCorp, members[3], "ROOM-0001");  // valid again, same id
  const Value invalid_before = raw_row(BRIEFINGS_TABLE, kCorp, "BRIEF-0001");
  const std::size_t audited = audit_entries().size();

  EXPECT_EQ(invalidate_room_briefings(kCorp, "ROOM-0001"), 1);
  EXPECT_EQ(raw_row(BRIEFINGS_TABLE, kCorp, "BRIEF-0001"), invalid_before) << "left untouched";
  const Value renewed_then_invalid = raw_row(BRIEFINGS_TABLE, kCorp, "BRIEF-0004");
  EXPECT_EQ(renewed_then_invalid["is_valid"], false);
  EXPECT_EQ(raw_row(BRIEFINGS_TABLE, kCorp, "BRIEF-0005")["is_valid"], true) << "other room";
  EXPECT_EQ(invalidate_room_briefings(kCorp, "ROOM-0001"), 0);
  EXPECT_EQ(invalidate_room_briefings(kCorp, "ROOM-9999"), 0);
  EXPECT_EQ(invalidate_room_briefings(kCorp, "room 1"), 0);
  EXPECT_EQ(audit_entries().size(), audited) << "invalidation is not audited";

  const Value again = acknowledge_room_briefing(kCorp, members[1], "ROOM-0001");
  EXPECT_EQ(again["briefing_id"], "BRIEF-0002");
  EXPECT_EQ(again["is_valid"], true);
  EXPECT_EQ(audit_entries().back()["action"], "renew");
  EXPECT_EQ(outcome([&] { invalidate_room_briefings("gamma-corp", "ROOM-0001"); }),
            "permission:missing_corp");
}

TEST_F(BriefingsTest, RefusedAcknowledgementsWriteNothing) {
  put_room("ROOM-0001");
  const std::string id = add_member();
  struct Case {
    const char* name;
    std::string staff_id;
    Value room_id;
    BriefingOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"role unknown", id, "ROOM-0001", {.actor_role = "boss"}, "permission:invalid_role"},
      {"member before the room id", "STF-9999", "room", {}, "not_found:staff_not_found"},
      {"room id malformed", id, "room", {}, "value:invalid_briefing"},
      {"room id of three digits", id, "ROOM-001", {}, "value:invalid_briefing"},
      {"room id with a line feed", id, "ROOM-0001\n", {}, "value:invalid_briefing"},
      {"room id blank", id, "", {}, "value:invalid_briefing"},
      {"room id null", id, nullptr, {}, "value:invalid_briefing"},
      {"room id a number", id, 1, {}, "value:invalid_briefing"},
      {"room before the stamps", id, "ROOM-0009", {.as_of = "x"}, "not_found:room_not_found"},
      {"stamps", id, "ROOM-0001", {.as_known_at = "x"}, "value:invalid_as_of"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { acknowledge_room_briefing(kCorp, c.staff_id, c.room_id, c.opts); }),
              c.expected);
  }
  EXPECT_EQ(footprint(), before);
}

TEST_F(BriefingsTest, AnyRoleAndAnyStatusMayAcknowledge) {
  put_room("ROOM-12345");
  const std::string id = add_member();
  set_staff_status(kCorp, id, "terminated");
  const Value made =
      acknowledge_room_briefing(kCorp, id, "ROOM-12345", {.actor_role = "viewer"});
  EXPECT_EQ(made["room_id"], "ROOM-12345") << "four or more digits";
  EXPECT_EQ(audit_entries().back()["actor_role"], "viewer");
}

}  // namespace
}  // namespace tby::staff
