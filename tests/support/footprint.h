// What the writes of a test leave in the store, read past it: rows per table,
// counter values and audit entries of one corp. Two equal footprints around
// a table of refused requests prove that none of them wrote anything.
//
//   const Footprint before = footprint(store, "alpha-corp", {"allergies"}, {"ALRG"});
//   ... refused calls ...
//   EXPECT_EQ(footprint(store, "alpha-corp", {"allergies"}, {"ALRG"}), before);
//
// Thread-safe as the client is.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "tests/support/store_rows.h"

namespace tby::testing {

struct Footprint {
  std::map<std::string, std::size_t> rows;
  std::map<std::string, std::int64_t> counters;
  std::size_t audit_entries = 0;
  std::size_t events = 0;  // set by callers that record events
  bool operator==(const Footprint&) const = default;
};

inline Footprint footprint(const StoreRows& store, std::string_view corp,
                           std::initializer_list<std::string_view> tables,
                           std::initializer_list<std::string_view> counters) {
  Footprint f;
  for (std::string_view table : tables) f.rows[std::string(table)] = store.rows(table, corp).size();
  for (std::string_view name : counters) f.counters[std::string(name)] = store.counter(corp, name);
  f.audit_entries = store.audit_entries(corp).size();
  return f;
}

}  // namespace tby::testing
