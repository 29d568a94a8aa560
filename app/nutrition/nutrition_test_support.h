// The nutrition tests' store fixture: rows of the other areas' tables in
// their stored shapes (written past the store, as those areas or the seed
// would), nimbrel's call counts, and the footprint a refusal must leave
// unchanged.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/nutrition/nutrition.h"
#include "app/nutrition/nutrition_internal.h"
#include "app/rowshape/rowshape.h"
#include "tests/support/outcome.h"
#include "tests/support/threaded_store_test.h"

namespace tby::nutrition::testing_support {

using tby::testing::outcome;

inline constexpr const char* kCorp = "alpha-corp";
inline constexpr const char* kEarly = "2026-01-01T08:00:00.000000Z";

// What a corp holds beside its attendance records: no presence rows yet
// (a corp attendance has not written to since they came in), the rows this
// build keeps, or rows of a build that kept no created_at in them.
enum class PresenceRows { kNone, kKept, kWithoutStamp };

inline std::string presence_name(const ::testing::TestParamInfo<PresenceRows>& info) {
  switch (info.param) {
    case PresenceRows::kNone: return "RecordsOnly";
    case PresenceRows::kKept: return "PresenceRows";
    case PresenceRows::kWithoutStamp: return "OlderPresenceRows";
  }
  return "";
}

inline const auto kEveryPresence =
    ::testing::Values(PresenceRows::kNone, PresenceRows::kKept, PresenceRows::kWithoutStamp);

class NutritionStoreTest : public tby::testing::ThreadedStoreTest {
 protected:
  // From now on attendance records come with presence rows of this kind,
  // and the corp's rows are marked complete unless there are none.
  void use_presence(PresenceRows rows) {
    presence_ = rows;
    if (rows == PresenceRows::kNone) return;
    raw_put(rowshape::PRESENCE_TABLE,
            keyed(rowshape::make_row(rowshape::kPresenceCompleteFields, {kEarly}),
                  rowshape::PRESENCE_COMPLETE_SK));
  }

  Value keyed(Value row, std::string_view sk, std::string_view corp = kCorp) {
    row["corp_id"] = corp;
    row["sk"] = sk;
    return row;
  }

  void put_room(const std::string& room_id, std::string_view created_at = kEarly) {
    raw_put("rooms", keyed(rowshape::make_row(rowshape::kRoomFields,
                                              {room_id, "Room " + room_id, 0, 60, 12, 6, 0, false,
                                               created_at, created_at}),
                           room_id));
  }

  // A child record; only its presence and erasure status matter here.
  void put_child(const std::string& child_id, std::string_view erasure = "active") {
    raw_put("children", keyed(rowshape::make_row(rowshape::kChildFields,
                                                 {child_id, "First", "Last", "", "", "", "", 40,
                                                  "en", "", "", erasure, false, kEarly, kEarly}),
                              child_id));
  }

  // An attendance record as check-in and check-out write it, with its
  // presence row as use_presence says.
  void put_attendance(const std::string& id, const std::string& child_id,
                      const std::string& room_id, std::string_view status = "checked_in",
                      std::string_view created_at = kEarly) {
    const bool open = status == "checked_in";
    raw_put("attendance",
            keyed(rowshape::make_row(rowshape::kAttendanceFields,
                                     {id, child_id, room_id, "GUARD-0001", "", "", "evt-" + id,
                                      status, "GUARD-0001", "", created_at,
                                      open ? "" : std::string(created_at), created_at,
                                      created_at}),
                  id));
    if (presence_ == PresenceRows::kNone) return;
    if (!open) {
      raw_delete(rowshape::PRESENCE_TABLE, kCorp, id);
      return;
    }
    Value row = rowshape::child_presence_row(child_id, room_id, std::string(created_at));
    if (presence_ == PresenceRows::kWithoutStamp) row.erase("created_at");
    raw_put(rowshape::PRESENCE_TABLE, keyed(row, id));
  }

  void put_allergy(const std::string& id, const std::string& child_id,
                   const std::string& allergen, std::string_view created_at = kEarly,
                   const std::string& severity = "severe", const std::string& plan = "Plan " ) {
    raw_put("allergies",
            keyed(rowshape::make_row(rowshape::kAllergyFields,
                                     {id, child_id, allergen, severity, plan + id, false, "",
                                      created_at, created_at}),
                  id));
  }

  void put_staff(const std::string& staff_id, std::string_view status = "active") {
    raw_put("staff", keyed(rowshape::make_row(rowshape::kStaffFields,
                                              {staff_id, "Cook", "teacher", "", "", status, "",
                                               kEarly, kEarly}),
                           staff_id));
  }

  // A menu as publish_menu stores it.
  void put_menu(const std::string& date, const std::string& meal, const Value& tags,
                std::string_view created_at = kEarly, const std::string& id = "MENU-0900") {
    raw_put("menus", keyed(rowshape::make_row(rowshape::kMenuFields,
                                              {id, date, meal, Value::array({"Soup", "Bread"}),
                                               tags, created_at, created_at}),
                           date + "#" + meal));
  }

  // nimbrel's DynamoDB calls of one operation so far.
  std::int64_t ddb_calls(const std::string& op) {
    const Value ops = nimbrel.stats()["operations"];
    if (!ops.contains("dynamodb") || !ops["dynamodb"].contains(op)) return 0;
    return ops["dynamodb"][op].get<std::int64_t>();
  }

  // Everything the nutrition operations write for the corp.
  Value footprint(const std::string& corp = kCorp) {
    Value out = Value::object();
    for (std::string_view table : {MENUS_TABLE, MEALS_TABLE, HACCP_TABLE}) {
      out[std::string(table)] = rows_of(table, corp).size();
    }
    for (std::string_view prefix : {MENU_PREFIX, MEAL_PREFIX, HACCP_PREFIX}) {
      out[std::string(prefix)] = stored_seq(corp, std::string(prefix));
    }
    out["audit"] = audit_entries(corp).size();
    std::lock_guard lock(events_mutex);
    out["events"] = events.size();
    return out;
  }

  PresenceRows presence_ = PresenceRows::kNone;
};

}  // namespace tby::nutrition::testing_support
