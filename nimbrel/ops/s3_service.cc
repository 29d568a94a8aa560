// Routing of path-style S3 requests to their operations, and the service's
// registration.
#include <fmt/format.h>

#include "nimbrel/ops/s3_ops.h"
#include "nimbrel/store/s3_uploads.h"

namespace nimbrel {
namespace s3 {
namespace {

bool has_param(const Call& call, std::string_view name) {
  return call.query_param(name) != nullptr;
}

template <size_t N>
bool has_any(const Call& call, const std::string_view (&names)[N]) {
  for (auto name : names) {
    if (has_param(call, name)) return true;
  }
  return false;
}

// Sub-resources this server does not serve; naming them keeps a request for
// one from being taken for a plain listing or a plain object read.
constexpr std::string_view kOtherBucketResources[] = {
    "acl", "policy", "policyStatus", "tagging", "cors", "lifecycle", "website", "logging",
    "notification", "replication", "encryption", "uploads", "accelerate", "requestPayment",
    "ownershipControls", "publicAccessBlock", "analytics", "metrics", "inventory",
    "intelligent-tiering"};
constexpr std::string_view kOtherObjectResources[] = {
    "acl", "tagging", "legal-hold", "attributes", "torrent", "restore", "select"};

std::string bucket_operation(const Call& call) {
  const auto& m = call.http.method;
  if (m == "GET") {
    if (has_param(call, "versions")) return "ListObjectVersions";
    if (has_param(call, "versioning")) return "GetBucketVersioning";
    if (has_param(call, "object-lock")) return "GetObjectLockConfiguration";
    if (has_param(call, "location")) return "GetBucketLocation";
    if (has_any(call, kOtherBucketResources)) return "Unsupported";
    const std::string* list_type = call.query_param("list-type");
    if (list_type && *list_type == "2") return "ListObjectsV2";
    return "ListObjects";
  }
  if (m == "PUT") {
    if (has_param(call, "versioning")) return "PutBucketVersioning";
    if (has_param(call, "object-lock")) return "PutObjectLockConfiguration";
    if (has_any(call, kOtherBucketResources)) return "Unsupported";
    return "CreateBucket";
  }
  if (m == "HEAD") return "HeadBucket";
  if (m == "DELETE") {
    if (has_any(call, kOtherBucketResources)) return "Unsupported";
    return "DeleteBucket";
  }
  if (m == "POST" && has_param(call, "delete")) return "DeleteObjects";
  return "Unknown";
}

std::string object_operation(const Call& call) {
  const auto& m = call.http.method;
  bool copy = call.http.header("x-amz-copy-source").has_value();
  if (m == "GET") {
    if (has_param(call, "retention")) return "GetObjectRetention";
    if (has_any(call, kOtherObjectResources)) return "Unsupported";
    if (has_param(call, "uploadId")) return "ListParts";
    return "GetObject";
  }
  if (m == "HEAD") return "HeadObject";
  if (m == "PUT") {
    if (has_param(call, "retention")) return "PutObjectRetention";
    if (has_any(call, kOtherObjectResources)) return "Unsupported";
    if (has_param(call, "uploadId") || has_param(call, "partNumber")) {
      return copy ? "Unsupported" : "UploadPart";
    }
    return copy ? "CopyObject" : "PutObject";
  }
  if (m == "DELETE") {
    if (has_any(call, kOtherObjectResources)) return "Unsupported";
    if (has_param(call, "uploadId")) return "AbortMultipartUpload";
    return "DeleteObject";
  }
  if (m == "POST") {
    if (has_param(call, "uploads")) return "CreateMultipartUpload";
    if (has_param(call, "uploadId")) return "CompleteMultipartUpload";
    return "Unsupported";
  }
  return "Unknown";
}

}  // namespace

std::string operation_name(const Call& call) {
  Target t = target_of(call);
  if (t.bucket.empty()) {
    return call.http.method == "GET" && t.key.empty() ? "ListBuckets" : "Unknown";
  }
  return t.has_key() ? object_operation(call) : bucket_operation(call);
}

HttpResponse handle(Context& ctx, const Call& call) {
  Target t = target_of(call);
  std::string op = operation_name(call);
  if (t.key.size() > kMaxKeyBytes) {
    throw ApiError(400, "KeyTooLongError", "Your key is too long");
  }
  if (op == "ListBuckets") return list_buckets(ctx, call);
  if (op == "CreateBucket") return create_bucket(ctx, call, t);
  if (op == "HeadBucket") return head_bucket(ctx, call, t);
  if (op == "DeleteBucket") return delete_bucket(ctx, call, t);
  if (op == "GetBucketLocation") return get_bucket_location(ctx, call, t);
  if (op == "GetBucketVersioning") return get_bucket_versioning(ctx, call, t);
  if (op == "PutBucketVersioning") return put_bucket_versioning(ctx, call, t);
  if (op == "GetObjectLockConfiguration") return get_object_lock_configuration(ctx, call, t);
  if (op == "ListObjectVersions") return list_object_versions(ctx, call, t);
  if (op == "ListObjectsV2" || op == "ListObjects") return list_objects_v2(ctx, call, t);
  if (op == "DeleteObjects") return delete_objects(ctx, call, t);
  if (op == "PutObject") return put_object(ctx, call, t);
  if (op == "CopyObject") return copy_object(ctx, call, t);
  if (op == "GetObject") return get_object(ctx, call, t, false);
  if (op == "HeadObject") return get_object(ctx, call, t, true);
  if (op == "DeleteObject") return delete_object(ctx, call, t);
  if (op == "GetObjectRetention") return get_object_retention(ctx, call, t);
  if (op == "CreateMultipartUpload") return create_multipart_upload(ctx, call, t);
  if (op == "UploadPart") return upload_part(ctx, call, t);
  if (op == "CompleteMultipartUpload") return complete_multipart_upload(ctx, call, t);
  if (op == "AbortMultipartUpload") return abort_multipart_upload(ctx, call, t);
  if (op == "ListParts") return list_parts(ctx, call, t);
  if (op == "PutObjectRetention") return put_object_retention(ctx, call, t);
  if (op == "PutObjectLockConfiguration") return put_object_lock_configuration(ctx, call, t);
  if (op == "Unknown") {
    throw ApiError(405, "MethodNotAllowed",
                   "The specified method is not allowed against this resource.");
  }
  throw not_implemented(op == "Unsupported" ? std::string("This request") : op);
}

}  // namespace s3

void register_s3(Registry& registry) {
  ServiceEntry entry;
  entry.name = "s3";
  entry.store = Store::kS3;
  entry.default_port = 13161;
  entry.rest = std::make_unique<RestService>();
  entry.rest->signing_name = "s3";
  entry.rest->handler = [](Context& ctx, const Call& call) { return s3::handle(ctx, call); };
  entry.rest->operation_of = [](const Call& call) { return s3::operation_name(call); };
  entry.create_schema = [](Database& db) {
    s3::create_schema(db);
    s3::create_upload_schema(db);
  };
  registry.add(std::move(entry));
}

}  // namespace nimbrel
