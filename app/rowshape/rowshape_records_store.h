// The store's own rows: audit log entries with the chain head, counters and
// the seed's marker. Each list is the record's fields in stored order, after
// the key fields corp_id and sk; every writer (the module and the demo seed)
// builds its rows from it with make_row, and readers may rely on the order.
//
// Thread-safe: constants.
#pragma once

#include <array>
#include <string_view>

namespace tby::rowshape {

// Table "audit_logs", prefix "AUD"; details is the sorted JSON text that
// entry_hash covers.
inline constexpr std::array<std::string_view, 9> kAuditEntryFields = {
    "audit_id", "entity_type", "entity_id",  "actor_role", "action",
    "details",  "prev_hash",   "entry_hash", "created_at"};

// Table "audit_logs", sk = AUDIT_HEAD_SK: the hash the chain ends with.
inline constexpr std::array<std::string_view, 1> kAuditHeadFields = {"head"};

// The sequences table, sk = the counter name: the last number issued.
inline constexpr std::array<std::string_view, 1> kCounterFields = {"n"};

// The sequences table, sk = the seed's marker: written last by a complete
// seed.
inline constexpr std::array<std::string_view, 1> kSeedMarkerFields = {"done"};

}  // namespace tby::rowshape
