#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/enrollment/enrollment.h"
#include "app/enrollment/enrollment_test_support.h"

namespace tby::enrollment {
namespace {

using testing_support::EnrollmentStoreTest;
using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;

using RoomsTest = EnrollmentStoreTest;

TEST_F(RoomsTest, CreateStoresRecordAuditAndEvent) {
  const Value room = create_room(kCorp, "Butterflies", 6, 24, 12, 4,
                                 {.nap_ratio_children_per_staff = 8,
                                  .allow_infant_mixing = true,
                                  .as_of = "2026-01-12T08:00:00Z",
                                  .actor_role = "director"});
  EXPECT_EQ(keys_of(room), names(rowshape::kRoomFields));
  EXPECT_EQ(room, (Value{{"room_id", "ROOM-0001"},
                         {"name", "Butterflies"},
                         {"age_min_months", 6},
                         {"age_max_months", 24},
                         {"licensed_capacity", 12},
                         {"max_ratio_children_per_staff", 4},
                         {"nap_ratio_children_per_staff", 8},
                         {"allow_infant_mixing", true},
                         {"created_at", "2026-01-12T08:00:00.000000Z"},
                         {"updated_at", "2026-01-12T08:00:00.000000Z"}}));
  Value stored = raw_row("rooms", kCorp, "ROOM-0001");
  EXPECT_EQ(stored["corp_id"], kCorp);
  EXPECT_EQ(stored["sk"], "ROOM-0001");
  stored.erase("corp_id");
  stored.erase("sk");
  EXPECT_EQ(stored.size(), rowshape::kRoomFields.size());
  for (const auto& [key, value] : room.items()) EXPECT_EQ(stored[key], value) << key;

  EXPECT_EQ(stored_seq(kCorp, "ROOM"), 1);
  const std::vector<Value> audit = audit_entries();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["entity_type"], "room");
  EXPECT_EQ(audit[0]["entity_id"], "ROOM-0001");
  EXPECT_EQ(audit[0]["actor_role"], "director");
  EXPECT_EQ(audit[0]["action"], "create");
  EXPECT_EQ(audit[0]["details"], "{\"room_id\": \"ROOM-0001\"}");
  EXPECT_EQ(audit[0]["created_at"], "2026-01-12T08:00:00.000000Z");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "room.create");

  // No natural key: the same call makes another room.
  EXPECT_EQ(create_room(kCorp, "Butterflies", 6, 24, 12, 4)["room_id"], "ROOM-0002");
}

TEST_F(RoomsTest, BoundsAreInclusive) {
  struct Case {
    const char* name;
    Value room_name, age_min, age_max, capacity, ratio;
    CreateRoomOptions opts;
  };
  const std::vector<Case> cases = {
      {"both ages 216", "Ok", 216, 216, 12, 6, {}},
      {"ages 0 and 0", "Ok", 0, 0, 12, 6, {}},
      {"capacity 1", "Ok", 0, 24, 1, 6, {}},
      {"capacity 100", "Ok", 0, 24, 100, 6, {}},
      {"ratio 1", "Ok", 0, 24, 12, 1, {}},
      {"ratio 25", "Ok", 0, 24, 12, 25, {}},
      {"nap ratio 40", "Ok", 0, 24, 12, 6, {.nap_ratio_children_per_staff = 40}},
      {"name of 80 characters", std::string(80, 'n'), 0, 24, 12, 6, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                create_room(kCorp, c.room_name, c.age_min, c.age_max, c.capacity, c.ratio, c.opts);
              }),
              "ok");
  }
}

TEST_F(RoomsTest, RefusedRoomsWriteNothing) {
  const testing_support::Picture before = picture();
  struct Case {
    const char* name;
    std::string corp;
    Value room_name, age_min, age_max, capacity, ratio;
    CreateRoomOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"corp not allowed", "gamma-corp", "Ok", 0, 24, 12, 6, {}, "permission:missing_corp"},
      {"role unknown",
       kCorp,
       "Ok",
       0,
       24,
       12,
       6,
       {.actor_role = "boss"},
       "permission:invalid_role"},
      {"as_of malformed", kCorp, "Ok", 0, 24, 12, 6, {.as_of = "today"}, "value:invalid_as_of"},
      {"as_known_at malformed",
       kCorp,
       "Ok",
       0,
       24,
       12,
       6,
       {.as_known_at = "2026-01-01"},
       "value:invalid_as_of"},
      {"stamp before the name",
       kCorp,
       "",
       0,
       24,
       12,
       6,
       {.as_known_at = "x"},
       "value:invalid_as_of"},
      {"name empty", kCorp, "", 0, 24, 12, 6, {}, "value:invalid_room"},
      {"name of one character", kCorp, "A", 0, 24, 12, 6, {}, "value:invalid_room"},
      {"name of 81 characters",
       kCorp,
       std::string(81, 'n'),
       0,
       24,
       12,
       6,
       {},
       "value:invalid_room"},
      {"name a number", kCorp, 42, 0, 24, 12, 6, {}, "value:invalid_room"},
      {"min age null", kCorp, "Ok", nullptr, 24, 12, 6, {}, "value:invalid_room"},
      {"min age -1", kCorp, "Ok", -1, 24, 12, 6, {}, "value:invalid_room"},
      {"min age 217", kCorp, "Ok", 217, 217, 12, 6, {}, "value:invalid_room"},
      {"max age below min", kCorp, "Ok", 24, 23, 12, 6, {}, "value:invalid_room"},
      {"max age 217", kCorp, "Ok", 0, 217, 12, 6, {}, "value:invalid_room"},
      {"capacity null", kCorp, "Ok", 0, 24, nullptr, 6, {}, "value:invalid_room"},
      {"capacity as text", kCorp, "Ok", 0, 24, "12", 6, {}, "value:invalid_room"},
      {"capacity as float", kCorp, "Ok", 0, 24, 12.0, 6, {}, "value:invalid_room"},
      {"capacity 0", kCorp, "Ok", 0, 24, 0, 6, {}, "value:invalid_room"},
      {"capacity 101", kCorp, "Ok", 0, 24, 101, 6, {}, "value:invalid_room"},
      {"ratio 0", kCorp, "Ok", 0, 24, 12, 0, {}, "value:invalid_room"},
      {"ratio 26", kCorp, "Ok", 0, 24, 12, 26, {}, "value:invalid_room"},
      {"ratio true", kCorp, "Ok", 0, 24, 12, true, {}, "value:invalid_room"},
      {"nap ratio 41",
       kCorp,
       "Ok",
       0,
       24,
       12,
       6,
       {.nap_ratio_children_per_staff = 41},
       "value:invalid_room"},
      {"nap ratio -1",
       kCorp,
       "Ok",
       0,
       24,
       12,
       6,
       {.nap_ratio_children_per_staff = -1},
       "value:invalid_room"},
      {"mixing as text",
       kCorp,
       "Ok",
       0,
       24,
       12,
       6,
       {.allow_infant_mixing = "true"},
       "value:invalid_room"},
      {"mixing as 1", kCorp, "Ok", 0, 24, 12, 6, {.allow_infant_mixing = 1}, "value:invalid_room"},
      {"mixing null",
       kCorp,
       "Ok",
       0,
       24,
       12,
       6,
       {.allow_infant_mixing = nullptr},
       "value:invalid_room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                create_room(c.corp, c.room_name, c.age_min, c.age_max, c.capacity, c.ratio, c.opts);
              }),
              c.expected);
  }
  EXPECT_EQ(picture(), before);
}

TEST_F(RoomsTest, GetRoomAtPointsInTime) {
  const std::string id = make_room(12, 24, "2026-01-12T08:00:00Z");
  struct Case {
    const char* name;
    std::string room_id;
    ReadOptions opts;
    std::string expected;  // "room", "empty" or an outcome
  };
  const std::vector<Case> cases = {
      {"now", id, {}, "room"},
      {"at its creation", id, {.as_of = "2026-01-12T08:00:00Z"}, "room"},
      {"a microsecond before", id, {.as_of = "2026-01-12T07:59:59.999999Z"}, "empty"},
      {"known before", id, {.as_known_at = "2026-01-11T00:00:00Z"}, "empty"},
      {"the earlier stamp holds",
       id,
       {.as_of = "2026-02-01T00:00:00Z", .as_known_at = "2026-01-01T00:00:00Z"},
       "empty"},
      {"no such room", "ROOM-0099", {}, "empty"},
      {"no such room, bad as_known_at", "ROOM-0099", {.as_known_at = "soon"}, "empty"},
      {"bad as_known_at", id, {.as_known_at = "soon"}, "value:invalid_as_of"},
      {"bad as_of", "ROOM-0099", {.as_of = "soon"}, "value:invalid_as_of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value got;
    const std::string result = outcome([&] { got = get_room(kCorp, c.room_id, c.opts); });
    if (result != "ok") {
      EXPECT_EQ(result, c.expected);
      continue;
    }
    EXPECT_EQ(got.empty() ? "empty" : "room", c.expected);
    if (!got.empty()) EXPECT_EQ(keys_of(got), names(rowshape::kRoomFields));
  }
  EXPECT_EQ(outcome([&] { get_room("gamma-corp", id); }), "permission:missing_corp");
  EXPECT_TRUE(get_room("beta-corp", id).empty()) << "another corp's room";
}

TEST_F(RoomsTest, RepliesFollowTheFieldOrderWhateverTheStoredOrder) {
  Value shuffled = Value::object();
  shuffled["updated_at"] = "2026-01-01T00:00:00.000000Z";
  shuffled["allow_infant_mixing"] = false;
  shuffled["name"] = "Shuffled";
  shuffled["licensed_capacity"] = 5;
  shuffled["sk"] = "ROOM-0007";
  shuffled["room_id"] = "ROOM-0007";
  shuffled["age_max_months"] = 24;
  shuffled["nap_ratio_children_per_staff"] = 0;
  shuffled["created_at"] = "2026-01-01T00:00:00.000000Z";
  shuffled["corp_id"] = kCorp;
  shuffled["age_min_months"] = 0;
  shuffled["max_ratio_children_per_staff"] = 5;
  raw_put("rooms", shuffled);
  EXPECT_EQ(keys_of(get_room(kCorp, "ROOM-0007")), names(rowshape::kRoomFields));
  const std::vector<Value> listed = list_rooms(kCorp);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(keys_of(listed[0]), names(rowshape::kRoomFields));
}

TEST_F(RoomsTest, ListOrderFilterAndPage) {
  create_room(kCorp, "First", 0, 24, 12, 6, {.as_of = "2026-01-01T00:00:00Z"});
  create_room(kCorp, "Tied A", 0, 24, 12, 6,
              {.allow_infant_mixing = true, .as_of = "2026-01-02T00:00:00Z"});
  create_room(kCorp, "Tied B", 0, 24, 12, 6, {.as_of = "2026-01-02T00:00:00Z"});
  // A room stored without the flag counts as not mixing.
  raw_put("rooms", Value{{"corp_id", kCorp},
                         {"sk", "ROOM-0004"},
                         {"room_id", "ROOM-0004"},
                         {"created_at", "2025-12-01T00:00:00.000000Z"}});

  EXPECT_EQ(ids_of(list_rooms(kCorp), "room_id"), "ROOM-0003,ROOM-0002,ROOM-0001,ROOM-0004");
  EXPECT_EQ(ids_of(list_rooms(kCorp, {.allow_infant_mixing = true}), "room_id"), "ROOM-0002");
  EXPECT_EQ(ids_of(list_rooms(kCorp, {.allow_infant_mixing = false}), "room_id"),
            "ROOM-0003,ROOM-0001,ROOM-0004");
  EXPECT_EQ(ids_of(list_rooms(kCorp, {.as_of = "2026-01-01T12:00:00Z"}), "room_id"),
            "ROOM-0001,ROOM-0004");
  EXPECT_EQ(ids_of(list_rooms(kCorp, {.limit = 2, .offset = 1}), "room_id"), "ROOM-0002,ROOM-0001");
  EXPECT_EQ(ids_of(list_rooms(kCorp, {.limit = nullptr, .offset = 3}), "room_id"), "ROOM-0004");
  EXPECT_EQ(ids_of(list_rooms(kCorp, {.limit = 500, .offset = 9}), "room_id"), "");

  struct Case {
    const char* name;
    ListRoomsOptions opts;
    std::string expected;
  };
  const std::vector<Case> refused = {
      {"limit 501", {.limit = 501}, "value:invalid_limit"},
      {"limit 0", {.limit = 0}, "value:invalid_limit"},
      {"offset -1", {.offset = -1}, "value:invalid_offset"},
      {"flag as text", {.allow_infant_mixing = "true"}, "value:invalid_room"},
      {"as_of malformed", {.as_of = "later"}, "value:invalid_as_of"},
      {"limit before the flag", {.allow_infant_mixing = 1, .limit = 0}, "value:invalid_limit"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { list_rooms(kCorp, c.opts); }), c.expected);
  }
}

}  // namespace
}  // namespace tby::enrollment
