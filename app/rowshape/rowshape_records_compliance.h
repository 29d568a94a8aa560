// The compliance module's records: activities and erasure requests. Each list
// is the record's fields in stored order, after the key fields corp_id and
// sk; every writer (the module and the demo seed) builds its rows from it
// with make_row, and readers may rely on the order.
//
// Thread-safe: constants.
#pragma once

#include <array>
#include <string_view>

namespace tby::rowshape {

// Table "activities", prefix "ACT".
inline constexpr std::array<std::string_view, 14> kActivityFields = {
    "activity_id",   "kind",         "summary",    "due_at",    "child_id",
    "staff_id",      "enrollment_id", "incident_id", "status",   "resolution_note",
    "cancel_reason", "completed_at", "created_at", "updated_at"};

// Table "erasure_requests", prefix "ERAS".
inline constexpr std::array<std::string_view, 10> kErasureRequestFields = {
    "erasure_id", "child_id",  "subject_ref",  "requested_by_guardian_id",
    "reason",     "status",    "hold_reasons", "shredded_at",
    "created_at", "updated_at"};

}  // namespace tby::rowshape
