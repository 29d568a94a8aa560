// The attendance module's records: attendance with its check-in index, room
// transfers and emergency musters. Each list is the record's fields in stored
// order, after the key fields corp_id and sk; every writer (the module and
// the demo seed) builds its rows from it with make_row, and readers may rely
// on the order.
//
// Thread-safe: constants.
#pragma once

#include <array>
#include <string_view>

namespace tby::rowshape {

// Table "attendance", prefix "ATT", as check-in writes it. pickup_pin is
// sealed; pass_code_hash is the presented pass's token.
inline constexpr std::array<std::string_view, 14> kAttendanceFields = {"attendance_id",
                                                                       "child_id",
                                                                       "room_id",
                                                                       "guardian_id",
                                                                       "pickup_pin",
                                                                       "pass_code_hash",
                                                                       "client_event_id",
                                                                       "status",
                                                                       "checked_in_by_guardian_id",
                                                                       "checked_out_by_guardian_id",
                                                                       "checked_in_at",
                                                                       "checked_out_at",
                                                                       "created_at",
                                                                       "updated_at"};

// The demo seed's attendance rows: without checked_in_by_guardian_id (the
// guardian who checked the child in is guardian_id) and with the check-out
// fields in another order. Readers go by name, never by position.
inline constexpr std::array<std::string_view, 13> kSeedAttendanceFields = {
    "attendance_id",
    "child_id",
    "room_id",
    "guardian_id",
    "pickup_pin",
    "pass_code_hash",
    "client_event_id",
    "status",
    "checked_in_at",
    "checked_out_at",
    "checked_out_by_guardian_id",
    "created_at",
    "updated_at"};

// Table "attendance_dedupe", sk = "in:" (check-in) or "out:" (check-out) +
// the client event id.
inline constexpr std::array<std::string_view, 2> kAttendanceDedupeFields = {"attendance_id",
                                                                            "created_at"};

// Table "room_transfers", prefix "XFER".
inline constexpr std::array<std::string_view, 11> kRoomTransferFields = {
    "transfer_id",        "child_id",    "from_room_id", "to_room_id", "reason",    "status",
    "accepting_staff_id", "accepted_at", "cancelled_at", "created_at", "updated_at"};

// Table "emergency_musters", prefix "MSTR"; subjects is a list of
// kMusterSubjectFields maps.
inline constexpr std::array<std::string_view, 7> kMusterFields = {
    "muster_id", "reason", "status", "subjects", "closed_at", "created_at", "updated_at"};

// One member of a muster's subjects.
inline constexpr std::array<std::string_view, 5> kMusterSubjectFields = {
    "subject_kind", "subject_id", "room_id", "status", "updated_at"};

}  // namespace tby::rowshape
