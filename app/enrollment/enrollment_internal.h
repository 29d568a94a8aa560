// What the enrollment operations share among themselves: the reply builders,
// the id patterns, the readers of stored fields and the reads that decide a
// write. Not for other modules.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/enrollment/enrollment.h"
#include "app/rowshape/rowshape.h"
#include "platform/value/value.h"

namespace tby::enrollment::detail {

// The child and room id patterns: the prefix, "-" and four or more digits.
bool child_id_re(std::string_view text);
bool room_id_re(std::string_view text);

// The child and room ids of a new waitlist entry or enrollment, checked in
// this order: the child id is a CHD id (else child_code), the room id a ROOM
// id (else room_code), both one word; the child is stored (else child_code)
// and not crypto-shredded (kChildErased); the room is stored (else
// room_code). Both are read as they are now, whatever the stamps.
// Throws: InvalidValue with those codes; the store's errors.
struct ChildAndRoom {
  std::string child;
  std::string room;
};
ChildAndRoom child_and_room(std::string_view corp_id, const Value& child_id, const Value& room_id,
                            std::string_view child_code, std::string_view room_code);

// A new map of `row` without corp_id and sk: the members named in `fields`
// in that order, then any other member in the row's order. A member named in
// `blank` stands as "" in its place when it is missing or empty.
Value clean_wire(const Value& row, std::span<const std::string_view> fields,
                 std::span<const std::string_view> blank = {});

// The room and enrollment replies (clean_wire with their field lists).
Value room_view(const Value& row);
Value enrollment_view(const Value& row);
// The waitlist reply at the point in time `now` (canonical): desired_start_date
// "" when missing or empty, is_offer_expired appended.
Value waitlist_view(const Value& row, std::string_view now);
// The requirement reply at `now`: document_id and waive_reason "" when missing
// or empty, is_overdue recomputed in place.
Value requirement_view(const Value& row, std::string_view now);

// True when `now` (canonical) is strictly later than the stored stamp, read
// with parse_ir_timestamp; when either side does not read, now's text is
// compared with the stamp's text form.
bool later_than(std::string_view now, const Value& stamp);

// The member's text, or "" when it is missing or not text.
std::string text_field(const Value& row, std::string_view field);

// The member read as an integer: a JSON integer, a float cut toward zero, a
// boolean 0/1, a text of an optionally signed decimal integer.
// Throws: WrongType "invalid_record" for anything else, missing included.
std::int64_t stored_int(const Value& row, std::string_view field);

// True when the one record is visible at the stamps (rowshape::visible_at).
// Throws: InvalidValue "invalid_as_of" for a malformed stamp.
bool visible(const Value& row, std::string_view as_of, std::string_view as_known_at);

// The instant of the member created_at; rowshape::LEAST_INSTANT when it is
// missing, not text or unreadable.
rowshape::Instant created_instant(const Value& row);

// The rows ordered by key_of (ascending, or descending when newest_first;
// stable), cut to the page (offset, limit), each made a reply by view_of.
template <class KeyOf, class ViewOf>
std::vector<Value> ordered_page(const std::vector<Value>& rows, KeyOf key_of, bool newest_first,
                                std::int64_t offset, std::optional<std::int64_t> limit,
                                ViewOf view_of) {
  using Key = decltype(key_of(rows.front()));
  std::vector<std::pair<Key, const Value*>> order;
  order.reserve(rows.size());
  for (const Value& row : rows) order.emplace_back(key_of(row), &row);
  std::stable_sort(order.begin(), order.end(), [newest_first](const auto& a, const auto& b) {
    return newest_first ? b.first < a.first : a.first < b.first;
  });
  order = rowshape::slice_page(std::move(order), offset, limit);
  std::vector<Value> views;
  views.reserve(order.size());
  for (const auto& entry : order) views.push_back(view_of(*entry.second));
  return views;
}

// The list_waitlist page of the corp's entries `rows`: visible at the stamps,
// filtered, ordered and cut, each a reply at `now`.
// Throws: as list_waitlist after its checks.
std::vector<Value> waitlist_page(std::vector<Value> rows, const ListWaitlistOptions& opts,
                                 std::string_view now, std::int64_t offset,
                                 std::optional<std::int64_t> limit);

// Reads that decide a write, from the table itself and never through a
// secondary index (an index may lag behind the table), strongly consistent:
// the stored record as it is now (null when none), and the corp's records
// whose text member `field` equals `value` (filtered by the service).
// Inside a transaction they see its staged writes.
// Throws: the store's errors.
Value gate_get(std::string_view table, std::string_view corp_id, std::string_view sk);
std::vector<Value> gate_where(std::string_view table, std::string_view corp_id,
                              std::string_view field, std::string_view value);

}  // namespace tby::enrollment::detail
