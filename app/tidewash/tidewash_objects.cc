// Pre-image snapshots and their restore; object writes and clean-up.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <set>

#include "app/tidewash/tidewash.h"
#include "app/tidewash/tidewash_internal.h"

namespace tby::tidewash {
namespace {

using internal::current_code;
using internal::is_one_of;
using internal::rethrow_mapped;

Value item_key(const RecordKey& key) {
  return Value{{"corp_id", Value{{"S", key.corp_id}}}, {"sk", Value{{"S", key.sk}}}};
}

// ISO 8601 with milliseconds, the precision S3 keeps.
std::string retain_until(std::int64_t retain_days) {
  using namespace std::chrono;
  auto until = time_point_cast<milliseconds>(system_clock::now()) + hours(24) * retain_days;
  auto secs = time_point_cast<seconds>(until);
  auto millis = (until - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", secs, millis);
}

}  // namespace

PreImages snapshot_pre_images(const std::shared_ptr<DynamoDb>& ddb,
                              const std::vector<RecordKey>& keys) {
  PreImages images;
  std::set<RecordKey> seen;
  for (const RecordKey& key : keys) {
    if (!seen.insert(key).second) continue;
    Value item;
    try {
      Value reply = ddb->get_item(
          Value{{"TableName", key.table}, {"Key", item_key(key)}, {"ConsistentRead", true}});
      if (auto it = reply.find("Item"); it != reply.end() && it->is_object()) item = *it;
    } catch (const std::exception&) {
      if (current_code() != "ResourceNotFoundException") rethrow_mapped(internal::kTableDown);
    }
    images.push_back(PreImage{key, std::move(item)});
  }
  return images;
}

void restore_pre_images(const std::shared_ptr<DynamoDb>& ddb, const PreImages& images) {
  for (const PreImage& image : images) {
    if (image.item.is_null()) {
      ddb->delete_item(Value{{"TableName", image.key.table}, {"Key", item_key(image.key)}});
    } else {
      ddb->put_item(Value{{"TableName", image.key.table}, {"Item", image.item}});
    }
  }
}

void put_s3_object(const std::shared_ptr<S3>& s3, std::string_view bucket, std::string_view key,
                   std::string_view data, std::string_view ctype, bool worm,
                   std::int64_t retain_days, std::string_view worm_bucket) {
  platform::aws::PutObjectOptions options;
  options.content_type = std::string(ctype);
  if (worm || bucket == worm_bucket) {
    options.object_lock_mode = "COMPLIANCE";
    options.object_lock_retain_until = retain_until(retain_days);
  }
  s3->put_object(bucket, key, data, options);
}

void cleanup_s3_keys(const std::shared_ptr<S3>& s3, const std::vector<ObjectKey>& keys) {
  for (const ObjectKey& object : keys) {
    try {
      s3->delete_object(object.bucket, object.key);
    } catch (const std::exception&) {
      if (!is_one_of(current_code(), {"NoSuchKey", "NoSuchBucket"})) {
        rethrow_mapped(internal::kBucketDown);
      }
    }
  }
}

}  // namespace tby::tidewash
