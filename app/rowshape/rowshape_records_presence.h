// Derived presence rows: one per child checked in and one per open shift,
// table "presence" (rowshape::DERIVED_TABLES, not one of TABLES), so that
// the writers' gates ("who is present, which shifts are open") read a
// handful of rows whatever the length of the history. Each row is written,
// changed or removed in the same transaction as the record it derives from:
//   sk          the source record's sk: an attendance id ("ATT-0001") or a
//               shift id ("SHIFT-0001")
//   kind        PRESENCE_CHILD or PRESENCE_STAFF
//   subject_id  the child id of the attendance, the staff id of the shift
//   room_id     the room the child is checked in to, or the shift's room
//   created_at  the source record's created_at as stored, so that a reader
//               can apply the record's visibility at a stamp without it
// Rows written before created_at was kept lack that field; a reader then
// takes it from the source record.
// The row PRESENCE_COMPLETE_SK marks a corp whose rows are complete; until
// it is there, the attendance module rebuilds them from the record tables.
//
// Thread-safe: constants and pure functions.
#pragma once

#include <array>
#include <string_view>

#include "app/rowshape/rowshape_records.h"

namespace tby::rowshape {

inline constexpr std::string_view PRESENCE_TABLE = "presence";
inline constexpr std::string_view PRESENCE_COMPLETE_SK = "_complete";
inline constexpr std::string_view PRESENCE_CHILD = "child";
inline constexpr std::string_view PRESENCE_STAFF = "staff";

inline constexpr std::array<std::string_view, 4> kPresenceFields = {"kind", "subject_id",
                                                                    "room_id", "created_at"};

// The marker row: when the rows were made complete.
inline constexpr std::array<std::string_view, 1> kPresenceCompleteFields = {"created_at"};

// The presence row of an open shift (sk: the shift id).
inline Value shift_presence_row(std::string_view staff_id, std::string_view room_id,
                                const Value& created_at) {
  return make_row(kPresenceFields, {PRESENCE_STAFF, staff_id, room_id, created_at});
}

// The presence row of a child checked in (sk: the attendance id).
inline Value child_presence_row(std::string_view child_id, std::string_view room_id,
                                const Value& created_at) {
  return make_row(kPresenceFields, {PRESENCE_CHILD, child_id, room_id, created_at});
}

}  // namespace tby::rowshape
