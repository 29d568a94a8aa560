// The texts that bind stored values to their place: the audit chain text and
// its hash, the associated data of a sealed field, and the dedupe text of a
// child. The store and the demo seed build them here so that rows written by
// either read back under the other.
//
// Audit chain text: prev_hash "|" audit_id "|" entity_type "|" entity_id "|"
// actor_role "|" action "|" details "|" created_at, nothing escaped (a "|"
// inside a value is kept as it is).
// Sealed-field associated data: corp_id "|" table "|" record id "|" field,
// e.g. "alpha-corp|children|CHD-0001|dob", the table being the entity name.
// Child dedupe text: lower(first_name) "|" lower(last_name) "|" dob, with
// platform::text::lower and the dob as given.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tby::rowshape {

// The prev_hash of a corp's first audit entry and the head of a corp without
// one: 64 zeros.
inline constexpr std::string_view GENESIS_HASH =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The audit chain text of the header comment. Throws: std::bad_alloc only.
std::string audit_chain_text(std::string_view prev_hash, std::string_view audit_id,
                             std::string_view entity_type, std::string_view entity_id,
                             std::string_view actor_role, std::string_view action,
                             std::string_view details, std::string_view created_at);

// Lower-case hex SHA-256 of audit_chain_text of the same values.
// Throws: std::bad_alloc only.
std::string audit_entry_hash(std::string_view prev_hash, std::string_view audit_id,
                             std::string_view entity_type, std::string_view entity_id,
                             std::string_view actor_role, std::string_view action,
                             std::string_view details, std::string_view created_at);

// The associated data of a sealed field, as in the header comment; empty
// parts are kept between their separators. Throws: std::bad_alloc only.
std::string sealed_field_aad(std::string_view corp_id, std::string_view table,
                             std::string_view record_id, std::string_view field);

// The child dedupe text of the header comment (the input of the keyed
// token, not the token). Throws: std::bad_alloc only.
std::string child_dedupe_text(std::string_view first_name, std::string_view last_name,
                              std::string_view dob);

}  // namespace tby::rowshape
