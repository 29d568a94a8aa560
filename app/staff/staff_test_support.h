// Helpers of the tests that drive the staff operations against the shared
// nimbrel: the module-store fixture, with events recorded from any thread;
// makers of the rooms, children and attendance rows other areas own, written
// through the store; and the footprint of a corp, to prove that a refusal
// wrote nothing.
// Thread-compatible.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/staff/staff.h"
#include "app/staff/staff_internal.h"
#include "tests/support/outcome.h"
#include "tests/support/threaded_store_test.h"

namespace tby::staff::testing_support {

using tby::testing::outcome;

inline constexpr const char* kCorp = "alpha-corp";

// Today's date (UTC) shifted by `days`.
inline std::string date_from_today(std::int64_t days) {
  return rowshape::add_days(rowshape::utc_now().substr(0, 10), days);
}

// The keys of a map in their order.
inline std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// The keys of a row as the service stores it, which keeps no order of them.
inline std::set<std::string> stored_keys_of(const Value& row) {
  std::set<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.insert(key);
  return keys;
}

// The fields followed by `extra`, as texts.
template <class Fields>
std::vector<std::string> names(const Fields& fields, std::vector<std::string> extra = {}) {
  std::vector<std::string> out(fields.begin(), fields.end());
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

class StaffStoreTest : public tby::testing::ThreadedStoreTest {
 protected:
  using ModuleStoreTest::audit_entries;
  std::vector<Value> audit_entries() { return audit_entries(kCorp); }

  // Everything the staff operations write for the corp: the rows of their
  // four tables and the shifts' presence rows, their counters, the number of
  // audit entries and events.
  Value footprint(const std::string& corp = kCorp) {
    Value out = Value::object();
    for (std::string_view table : {STAFF_TABLE, CLEARANCES_TABLE, BRIEFINGS_TABLE, SHIFTS_TABLE,
                                   rowshape::PRESENCE_TABLE}) {
      out[std::string(table)] = rows_of(table, corp);
    }
    for (std::string_view prefix : {STAFF_PREFIX, CLEARANCE_PREFIX, BRIEFING_PREFIX, SHIFT_PREFIX}) {
      out[std::string(prefix)] = stored_seq(corp, std::string(prefix));
    }
    out["audit"] = audit_entries(corp).size();
    std::lock_guard lock(events_mutex);
    out["events"] = events.size();
    return out;
  }

  // A registered member; returns its id.
  std::string add_member(std::string_view title = "teacher", std::string_view home = "ROOM-0001",
                         std::string_view as_of = {}) {
    const Value view =
        register_staff(kCorp, "Test Member", std::string(title),
                       {.home_room_id = std::string(home), .as_of = as_of});
    return view["staff_id"].get<std::string>();
  }

  // Both required clearances, expiring on `expires` (YYYY-MM-DD).
  void clear_member(const std::string& staff_id, const std::string& expires = "2099-12-31",
                    std::string_view as_of = {}) {
    for (std::string_view kind : REQUIRED) {
      upsert_staff_clearance(kCorp, staff_id, std::string(kind), "CERT-1", "2020-01-01", expires,
                             {.as_of = as_of});
    }
  }

  // A registered member with both clearances: eligible.
  std::string eligible_member(std::string_view title = "teacher",
                              std::string_view home = "ROOM-0001") {
    const std::string id = add_member(title, home);
    clear_member(id);
    return id;
  }

  // A room row as the enrollment area writes it (only the fields read here).
  void put_room(const std::string& room_id, const Value& max_ratio = 8) {
    Value room{{"room_id", room_id}, {"name", "Room " + room_id}};
    if (!max_ratio.is_null()) room["max_ratio_children_per_staff"] = max_ratio;
    room["created_at"] = "2020-01-01T00:00:00.000000Z";
    cloudhold::put_item(detail::ROOMS_TABLE, kCorp, room_id, room);
  }

  // A child row with its date of birth sealed as the children area seals it.
  void put_child(const std::string& child_id, const std::string& dob,
                 std::string_view erasure_status = "active") {
    const std::string aad = rowshape::sealed_field_aad(kCorp, "children", child_id, "dob");
    cloudhold::put_item(detail::CHILDREN_TABLE, kCorp, child_id,
                        Value{{"child_id", child_id},
                              {"dob", cloudhold::encrypt_pii(dob, aad)},
                              {"erasure_status", erasure_status},
                              {"created_at", "2020-01-01T00:00:00.000000Z"}});
  }

  // An attendance row of the child in the room.
  void put_attendance(const std::string& attendance_id, const std::string& child_id,
                      const std::string& room_id, std::string_view status = "checked_in") {
    cloudhold::put_item(detail::ATTENDANCE_TABLE, kCorp, attendance_id,
                        Value{{"attendance_id", attendance_id},
                              {"child_id", child_id},
                              {"room_id", room_id},
                              {"status", status},
                              {"created_at", "2020-01-01T00:00:00.000000Z"}});
  }

  // An open shift row of a member in a room, clocked in at `at`.
  void put_open_shift(const std::string& shift_id, const std::string& staff_id,
                      const std::string& room_id, const std::string& at) {
    cloudhold::put_item(SHIFTS_TABLE, kCorp, shift_id,
                        rowshape::make_row(rowshape::kStaffShiftFields, {shift_id, staff_id, room_id, SHIFT_ACTIVE,
                                                         at, "", false, "", at, at}));
  }
};

}  // namespace tby::staff::testing_support
