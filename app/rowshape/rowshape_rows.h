// Stored rows on their way out: a record's members put back in its declared
// field order (the table service keeps no attribute order) without the key
// fields, the newest-first order of lists, and one page of a list.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/value/value.h"

namespace tby::rowshape {

// The row without corp_id and sk: first the members named in `fields`, in
// that order (a field the row lacks is left out), then any other member in
// the row's own order. A value that is not a map gives an empty map.
Value in_field_order(const Value& row, std::span<const std::string_view> fields);

// Sorts newest first by (created_at, the id in `id_field`): created_at read
// with parse_utc_dt_opt (missing or unreadable sorts last), ids compared as
// bytes (a missing or non-text id as ""). Stable: rows equal on both keep
// their order.
void sort_newest_first(std::vector<Value>& rows, std::string_view id_field);

// One page of a list operation over a table's rows.
struct PageSpec {
  std::span<const std::string_view> fields;  // the record's fields; the first is its id
  std::string_view child_id = {};            // "" every child
  std::optional<std::int64_t> limit = {};    // nullopt: every row from the offset
  std::int64_t offset = 0;
  std::string_view as_of = {};  // visibility bounds, "" for none
  std::string_view as_known_at = {};
};

// The rows that visible_at keeps for the bounds, whose child_id is
// spec.child_id (when not ""), newest first (sort_newest_first), cut to the
// page (slice_page), each in_field_order.
// Throws: InvalidValue "invalid_as_of" for a bound visible_at cannot read.
std::vector<Value> newest_page(std::vector<Value> rows, const PageSpec& spec);

}  // namespace tby::rowshape
