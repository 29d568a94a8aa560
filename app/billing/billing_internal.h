// What the billing operations share among themselves: the stored-integer
// reader, checked arithmetic, id and period checks, the wire form, the list
// frame, and the payer split rules. Not for other modules.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/value.h"

namespace tby::billing::detail {

using FieldList = std::span<const std::string_view>;

// The tables of other areas read here.
inline constexpr std::string_view CHILDREN_TABLE = "children";
inline constexpr std::string_view CUSTODY_TABLE = "custody_links";
inline constexpr std::string_view ENROLLMENTS_TABLE = "enrollments";
inline constexpr std::string_view ATTENDANCE_TABLE = "attendance";

// The one reader of stored integers (cents, percents, counts). An absent or
// null field, or "", is 0 when absent_is_zero, else refused.
// Throws: InvalidValue "invalid_number" for a float, text, boolean, another
// kind, or an unsigned value above INT64_MAX.
std::int64_t stored_int(const Value& row, std::string_view field, bool absent_is_zero = false);

// a + b and a * b, refused rather than wrapped.
// Throws: InvalidValue "invalid_number" on overflow.
std::int64_t checked_add(std::int64_t a, std::int64_t b);
std::int64_t checked_mul(std::int64_t a, std::int64_t b);

// A field of a stored record as text: "" when missing or not text.
std::string text_of(const Value& row, std::string_view field);

// The checked id: required, one word, `prefix` + "-" + four or more digits.
// Throws: InvalidValue `code`.
std::string require_id(const Value& value, std::string_view prefix, std::string_view code);

// The period: text "YYYY-MM" (ASCII digits, nothing more) with a month 1..12.
// Throws: InvalidValue `code`.
std::string require_period(const Value& value, std::string_view code);

// The record without corp_id and sk: the present fields of `fields` in that
// order, then any other fields in the order they come.
Value wire(Value row, FieldList fields);

// The first two steps of every list: the page bounds.
struct Page {
  std::optional<std::int64_t> limit;
  std::int64_t offset = 0;
};
// Throws: "missing_corp"; "invalid_limit"; "invalid_offset".
Page open_list(std::string_view corp_id, const Value& limit, const Value& offset);

// The rest of a list from the rows read: visibility, `keep`, newest first
// by (created_at instant, id text) with each stamp parsed once, the page,
// the wire form.
// Throws: InvalidValue "invalid_as_of" for a malformed stamp.
std::vector<Value> close_list(std::vector<Value> rows, std::string_view as_of,
                              std::string_view as_known_at,
                              const std::function<bool(const Value&)>& keep,
                              std::string_view id_field, FieldList fields, const Page& page);

// Newest first as close_list orders; stable.
void sort_newest_first(std::vector<Value>& rows, std::string_view id_field);

// ---- Replay look-up rows (in the caller's transaction) --------------------------

// The records of `table` that the look-up row `replay_sk` names, read by key
// in the transaction (consistent), in the row's order; a record no longer
// stored is left out. Empty when there is no look-up row.
// Throws: the store's errors.
std::vector<Value> replayed_records(std::string_view corp_id, std::string_view table,
                                    const std::string& replay_sk);

// Stages the look-up row naming `ids`, made at `now`.
// Throws: the store's errors.
void put_replay(std::string_view corp_id, const std::string& replay_sk,
                const std::vector<std::string>& ids, std::string_view now);

// ---- Payer splits -------------------------------------------------------------

struct Split {
  std::string guardian_id;
  std::int64_t percent = 0;
};

struct SplitList {
  std::vector<Split> entries;  // in the order given
  std::set<std::string> guardians;
};

// The child's paying guardians: financial payers of its custody links,
// less every guardian with a court order on any of them; ascending, once.
// Throws: the store's errors.
std::vector<std::string> payer_guardian_ids(std::string_view corp_id, std::string_view child_id);

// The split list of a request, given the payers already read.
// Throws: InvalidValue "invalid_split_allocation" / "guardian_not_payer".
SplitList validate_splits(const Value& payer_splits, const std::vector<std::string>& payers);

// The split list as stored on an invoice (a list of {guardian_id, percent}).
Value splits_value(const SplitList& splits);

// The length of the split list's compact sorted JSON text.
std::size_t compact_length(const Value& splits);

// gross divided by the percents, the parts adding up to gross: each floor,
// then one cent more for the largest remainders (ties by guardian id).
// REQUIRES: gross >= 0.
// Throws: InvalidValue "invalid_split_allocation" when the parts do not add
// up (percents not summing to 100); "invalid_number" on overflow.
std::map<std::string, std::int64_t> allocate_largest_remainder(std::int64_t gross,
                                                               const std::vector<Split>& splits);

}  // namespace tby::billing::detail
