// S3's operations, one function each, grouped by family (s3_buckets.cc,
// s3_objects.cc, s3_listing.cc) and chosen by s3_service.cc from the method,
// the path and the sub-resource in the query string.
//
// Each runs its whole storage work in one db.transaction and answers the full
// HTTP reply. Throws: ApiError with S3's status and code (NoSuchBucket and the
// others named at each family's top); nothing else reaches the caller for bad
// input.
#pragma once

#include <string>

#include "nimbrel/core/api.h"
#include "nimbrel/ops/s3_common.h"

namespace nimbrel::s3 {

// The operation name of a request ("PutObject"), or "Unknown" for a method
// and sub-resource that S3 would not route.
std::string operation_name(const Call& call);
// Routes and runs a request.
HttpResponse handle(Context& ctx, const Call& call);

// Buckets (s3_buckets.cc).
HttpResponse list_buckets(Context& ctx, const Call& call);
HttpResponse create_bucket(Context& ctx, const Call& call, const Target& t);
HttpResponse head_bucket(Context& ctx, const Call& call, const Target& t);
HttpResponse delete_bucket(Context& ctx, const Call& call, const Target& t);
HttpResponse get_bucket_location(Context& ctx, const Call& call, const Target& t);
HttpResponse get_bucket_versioning(Context& ctx, const Call& call, const Target& t);
HttpResponse put_bucket_versioning(Context& ctx, const Call& call, const Target& t);
HttpResponse get_object_lock_configuration(Context& ctx, const Call& call, const Target& t);
HttpResponse put_object_lock_configuration(Context& ctx, const Call& call, const Target& t);

// Objects (s3_objects.cc, s3_copy.cc, s3_deletes.cc).
HttpResponse put_object(Context& ctx, const Call& call, const Target& t);
HttpResponse copy_object(Context& ctx, const Call& call, const Target& t);  // s3_copy.cc
HttpResponse get_object(Context& ctx, const Call& call, const Target& t, bool head);
HttpResponse delete_object(Context& ctx, const Call& call, const Target& t);
HttpResponse delete_objects(Context& ctx, const Call& call, const Target& t);
HttpResponse get_object_retention(Context& ctx, const Call& call, const Target& t);
HttpResponse put_object_retention(Context& ctx, const Call& call, const Target& t);

// Multipart uploads (s3_multipart.cc).
HttpResponse create_multipart_upload(Context& ctx, const Call& call, const Target& t);
HttpResponse upload_part(Context& ctx, const Call& call, const Target& t);
HttpResponse complete_multipart_upload(Context& ctx, const Call& call, const Target& t);
HttpResponse abort_multipart_upload(Context& ctx, const Call& call, const Target& t);
HttpResponse list_parts(Context& ctx, const Call& call, const Target& t);

// Listing (s3_listing.cc).
HttpResponse list_object_versions(Context& ctx, const Call& call, const Target& t);
HttpResponse list_objects_v2(Context& ctx, const Call& call, const Target& t);

}  // namespace nimbrel::s3
