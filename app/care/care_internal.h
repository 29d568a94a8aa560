// What the care operations share among themselves: the id patterns, the
// lookups of other areas' records, the views, the partition read and the
// list pipeline. Not for other modules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rowshape/rowshape_clock.h"
#include "platform/value/value.h"

namespace tby::care::detail {

// "CHD-" / "ROOM-" and four or more ASCII digits, the whole text.
bool chd_id_re(std::string_view text);
bool room_id_re(std::string_view text);

// The id when it is required text of one word matching `pattern`.
// Throws: InvalidValue `code` otherwise.
std::string require_id(const Value& value, std::string_view code,
                       bool (*pattern)(std::string_view));

// The child's stored record.
// Throws: NotFound "child_not_found" when there is none; InvalidValue
// "child_erased" for a crypto-shredded child when `refuse_shredded`; the
// store's errors.
Value child_or_404(std::string_view corp_id, std::string_view child_id,
                   bool refuse_shredded = true);

// The staff id checked as one word of at most 20 characters ("" allowed)
// and, when not empty, naming a staff record (its status plays no part).
// Throws: InvalidValue `code` for the form; NotFound "staff_not_found"; the
// store's errors.
std::string require_staff(std::string_view corp_id, const Value& staff_id, std::string_view code);

// One record of another area (or this one) by key, read consistently, as a
// read that decides a write must be. Null when there is none.
// Throws: the store's errors.
Value read_record(std::string_view table, std::string_view corp_id, std::string_view sk);

// The corp's records of the table whose fields equal the texts of `where`
// (field -> text; a record without the field is not kept), each cut to
// `fields` when that is not empty, in the store's order. The service filters
// and cuts, so a long history does not travel whole; in a transaction the
// read is consistent. Throws: the store's errors.
std::vector<Value> read_partition(std::string_view table, std::string_view corp_id,
                                  const std::vector<std::pair<std::string, std::string>>& where,
                                  const std::vector<std::string>& fields = {});

// The record without corp_id and sk: the declared fields it holds in the
// declared order, then any others in the order held.
Value wire_clean(const Value& row, std::span<const std::string_view> fields);

// The field's value, or null when the record lacks it.
const Value* field_of(const Value& row, std::string_view field);
// The field's text, or "" when it is missing or not text.
std::string text_of(const Value& row, std::string_view field);

// The server clock as an instant (rowshape::utc_now).
rowshape::Instant server_now();

// What a list operation asks of the list pipeline.
struct ListQuery {
  std::string_view corp_id;
  std::string_view table;
  std::string_view id_field;  // the second part of the newest-first key
  std::vector<std::pair<std::string, std::string>> filters;  // (field, text); "" is no filter
  const Value& limit;
  const Value& offset;
  std::string_view as_of;
  std::string_view as_known_at;
};

// A list of the Parts' shape: limit and offset checked; an empty list for a
// blank filter; the bounds checked before the read; the rows matching every
// non-empty filter and visible at the stamps, newest first by (created_at,
// id) with a missing or unreadable created_at last, cut to the page.
// REQUIRES: the corp has been checked.
// Throws: "invalid_limit"; "invalid_offset"; "invalid_as_of"; the store's
// errors.
std::vector<Value> list_page(const ListQuery& q);

// The bottle's view at `now` (a canonical stamp).
Value bottle_view(const Value& row, std::string_view now);
// The episode's view at `now` (a canonical stamp).
Value episode_view(const Value& row, std::string_view now);

}  // namespace tby::care::detail
