// The base of module tests that work on the demo corp: ThreadedStoreTest with
// the store seeded with the demo corp ("alpha-corp"; cloudhold::seed_all)
// before every test, the domain events recorded from any thread, seeded rows
// changed past the store, and a footprint of what writes leave behind, so
// that a test can prove that a refusal left nothing.
//
//   const Footprint before = footprint({"allergies"}, {"ALRG"});
//   ... refused calls ...
//   EXPECT_EQ(footprint({"allergies"}, {"ALRG"}), before);
//
// Thread-compatible, apart from the event record.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "tests/support/footprint.h"
#include "tests/support/threaded_store_test.h"

namespace tby::testing {

inline constexpr const char* kSeededCorp = "alpha-corp";

class SeededStoreTest : public ThreadedStoreTest {
 protected:
  void SetUp() override {
    ThreadedStoreTest::SetUp();
    cloudhold::seed_all();
  }

  // The audit entries of the corp as stored, oldest first.
  std::vector<Value> audit_entries(std::string_view corp = kSeededCorp) {
    return ModuleStoreTest::audit_entries(corp);
  }

  Footprint footprint(std::initializer_list<std::string_view> tables,
                      std::initializer_list<std::string_view> counters,
                      std::string_view corp = kSeededCorp) {
    Footprint f = testing::footprint(store_rows, corp, tables, counters);
    std::lock_guard lock(events_mutex);
    f.events = events.size();
    return f;
  }

  // The stored row of the demo corp without its key fields; null when absent.
  Value stored(std::string_view table, std::string_view id) {
    Value row = store_rows.row(table, kSeededCorp, id);
    if (row.is_null()) return row;
    row.erase("corp_id");
    row.erase("sk");
    return row;
  }

  // Changes fields of a stored row of the demo corp, past the store.
  void patch(std::string_view table, std::string_view id, const Value& fields) {
    Value row = store_rows.row(table, kSeededCorp, id);
    for (const auto& [key, value] : fields.items()) row[key] = value;
    store_rows.put(table, row);
  }
};

// The member names of a record, in order.
inline std::vector<std::string> keys_of(const Value& row) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  return keys;
}

// A field list as texts, to compare with keys_of.
template <std::size_t N>
std::vector<std::string> names(const std::array<std::string_view, N>& fields) {
  return {fields.begin(), fields.end()};
}

// The ids of records, joined by ",".
inline std::string ids_of(const std::vector<Value>& rows, const std::string& id_field) {
  std::string ids;
  for (const Value& row : rows) {
    ids += (ids.empty() ? "" : ",") + row[id_field].get<std::string>();
  }
  return ids;
}

// The present shifted by `hours`, canonical.
inline std::string hours_from_now(std::int64_t hours) {
  return rowshape::add_hours(rowshape::utc_now(), hours);
}

}  // namespace tby::testing
