// S3's storage: buckets and object versions in nimbrel's SQLite database.
//
// Layout:
//   s3_buckets(name PK, region, created_ms, versioning, object_lock,
//              default_mode, default_days, default_years)
//   s3_versions(seq PK, bucket, key, version_id, is_delete_marker, content_type,
//               etag, size, last_modified_ms, lock_mode, retain_until_ms,
//               metadata, checksum, body)
//     index (bucket, key, seq DESC) for "newest first within a key" scans,
//     unique (bucket, key, version_id).
//   s3_counter(next): the last sequence number handed out.
// A version's seq comes from one counter shared by every bucket, so it only
// grows, and a higher seq is a newer version. Version ids are "null" for the
// version an unversioned (or suspended) bucket keeps, otherwise
// encode_version_id(seq): 24 lower-case hex digits, 16 of seq scrambled by a
// fixed 64-bit permutation and 8 of a check hash, so a forged or mistyped id is told apart
// from one that merely no longer exists.
//
// Every function here REQUIRES: called inside db.transaction(...).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/store/db.h"

namespace nimbrel::s3 {

// Persisted: values are fixed, never reorder.
enum class Versioning : int64_t { kUnversioned = 0, kEnabled = 1, kSuspended = 2 };

struct BucketRow {
  std::string name;
  std::string region;
  int64_t created_ms = 0;
  Versioning versioning = Versioning::kUnversioned;
  bool object_lock = false;
  // Default retention of new versions: mode empty for none; one of days or
  // years is set.
  std::string default_mode;
  int64_t default_days = 0;
  int64_t default_years = 0;
};

struct VersionRow {
  std::string bucket;
  std::string key;
  int64_t seq = 0;
  std::string version_id;  // "null" or encode_version_id(seq)
  bool delete_marker = false;
  std::string content_type;
  std::string etag;  // quoted hex MD5
  int64_t size = 0;
  int64_t last_modified_ms = 0;
  std::string lock_mode;        // "COMPLIANCE", "GOVERNANCE" or empty
  int64_t retain_until_ms = 0;  // 0: no retention
  std::string metadata;         // JSON object of x-amz-meta-* (names lower-case)
  std::string checksum;         // "x-amz-checksum-sha256:<base64>" as sent, or empty
  std::string body;             // filled only when asked for
};

inline constexpr std::string_view kNullVersion = "null";

// Creates the S3 tables if they do not exist.
void create_schema(Database& db);

// The version id of a sequence number (see the layout above).
std::string encode_version_id(int64_t seq);
// The sequence number of an id made by encode_version_id, or nullopt for any
// other text (including "null").
std::optional<int64_t> decode_version_id(std::string_view id);

std::optional<BucketRow> find_bucket(Database& db, std::string_view name);
// Adds the bucket; false when one of that name exists already.
bool insert_bucket(Database& db, const BucketRow& row);
void set_versioning(Database& db, std::string_view bucket, Versioning state);
// Stores object_lock and the default retention fields of `row`.
void set_lock_configuration(Database& db, const BucketRow& row);
// Removes the bucket row (the caller checked it is empty).
void delete_bucket(Database& db, std::string_view bucket);
// Every bucket, by name.
std::vector<BucketRow> list_buckets(Database& db);
// True when the bucket holds any version or delete marker.
bool bucket_has_versions(Database& db, std::string_view bucket);

// Hands out the next sequence number.
int64_t next_seq(Database& db);
// Stores `row` as given (seq and version_id already set).
void insert_version(Database& db, const VersionRow& row);
// The newest version or delete marker of a key; the body only when asked.
std::optional<VersionRow> find_latest(Database& db, std::string_view bucket,
                                      std::string_view key, bool with_body);
// That version of a key (version_id "null" included).
std::optional<VersionRow> find_version(Database& db, std::string_view bucket,
                                       std::string_view key, std::string_view version_id,
                                       bool with_body);
// Replaces a version's retention (mode empty: none).
void set_retention(Database& db, int64_t seq, std::string_view mode, int64_t retain_until_ms);
// Removes one version row; nothing when it is absent.
void delete_version(Database& db, int64_t seq);

// Visits versions (without bodies) in key order, newest first within a key,
// starting at the first row whose key is >= from_key. Stops when `visit`
// returns false.
void scan_versions(Database& db, std::string_view bucket, std::string_view from_key,
                   const std::function<bool(const VersionRow&)>& visit);

}  // namespace nimbrel::s3
