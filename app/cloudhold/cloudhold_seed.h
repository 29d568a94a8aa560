// The host's maintenance entry points: seeding the demo corp and emptying the
// store.
//
// Error codes: the errors of the start-up, the seed (sproutbed.h), and the
// purge (tidewash.h) and key-ring (sealcraft.h) operations, unchanged.
//
// Thread-safe: reset_store runs wholly under the boot lock; seed_all takes no
// lock of its own beyond the start-up's.
#pragma once

#include <string_view>

namespace tby::cloudhold {

// Makes the store ready, then seeds the demo corp through the raw DynamoDB
// client (no transaction, corp lock, audit entry or event), with encrypt_pii,
// hmac_token and s3_put_bytes as its callbacks. A second run finds the seed's
// marker row and writes nothing.
// Throws: the start-up's and the seed's errors unchanged.
void seed_all();

// Under the boot lock, in this order: deletes every item of every table (only
// the corp's items when corp_id is not empty), the objects of both buckets
// (only those under corp_id "/"), forgets the cached key ring and the
// messaging handles and marks the store not ready. The stored key ring, the
// KMS keys, the client cache and an injected client stay. A failing step
// stops the reset: later steps do not run and the ready mark stays.
// Throws: StoreUnavailable "sim_unavailable" / "blob_unavailable";
// RuntimeFailure "s3_purge_failed:<key>:<code>"; other AwsError unchanged.
void reset_store(std::string_view corp_id = "");

}  // namespace tby::cloudhold
