// Bucket operations. Codes raised here: InvalidBucketName,
// BucketAlreadyOwnedByYou, IllegalLocationConstraintException,
// InvalidLocationConstraint, MalformedXML, NoSuchBucket, BucketNotEmpty,
// InvalidBucketState, ObjectLockConfigurationNotFoundError, InvalidRequest
// (a lock configuration without an integrity header), InvalidArgument.
#include <fmt/format.h>

#include "nimbrel/ops/s3_ops.h"
#include "nimbrel/store/s3_uploads.h"

namespace nimbrel::s3 {
namespace {

HttpResponse empty_reply(int status = 200) {
  HttpResponse resp;
  resp.status = status;
  return resp;
}

bool header_is_true(const HttpRequest& http, std::string_view name) {
  auto v = http.header(name);
  return v && (*v == "true" || *v == "True" || *v == "TRUE");
}

}  // namespace

HttpResponse list_buckets(Context& ctx, const Call& call) {
  auto rows = ctx.store(Store::kS3).transaction([](Database& db) { return s3::list_buckets(db); });
  pugi::xml_document doc;
  auto root = new_reply(doc, "ListAllMyBucketsResult");
  add_owner(root, ctx);
  auto buckets = root.append_child("Buckets");
  for (const auto& row : rows) {
    auto b = buckets.append_child("Bucket");
    add_text(b, "Name", row.name);
    add_text(b, "CreationDate", iso8601(row.created_ms));
  }
  return xml_reply(doc);
}

HttpResponse create_bucket(Context& ctx, const Call& call, const Target& t) {
  if (!valid_bucket_name(t.bucket)) {
    throw ApiError(400, "InvalidBucketName", "The specified bucket is not valid.");
  }
  std::string region = call.region.empty() ? "us-east-1" : call.region;
  bool has_body = call.http.body.find_first_not_of(" \t\r\n") != std::string::npos;
  if (has_body) {
    pugi::xml_document doc;
    auto conf = parse_body(doc, call.http.body, "CreateBucketConfiguration");
    auto constraint = child_text(conf, "LocationConstraint");
    if (constraint && !constraint->empty()) {
      if (*constraint == "us-east-1") {
        throw ApiError(400, "InvalidLocationConstraint",
                       "The specified location-constraint is not valid");
      }
      if (*constraint != region) {
        throw ApiError(400, "IllegalLocationConstraintException",
                       fmt::format("The {} location constraint is incompatible for the region "
                                   "specific endpoint this request was sent to.",
                                   *constraint));
      }
    }
  }
  bool lock = header_is_true(call.http, "x-amz-bucket-object-lock-enabled");
  BucketRow row;
  row.name = t.bucket;
  row.region = region;
  row.created_ms = now_millis();
  row.versioning = lock ? Versioning::kEnabled : Versioning::kUnversioned;
  row.object_lock = lock;
  bool created = ctx.store(Store::kS3).transaction([&](Database& db) { return insert_bucket(db, row); });
  if (!created) {
    throw ApiError(409, "BucketAlreadyOwnedByYou",
                   "Your previous request to create the named bucket succeeded and you already "
                   "own it.");
  }
  auto resp = empty_reply();
  resp.headers.emplace_back("Location", "/" + t.bucket);
  return resp;
}

HttpResponse head_bucket(Context& ctx, const Call& call, const Target& t) {
  auto row = ctx.store(Store::kS3).transaction([&](Database& db) { return get_bucket(db, t.bucket); });
  auto resp = empty_reply();
  resp.headers.emplace_back("x-amz-bucket-region", row.region);
  return resp;
}

HttpResponse delete_bucket(Context& ctx, const Call& call, const Target& t) {
  ctx.store(Store::kS3).transaction([&](Database& db) {
    get_bucket(db, t.bucket);
    if (bucket_has_versions(db, t.bucket)) {
      throw ApiError(409, "BucketNotEmpty", "The bucket you tried to delete is not empty");
    }
    delete_bucket_uploads(db, t.bucket);
    s3::delete_bucket(db, t.bucket);
  });
  return empty_reply(204);
}

HttpResponse get_bucket_location(Context& ctx, const Call& call, const Target& t) {
  auto row = ctx.store(Store::kS3).transaction([&](Database& db) { return get_bucket(db, t.bucket); });
  pugi::xml_document doc;
  auto root = new_reply(doc, "LocationConstraint");
  // us-east-1 is reported as an empty constraint.
  if (row.region != "us-east-1") {
    root.append_child(pugi::node_pcdata).set_value(row.region.c_str());
  }
  return xml_reply(doc);
}

HttpResponse get_bucket_versioning(Context& ctx, const Call& call, const Target& t) {
  auto row = ctx.store(Store::kS3).transaction([&](Database& db) { return get_bucket(db, t.bucket); });
  pugi::xml_document doc;
  auto root = new_reply(doc, "VersioningConfiguration");
  if (row.versioning == Versioning::kEnabled) add_text(root, "Status", "Enabled");
  if (row.versioning == Versioning::kSuspended) add_text(root, "Status", "Suspended");
  return xml_reply(doc);
}

HttpResponse put_bucket_versioning(Context& ctx, const Call& call, const Target& t) {
  pugi::xml_document doc;
  auto conf = parse_body(doc, call.http.body, "VersioningConfiguration");
  auto status = child_text(conf, "Status");
  if (!status || (*status != "Enabled" && *status != "Suspended")) throw malformed_xml();
  Versioning wanted = *status == "Enabled" ? Versioning::kEnabled : Versioning::kSuspended;
  ctx.store(Store::kS3).transaction([&](Database& db) {
    auto row = get_bucket(db, t.bucket);
    if (row.object_lock && wanted != Versioning::kEnabled) {
      throw ApiError(409, "InvalidBucketState",
                     "An Object Lock configuration is present on this bucket, so the "
                     "versioning state cannot be changed.");
    }
    set_versioning(db, t.bucket, wanted);
  });
  return empty_reply();
}

HttpResponse get_object_lock_configuration(Context& ctx, const Call& call, const Target& t) {
  auto row = ctx.store(Store::kS3).transaction([&](Database& db) { return get_bucket(db, t.bucket); });
  if (!row.object_lock) {
    throw ApiError(404, "ObjectLockConfigurationNotFoundError",
                   "Object Lock configuration does not exist for this bucket");
  }
  pugi::xml_document doc;
  auto root = new_reply(doc, "ObjectLockConfiguration");
  add_text(root, "ObjectLockEnabled", "Enabled");
  if (!row.default_mode.empty()) {
    auto retention = root.append_child("Rule").append_child("DefaultRetention");
    add_text(retention, "Mode", row.default_mode);
    if (row.default_days > 0) add_text(retention, "Days", std::to_string(row.default_days));
    if (row.default_years > 0) add_text(retention, "Years", std::to_string(row.default_years));
  }
  return xml_reply(doc);
}

HttpResponse put_object_lock_configuration(Context& ctx, const Call& call, const Target& t) {
  if (!check_integrity(call.http)) {
    throw invalid_request("Missing required header for this request: Content-MD5");
  }
  pugi::xml_document doc;
  auto conf = parse_body(doc, call.http.body, "ObjectLockConfiguration");
  if (child_text(conf, "ObjectLockEnabled") != "Enabled") throw malformed_xml();
  std::string mode;
  int64_t days = 0, years = 0;
  if (auto rule = conf.child("Rule")) {
    auto retention = rule.child("DefaultRetention");
    if (!retention) throw malformed_xml();
    mode = child_text(retention, "Mode").value_or("");
    if (mode != "COMPLIANCE" && mode != "GOVERNANCE") throw malformed_xml();
    auto d = child_text(retention, "Days");
    auto y = child_text(retention, "Years");
    if (d.has_value() == y.has_value()) throw malformed_xml();
    const std::string& text = d ? *d : *y;
    int64_t n = 0;
    bool ok = !text.empty() && text.size() <= 6;
    for (char c : text) {
      if (c < '0' || c > '9') ok = false;
      else n = n * 10 + (c - '0');
    }
    if (!ok || n <= 0) {
      throw invalid_argument("Default retention period must be a positive integer value.");
    }
    (d ? days : years) = n;
  }
  ctx.store(Store::kS3).transaction([&](Database& db) {
    BucketRow row = get_bucket(db, t.bucket);
    if (!row.object_lock && row.versioning != Versioning::kEnabled) {
      throw ApiError(409, "InvalidBucketState",
                     "Versioning must be 'Enabled' on the bucket to apply a Object Lock "
                     "configuration");
    }
    row.object_lock = true;
    row.default_mode = mode;
    row.default_days = days;
    row.default_years = years;
    set_lock_configuration(db, row);
  });
  return empty_reply();
}

}  // namespace nimbrel::s3
