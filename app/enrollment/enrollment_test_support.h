// Helpers of the tests that drive the enrollment operations against the shared
// nimbrel: the module-test base (an empty, provisioned store, the built-in
// corps, the events published, raw rows) with makers of children, rooms and
// enrollments, and a picture of everything a refused call must leave alone.
// Thread-compatible.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/enrollment/enrollment.h"
#include "tests/support/module_store_test.h"
#include "tests/support/outcome.h"
#include "tests/support/store_rows.h"

namespace tby::enrollment::testing_support {

using tby::testing::outcome;

inline constexpr const char* kCorp = "alpha-corp";

// The member names of a map, in order.
inline std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// The `field` of each reply, joined by ",".
inline std::string ids_of(const std::vector<Value>& rows, const char* field) {
  std::string out;
  for (const Value& row : rows) out += (out.empty() ? "" : ",") + row[field].get<std::string>();
  return out;
}

// The outcomes of two calls made at once on two threads, sorted.
inline std::vector<std::string> at_once(const std::function<void()>& a,
                                        const std::function<void()>& b) {
  std::vector<std::string> results(2);
  std::thread first([&] { results[0] = outcome(a); });
  std::thread second([&] { results[1] = outcome(b); });
  first.join();
  second.join();
  std::sort(results.begin(), results.end());
  return results;
}

template <std::size_t N>
std::vector<std::string> names(const std::array<std::string_view, N>& fields) {
  return {fields.begin(), fields.end()};
}

// What a refused call must leave as it was: the module's counters and the
// audit counter, the rows of its four tables, the audit head, the events.
struct Picture {
  std::map<std::string, std::int64_t> counters;
  std::map<std::string, std::string> tables;
  std::string audit_head;
  std::size_t events = 0;
  bool operator==(const Picture&) const = default;
};

// The picture of the corp as stored, with the number of events published.
inline Picture take_picture(const tby::testing::StoreRows& store, std::string_view corp,
                            std::size_t events) {
  Picture p;
  for (const char* name : {"ROOM", "WAIT", "ENR", "REQ", "AUD"}) {
    p.counters[name] = store.counter(corp, name);
  }
  for (std::string_view table :
       {ROOMS_TABLE, WAITLIST_TABLE, ENROLLMENTS_TABLE, REQUIREMENTS_TABLE}) {
    Value rows = Value::array();
    for (Value& row : store.rows(table, corp)) rows.push_back(std::move(row));
    p.tables[std::string(table)] = rows.dump();
  }
  const Value head = store.row("audit_logs", corp, rowshape::AUDIT_HEAD_SK);
  p.audit_head = head.is_null() ? "" : head.dump();
  p.events = events;
  return p;
}

class EnrollmentStoreTest : public tby::testing::ModuleStoreTest {
 protected:
  using ModuleStoreTest::audit_entries;
  std::vector<Value> audit_entries() { return audit_entries(kCorp); }

  Picture picture(const std::string& corp = kCorp) {
    return take_picture(store_rows, corp, events.size());
  }

  // Sets `members` on the stored row, past the store (a state the operations
  // would not make, or one reached faster).
  void change_row(std::string_view table, const std::string& sk, const Value& members,
                  const std::string& corp = kCorp) {
    Value row = raw_row(table, corp, sk);
    for (const auto& [key, value] : members.items()) row[key] = value;
    raw_put(table, row);
  }

  // A registered child born on `dob`; returns its id.
  std::string make_child(const std::string& first, const std::string& dob,
                         const std::string& as_of = "", const std::string& corp = kCorp) {
    const Value view = children::register_child(corp, first, "Testchild", dob, {.as_of = as_of});
    return view["child_id"].get<std::string>();
  }

  // A room of the given capacity and age bound; returns its id.
  std::string make_room(std::int64_t capacity = 12, std::int64_t age_max = 60,
                        const std::string& as_of = "", const std::string& corp = kCorp) {
    const Value room = create_room(corp, "Test Room", 0, age_max, capacity, 6, {.as_of = as_of});
    return room["room_id"].get<std::string>();
  }

  // An enrollment of the child in the room; returns its reply.
  Value enroll(const std::string& child, const std::string& room, EnrollOptions opts = {},
               const std::string& corp = kCorp) {
    return enroll_child(corp, child, room, opts);
  }

  // The requirement ids of the enrollment, in id order.
  std::vector<std::string> requirement_ids(const std::string& enrollment_id,
                                           const std::string& corp = kCorp) {
    std::vector<std::string> ids;
    for (const Value& row : cloudhold::query_corp(REQUIREMENTS_TABLE, corp)) {
      if (row["enrollment_id"] == enrollment_id) ids.push_back(row["requirement_id"]);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Receives every requirement of the enrollment.
  void receive_all(const std::string& enrollment_id, const std::string& corp = kCorp) {
    for (const std::string& id : requirement_ids(enrollment_id, corp)) {
      satisfy_enrollment_requirement(corp, id);
    }
  }

  // An enrollment moved to active (its requirements received first).
  std::string active_enrollment(const std::string& child, const std::string& room,
                                const std::string& corp = kCorp) {
    const std::string id = enroll(child, room, {}, corp)["enrollment_id"];
    receive_all(id, corp);
    transition_enrollment(corp, id, "active");
    return id;
  }
};

}  // namespace tby::enrollment::testing_support
