// The children module's records: the child and its dedupe index entry. Each
// list is the record's fields in stored order, after the key fields corp_id
// and sk; every writer (the module and the demo seed) builds its rows from it
// with make_row, and readers may rely on the order.
//
// Thread-safe: constants.
#pragma once

#include <array>
#include <string_view>

namespace tby::rowshape {

// Table "children", prefix "CHD". first_name, last_name and dob are sealed;
// dedupe_hash is the record's own index key.
inline constexpr std::array<std::string_view, 15> kChildFields = {
    "child_id",         "first_name",    "last_name",      "dob",
    "dedupe_hash",      "subject_ref",   "party_ref",      "gestational_weeks",
    "primary_language", "medical_notes", "excluded_until", "erasure_status",
    "legal_hold",       "created_at",    "updated_at"};

// Table "child_dedupe", sk = the dedupe token.
inline constexpr std::array<std::string_view, 2> kChildDedupeFields = {"child_id", "created_at"};

}  // namespace tby::rowshape
