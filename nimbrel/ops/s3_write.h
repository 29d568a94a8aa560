// What PutObject and CopyObject share: the request's lock and metadata
// headers, and storing a new version as the bucket's versioning state says.
// Thread-safe: stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "nimbrel/ops/s3_common.h"

namespace nimbrel::s3 {

struct LockRequest {
  std::string mode;  // "COMPLIANCE", "GOVERNANCE" or empty
  int64_t retain_until_ms = 0;
  bool any() const { return !mode.empty(); }
};

// Reads x-amz-object-lock-mode and x-amz-object-lock-retain-until-date.
// Throws: InvalidArgument (400) when only one is sent, the mode is unknown,
// the date is not ISO 8601 or not after `now`.
LockRequest read_lock_headers(const HttpRequest& http, int64_t now);

// The x-amz-meta-* headers as a JSON object text, names lower-cased, repeated
// names joined with ",". Throws: MetadataTooLarge (400) past 2 KB.
std::string read_metadata(const HttpRequest& http);

// The request with an aws-chunked body (x-amz-content-sha256: STREAMING-...,
// or Content-Encoding aws-chunked) decoded: "<hex size>[;chunk-signature=..]
// CRLF <data> CRLF" chunks up to a zero-size one, then trailer lines (such as
// x-amz-checksum-crc32:...) that become headers, then CRLF. Chunk signatures
// are not checked. nullopt when the body is not aws-chunked.
// Throws: IncompleteBody (400) when the framing is broken or the size differs
// from x-amz-decoded-content-length.
std::optional<HttpRequest> decode_aws_chunked(const HttpRequest& http);

// Adds x-amz-version-id unless the bucket was never versioned.
void add_version_header(HeaderList& headers, const BucketRow& bucket, const VersionRow& row);

// Gives `row` the bucket's default retention when it has none of its own;
// a year counts as 365 days.
void apply_default_retention(const BucketRow& bucket, VersionRow& row, int64_t now);

// Stores `row` as the key's newest version: a fresh version id when
// versioning is enabled, otherwise "null" in place of the old null version.
// Sets row.seq and row.version_id. REQUIRES: inside db.transaction.
void write_version(Database& db, const BucketRow& bucket, VersionRow& row);

}  // namespace nimbrel::s3
