// What the tallies operation shares with its tests. Not for other modules.
#pragma once

#include <cstdint>
#include <vector>

#include "app/tallies/tallies.h"
#include "platform/value/value.h"

namespace tby::tallies::detail {

// True when the row's filter field equals the counter's filter value: a text
// only an identical text; true a boolean true or a number equal to 1.
bool matches(const Value& row, const TallySpec& spec);

// The whole number a summed field holds: 0 for missing, null, "", 0 and
// false; 1 for true; an integer itself; a float cut toward zero; a text
// holding an optionally signed decimal integer between white space.
// Throws: InvalidValue "invalid_tally_value" for other text or a number
// beyond 64 bits; WrongType "invalid_tally_value" for a list or a map.
std::int64_t whole_number(const Value& row, std::string_view field);

// The counter's number over the table's rows.
// Throws: whole_number's errors; InvalidValue "invalid_tally_value" for a
// sum beyond 64 bits.
Value eval_op(const std::vector<Value>& rows, const TallySpec& spec);

// A mean rounded to two decimals, ties to the even hundredth of the float's
// exact value.
double round_cents(double mean);

}  // namespace tby::tallies::detail
