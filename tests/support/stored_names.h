// The member names of stored rows, as sets: DynamoDB keeps no attribute
// order (of a row or of a map inside one), so a row read past the store is
// checked against its record's field list without one. Replies keep their
// declared order: check theirs in order.
//
//   EXPECT_EQ(names_of(row), stored_names(rowshape::kHouseholdFields));
//
// Thread-safe: pure functions.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace tby::testing {

inline std::set<std::string> names_of(const Value& map) {
  std::set<std::string> names;
  for (const auto& [name, member] : map.items()) names.insert(name);
  return names;
}

// What a stored row of a record holds: the key fields and `fields`.
template <class Fields>
std::set<std::string> stored_names(const Fields& fields) {
  std::set<std::string> names{"corp_id", "sk"};
  for (std::string_view field : fields) names.emplace(field);
  return names;
}

}  // namespace tby::testing
