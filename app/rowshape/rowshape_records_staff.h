// The staff module's records: staff members, clearances, room briefings and
// shifts. Each list is the record's fields in stored order, after the key
// fields corp_id and sk; every writer (the module and the demo seed) builds
// its rows from it with make_row, and readers may rely on the order.
//
// Thread-safe: constants.
#pragma once

#include <array>
#include <string_view>

namespace tby::rowshape {

// Table "staff", prefix "STF".
inline constexpr std::array<std::string_view, 9> kStaffFields = {
    "staff_id", "full_name",     "role_title", "home_room_id", "linked_guardian_id",
    "status",   "status_reason", "created_at", "updated_at"};

// Table "staff_clearances", prefix "CRED".
inline constexpr std::array<std::string_view, 8> kStaffClearanceFields = {
    "clearance_id", "staff_id",   "clearance_kind", "certificate_no",
    "issued_at",    "expires_at", "created_at",     "updated_at"};

// Table "room_briefings", prefix "BRIEF".
inline constexpr std::array<std::string_view, 7> kRoomBriefingFields = {
    "briefing_id", "staff_id",   "room_id",   "acknowledged_at",
    "is_valid",    "created_at", "updated_at"};

// Table "staff_shifts", prefix "SHIFT".
inline constexpr std::array<std::string_view, 10> kStaffShiftFields = {
    "shift_id",       "staff_id",      "room_id",         "status",     "clocked_in_at",
    "clocked_out_at", "override_used", "override_reason", "created_at", "updated_at"};

}  // namespace tby::rowshape
