// What the compliance operations share among themselves: the id checks, the
// record readers, the outgoing form, the list frame, the required as_of and
// the alert collection the binder shares with the feed. Not for other
// modules.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/text_arg.h"
#include "platform/value/value.h"

namespace tby::compliance::detail {

using FieldList = std::span<const std::string_view>;

// The tables of other areas read (and, for the erasure, written) here.
inline constexpr std::string_view CHILDREN_TABLE = "children";
inline constexpr std::string_view DEDUPE_TABLE = "child_dedupe";
inline constexpr std::string_view GUARDIANS_TABLE = "guardians";
inline constexpr std::string_view CUSTODY_TABLE = "custody_links";
inline constexpr std::string_view STAFF_TABLE = "staff";
inline constexpr std::string_view DOCUMENTS_TABLE = "documents";

// The checked reference: `prefix` + "-" + four or more digits, one word, at
// most 20 characters; "" when not required and empty.
// Throws: InvalidValue `code`.
std::string require_ref(const Value& value, std::string_view prefix, std::string_view code,
                        bool required);

// A field of a stored record as text: "" when missing or not text.
std::string text_of(const Value& row, std::string_view field);
// A field's truth as stored: true only for the boolean true.
bool is_true(const Value& row, std::string_view field);

// The record without corp_id and sk, `fields` first in their order.
Value view_of(const Value& row, FieldList fields);

// The corp check and the page bounds of a list.
struct Page {
  std::optional<std::int64_t> limit;
  std::int64_t offset = 0;
};
// Throws: "invalid_limit"; "invalid_offset".
Page page_of(const Value& limit, const Value& offset);

// The compliance list pattern from the rows read: visibility, `keep`,
// newest first, the page, then `out` of each row.
// Throws: InvalidValue "invalid_as_of" for a malformed stamp.
std::vector<Value> newest_list(std::vector<Value> rows, std::string_view as_of,
                               std::string_view as_known_at,
                               const std::function<bool(const Value&)>& keep,
                               std::string_view id_field, const Page& page,
                               const std::function<Value(const Value&)>& out);

// The canonical moment of a read that requires as_of.
// Throws: InvalidValue "missing_as_of" (absent, not text counted as given,
// empty or blank); "invalid_as_of".
std::string required_moment(TextArg as_of);

// The alert collection behind the feed, with the room ratio reports given
// by `ratio_of` (room id -> report), so that the binder computes each room's
// report once. now: the canonical moment; window: 1..365.
using RatioFn = std::function<Value(const std::string& room_id)>;
std::vector<Value> collect_alerts(std::string_view corp_id, const std::string& now,
                                  std::int64_t window, std::string_view as_of,
                                  std::string_view as_known_at, const RatioFn& ratio_of);

// The ratio report of a room at the moment (attendance's).
Value ratio_report(std::string_view corp_id, const std::string& room_id, const std::string& now,
                   std::string_view as_known_at);

}  // namespace tby::compliance::detail
