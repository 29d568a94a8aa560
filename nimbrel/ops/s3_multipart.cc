// Multipart uploads: CreateMultipartUpload, UploadPart, CompleteMultipartUpload,
// AbortMultipartUpload, ListParts. Codes raised here: NoSuchBucket,
// NoSuchUpload, InvalidArgument (part number, lock headers), InvalidRequest
// (lock headers on a bucket without Object Lock), MalformedXML, InvalidPart,
// InvalidPartOrder, EntityTooSmall, InvalidDigest, BadDigest.
//
// The object's ETag is the quoted hex MD5 of the parts' binary MD5s, joined,
// followed by "-<number of parts>", as S3 makes it.
#include <fmt/format.h>

#include "nimbrel/ops/s3_ops.h"
#include "nimbrel/ops/s3_write.h"
#include "nimbrel/store/s3_uploads.h"

namespace nimbrel::s3 {
namespace {

constexpr int64_t kMaxPartNumber = 10000;
constexpr int64_t kMinPartBytes = 5 * 1024 * 1024;

ApiError no_such_upload() {
  return ApiError(404, "NoSuchUpload",
                  "The specified upload does not exist. The upload ID may be invalid, or the "
                  "upload may have been aborted or completed.");
}

ApiError invalid_part() {
  return ApiError(400, "InvalidPart",
                  "One or more of the specified parts could not be found.  The part may not "
                  "have been uploaded, or the specified entity tag may not match the part's "
                  "entity tag.");
}

// A decimal in [lo, hi], or nullopt.
std::optional<int64_t> bounded_number(std::string_view text, int64_t lo, int64_t hi) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

std::string unquoted(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return std::string(etag);
}

UploadRow get_upload(Database& db, const Call& call, const Target& t) {
  get_bucket(db, t.bucket);
  const std::string* id = call.query_param("uploadId");
  auto row = id ? find_upload(db, *id, t.bucket, t.key) : std::nullopt;
  if (!row) throw no_such_upload();
  return *row;
}

}  // namespace

HttpResponse create_multipart_upload(Context& ctx, const Call& call, const Target& t) {
  int64_t now = now_millis();
  LockRequest lock = read_lock_headers(call.http, now);
  auto content_type = call.http.header("Content-Type");
  UploadRow row{new_upload_id(),
                t.bucket,
                t.key,
                now,
                content_type ? std::string(*content_type) : "binary/octet-stream",
                read_metadata(call.http),
                lock.mode,
                lock.retain_until_ms};
  ctx.store(Store::kS3).transaction([&](Database& db) {
    BucketRow b = get_bucket(db, t.bucket);
    if (lock.any() && !b.object_lock) {
      throw invalid_request("Bucket is missing Object Lock Configuration");
    }
    insert_upload(db, row);
  });
  pugi::xml_document doc;
  auto root = new_reply(doc, "InitiateMultipartUploadResult");
  add_text(root, "Bucket", t.bucket);
  add_text(root, "Key", t.key);
  add_text(root, "UploadId", row.upload_id);
  return xml_reply(doc);
}

HttpResponse upload_part(Context& ctx, const Call& call, const Target& t) {
  const std::string* number = call.query_param("partNumber");
  auto part_number = number ? bounded_number(*number, 1, kMaxPartNumber) : std::nullopt;
  if (!part_number) {
    throw invalid_argument("Part number must be an integer between 1 and 10000, inclusive");
  }
  std::optional<HttpRequest> decoded = decode_aws_chunked(call.http);
  const HttpRequest& http = decoded ? *decoded : call.http;
  check_integrity(http);
  PartRow part{*part_number, "\"" + encode_hex(md5_bytes(http.body)) + "\"",
               static_cast<int64_t>(http.body.size()), now_millis(), http.body};
  ctx.store(Store::kS3).transaction([&](Database& db) {
    UploadRow upload = get_upload(db, call, t);
    put_part(db, upload.upload_id, part);
  });
  HttpResponse resp;
  resp.status = 200;
  resp.headers.emplace_back("ETag", part.etag);
  return resp;
}

HttpResponse complete_multipart_upload(Context& ctx, const Call& call, const Target& t) {
  pugi::xml_document request;
  auto root = parse_body(request, call.http.body, "CompleteMultipartUpload");
  std::vector<std::pair<int64_t, std::string>> wanted;  // part number, etag
  for (auto part : root.children("Part")) {
    auto number = child_text(part, "PartNumber");
    auto etag = child_text(part, "ETag");
    auto n = number ? bounded_number(*number, 1, kMaxPartNumber) : std::nullopt;
    if (!n || !etag) throw malformed_xml();
    if (!wanted.empty() && *n <= wanted.back().first) {
      throw ApiError(400, "InvalidPartOrder",
                     "The list of parts was not in ascending order. Parts must be ordered by "
                     "part number.");
    }
    wanted.emplace_back(*n, unquoted(*etag));
  }
  if (wanted.empty()) throw malformed_xml();

  int64_t now = now_millis();
  struct Done {
    BucketRow bucket;
    VersionRow row;
  };
  Done done = ctx.store(Store::kS3).transaction([&](Database& db) {
    UploadRow upload = get_upload(db, call, t);
    BucketRow bucket = get_bucket(db, t.bucket);
    auto parts = load_parts(db, upload.upload_id, true);
    VersionRow row;
    std::string digests;
    size_t next = 0;
    for (size_t i = 0; i < wanted.size(); ++i) {
      while (next < parts.size() && parts[next].part_number < wanted[i].first) ++next;
      if (next == parts.size() || parts[next].part_number != wanted[i].first ||
          unquoted(parts[next].etag) != wanted[i].second) {
        throw invalid_part();
      }
      const PartRow& p = parts[next];
      if (i + 1 < wanted.size() && p.size < kMinPartBytes) {
        throw ApiError(400, "EntityTooSmall",
                       "Your proposed upload is smaller than the minimum allowed object size.");
      }
      digests += md5_bytes(p.body);
      row.body += p.body;
    }
    row.bucket = t.bucket;
    row.key = t.key;
    row.etag = fmt::format("\"{}-{}\"", encode_hex(md5_bytes(digests)), wanted.size());
    row.size = static_cast<int64_t>(row.body.size());
    row.content_type = upload.content_type;
    row.metadata = upload.metadata;
    row.last_modified_ms = now;
    row.lock_mode = upload.lock_mode;
    row.retain_until_ms = upload.retain_until_ms;
    apply_default_retention(bucket, row, now);
    write_version(db, bucket, row);
    delete_upload(db, upload.upload_id);
    row.body.clear();
    return Done{bucket, row};
  });
  pugi::xml_document doc;
  auto result = new_reply(doc, "CompleteMultipartUploadResult");
  add_text(result, "Location", fmt::format("/{}/{}", t.bucket, t.key));
  add_text(result, "Bucket", t.bucket);
  add_text(result, "Key", t.key);
  add_text(result, "ETag", done.row.etag);
  HttpResponse resp = xml_reply(doc);
  add_version_header(resp.headers, done.bucket, done.row);
  return resp;
}

HttpResponse abort_multipart_upload(Context& ctx, const Call& call, const Target& t) {
  ctx.store(Store::kS3).transaction([&](Database& db) {
    UploadRow upload = get_upload(db, call, t);
    delete_upload(db, upload.upload_id);
  });
  HttpResponse resp;
  resp.status = 204;
  return resp;
}

HttpResponse list_parts(Context& ctx, const Call& call, const Target& t) {
  int64_t after = 0, max_parts = 1000;
  if (const std::string* m = call.query_param("part-number-marker")) {
    auto v = bounded_number(*m, 0, kMaxPartNumber);
    if (!v) throw invalid_argument("Invalid part number marker");
    after = *v;
  }
  if (const std::string* m = call.query_param("max-parts")) {
    auto v = bounded_number(*m, 0, 2147483647);
    if (!v) throw invalid_argument("Invalid max parts");
    max_parts = std::min<int64_t>(*v, 1000);
  }
  UploadRow upload;
  std::vector<PartRow> parts;
  ctx.store(Store::kS3).transaction([&](Database& db) {
    upload = get_upload(db, call, t);
    parts = load_parts(db, upload.upload_id, false, after, max_parts + 1);
  });
  bool truncated = static_cast<int64_t>(parts.size()) > max_parts;
  if (truncated) parts.resize(static_cast<size_t>(max_parts));
  pugi::xml_document doc;
  auto root = new_reply(doc, "ListPartsResult");
  add_text(root, "Bucket", t.bucket);
  add_text(root, "Key", t.key);
  add_text(root, "UploadId", upload.upload_id);
  add_text(root, "PartNumberMarker", std::to_string(after));
  if (truncated && !parts.empty()) {
    add_text(root, "NextPartNumberMarker", std::to_string(parts.back().part_number));
  }
  add_text(root, "MaxParts", std::to_string(max_parts));
  add_text(root, "IsTruncated", truncated ? "true" : "false");
  for (const auto& p : parts) {
    auto e = root.append_child("Part");
    add_text(e, "PartNumber", std::to_string(p.part_number));
    add_text(e, "LastModified", iso8601(p.last_modified_ms));
    add_text(e, "ETag", p.etag);
    add_text(e, "Size", std::to_string(p.size));
  }
  add_text(root, "StorageClass", "STANDARD");
  return xml_reply(doc);
}

}  // namespace nimbrel::s3
