// Wiping tables and purging buckets.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "app/tidewash/tidewash.h"
#include "app/tidewash/tidewash_internal.h"

namespace tby::tidewash {
namespace {

using internal::current_code;
using internal::is_one_of;
using internal::kBucketDown;
using internal::kTableDown;
using internal::rethrow_mapped;

constexpr size_t kBatchSize = 25;           // BatchWriteItem's limit
constexpr size_t kDeleteObjectsMax = 1000;  // DeleteObjects' limit
constexpr int kMaxResends = 8;
constexpr std::chrono::milliseconds kFirstPause{50};

const Value& member_or_null(const Value& v, const char* name) {
  static const Value kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(name);
  return it == v.end() ? kNull : *it;
}

bool is_empty_member(const Value& v) {
  return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The table's own key; a `pk` attribute is an ordinary attribute here and
// DynamoDB refuses a delete key that names one.
std::optional<Value> delete_request(const Value& item) {
  if (!item.is_object() || !item.contains("corp_id") || !item.contains("sk")) return std::nullopt;
  Value key = Value::object();
  key["corp_id"] = item["corp_id"];
  key["sk"] = item["sk"];
  return Value{{"DeleteRequest", Value{{"Key", std::move(key)}}}};
}

void write_batch(DynamoDb& ddb, const std::string& table, Value batch) {
  auto pause = kFirstPause;
  for (int resends = 0;; ++resends) {
    Value reply;
    try {
      reply = ddb.batch_write_item(Value{{"RequestItems", Value{{table, batch}}}});
    } catch (const std::exception&) {
      rethrow_mapped(kTableDown);
    }
    const Value& left = member_or_null(member_or_null(reply, "UnprocessedItems"), table.c_str());
    if (!left.is_array() || left.empty()) return;
    // Unprocessed deletes mean throttling; a wipe that cannot finish must
    // not look finished.
    if (resends == kMaxResends) throw rowshape::StoreUnavailable(kTableDown);
    batch = left;
    if (resends > 0) {
      std::this_thread::sleep_for(pause);
      pause *= 2;
    }
  }
}

}  // namespace

void wipe_table_items(const std::shared_ptr<DynamoDb>& ddb, std::string_view table_name,
                      std::string_view corp_id) {
  const std::string table(table_name);
  Value start_key;
  for (;;) {
    Value request = Value::object();
    request["TableName"] = table;
    if (!is_empty_member(start_key)) request["ExclusiveStartKey"] = start_key;
    Value page;
    try {
      if (corp_id.empty()) {
        page = ddb->scan(request);
      } else {
        request["KeyConditionExpression"] = "corp_id = :c";
        request["ExpressionAttributeValues"] = Value{{":c", Value{{"S", std::string(corp_id)}}}};
        page = ddb->query(request);
      }
    } catch (const std::exception&) {
      if (current_code() == "ResourceNotFoundException") return;
      rethrow_mapped(kTableDown);
    }

    const Value& items = member_or_null(page, "Items");
    if (items.is_array()) {
      for (size_t begin = 0; begin < items.size(); begin += kBatchSize) {
        Value batch = Value::array();
        size_t end = std::min(items.size(), begin + kBatchSize);
        for (size_t i = begin; i < end; ++i) {
          if (auto del = delete_request(items[i])) batch.push_back(std::move(*del));
        }
        if (!batch.empty()) write_batch(*ddb, table, std::move(batch));
      }
    }

    start_key = member_or_null(page, "LastEvaluatedKey");
    if (is_empty_member(start_key)) return;
  }
}

void wipe_all_tables(const DynamoDbFn& ddb_fn, std::span<const rowshape::TableRow> tables,
                     std::string_view seq_table, std::string_view corp_id) {
  std::shared_ptr<DynamoDb> ddb = ddb_fn();
  for (const rowshape::TableRow& row : tables) wipe_table_items(ddb, row.table, corp_id);
  wipe_table_items(ddb, seq_table, corp_id);
}

void purge_s3_bucket(const S3Fn& s3_fn, std::string_view bucket, std::string_view prefix) {
  std::shared_ptr<S3> s3 = s3_fn();
  std::string key_marker, version_marker;
  for (;;) {
    Value params = Value::object();
    if (!prefix.empty()) params["Prefix"] = std::string(prefix);
    if (!key_marker.empty()) params["KeyMarker"] = key_marker;
    if (!version_marker.empty()) params["VersionIdMarker"] = version_marker;
    Value page;
    try {
      page = s3->list_object_versions(bucket, params);
    } catch (const std::exception&) {
      if (is_one_of(current_code(), {"NoSuchBucket", "NoSuchKey"})) return;
      rethrow_mapped(kBucketDown);
    }

    Value entries = Value::array();
    for (const char* member : {"Versions", "DeleteMarkers"}) {
      const Value& listed = member_or_null(page, member);
      if (!listed.is_array()) continue;
      for (const Value& element : listed) {
        Value entry{{"Key", text_of(member_or_null(element, "Key"))}};
        std::string version = text_of(member_or_null(element, "VersionId"));
        if (!version.empty()) entry["VersionId"] = version;
        entries.push_back(std::move(entry));
      }
    }

    // A listed page never exceeds DeleteObjects' limit; the cut guards
    // against a service that pages larger.
    for (size_t begin = 0; begin < entries.size(); begin += kDeleteObjectsMax) {
      size_t end = std::min(entries.size(), begin + kDeleteObjectsMax);
      Value chunk(entries.begin() + static_cast<std::ptrdiff_t>(begin),
                  entries.begin() + static_cast<std::ptrdiff_t>(end));
      Value reply;
      try {
        reply = s3->delete_objects(bucket, chunk);
      } catch (const std::exception&) {
        if (is_one_of(current_code(), {"AccessDenied", "NoSuchBucket", "NoSuchKey"})) continue;
        rethrow_mapped(kBucketDown);
      }
      const Value& errors = member_or_null(reply, "Errors");
      if (!errors.is_array()) continue;
      for (const Value& error : errors) {
        std::string code = text_of(member_or_null(error, "Code"));
        if (is_one_of(code, {"AccessDenied", "NoSuchBucket", "NoSuchKey"})) continue;
        throw RuntimeFailure(
            fmt::format("s3_purge_failed:{}:{}", text_of(member_or_null(error, "Key")), code));
      }
    }

    const Value& truncated = member_or_null(page, "IsTruncated");
    if (!truncated.is_boolean() || !truncated.get<bool>()) return;
    std::string next_key = text_of(member_or_null(page, "NextKeyMarker"));
    std::string next_version = text_of(member_or_null(page, "NextVersionIdMarker"));
    // A truncated page without markers would list itself again forever.
    if (next_key.empty() && next_version.empty()) return;
    key_marker = std::move(next_key);
    version_marker = std::move(next_version);
  }
}

}  // namespace tby::tidewash
