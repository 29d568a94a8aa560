// What the nutrition operations share among themselves: the date rule, the
// item-list reader, the outward form of a record and the list step. Not for
// other modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value/value.h"

namespace tby::nutrition::detail {

using FieldList = std::span<const std::string_view>;

// The tables of other areas read here.
inline constexpr std::string_view CHILDREN_TABLE = "children";
inline constexpr std::string_view ROOMS_TABLE = "rooms";
inline constexpr std::string_view ALLERGIES_TABLE = "allergies";
inline constexpr std::string_view STAFF_TABLE = "staff";

// The date text of `value`, which must be exactly four ASCII digits, "-",
// two, "-", two, naming a real day.
// Throws: InvalidValue `code`, with the date reader's error as its cause
// when the shape was right but the day does not exist.
std::string date_checked(const Value& value, std::string_view code);

// The item list of `value` (see nutrition.h): a list, a comma-separated
// text or a JSON-array text; null with required false gives [].
// Throws: InvalidValue `code` (platform::json's JsonSyntaxError as the cause
// of a refused JSON text) for another kind, a refused text, a JSON value that is
// not an array of texts non-blank once stripped, or, when required, fewer
// than `min_count` items.
std::vector<std::string> coerce_items_list(const Value& value, std::size_t min_count,
                                           std::string_view code, bool required = true);

// The texts joined with ",".
std::string joined(const std::vector<std::string>& items);

// The texts as a JSON list.
Value list_value(const std::vector<std::string>& items);

// A field of a stored record as text: "" when missing or not text.
std::string text_of(const Value& row, std::string_view field);

// The record without corp_id and sk: the present fields of `fields` in that
// order, then any other fields in the order they come.
Value wire_clean(const Value& row, FieldList fields);

// True when the one record is visible at the stamps (rowshape::visible_at).
// Throws: InvalidValue "invalid_as_of" for a malformed stamp.
bool visible(const Value& row, std::string_view as_of, std::string_view as_known_at);

// The allergens of a menu's tags, each lower-cased.
std::vector<std::string> lowered_tags(const Value& menu);

// One exact-text filter of a list: skipped when value is "".
struct Filter {
  std::string_view field;
  std::string_view value;
};

// The list step shared by the three lists: rows visible at the stamps,
// kept by every filter, sorted newest first by (created_at, id_field as
// text), stable, then the page, each row in wire form.
// Throws: InvalidValue "invalid_as_of".
std::vector<Value> list_page(std::vector<Value> rows, const std::vector<Filter>& filters,
                             std::string_view id_field, FieldList fields,
                             std::optional<std::int64_t> limit, std::int64_t offset,
                             std::string_view as_of, std::string_view as_known_at);

}  // namespace tby::nutrition::detail
