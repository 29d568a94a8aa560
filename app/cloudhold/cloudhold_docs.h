// Document objects: bytes kept in the object store under a digest of their
// content, written at once or staged with the caller's transaction, and read
// back with an integrity check.
//
// Object key: corp_id "/" document_id "/" first 16 hex digits of the SHA-256
// of the bytes ".bin", such as "alpha-corp/DOC-0001/3f1a2b4c5d6e7f80.bin".
// Fallback read key (neither key nor digest named): corp_id "/" document_id.
// Stored object: the bytes with their content type, nothing else; an evidence
// object (the evidence flag set, or the evidence bucket named) also carries
// Object Lock mode COMPLIANCE until the write time plus retain_days days. The
// flag does not move an object to the evidence bucket: into the documents
// bucket, which has no Object Lock, such a write is refused at the service.
//
// Error codes: StoreUnavailable "blob_unavailable" (object service
// unreachable or refusing); RuntimeFailure "doc_bytes_missing" (a named
// object is not there); NotFound "doc_bytes_not_uploaded" (no object under
// the fallback key); RuntimeFailure "doc_bytes_corrupt" (the bytes do not
// hash to the named digest).
//
// Thread-safe: staging touches only the calling thread's transaction; direct
// writes and reads share the cached object client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rowshape/rowshape.h"

namespace tby::cloudhold {

inline constexpr std::string_view kDefaultContentType = "application/octet-stream";
inline constexpr std::int64_t kDefaultRetainDays = 2555;

// The object key of the header comment; the third part is all of sha256_hex
// when it is shorter than 16 characters.
std::string s3_blob_key(std::string_view corp_id, std::string_view document_id,
                        std::string_view sha256_hex);

struct S3PutOptions {
  std::string bucket = std::string(rowshape::S3_BUCKET);
  bool worm = false;  // write under retention
  std::int64_t retain_days = kDefaultRetainDays;
};

// Stores `data` (empty bytes included) for the document and returns (object
// key, 64-hex digest). Makes the store ready and the buckets exist on every
// call. In a transaction the upload is staged (evidence objects in
// s3_worm_staged, others in s3_staged) and written by the commit; otherwise
// it is written now.
// Throws: the start-up's and the bucket check's errors; direct write:
// StoreUnavailable "blob_unavailable". Staging itself does not fail.
std::pair<std::string, std::string> s3_put_bytes(
    std::string_view corp_id, std::string_view child_id, std::string_view document_id,
    std::string_view data, std::string_view content_type = kDefaultContentType,
    const S3PutOptions& opts = {});

struct S3GetOptions {
  std::string s3_key = {};      // the recorded key; empty: derived
  std::string sha256_hex = {};  // the recorded digest; empty: no check
  std::string bucket = std::string(rowshape::S3_BUCKET);
};

// The (bytes, content type) of a stored document object. The key is s3_key
// when given, else s3_blob_key of the digest when given, else the fallback
// key. A content type the object lacks reads as application/octet-stream.
// The digest check compares the text exactly (upper-case hex fails).
// child_id is accepted and not used. A named key outside corp_id "/" is
// treated as missing, without a call: it cannot be one of this corp's.
// Throws: RuntimeFailure "doc_bytes_missing" when a key or digest was named
// and the object or bucket is missing (or the key is another corp's); NotFound "doc_bytes_not_uploaded"
// when neither was; RuntimeFailure "doc_bytes_corrupt"; StoreUnavailable
// "blob_unavailable"; the start-up's errors.
std::pair<std::string, std::string> s3_get_bytes(std::string_view corp_id,
                                                 std::string_view child_id,
                                                 std::string_view document_id,
                                                 const S3GetOptions& opts = {});

// Deletes the objects (missing ones skipped); nothing at all for an empty
// list. On failure logs "s3 <stage> cleanup failed: <error>" as a warning and
// throws the mapped error (StoreUnavailable "blob_unavailable").
void cleanup_s3_keys(const std::vector<rowshape::ObjectKey>& keys, std::string_view stage);

// Deletes the objects in list order (missing ones skipped), then every object
// under each folder prefix, through the store's own client. Nothing is logged:
// the caller reports and retries.
// Throws: StoreUnavailable "blob_unavailable" when S3 is unreachable or
// failing; RuntimeFailure "s3_purge_failed:<key>:<code>" for a folder object
// that could not be deleted; AwsError for any other refusal.
void delete_s3_objects(const std::vector<rowshape::ObjectKey>& keys,
                       const std::vector<std::string>& folders);

}  // namespace tby::cloudhold
