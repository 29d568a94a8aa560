// Helpers of the care tests against the shared nimbrel: the module-test base
// with the records the care operations look up (children with a sealed date
// of birth, rooms, staff), a footprint of everything the care log writes,
// stamps relative to the server clock, and a start line for racing threads.
// Thread-compatible.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "app/care/care.h"
#include "app/cloudhold/cloudhold.h"
#include "app/rowshape/rowshape.h"
#include "tests/support/module_store_test.h"
#include "tests/support/outcome.h"

namespace tby::care::testing_support {

using tby::testing::outcome;

inline constexpr const char* kCorp = "alpha-corp";

// The canonical stamp `micros` microseconds after `stamp`.
inline std::string shifted(std::string_view stamp, std::int64_t micros) {
  return rowshape::format_canonical(rowshape::parse_iso(stamp) +
                                    std::chrono::microseconds(micros));
}
inline constexpr std::int64_t kSecond = 1'000'000;

// The server clock `seconds` from now, as a canonical stamp.
inline std::string from_now(std::int64_t seconds) {
  return shifted(rowshape::utc_now(), seconds * kSecond);
}

class CareStoreTest : public tby::testing::ModuleStoreTest {
 protected:
  // A child record as the children module stores it, with the date of birth
  // sealed under its field's associated data.
  void put_child(const std::string& id, const std::string& dob, const std::string& erasure = "active",
                 const std::string& corp = kCorp) {
    raw_put("children",
            {{"corp_id", corp},
             {"sk", id},
             {"child_id", id},
             {"dob", cloudhold::encrypt_pii(dob, rowshape::sealed_field_aad(corp, "children", id, "dob"))},
             {"erasure_status", erasure},
             {"created_at", "2024-01-01T00:00:00.000000Z"}});
  }
  void put_room(const std::string& id, const std::string& corp = kCorp) {
    raw_put("rooms", {{"corp_id", corp}, {"sk", id}, {"room_id", id}});
  }
  void put_staff(const std::string& id, const std::string& corp = kCorp) {
    raw_put("staff", {{"corp_id", corp}, {"sk", id}, {"staff_id", id}, {"status", "terminated"}});
  }

  // Everything the care log writes for the corp: its three tables, its three
  // counters and the audit entries. Events are in `events`.
  Value footprint(const std::string& corp = kCorp) {
    Value all = Value::object();
    for (const char* table : {"care_events", "breastmilk", "sleep_episodes"}) {
      all[table] = rows_of(table, corp);
    }
    for (const char* counter : {"CARE", "MILK", "SLP"}) all[counter] = stored_seq(corp, counter);
    all["audit"] = audit_entries(corp);
    return all;
  }

  // Runs each call on its own thread, all released together, and returns
  // their outcomes in call order.
  static std::vector<std::string> at_once(const std::vector<std::function<void()>>& calls) {
    std::vector<std::string> outcomes(calls.size());
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        outcomes[i] = outcome(calls[i]);
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    return outcomes;
  }
};

// The names of a map's members, in order.
inline std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// The names of a field list, with more names after them.
template <std::size_t N>
std::vector<std::string> names(const std::array<std::string_view, N>& fields,
                               std::initializer_list<const char*> more = {}) {
  std::vector<std::string> out(fields.begin(), fields.end());
  for (const char* name : more) out.emplace_back(name);
  return out;
}

}  // namespace tby::care::testing_support
