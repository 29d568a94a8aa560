// The health module's records: allergies, immunizations, medication
// authorizations, medication administration log entries and incidents. Each
// list is the record's fields in stored order, after the key fields corp_id
// and sk; every writer (the module and the demo seed) builds its rows from it
// with make_row, and readers may rely on the order.
//
// Thread-safe: constants.
#pragma once

#include <array>
#include <string_view>

namespace tby::rowshape {

// Table "allergies", prefix "ALRG".
inline constexpr std::array<std::string_view, 9> kAllergyFields = {
    "allergy_id",      "child_id",          "allergen",   "severity",  "reaction_plan",
    "epipen_required", "epipen_expires_at", "created_at", "updated_at"};

// Table "immunizations", prefix "IMM"; no updated_at.
inline constexpr std::array<std::string_view, 8> kImmunizationFields = {
    "immunization_id",   "child_id",       "vaccine_code",     "dose_no",
    "administered_date", "exemption_kind", "grace_expires_at", "created_at"};

// Table "med_authorizations", prefix "MED"; no updated_at.
inline constexpr std::array<std::string_view, 12> kMedAuthorizationFields = {
    "med_auth_id", "child_id",        "guardian_id",      "med_name",           "dosage",
    "route",       "prescriber_name", "requires_witness", "min_interval_hours", "max_daily_doses",
    "expires_at",  "created_at"};

// Table "mar_logs", prefix "MAR"; no updated_at.
inline constexpr std::array<std::string_view, 9> kMarLogFields = {
    "mar_id",           "med_auth_id", "child_id", "administering_staff_id",
    "witness_staff_id", "dose_given",  "note",     "administered_at",
    "created_at"};

// Table "incidents", prefix "INC".
inline constexpr std::array<std::string_view, 20> kIncidentFields = {"incident_id",
                                                                     "child_id",
                                                                     "other_child_id",
                                                                     "room_id",
                                                                     "incident_kind",
                                                                     "summary",
                                                                     "primary_guardian_summary",
                                                                     "other_guardian_summary",
                                                                     "action_taken",
                                                                     "temp_tenths_f",
                                                                     "status",
                                                                     "acknowledged_by_guardian_id",
                                                                     "acknowledged_at",
                                                                     "resolution_note",
                                                                     "reopen_count",
                                                                     "reopen_reason",
                                                                     "reopened_at",
                                                                     "closed_at",
                                                                     "created_at",
                                                                     "updated_at"};

}  // namespace tby::rowshape
