// The base of module tests that work on the demo corp: every test starts on
// an empty store in the shared nimbrel, seeded with the demo corp
// ("alpha-corp"; cloudhold::seed_all), with the built-in corps allowed. It
// records the domain events published after commits (from any thread), reads
// audit entries and rows past the store, changes seeded rows past the store,
// and takes a footprint of what writes leave behind, so that a test can prove
// that a refusal left nothing.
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
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "tests/support/outcome.h"
#include "tests/support/scoped_env.h"

namespace tby::testing {

inline constexpr const char* kSeededCorp = "alpha-corp";

// Rows per table, counter values, audit entries and published events.
struct Footprint {
  std::map<std::string, std::size_t> rows;
  std::map<std::string, std::int64_t> counters;
  std::size_t audit_entries = 0;
  std::size_t events = 0;
  bool operator==(const Footprint&) const = default;
};

class SeededStoreTest : public cloudhold::testing_support::ReadyStoreTest {
 protected:
  void SetUp() override {
    ReadyStoreTest::SetUp();
    cloudhold::seed_all();
    cloudhold::detail::set_event_publisher([this](const cloudhold::QueuedEvent& ev) {
      std::lock_guard lock(events_mutex);
      events.push_back(ev);
    });
  }

  // The audit entries of the corp as stored, oldest first.
  std::vector<Value> audit_entries(const std::string& corp = kSeededCorp) {
    std::vector<Value> rows = cloudhold::query_corp("audit_logs", corp);
    std::stable_sort(rows.begin(), rows.end(), [](const Value& a, const Value& b) {
      return a["audit_id"].get<std::string>() < b["audit_id"].get<std::string>();
    });
    return rows;
  }

  Footprint footprint(std::initializer_list<std::string_view> tables,
                      std::initializer_list<std::string_view> counters,
                      const std::string& corp = kSeededCorp) {
    Footprint f;
    for (std::string_view table : tables) {
      f.rows[std::string(table)] = cloudhold::query_corp(table, corp).size();
    }
    for (std::string_view name : counters) {
      f.counters[std::string(name)] = stored_seq(corp, std::string(name));
    }
    f.audit_entries = audit_entries(corp).size();
    std::lock_guard lock(events_mutex);
    f.events = events.size();
    return f;
  }

  // The stored row of the demo corp without its key fields; null when absent.
  Value stored(std::string_view table, const std::string& id) {
    Value row = raw_row(table, kSeededCorp, id);
    if (row.is_null()) return row;
    row.erase("corp_id");
    row.erase("sk");
    return row;
  }

  // Changes fields of a stored row of the demo corp, past the store.
  void patch(std::string_view table, const std::string& id, const Value& fields) {
    Value row = raw_row(table, kSeededCorp, id);
    for (const auto& [key, value] : fields.items()) row[key] = value;
    raw_put(table, row);
  }

  ScopedEnv allowed_corps_{"ALLOWED_CORPS", nullptr};  // the built-in corps
  std::mutex events_mutex;  // events may be published from several threads
  std::vector<cloudhold::QueuedEvent> events;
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
