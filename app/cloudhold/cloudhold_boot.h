// Lazy provisioning and start-up of the store.
//
// Nothing starts when the program loads. The first data operation on any
// thread runs the bootstrap once, under the process-wide re-entrant boot
// lock, in this order (a step runs only when the one before succeeded):
//   1. tables and their missing indexes   (tidewash::ensure_tables)
//   2. buckets tby-docs, then tby-evidence-worm with Object Lock
//   3. the key ring                      (sealcraft::ensure_keyring)
//   4. the receipt-signing key           (sealcraft::ensure_signing_key)
//   5. each only when its service is configured: SSM parameter
//      "/tby/config/default_list_limit" = "200" (overwritten every time);
//      SQS queues "tby-expiry-alerts-q" and "tby-compliance-dlq"; SNS topic
//      "tby-safeguarding-alerts"; EventBridge bus "tby-safeguarding-bus"
//      (an existing bus is fine)
// then marks the store ready. A failed bootstrap leaves it not ready; the next
// data operation starts again from step 1. Store calls made by the bootstrap
// on its own thread neither wait nor bootstrap again. While a DynamoDB client
// is injected the lazy bootstrap does nothing.
//
// Thread-safe: the flags and handles are atomics, written under the boot lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tby::cloudhold {

inline constexpr std::string_view SSM_LIMIT_PARAM = "/tby/config/default_list_limit";
inline constexpr std::string_view SQS_EXPIRY_QUEUE = "tby-expiry-alerts-q";
inline constexpr std::string_view SQS_DLQ_QUEUE = "tby-compliance-dlq";
inline constexpr std::string_view SNS_TOPIC_NAME = "tby-safeguarding-alerts";
inline constexpr std::string_view EVENT_BUS_NAME = "tby-safeguarding-bus";

// Runs the lazy bootstrap unless the store is ready or a DynamoDB client is
// injected; returns at once on the bootstrapping thread itself.
// Throws: the failing step's error (StoreUnavailable "sim_unavailable" or
// "blob_unavailable" for unreachable services; other provisioning errors
// unchanged).
void ensure_ready();
// The same operation under its internal name.
void ensure_infra_ready();

// Runs every step now, ready or not, then marks the store ready. For the host.
// Throws: as ensure_ready.
void bootstrap_store();

// How long a default list limit read from SSM is used before it is read
// again: a changed parameter is followed within this time.
inline constexpr std::chrono::milliseconds kListLimitFreshFor{1000};

// The default list limit: DEFAULT_LIST_LIMIT (200) when SSM is not configured
// or the parameter is missing or empty; else the stored value (decimal
// integer syntax, surrounding whitespace allowed) through validate_limit.
// While SSM is configured the answer of one GetParameter call serves every
// call that starts less than kListLimitFreshFor after that call started; a
// read that fails or finds a value it refuses is not kept, so the next call
// reads again. A reset of the store forgets the kept value.
// Throws: InvalidValue "invalid_limit" for a value outside 1..500,
// InvalidValue "invalid_list_limit_param" for a value that is not an integer;
// StoreUnavailable "sim_unavailable"; the start-up's errors.
std::int64_t get_default_list_limit();

}  // namespace tby::cloudhold
