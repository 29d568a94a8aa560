// Helpers of the tests that drive the attendance operations against the
// shared nimbrel: the module-store fixture with events recorded from any
// thread; makers of the rows other areas own (children, rooms, enrollments,
// guardians, custody links, passes, staff, shifts, sleep episodes), written
// through the store with those areas' field lists; and the footprint of a
// corp, to prove that a refusal wrote nothing.
// Thread-compatible.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/attendance/attendance.h"
#include "app/attendance/attendance_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "tests/support/outcome.h"
#include "tests/support/threaded_store_test.h"

namespace tby::attendance::testing_support {

using tby::testing::outcome;

inline constexpr const char* kCorp = "alpha-corp";
// The stamp the tests act at, and the day ages are taken on.
inline constexpr const char* kNow = "2025-06-15T09:00:00.000000Z";
inline constexpr const char* kDay = "2025-06-15";
inline constexpr const char* kLongAgo = "2020-01-01T00:00:00.000000Z";

// The keys of a map in their order.
inline std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// The value with its maps unordered, for comparing stored rows, whose
// attribute order the service does not promise.
inline nlohmann::json unordered(const Value& value) { return nlohmann::json::parse(value.dump()); }

template <class Fields>
std::vector<std::string> names(const Fields& fields) {
  return std::vector<std::string>(fields.begin(), fields.end());
}

// A canonical stamp `days` days from the server's clock.
inline std::string stamp_from_now(std::int64_t days) {
  return rowshape::add_hours(rowshape::utc_now(), days * 24);
}

struct RoomSpec {
  std::int64_t age_min = 0;
  std::int64_t age_max = 72;
  Value capacity = 12;
  Value max_ratio = 25;
  Value nap_ratio = 0;
  bool infant_mixing = true;
  std::string created_at = kLongAgo;
};

struct LinkSpec {
  bool pickup_right = true;
  std::string restriction = "none";
};

class AttendanceStoreTest : public tby::testing::ThreadedStoreTest {
 protected:
  using ModuleStoreTest::audit_entries;
  std::vector<Value> audit_entries() { return audit_entries(kCorp); }

  // What the attendance operations can write for the corp: their tables,
  // the passes they spend, the presence rows, their counters, the audit
  // entries and the events.
  Value footprint(const std::string& corp = kCorp) {
    Value out = Value::object();
    for (std::string_view table : {ATTENDANCE_TABLE, DEDUPE_TABLE, TRANSFERS_TABLE, MUSTERS_TABLE,
                                   detail::PASSES_TABLE, rowshape::PRESENCE_TABLE}) {
      out[std::string(table)] = rows_of(table, corp);
    }
    for (std::string_view prefix : {ATTENDANCE_PREFIX, TRANSFER_PREFIX, MUSTER_PREFIX}) {
      out[std::string(prefix)] = stored_seq(corp, std::string(prefix));
    }
    out["audit"] = audit_entries(corp).size();
    std::lock_guard lock(events_mutex);
    out["events"] = events.size();
    return out;
  }

  void put_room(const std::string& room_id, const RoomSpec& s = {}) {
    cloudhold::put_item(detail::ROOMS_TABLE, kCorp, room_id,
                        rowshape::make_row(rowshape::kRoomFields,
                                           {room_id, "Room " + room_id, s.age_min, s.age_max,
                                            s.capacity, s.max_ratio, s.nap_ratio, s.infant_mixing,
                                            s.created_at, s.created_at}));
  }

  // A child of `months` months on kDay, its date of birth sealed as the
  // children area seals it, with an active enrollment in `room_id` unless
  // that is empty.
  void put_child(const std::string& child_id, std::int64_t months, const std::string& room_id = "",
                 const std::string& excluded_until = "", const std::string& erasure = "active",
                 const std::string& created_at = kLongAgo) {
    const std::string dob = rowshape::add_months(kDay, -months);
    const std::string aad = rowshape::sealed_field_aad(kCorp, "children", child_id, "dob");
    cloudhold::put_item(detail::CHILDREN_TABLE, kCorp, child_id,
                        Value{{"child_id", child_id},
                              {"dob", cloudhold::encrypt_pii(dob, aad)},
                              {"excluded_until", excluded_until},
                              {"erasure_status", erasure},
                              {"created_at", created_at}});
    if (!room_id.empty()) put_enrollment(child_id, room_id, "active");
  }

  void put_enrollment(const std::string& child_id, const std::string& room_id,
                      const std::string& status) {
    const std::string id = fmt::format("ENR-{:04}", ++enrollments_);
    cloudhold::put_item(detail::ENROLLMENTS_TABLE, kCorp, id,
                        rowshape::make_row(rowshape::kEnrollmentFields,
                                           {id, child_id, room_id, "full_time", "2020-01-01", "", 1,
                                            status, kLongAgo, kLongAgo, kLongAgo}));
  }

  void put_guardian(const std::string& guardian_id, const std::string& pin) {
    cloudhold::put_item(detail::GUARDIANS_TABLE, kCorp, guardian_id,
                        Value{{"guardian_id", guardian_id},
                              {"pickup_pin_hash", cloudhold::hmac_token(kCorp, "guardian_pin", pin)},
                              {"created_at", kLongAgo}});
  }

  void put_link(const std::string& child_id, const std::string& guardian_id,
                const LinkSpec& s = {}) {
    const std::string id = fmt::format("CUST-{:04}", ++links_);
    cloudhold::put_item(
        detail::CUSTODY_TABLE, kCorp, id,
        rowshape::make_row(rowshape::kCustodyLinkFields,
                           {id, child_id, guardian_id, "HH-0001", "parent", true, s.pickup_right,
                            true, true, true, true, s.restriction, "", "", kLongAgo, kLongAgo}));
  }

  void put_pass(const std::string& pass_id, const std::string& child_id,
                const std::string& issuer, const std::string& code, const std::string& expires_at,
                const std::string& status = "active") {
    cloudhold::put_item(detail::PASSES_TABLE, kCorp, pass_id,
                        rowshape::make_row(rowshape::kPickupPassFields,
                                           {pass_id, child_id, issuer, "Aunt Pat",
                                            cloudhold::hmac_token(kCorp, "pass_code", code),
                                            expires_at, status, "", "", "", kLongAgo, kLongAgo}));
  }

  void put_staff(const std::string& staff_id, const std::string& linked_guardian_id = "") {
    cloudhold::put_item(detail::STAFF_TABLE, kCorp, staff_id,
                        rowshape::make_row(rowshape::kStaffFields,
                                           {staff_id, "Test Member", "teacher", "ROOM-0001",
                                            linked_guardian_id, "active", "", kLongAgo, kLongAgo}));
  }

  // An open shift row, as staff's clock-in writes the shift (its presence
  // row is not written: the corp's presence is rebuilt from the records).
  void put_open_shift(const std::string& staff_id, const std::string& room_id) {
    const std::string id = fmt::format("SHIFT-{:04}", ++shifts_);
    cloudhold::put_item(detail::SHIFTS_TABLE, kCorp, id,
                        rowshape::make_row(rowshape::kStaffShiftFields,
                                           {id, staff_id, room_id, "active", kLongAgo, "", false,
                                            "", kLongAgo, kLongAgo}));
  }

  void put_sleep(const std::string& child_id, const std::string& room_id,
                 const std::string& status = "sleeping") {
    const std::string id = fmt::format("SLP-{:04}", ++sleeps_);
    cloudhold::put_item(detail::SLEEP_TABLE, kCorp, id,
                        rowshape::make_row(rowshape::kSleepEpisodeFields,
                                           {id, child_id, room_id, "back", status, "", 0,
                                            Value::array(), "STF-0001", "", kLongAgo, kLongAgo}));
  }

  // Checks the child in at kNow and returns the attendance id.
  std::string check_in(const std::string& child_id, const std::string& room_id,
                       CheckInOptions opts = {}) {
    if (opts.as_of.empty()) opts.as_of = kNow;
    return check_in_child(kCorp, child_id, room_id, opts)["attendance_id"].get<std::string>();
  }

  // Runs every function at once, each on its own thread, and returns their
  // outcomes in order.
  static std::vector<std::string> at_once(const std::vector<std::function<void()>>& calls) {
    std::vector<std::string> outcomes(calls.size());
    std::latch start(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        outcomes[i] = outcome(calls[i]);
      });
    }
    for (std::thread& t : threads) t.join();
    return outcomes;
  }

  int enrollments_ = 0;
  int links_ = 0;
  int shifts_ = 0;
  int sleeps_ = 0;
};

}  // namespace tby::attendance::testing_support
