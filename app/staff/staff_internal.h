// What the staff operations share among themselves: record building and
// cleaning, the partition reads, eligibility from rows already read, and
// the staff view. Not for other modules.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value/value.h"

namespace tby::staff::detail {

using FieldList = std::span<const std::string_view>;

// The tables of other areas read here.
inline constexpr std::string_view ROOMS_TABLE = "rooms";
inline constexpr std::string_view ATTENDANCE_TABLE = "attendance";
inline constexpr std::string_view CHILDREN_TABLE = "children";

// "STF-" / "ROOM-" and four or more ASCII digits, the whole text.
bool is_staff_id(std::string_view text);
bool is_room_id(std::string_view text);

// The record without corp_id and sk: the present fields of `fields` in that
// order, then any other fields in the order they come.
Value view_of(const Value& row, FieldList fields);

// A field of a stored record as text: the text itself, "" when it is
// missing or not text.
std::string text_of(const Value& row, std::string_view field);

// True when the record's field is exactly the boolean true.
bool is_true(const Value& row, std::string_view field);

// True when the one record is visible at the stamps (rowshape::visible_at).
// Throws: InvalidValue "invalid_as_of" for a malformed stamp.
bool visible(const Value& row, std::string_view as_of, std::string_view as_known_at);

// One equality condition of a partition read: the field holds this text.
struct Equals {
  std::string_view field;
  std::string_view value;
};

// The corp's rows of `table` whose every condition holds, read consistently
// and filtered by the service, in the table's order with the open
// transaction's staged writes laid over, each cut to sk and `fields` (all
// fields when `fields` is empty).
// Throws: the store's errors.
std::vector<Value> partition_rows(std::string_view table, std::string_view corp_id,
                                  const std::vector<Equals>& where,
                                  const std::vector<std::string_view>& fields = {});

// The member's clearances as the store holds them (no point in time).
// Throws: the store's errors.
std::vector<Value> member_clearances(std::string_view corp_id, std::string_view staff_id);

// The eligibility {eligible, reasons} of a stored member at the stamps
// (as_of "" for none), given the member's clearances as stored; today is the
// date of `now`. nullopt when the member is not visible at the stamps.
// Throws: InvalidValue "invalid_as_of" for a malformed stamp.
std::optional<Value> eligibility_of(const Value& staff_row, const std::vector<Value>& clearances,
                                    std::string_view as_of, std::string_view as_known_at,
                                    std::string_view now);

// The eligible flag of eligibility_of, false when the member is not visible.
bool is_eligible(const Value& staff_row, const std::vector<Value>& clearances,
                 std::string_view as_of, std::string_view as_known_at, std::string_view now);

// The StaffView of a stored member (see staff.h): its own briefings are the
// entries of `briefings` with its staff_id, in that list's order.
Value staff_view(const Value& staff_row, bool eligible, const std::vector<Value>& briefings);


// The (present children, effective children per staff member) of a room for
// the clock-out guard: the room's maximum (at least 1; 1 without a room or
// a numeric maximum), lowered to the statutory value of the youngest present
// child whose record can be aged, taken on `age_date` (YYYY-MM-DD).
// Throws: decrypt_pii's codes, InvalidValue "invalid_date"; the store's errors.
std::pair<std::int64_t, std::int64_t> room_effective_ratio(std::string_view corp_id,
                                                           std::string_view room_id,
                                                           const Value& room,
                                                           std::string_view age_date);

}  // namespace tby::staff::detail
