// The learning module's records: documents, observations and screenings. Each
// list is the record's fields in stored order, after the key fields corp_id
// and sk; every writer (the module and the demo seed) builds its rows from it
// with make_row, and readers may rely on the order.
//
// Thread-safe: constants.
#pragma once

#include <array>
#include <string_view>

namespace tby::rowshape {

// Table "documents", prefix "DOC". The byte fields (s3_key .. size_bytes)
// describe one stored object together, or are all empty with has_bytes false.
inline constexpr std::array<std::string_view, 14> kDocumentFields = {
    "document_id",      "child_id",   "name",        "kind",         "visibility",
    "tagged_child_ids", "s3_key",     "content_ref", "content_type", "has_bytes",
    "sha256",           "size_bytes", "created_at",  "updated_at"};

// Table "observations", prefix "OBS"; no updated_at.
inline constexpr std::array<std::string_view, 9> kObservationFields = {
    "observation_id", "child_id",      "staff_id",   "framework", "domain_code",
    "summary",        "media_doc_ids", "visibility", "created_at"};

// Table "screenings", prefix "SCRN"; no updated_at. score_json is a map.
inline constexpr std::array<std::string_view, 8> kScreeningFields = {
    "screening_id",        "child_id",   "tool_name",  "chronological_age_months",
    "adjusted_age_months", "score_json", "risk_level", "created_at"};

}  // namespace tby::rowshape
