// What the children operations share among themselves: the view builder and
// the small readers of stored fields. Not for other modules.
#pragma once

#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace tby::children::detail {

// The masked view of a stored record at the point in time `now_iso` (a
// canonical timestamp) for an already normalised role (see children.h).
// Throws: InvalidValue "invalid_date" when now_iso or the opened dob is no
// date; decrypt_pii's codes; invalid_record() for a missing or non-numeric
// gestational_weeks.
Value view_of(std::string_view corp_id, const Value& row, std::string_view now_iso,
              std::string_view role);

// The field's value when present and truthy, else null (a "missing or empty"
// field of the record).
const Value* truthy_field(const Value& row, std::string_view field);

// The record's erasure status; "active" for a missing or empty one.
std::string erasure_status_of(const Value& row);

// The record's child_id as text ("" when missing).
std::string child_id_of(const Value& row);

}  // namespace tby::children::detail
