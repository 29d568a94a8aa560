// The enrollment module's records: rooms, waitlist entries, enrollments and
// enrollment requirements. Each list is the record's fields in stored order,
// after the key fields corp_id and sk; every writer (the module and the demo
// seed) builds its rows from it with make_row, and readers may rely on the
// order.
//
// Thread-safe: constants.
#pragma once

#include <array>
#include <string_view>

namespace tby::rowshape {

// Table "rooms", prefix "ROOM".
inline constexpr std::array<std::string_view, 10> kRoomFields = {"room_id",
                                                                 "name",
                                                                 "age_min_months",
                                                                 "age_max_months",
                                                                 "licensed_capacity",
                                                                 "max_ratio_children_per_staff",
                                                                 "nap_ratio_children_per_staff",
                                                                 "allow_infant_mixing",
                                                                 "created_at",
                                                                 "updated_at"};

// Table "waitlist", prefix "WAIT".
inline constexpr std::array<std::string_view, 13> kWaitlistEntryFields = {
    "waitlist_id",        "child_id",   "room_id",          "priority_tier", "priority_rank",
    "desired_start_date", "status",     "offer_expires_at", "offered_at",    "accepted_at",
    "resolved_at",        "created_at", "updated_at"};

// Table "enrollments", prefix "ENR".
inline constexpr std::array<std::string_view, 11> kEnrollmentFields = {
    "enrollment_id", "child_id", "room_id",     "schedule_pattern", "start_date", "waitlist_id",
    "sibling_rank",  "status",   "enrolled_at", "created_at",       "updated_at"};

// Table "enrollment_requirements", prefix "REQ".
inline constexpr std::array<std::string_view, 12> kEnrollmentRequirementFields = {
    "requirement_id", "enrollment_id", "child_id",     "req_kind",    "status",     "due_at",
    "is_overdue",     "document_id",   "waive_reason", "resolved_at", "created_at", "updated_at"};

}  // namespace tby::rowshape
