// The store's own header: everything of cloudhold.h, and the parts only the
// store, its tests and the benchmarks of the store reach: the transaction
// state and its commit (cloudhold_tx.h), the service clients and the error
// mapping (cloudhold_clients.h), the event fan-out (cloudhold_events.h), the
// provisioning steps and the internals of the record operations, the audit
// chain and the key ring. Other modules include cloudhold.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_clients.h"
#include "app/cloudhold/cloudhold_events.h"
#include "app/cloudhold/cloudhold_tx.h"
#include "app/sealcraft/sealcraft.h"
#include "platform/value/value.h"

namespace tby::cloudhold {

// ---- Start-up (the steps of cloudhold_boot.h) -----------------------------------

// The bootstrap steps. ensure_buckets is also called before every document
// upload. Throws: as the tidewash operations they call.
void ensure_tables();
void ensure_buckets();
// Throws: StoreUnavailable "sim_unavailable" (mapped); later steps skipped.
void ensure_messaging_and_config();

// The messaging handles set by the bootstrap; nullopt while none is stored
// (an empty text when the creation reply carried none). Read without a lock.
std::optional<std::string> sqs_queue_url();
std::optional<std::string> sqs_dlq_url();
std::optional<std::string> sns_topic_arn();

// The process-wide boot lock, for the store reset and the cache reset.
std::recursive_mutex& boot_lock();

// True once a bootstrap completed (and no reset since).
bool is_ready();

// Clears the messaging handles and the ready mark, so that the next data
// operation provisions again. REQUIRES: the caller holds boot_lock().
void mark_not_ready();

namespace detail {

// Written only by inject_ddb_client.
void set_ddb_injected(bool injected);
bool ddb_injected();
// How many bootstraps ran to completion in this process (tests).
std::int64_t bootstrap_count();
// Test seam: the clock that ages the kept default list limit (empty: the
// steady clock). Set it only while no other thread uses the store.
using SteadyClockFn = std::function<std::chrono::steady_clock::time_point()>;
void set_limit_clock(SteadyClockFn clock);

// ---- Record operations ----------------------------------------------------------

// The DynamoDB key {corp_id: {S}, sk: {S}} of one row.
Value key_attr(std::string_view corp_id, std::string_view sk);

// Reads the stored rows of `keys` (physical table, corp, sk) that `tx` has
// not read yet, with consistent BatchGetItem calls (100 keys each), and
// remembers them in tx.reads, so that the reads that follow make no call.
// Throws: StoreUnavailable "sim_unavailable"; codec errors.
void read_ahead(TxState& tx, const std::vector<StageKey>& keys);

// Not thread-safe (a plain value): the optional parts of one query.
struct QueryOptions {
  std::string index_name;  // empty: the table itself
  bool skip_audit_head = false;
  bool consistent = false;  // ConsistentRead (never with an index)
  // (field, value): staged puts whose field's text form differs drop out.
  std::optional<std::pair<std::string, std::string>> staged_filter;
  // The query's FilterExpression, as a map of fields to values (null: none).
  // The service leaves out a stored row that does not match, so a staged put
  // that matches and is missing from the answer may still replace a stored
  // row: such keys are read (read_ahead) and, when stored, keep the place of
  // their key rather than following the stored rows.
  const Value* filtered_by = nullptr;
};
// The paginated Query behind both list operations, with the transaction
// overlay. query_base holds the Query members other than TableName.
std::vector<Value> run_ddb_query(std::string_view table, std::string_view corp_id,
                                 const Value& query_base, const QueryOptions& opts = {});

// The text form used by the in-memory field comparisons: "" for an absent
// value (missing, null, "", 0, false); text unchanged; integers as decimal
// digits; anything else as tby::text_form.
std::string field_text(const Value* value);

// ---- Audit chain ------------------------------------------------------------------

// The corp's head as the calling thread's transaction sees it: the
// transaction's own head for the corp when it has one, else the stored head
// row (GENESIS_HASH when there is none or its head is empty), which an open
// transaction then remembers. Throws: StoreUnavailable "sim_unavailable".
std::string get_audit_head(std::string_view corp_id);

// ---- Key ring ---------------------------------------------------------------------

// The current key ring (cached by sealcraft).
sealcraft::KeyRingPtr ring();
// The secrets accessor as a factory.
sealcraft::SecretsFn secrets_factory();

}  // namespace detail
}  // namespace tby::cloudhold
