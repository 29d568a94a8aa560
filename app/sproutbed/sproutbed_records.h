// Field orders of the eight record types that only the demo seed writes among
// the delivered modules (allergies, immunizations, medication authorizations,
// medication administration log entries, incidents, documents, observations,
// screenings). Any later writer of these tables keeps the same fields in the
// same order after the key fields `corp_id` and `sk` (= the record's id, the
// first field of each list), so that every reader can rely on them.
//
// Thread-safe: constants and a pure function.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::sproutbed {

// Table tby_allergies, prefix "ALRG".
inline constexpr std::array<std::string_view, 9> kAllergyFields = {
    "allergy_id",      "child_id",          "allergen",   "severity",  "reaction_plan",
    "epipen_required", "epipen_expires_at", "created_at", "updated_at"};

// Table tby_immunizations, prefix "IMM"; no updated_at.
inline constexpr std::array<std::string_view, 8> kImmunizationFields = {
    "immunization_id",   "child_id",       "vaccine_code",     "dose_no",
    "administered_date", "exemption_kind", "grace_expires_at", "created_at"};

// Table tby_med_authorizations, prefix "MED"; no updated_at.
inline constexpr std::array<std::string_view, 12> kMedAuthorizationFields = {
    "med_auth_id", "child_id",        "guardian_id",      "med_name",           "dosage",
    "route",       "prescriber_name", "requires_witness", "min_interval_hours", "max_daily_doses",
    "expires_at",  "created_at"};

// Table tby_mar_logs, prefix "MAR"; no updated_at.
inline constexpr std::array<std::string_view, 9> kMarLogFields = {
    "mar_id",           "med_auth_id", "child_id", "administering_staff_id",
    "witness_staff_id", "dose_given",  "note",     "administered_at",
    "created_at"};

// Table tby_incidents, prefix "INC".
inline constexpr std::array<std::string_view, 20> kIncidentFields = {
    "incident_id",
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
    "updated_at",
};

// Table tby_documents, prefix "DOC". The byte fields (s3_key .. size_bytes)
// describe one stored object together, or are all empty with has_bytes false.
inline constexpr std::array<std::string_view, 14> kDocumentFields = {
    "document_id",      "child_id",   "name",        "kind",         "visibility",
    "tagged_child_ids", "s3_key",     "content_ref", "content_type", "has_bytes",
    "sha256",           "size_bytes", "created_at",  "updated_at"};

// Table tby_observations, prefix "OBS"; no updated_at.
inline constexpr std::array<std::string_view, 9> kObservationFields = {
    "observation_id", "child_id",      "staff_id",   "framework", "domain_code",
    "summary",        "media_doc_ids", "visibility", "created_at"};

// Table tby_screenings, prefix "SCRN"; no updated_at. score_json is a map.
inline constexpr std::array<std::string_view, 8> kScreeningFields = {
    "screening_id",        "child_id",   "tool_name",  "chronological_age_months",
    "adjusted_age_months", "score_json", "risk_level", "created_at"};

// The record whose members are `fields` paired with `values`, in order.
// Throws: InvalidValue "seed_row_shape" when the counts differ (a
// programming error in a row table, caught by any run of the seed).
inline Value make_row(std::span<const std::string_view> fields,
                      std::initializer_list<Value> values) {
  if (fields.size() != values.size()) throw InvalidValue("seed_row_shape");
  Value row = Value::object();
  std::size_t i = 0;
  for (const Value& value : values) row[std::string(fields[i++])] = value;
  return row;
}

}  // namespace tby::sproutbed
