// Provisioning, bulk purge and compensation writes of the store's tables and
// buckets. The module keeps no state: every operation gets its client (or a
// function returning it) and the definitions it works on.
//
// Thread-safe: no shared state; the clients are thread-safe.
//
// Wire shapes sent (DynamoDB JSON 1.0 members, S3 REST through the client):
//   CreateTable  {TableName, KeySchema [corp_id HASH, sk RANGE],
//                 AttributeDefinitions [corp_id S, sk S, (index field S)],
//                 BillingMode PAY_PER_REQUEST, (GlobalSecondaryIndexes [one])}
//   index        {IndexName, KeySchema [corp_id HASH, <field> RANGE],
//                 Projection {ProjectionType ALL}}
//   UpdateTable  {TableName, AttributeDefinitions [<field> S],
//                 GlobalSecondaryIndexUpdates [{Create: index}]}
//   wipe delete  {DeleteRequest: {Key: {corp_id, sk}}}, 25 to a BatchWriteItem
//   PutObject    Bucket, Key, Body, ContentType; under retention also
//                ObjectLockMode COMPLIANCE and ObjectLockRetainUntilDate
//                "YYYY-MM-DDTHH:MM:SS.mmmZ" (now + retain_days * 24 h)
//
// Error codes raised here (all StoreUnavailable, the AWS failure as cause):
//   "sim_unavailable"  a table operation met an unreachable or failing service
//                      (or a table or index that did not turn ACTIVE in time)
//   "blob_unavailable" a bucket or object operation did
// and RuntimeFailure "s3_purge_failed:<key>:<code>" from purge_s3_bucket.
// Any other failure is the client's platform::aws::AwsError, unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/rowshape/rowshape.h"
#include "platform/aws/clients.h"
#include "platform/value/value.h"

namespace tby::tidewash {

using platform::aws::DynamoDb;
using platform::aws::S3;
using DynamoDbFn = std::function<std::shared_ptr<DynamoDb>()>;
using S3Fn = std::function<std::shared_ptr<S3>()>;

// ---- Provisioning -----------------------------------------------------------

// How long provisioning waits for what it created to turn ACTIVE.
struct ActiveWait {
  std::chrono::milliseconds poll_interval{200};
  std::chrono::milliseconds timeout{60000};
};

// Creates every table of `tables` and `seq_table` that the listing (all its
// pages) does not name, in ascending byte order of the names, each with its
// index from `table_gsis` (keyed by entity; entries whose entity is not in
// `tables` are ignored); then adds a missing index to each listed table that
// should have one. Waits (DescribeTable, bounded by `wait`) until every table
// it created, and every index it added or found still being built, is
// ACTIVE. A table that already exists, or is being created by someone else
// ("ResourceInUseException", "ResourceExistsException" from CreateTable),
// counts as created. An existing table that refuses the index with one of
// those codes is busy with another change (still being created, or building
// an index): that is waited out and the index looked for, and asked for,
// again; only an index that the description names counts as done.
// With everything in place it sends one ListTables per listing page and one
// DescribeTable per listed table that has an index.
// REQUIRES: ddb is not null.
// Throws: StoreUnavailable "sim_unavailable" when the service is unreachable
// or failing, or a table or index is not ACTIVE within `wait.timeout`;
// AwsError for any other refusal. What was created before a failure stays.
void ensure_tables(const std::shared_ptr<DynamoDb>& ddb, std::span<const rowshape::TableRow> tables,
                   std::string_view seq_table, std::span<const rowshape::GsiRow> table_gsis,
                   const ActiveWait& wait = {});

struct BucketDef {
  std::string name;
  bool object_lock = false;
};

// Creates each bucket in list order, with Object Lock when asked for. The
// client's region goes along as the location constraint unless it is
// us-east-1. An existing bucket ("BucketAlreadyOwnedByYou",
// "BucketAlreadyExists") is accepted unchanged, Object Lock not looked at.
// An empty list sends nothing. REQUIRES: s3 is not null.
// Throws: StoreUnavailable "blob_unavailable" when S3 is unreachable or
// failing; AwsError for any other refusal (later buckets are not created).
void ensure_buckets(const std::shared_ptr<S3>& s3, const std::vector<BucketDef>& buckets);

// ---- Wipe and purge ---------------------------------------------------------

// Deletes every item of the table or, with a non-empty corp id, of that
// corp's partition only, page by page (each page's deletes finish before the
// next page is read), 25 deletes to a BatchWriteItem, keyed by `corp_id` and
// `sk`; an item lacking either is left. Deletes the service returns
// unprocessed are sent again, with a growing pause, up to 8 times.
// A table that does not exist is nothing to wipe. REQUIRES: ddb is not null.
// Throws: StoreUnavailable "sim_unavailable" when the service is unreachable
// or failing, or deletes still come back unprocessed after the last re-send;
// AwsError otherwise. Items deleted before a failure stay deleted.
void wipe_table_items(const std::shared_ptr<DynamoDb>& ddb, std::string_view table_name,
                      std::string_view corp_id = "");

// wipe_table_items on every table of `tables` in order, then on `seq_table`,
// with one client from one call of `ddb_fn`. A failure ends the run; later
// tables are not wiped. Throws: as wipe_table_items.
void wipe_all_tables(const DynamoDbFn& ddb_fn, std::span<const rowshape::TableRow> tables,
                     std::string_view seq_table, std::string_view corp_id = "");

// Deletes every object version and delete marker of the bucket, or of the
// keys starting with a non-empty `prefix`, one DeleteObjects per listed page
// (the service's default page size). Versions the service refuses to delete
// with "AccessDenied" (under retention), "NoSuchBucket" or "NoSuchKey" stay;
// so does a page whose DeleteObjects call itself is refused with one of these.
// A bucket that does not exist is nothing to purge. Calls `s3_fn` once.
// Throws: RuntimeFailure "s3_purge_failed:<key>:<code>" for a per-object
// error with another code (later pages are not purged); StoreUnavailable
// "blob_unavailable" when S3 is unreachable or failing; AwsError otherwise.
void purge_s3_bucket(const S3Fn& s3_fn, std::string_view bucket, std::string_view prefix = "");

// ---- Pre-images -------------------------------------------------------------

struct RecordKey {
  std::string table;
  std::string corp_id;
  std::string sk;
  auto operator<=>(const RecordKey&) const = default;
};

// What a key held before a commit: the raw item exactly as GetItem returned
// it (DynamoDB wire form), or null when nothing was stored under the key or
// its table does not exist.
struct PreImage {
  RecordKey key;
  Value item;
};
using PreImages = std::vector<PreImage>;

// Reads the stored form of each key, one strongly consistent GetItem each
// (what is put back must be what was really there), in `keys` order; a key given again keeps its first place and
// is not read twice. Never decodes the items. REQUIRES: ddb is not null.
// Throws: StoreUnavailable "sim_unavailable" when the service is unreachable
// or failing; AwsError for any other refusal.
PreImages snapshot_pre_images(const std::shared_ptr<DynamoDb>& ddb,
                              const std::vector<RecordKey>& keys);

// Writes every pre-image back in order, unconditionally: PutItem of the raw
// item, or DeleteItem of the key for a null pre-image.
// REQUIRES: ddb is not null.
// Throws: AwsError of the first failing write, unchanged (a missing table
// included); later entries are not written, earlier ones stay written.
void restore_pre_images(const std::shared_ptr<DynamoDb>& ddb, const PreImages& images);

// ---- Objects ----------------------------------------------------------------

using rowshape::ObjectKey;

// Writes one object with `data` as body and `ctype` as content type. Under
// compliance-mode retention until now + `retain_days` days when `worm` is set
// and also whenever `bucket` == `worm_bucket`; the retention is sent as asked
// even to a bucket without Object Lock. REQUIRES: s3 is not null.
// Throws: AwsError unchanged, whatever the failure (a bucket without Object
// Lock refusing retention: "InvalidRequest").
void put_s3_object(const std::shared_ptr<S3>& s3, std::string_view bucket, std::string_view key,
                   std::string_view data, std::string_view ctype, bool worm,
                   std::int64_t retain_days, std::string_view worm_bucket);

// Deletes each object in list order (DeleteObject without a version: in a
// versioned bucket this leaves a delete marker). An object or bucket already
// gone is skipped. REQUIRES: s3 is not null.
// Throws: StoreUnavailable "blob_unavailable" when S3 is unreachable or
// failing; AwsError for any other refusal (later objects are not deleted).
void cleanup_s3_keys(const std::shared_ptr<S3>& s3, const std::vector<ObjectKey>& keys);

}  // namespace tby::tidewash
