// Writing and reading objects. Codes raised here: NoSuchBucket, NoSuchKey,
// NoSuchVersion, MethodNotAllowed (a version that is a delete marker),
// InvalidArgument (lock headers, version ids, metadata), InvalidRequest
// (lock headers on a bucket without Object Lock, or without an integrity
// header), InvalidDigest, BadDigest, MetadataTooLarge, InvalidRange,
// PreconditionFailed, NoSuchObjectLockConfiguration.
#include <fmt/format.h>

#include "nimbrel/ops/s3_ops.h"
#include "nimbrel/ops/s3_write.h"

namespace nimbrel::s3 {
namespace {

struct Range {
  int64_t first = 0, last = 0;
};

// Parses one "bytes=a-b" range; nullopt when the header should be ignored.
// Throws: InvalidRange (416) when it selects nothing of the object.
std::optional<Range> read_range(std::string_view header, int64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  auto dash = header.find('-');
  if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  auto number = [](std::string_view s) -> std::optional<int64_t> {
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  auto a = number(header.substr(0, dash));
  auto b = number(header.substr(dash + 1));
  Range r;
  if (!a) {
    if (!b || dash != 0) return std::nullopt;
    if (*b == 0 || size == 0) {
      throw ApiError(416, "InvalidRange", "The requested range is not satisfiable");
    }
    r.first = *b >= size ? 0 : size - *b;
    r.last = size - 1;
  } else {
    if (dash + 1 != header.size() && !b) return std::nullopt;
    if (b && *b < *a) return std::nullopt;
    if (*a >= size) throw ApiError(416, "InvalidRange", "The requested range is not satisfiable");
    r.first = *a;
    r.last = b ? std::min(*b, size - 1) : size - 1;
  }
  return r;
}

}  // namespace

HttpResponse put_object(Context& ctx, const Call& call, const Target& t) {
  std::optional<HttpRequest> decoded = decode_aws_chunked(call.http);
  const HttpRequest& http = decoded ? *decoded : call.http;
  int64_t now = now_millis();
  LockRequest lock = read_lock_headers(http, now);
  if (auto hold = http.header("x-amz-object-lock-legal-hold"); hold && *hold == "ON") {
    throw not_implemented("Object Lock legal hold");
  }
  bool has_integrity = check_integrity(http);
  std::string metadata = read_metadata(http);
  auto content_type = http.header("Content-Type");

  VersionRow row;
  row.key = t.key;
  row.content_type = content_type ? std::string(*content_type) : "binary/octet-stream";
  row.etag = "\"" + encode_hex(md5_bytes(http.body)) + "\"";
  row.size = static_cast<int64_t>(http.body.size());
  row.last_modified_ms = now;
  row.lock_mode = lock.mode;
  row.retain_until_ms = lock.retain_until_ms;
  row.metadata = std::move(metadata);
  row.checksum = checksum_header(http);
  row.body = http.body;

  BucketRow bucket = ctx.store(Store::kS3).transaction([&](Database& db) {
    BucketRow b = get_bucket(db, t.bucket);
    if (lock.any() && !b.object_lock) {
      throw invalid_request("Bucket is missing Object Lock Configuration");
    }
    apply_default_retention(b, row, now);
    if (!row.lock_mode.empty() && !has_integrity) {
      throw invalid_request(
          "Content-MD5 OR x-amz-checksum- HTTP header is required for Put Object requests "
          "with Object Lock parameters");
    }
    row.bucket = t.bucket;
    write_version(db, b, row);
    return b;
  });

  HttpResponse resp;
  resp.status = 200;
  resp.headers.emplace_back("ETag", row.etag);
  add_version_header(resp.headers, bucket, row);
  if (!row.checksum.empty()) {
    auto colon = row.checksum.find(':');
    resp.headers.emplace_back(row.checksum.substr(0, colon), row.checksum.substr(colon + 1));
  }
  return resp;
}

HttpResponse get_object(Context& ctx, const Call& call, const Target& t, bool head) {
  auto version_id = version_param(call);
  struct Found {
    BucketRow bucket;
    std::optional<VersionRow> row;
  };
  Found found = ctx.store(Store::kS3).transaction([&](Database& db) {
    Found f{get_bucket(db, t.bucket), std::nullopt};
    f.row = version_id ? find_version(db, t.bucket, t.key, *version_id, !head)
                       : find_latest(db, t.bucket, t.key, !head);
    return f;
  });
  if (!found.row) throw version_id ? no_such_version() : no_such_key();
  const VersionRow& row = *found.row;
  if (row.delete_marker) {
    HeaderList headers{{"x-amz-delete-marker", "true"}};
    add_version_header(headers, found.bucket, row);
    if (version_id) {
      headers.emplace_back("Last-Modified", http_date(row.last_modified_ms));
      headers.emplace_back("Allow", "DELETE");
      return error_reply(ApiError(405, "MethodNotAllowed",
                                  "The specified method is not allowed against this resource."),
                         std::move(headers), head);
    }
    return error_reply(no_such_key(), std::move(headers), head);
  }

  HttpResponse resp;
  resp.status = 200;
  auto& h = resp.headers;
  if (auto if_match = call.http.header("If-Match"); if_match && *if_match != row.etag &&
                                                     *if_match != "*") {
    throw ApiError(412, "PreconditionFailed",
                   "At least one of the pre-conditions you specified did not hold");
  }
  if (auto none = call.http.header("If-None-Match"); none && (*none == row.etag || *none == "*")) {
    resp.status = 304;
    h.emplace_back("ETag", row.etag);
    h.emplace_back("Last-Modified", http_date(row.last_modified_ms));
    return resp;
  }
  h.emplace_back("Content-Type", row.content_type);
  h.emplace_back("ETag", row.etag);
  h.emplace_back("Last-Modified", http_date(row.last_modified_ms));
  h.emplace_back("Accept-Ranges", "bytes");
  add_version_header(h, found.bucket, row);
  if (!row.lock_mode.empty()) {
    h.emplace_back("x-amz-object-lock-mode", row.lock_mode);
    h.emplace_back("x-amz-object-lock-retain-until-date", iso8601(row.retain_until_ms));
  }
  Value meta = Value::parse(row.metadata, nullptr, false);
  if (meta.is_object()) {
    for (const auto& [name, value] : meta.items()) {
      if (value.is_string()) h.emplace_back("x-amz-meta-" + name, value.get<std::string>());
    }
  }
  if (!row.checksum.empty()) {
    auto mode = call.http.header("x-amz-checksum-mode");
    if (mode && *mode == "ENABLED") {
      auto colon = row.checksum.find(':');
      h.emplace_back(row.checksum.substr(0, colon), row.checksum.substr(colon + 1));
    }
  }
  std::optional<Range> range;
  if (auto r = call.http.header("Range")) range = read_range(*r, row.size);
  if (range) {
    resp.status = 206;
    h.emplace_back("Content-Range",
                   fmt::format("bytes {}-{}/{}", range->first, range->last, row.size));
  }
  int64_t length = range ? range->last - range->first + 1 : row.size;
  if (head) {
    h.emplace_back("Content-Length", std::to_string(length));
  } else if (range) {
    resp.body = row.body.substr(static_cast<size_t>(range->first), static_cast<size_t>(length));
  } else {
    resp.body = row.body;
  }
  return resp;
}

HttpResponse put_object_retention(Context& ctx, const Call& call, const Target& t) {
  auto version_id = version_param(call);
  if (!check_integrity(call.http)) {
    throw invalid_request("Missing required header for this request: Content-MD5");
  }
  pugi::xml_document doc;
  auto retention = parse_body(doc, call.http.body, "Retention");
  std::string mode = child_text(retention, "Mode").value_or("");
  auto until_text = child_text(retention, "RetainUntilDate");
  int64_t now = now_millis();
  int64_t until = 0;
  if (!mode.empty() || until_text) {
    if (mode != "COMPLIANCE" && mode != "GOVERNANCE") throw malformed_xml();
    auto parsed = until_text ? parse_iso8601(*until_text) : std::nullopt;
    if (!parsed) throw malformed_xml();
    if (*parsed <= now) throw invalid_argument("The retain until date must be in the future!");
    until = *parsed;
  }
  bool bypass = bypass_governance(call.http);
  ctx.store(Store::kS3).transaction([&](Database& db) {
    BucketRow b = get_bucket(db, t.bucket);
    if (!b.object_lock) throw invalid_request("Bucket is missing Object Lock Configuration");
    auto row = version_id ? find_version(db, t.bucket, t.key, *version_id, false)
                          : find_latest(db, t.bucket, t.key, false);
    if (!row) throw version_id ? no_such_version() : no_such_key();
    if (row->delete_marker) {
      throw ApiError(405, "MethodNotAllowed",
                     "The specified method is not allowed against this resource.");
    }
    // Retention in force may be lengthened or raised to COMPLIANCE; anything
    // else weakens it.
    bool weaker = mode.empty() || until < row->retain_until_ms ||
                  (row->lock_mode == "COMPLIANCE" && mode != "COMPLIANCE");
    if (weaker && under_retention(*row, now, bypass)) throw access_denied_by_lock();
    set_retention(db, row->seq, mode, until);
  });
  HttpResponse resp;
  resp.status = 200;
  return resp;
}

HttpResponse get_object_retention(Context& ctx, const Call& call, const Target& t) {
  auto version_id = version_param(call);
  auto row = ctx.store(Store::kS3).transaction([&](Database& db) {
    BucketRow b = get_bucket(db, t.bucket);
    if (!b.object_lock) throw invalid_request("Bucket is missing Object Lock Configuration");
    auto r = version_id ? find_version(db, t.bucket, t.key, *version_id, false)
                        : find_latest(db, t.bucket, t.key, false);
    if (!r) throw version_id ? no_such_version() : no_such_key();
    if (r->delete_marker) {
      throw ApiError(405, "MethodNotAllowed",
                     "The specified method is not allowed against this resource.");
    }
    return *r;
  });
  if (row.lock_mode.empty()) {
    throw ApiError(404, "NoSuchObjectLockConfiguration",
                   "The specified object does not have a ObjectLock configuration");
  }
  pugi::xml_document doc;
  auto root = new_reply(doc, "Retention");
  add_text(root, "Mode", row.lock_mode);
  add_text(root, "RetainUntilDate", iso8601(row.retain_until_ms));
  return xml_reply(doc);
}

}  // namespace nimbrel::s3
