// CopyObject: a new version of the target made from a stored version.
// Codes raised here: InvalidArgument (copy source, metadata directive,
// version id, lock headers), NoSuchBucket, NoSuchKey, NoSuchVersion,
// InvalidRequest (a copy onto itself without changes, a delete marker as
// source, lock headers on a bucket without Object Lock), MetadataTooLarge.
//
// x-amz-copy-source: "[/]bucket/key[?versionId=id]", the key percent-encoded.
#include <fmt/format.h>

#include "nimbrel/ops/s3_ops.h"
#include "nimbrel/ops/s3_write.h"
#include "platform/text/encoding.h"

namespace nimbrel::s3 {
namespace {

struct CopySource {
  std::string bucket, key;
  std::optional<std::string> version_id;
};

CopySource read_copy_source(std::string_view header) {
  CopySource src;
  std::string_view path = header;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    std::string_view query = path.substr(q + 1);
    path = path.substr(0, q);
    if (!query.starts_with("versionId=")) {
      throw invalid_argument("Unsupported copy source parameter.");
    }
    std::string id = tby::platform::text::percent_decode(query.substr(10));
    if (id != kNullVersion && !decode_version_id(id)) {
      throw invalid_argument("Invalid version id specified");
    }
    src.version_id = id;
  }
  std::string decoded = tby::platform::text::percent_decode(path);
  std::string_view rest = decoded;
  if (rest.starts_with("/")) rest.remove_prefix(1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    throw invalid_argument(
        "Copy Source must mention the source bucket and key: sourcebucket/sourcekey");
  }
  src.bucket = std::string(rest.substr(0, slash));
  src.key = std::string(rest.substr(slash + 1));
  if (src.key.size() > kMaxKeyBytes) throw ApiError(400, "KeyTooLongError", "Your key is too long");
  return src;
}

}  // namespace

HttpResponse copy_object(Context& ctx, const Call& call, const Target& t) {
  CopySource src = read_copy_source(call.http.header("x-amz-copy-source").value_or(""));
  std::string directive(call.http.header("x-amz-metadata-directive").value_or("COPY"));
  if (directive != "COPY" && directive != "REPLACE") {
    throw invalid_argument("Unknown metadata directive.");
  }
  if (src.bucket == t.bucket && src.key == t.key && directive == "COPY" && !src.version_id) {
    throw invalid_request(
        "This copy request is illegal because it is trying to copy an object to itself "
        "without changing the object's metadata, storage class, website redirect location or "
        "encryption attributes.");
  }
  int64_t now = now_millis();
  LockRequest lock = read_lock_headers(call.http, now);
  std::string metadata = directive == "REPLACE" ? read_metadata(call.http) : std::string();
  auto content_type = call.http.header("Content-Type");

  struct Copied {
    BucketRow source_bucket, target_bucket;
    VersionRow source, row;
  };
  Copied out = ctx.store(Store::kS3).transaction([&](Database& db) {
    Copied c;
    c.source_bucket = get_bucket(db, src.bucket);
    c.target_bucket = src.bucket == t.bucket ? c.source_bucket : get_bucket(db, t.bucket);
    auto found = src.version_id ? find_version(db, src.bucket, src.key, *src.version_id, true)
                                : find_latest(db, src.bucket, src.key, true);
    if (!found || (found->delete_marker && !src.version_id)) {
      throw src.version_id ? no_such_version() : no_such_key();
    }
    if (found->delete_marker) {
      throw invalid_request(
          "The source of a copy request may not specifically refer to a delete marker by "
          "version id.");
    }
    if (lock.any() && !c.target_bucket.object_lock) {
      throw invalid_request("Bucket is missing Object Lock Configuration");
    }
    c.source = *found;
    VersionRow& row = c.row;
    row.bucket = t.bucket;
    row.key = t.key;
    row.body = std::move(found->body);
    row.size = found->size;
    row.etag = found->etag;
    row.checksum = found->checksum;
    row.last_modified_ms = now;
    if (directive == "REPLACE") {
      row.content_type = content_type ? std::string(*content_type) : "binary/octet-stream";
      row.metadata = metadata;
    } else {
      row.content_type = found->content_type;
      row.metadata = found->metadata;
    }
    row.lock_mode = lock.mode;
    row.retain_until_ms = lock.retain_until_ms;
    apply_default_retention(c.target_bucket, row, now);
    write_version(db, c.target_bucket, row);
    row.body.clear();
    return c;
  });

  pugi::xml_document doc;
  auto root = new_reply(doc, "CopyObjectResult");
  add_text(root, "ETag", out.row.etag);
  add_text(root, "LastModified", iso8601(out.row.last_modified_ms));
  HttpResponse resp = xml_reply(doc);
  add_version_header(resp.headers, out.target_bucket, out.row);
  if (out.source_bucket.versioning != Versioning::kUnversioned ||
      out.source.version_id != kNullVersion) {
    resp.headers.emplace_back("x-amz-copy-source-version-id", out.source.version_id);
  }
  return resp;
}

}  // namespace nimbrel::s3
