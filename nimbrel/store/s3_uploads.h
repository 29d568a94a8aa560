// S3's multipart uploads in progress, beside the object versions (see
// s3_store.h for those).
//
// Layout:
//   s3_uploads(upload_id PK, bucket, key, created_ms, content_type, metadata,
//              lock_mode, retain_until_ms)
//   s3_parts(upload_id, part_number, etag, size, last_modified_ms, body),
//     primary key (upload_id, part_number)
// An upload id is 32 random lower-case hex digits.
//
// Every function here REQUIRES: called inside db.transaction(...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/store/db.h"

namespace nimbrel::s3 {

struct UploadRow {
  std::string upload_id;
  std::string bucket;
  std::string key;
  int64_t created_ms = 0;
  std::string content_type;
  std::string metadata;  // JSON object text, as VersionRow::metadata
  std::string lock_mode;
  int64_t retain_until_ms = 0;
};

struct PartRow {
  int64_t part_number = 0;
  std::string etag;  // quoted hex MD5 of the part
  int64_t size = 0;
  int64_t last_modified_ms = 0;
  std::string body;  // filled only when asked for
};

// Creates the upload tables if they do not exist.
void create_upload_schema(Database& db);

// 32 random hex digits. Throws: std::runtime_error when the generator fails.
std::string new_upload_id();

void insert_upload(Database& db, const UploadRow& row);
// The upload, or nullopt when it does not exist (or belongs to another key).
std::optional<UploadRow> find_upload(Database& db, std::string_view upload_id,
                                     std::string_view bucket, std::string_view key);
// Stores a part, replacing one of the same number.
void put_part(Database& db, std::string_view upload_id, const PartRow& part);
// The upload's parts by number, from the first above `after`, at most `limit`.
std::vector<PartRow> load_parts(Database& db, std::string_view upload_id, bool with_bodies,
                                int64_t after = 0, int64_t limit = 10000);
// Removes the upload and its parts.
void delete_upload(Database& db, std::string_view upload_id);
// Removes every upload of a bucket (the bucket is being deleted).
void delete_bucket_uploads(Database& db, std::string_view bucket);

}  // namespace nimbrel::s3
