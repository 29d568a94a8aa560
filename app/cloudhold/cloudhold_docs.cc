#include "app/cloudhold/cloudhold_docs.h"

#include <string>

#include "app/cloudhold/cloudhold_internal.h"
#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"

namespace tby::cloudhold {

std::string s3_blob_key(std::string_view corp_id, std::string_view document_id,
                        std::string_view sha256_hex) {
  std::string key;
  key.reserve(corp_id.size() + document_id.size() + 22);
  key.append(corp_id).append("/").append(document_id).append("/");
  key.append(sha256_hex.substr(0, 16)).append(".bin");
  return key;
}

std::pair<std::string, std::string> s3_put_bytes(std::string_view corp_id,
                                                 std::string_view child_id,
                                                 std::string_view document_id,
                                                 std::string_view data,
                                                 std::string_view content_type,
                                                 const S3PutOptions& opts) {
  ensure_ready();
  ensure_buckets();
  std::string digest = platform::crypto::sha256_hex(data);
  std::string key = s3_blob_key(corp_id, document_id, digest);
  const bool evidence = opts.worm || opts.bucket == rowshape::S3_WORM_BUCKET;

  if (TxState* tx = current_tx()) {
    StagedBlob blob{opts.bucket,       key,
                    std::string(child_id), std::string(data),
                    std::string(content_type), opts.retain_days};
    (evidence ? tx->s3_worm_staged : tx->s3_staged).push_back(std::move(blob));
    return {std::move(key), std::move(digest)};
  }
  with_mapping("blob_unavailable", [&] {
    put_s3_object(opts.bucket, key, data, content_type, evidence, opts.retain_days);
  });
  return {std::move(key), std::move(digest)};
}

std::pair<std::string, std::string> s3_get_bytes(std::string_view corp_id,
                                                 std::string_view child_id,
                                                 std::string_view document_id,
                                                 const S3GetOptions& opts) {
  ensure_infra_ready();
  const bool has_reference = !opts.s3_key.empty() || !opts.sha256_hex.empty();
  // Every key the store writes starts with its corp; a key outside that
  // prefix would read another tenant's document.
  const std::string corp_prefix = std::string(corp_id) + "/";
  if (!opts.s3_key.empty() && !opts.s3_key.starts_with(corp_prefix)) {
    throw RuntimeFailure("doc_bytes_missing");
  }
  std::string key;
  if (!opts.s3_key.empty()) {
    key = opts.s3_key;
  } else if (!opts.sha256_hex.empty()) {
    key = s3_blob_key(corp_id, document_id, opts.sha256_hex);
  } else {
    key = std::string(corp_id) + "/" + std::string(document_id);
  }

  platform::aws::S3Object object;
  try {
    object = s3()->get_object(opts.bucket, key);
  } catch (...) {
    const std::string code = rowshape::err_code(std::current_exception());
    if (code == "NoSuchKey" || code == "NoSuchBucket") {
      if (has_reference) throw RuntimeFailure("doc_bytes_missing", std::current_exception());
      throw NotFound("doc_bytes_not_uploaded", std::current_exception());
    }
    raise_mapped(std::current_exception(), "blob_unavailable");
  }
  if (!opts.sha256_hex.empty() && platform::crypto::sha256_hex(object.body) != opts.sha256_hex) {
    throw RuntimeFailure("doc_bytes_corrupt");
  }
  std::string ctype =
      object.content_type.empty() ? std::string(kDefaultContentType) : object.content_type;
  return {std::move(object.body), std::move(ctype)};
}

}  // namespace tby::cloudhold
