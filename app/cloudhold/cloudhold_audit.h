// The per-corp audit log: one hash-chained entry per write, appended in the
// writer's transaction.
//
// Entry (table "audit_logs", sk = audit_id), fields in this order:
//   audit_id      "AUD-" + the corp's next "AUD" counter value ("AUD-0001")
//   entity_type, entity_id, actor_role, action   as the caller gave them
//   details       sorted spaced JSON of the scrubbed details ("{}" for none)
//   prev_hash     the corp's head before this entry (GENESIS_HASH for the first)
//   entry_hash    audit_entry_hash of the entry's values (the chain text and
//                 its hash are rowshape's, rowshape_texts.h)
//   created_at    canonical timestamp
// Head row: {corp_id, sk = "_audit_head", head = entry_hash of the newest
// committed entry}, written once per corp by the commit of the transaction
// that moved it. Queries leave it out.
//
// Each entry queues the domain event (corp, entity_type "." action,
// entity_id, {"audit_id"}) that the transaction publishes after its commit.
//
// Thread-safe: the chain of a corp is linear within the process under the
// corp's re-entrant lock; transactions stay with their thread.
#pragma once

#include <string>
#include <string_view>

#include "app/rowshape/rowshape.h"
#include "platform/value/value.h"

namespace tby::cloudhold {

// The genesis hash, the chain text and the entry hash, shared with the demo
// seed, which writes its chain without the store.
using rowshape::audit_chain_text;
using rowshape::audit_entry_hash;
using rowshape::GENESIS_HASH;

// Appends one entry for the corp and returns {corp_id, then the nine fields
// in table order} (no sk). `details` is a map or null (null and {} both give
// "{}"); it is scrubbed (validation::scrub_dict) before it is written, hashed
// and stored. `as_of` null or empty means now, otherwise it is the entry's
// created_at in canonical form. Inside a transaction the entry, the counter
// and the head are staged and the event queued; outside one the call opens
// its own transaction for the corp, so the entry and its head are committed
// together and the event is published after that commit.
// Throws: WrongType "not_a_map" (details neither map nor null) and the JSON
// writer's WrongType codes, InvalidValue "invalid_as_of", all before anything
// is staged or counted; the start-up's errors; StoreUnavailable
// "sim_unavailable" (counter or head read; outside a transaction also the
// commit and the event publication, which leaves the entry committed);
// StoreConflict "conflict" from that commit, or when a transaction of another
// corp cannot take this corp's lock (the transaction's rule for a second
// corp's lock, cloudhold_tx.cc).
Value append_audit(std::string_view corp_id, std::string_view entity_type,
                   std::string_view entity_id, std::string_view actor_role,
                   std::string_view action, const Value& details = nullptr,
                   rowshape::TextArg as_of = {});

}  // namespace tby::cloudhold
