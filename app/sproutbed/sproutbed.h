// The demo tenant seed: fills the store with one complete, linked demo corp
// ("alpha-corp") through a raw DynamoDB client, without transactions, corp
// locks, audit entries or events.
//
// Thread-compatible: run it from one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/rowshape/rowshape.h"
#include "platform/aws/clients.h"

namespace tby::sproutbed {

// Seals a plain text with the given associated data; returns the sealed text.
using EncFn = std::function<std::string(std::string_view plaintext, std::string_view aad)>;
// The keyed token of (corp id, purpose word, value).
using HmacFn = std::function<std::string(std::string_view corp_id, std::string_view purpose,
                                         std::string_view value)>;
// Stores one document object for (corp id, child id, document id, bytes,
// content type); returns (object key, SHA-256 hex of the bytes).
using S3PutFn = std::function<std::pair<std::string, std::string>(
    std::string_view corp_id, std::string_view child_id, std::string_view document_id,
    std::string_view data, std::string_view content_type)>;

// Does nothing when the marker row (sk = sentinel_sk) of "alpha-corp" exists
// in seq_table; otherwise writes the demo corp's records, each with a
// conditional put that leaves an existing key unchanged, then one counter row
// per name of COUNTER_NAMES (n = that name's seeded count, 0 for none), then
// the marker row {done: true}, last. Without the marker, the corp may hold
// only what an interrupted run of the seed left (the demo audit head, and
// counters at their seeded values); any other counter or audit head means
// the store has issued ids there, and nothing is written. The demo
// credentials come from settings (sproutbed_internal.h, DemoCredentials).
// REQUIRES: ddb is not null.
// Throws: StoreUnavailable "sim_unavailable" when a read or a write meets an
// unreachable service; StoreConflict "seed_corp_not_empty" for a corp that
// holds data of its own; InvalidValue "invalid_seed_setting" /
// "duplicate_seed_setting" for a bad credential setting (before any write);
// InvalidValue "unknown_table" when `tables` lacks an entity the seed writes;
// a failed condition is ignored; other errors, the callbacks' included,
// unchanged.
void seed_alpha_corp(const std::shared_ptr<platform::aws::DynamoDb>& ddb,
                     std::span<const rowshape::TableRow> tables, std::string_view seq_table,
                     std::string_view sentinel_sk, const EncFn& enc_fn, const HmacFn& hmac_fn,
                     const S3PutFn& s3_put_fn);

}  // namespace tby::sproutbed
