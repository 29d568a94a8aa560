// Listing a bucket: every version (ListObjectVersions) or the current objects
// (ListObjects, ListObjectsV2). Codes raised here: NoSuchBucket,
// InvalidArgument (max-keys, markers, tokens, encoding-type).
//
// ListObjectsV2's continuation token is the base64 of the last key (or common
// prefix) of the page before; the next page starts after it.
#include <fmt/format.h>

#include "nimbrel/ops/s3_ops.h"
#include "platform/aws/http.h"

namespace nimbrel::s3 {
namespace {

constexpr int64_t kDefaultMaxKeys = 1000;

struct ListParams {
  std::string prefix, delimiter;
  int64_t max_keys = kDefaultMaxKeys;
  bool url_encoding = false;
};

std::string param_or_empty(const Call& call, std::string_view name) {
  const std::string* v = call.query_param(name);
  return v ? *v : std::string();
}

ListParams read_params(const Call& call) {
  ListParams p;
  p.prefix = param_or_empty(call, "prefix");
  p.delimiter = param_or_empty(call, "delimiter");
  if (const std::string* enc = call.query_param("encoding-type")) {
    if (*enc != "url") throw invalid_argument("Invalid Encoding Method specified in Request");
    p.url_encoding = true;
  }
  if (const std::string* mk = call.query_param("max-keys")) {
    bool ok = !mk->empty() && mk->size() <= 10;
    int64_t v = 0;
    for (char c : *mk) {
      if (c < '0' || c > '9') ok = false;
      else v = v * 10 + (c - '0');
    }
    if (!ok || v > 2147483647) {
      throw invalid_argument("Provided max-keys not an integer or within integer range");
    }
    p.max_keys = std::min(v, kDefaultMaxKeys);
  }
  return p;
}

// The common prefix that rolls `key` up, or empty when it stands alone.
std::string common_prefix(const ListParams& p, const std::string& key) {
  if (p.delimiter.empty()) return {};
  auto pos = key.find(p.delimiter, p.prefix.size());
  if (pos == std::string::npos) return {};
  return key.substr(0, pos + p.delimiter.size());
}

// Text of a key-like element, url-encoded when the request asked for it.
pugi::xml_node add_name(pugi::xml_node parent, std::string_view name, std::string_view text,
                        const ListParams& p) {
  return add_text(parent, name,
                  p.url_encoding ? tby::platform::aws::uri_encode(text, true) : std::string(text));
}

void add_common_prefixes(pugi::xml_node root, const std::vector<std::string>& prefixes,
                         const ListParams& p) {
  for (const auto& cp : prefixes) add_name(root.append_child("CommonPrefixes"), "Prefix", cp, p);
}

// What a walk over the rows found beside the entries it wrote.
struct Page {
  std::vector<std::string> prefixes;
  bool truncated = false;
  std::string last;  // last key or common prefix listed
};

}  // namespace

HttpResponse list_object_versions(Context& ctx, const Call& call, const Target& t) {
  ListParams p = read_params(call);
  std::string key_marker = param_or_empty(call, "key-marker");
  std::string version_marker = param_or_empty(call, "version-id-marker");
  std::optional<int64_t> marker_seq;
  if (!version_marker.empty()) {
    if (key_marker.empty()) {
      throw invalid_argument("A version-id marker cannot be specified without a key marker.");
    }
    if (version_marker != kNullVersion) {
      marker_seq = decode_version_id(version_marker);
      if (!marker_seq) throw invalid_argument("Invalid version id specified");
    }
  }

  pugi::xml_document doc;
  auto root = new_reply(doc, "ListVersionsResult");
  std::string next_key, next_version;
  Page page;
  ctx.store(Store::kS3).transaction([&](Database& db) {
    get_bucket(db, t.bucket);
    if (version_marker == kNullVersion) {
      // The null version sits wherever it was written among the others.
      auto null_row = find_version(db, t.bucket, key_marker, kNullVersion, false);
      marker_seq = null_row ? null_row->seq : 0;
    }
    if (p.max_keys == 0) return;
    std::string from = std::max(p.prefix, key_marker);
    std::string previous_key;
    bool first_row = true;
    int64_t count = 0;
    scan_versions(db, t.bucket, from, [&](const VersionRow& row) {
      if (!row.key.starts_with(p.prefix)) return false;
      bool latest = first_row || row.key != previous_key;
      first_row = false;
      previous_key = row.key;
      if (!key_marker.empty() && row.key == key_marker &&
          (!marker_seq || row.seq >= *marker_seq)) {
        return true;
      }
      std::string cp = common_prefix(p, row.key);
      if (!cp.empty()) {
        if (cp <= key_marker || (!page.prefixes.empty() && page.prefixes.back() == cp)) {
          return true;
        }
      }
      if (count == p.max_keys) {
        page.truncated = true;
        return false;
      }
      ++count;
      if (!cp.empty()) {
        page.prefixes.push_back(cp);
        next_key = cp;
        next_version.clear();
        return true;
      }
      next_key = row.key;
      next_version = row.version_id;
      auto e = root.append_child(row.delete_marker ? "DeleteMarker" : "Version");
      add_name(e, "Key", row.key, p);
      add_text(e, "VersionId", row.version_id);
      add_text(e, "IsLatest", latest ? "true" : "false");
      add_text(e, "LastModified", iso8601(row.last_modified_ms));
      if (!row.delete_marker) {
        add_text(e, "ETag", row.etag);
        add_text(e, "Size", std::to_string(row.size));
        add_text(e, "StorageClass", "STANDARD");
      }
      add_owner(e, ctx);
      return true;
    });
  });
  // The header elements go before the entries, as S3 writes them.
  auto first = root.first_child();
  auto before = [&](std::string_view name, std::string_view text, bool encode) {
    auto node = first ? root.insert_child_before(std::string(name).c_str(), first)
                      : root.append_child(std::string(name).c_str());
    std::string value = encode && p.url_encoding
                            ? tby::platform::aws::uri_encode(text, true)
                            : std::string(text);
    node.append_child(pugi::node_pcdata).set_value(value.data(), value.size());
  };
  before("Name", t.bucket, false);
  before("Prefix", p.prefix, true);
  before("KeyMarker", key_marker, true);
  before("VersionIdMarker", version_marker, false);
  if (page.truncated) {
    before("NextKeyMarker", next_key, true);
    if (!next_version.empty()) before("NextVersionIdMarker", next_version, false);
  }
  before("MaxKeys", std::to_string(p.max_keys), false);
  if (!p.delimiter.empty()) before("Delimiter", p.delimiter, true);
  before("IsTruncated", page.truncated ? "true" : "false", false);
  add_common_prefixes(root, page.prefixes, p);
  if (p.url_encoding) add_text(root, "EncodingType", "url");
  return xml_reply(doc);
}

HttpResponse list_objects_v2(Context& ctx, const Call& call, const Target& t) {
  ListParams p = read_params(call);
  bool v2 = call.query_param("list-type") != nullptr;
  const std::string* token = call.query_param("continuation-token");
  std::string after = param_or_empty(call, v2 ? "start-after" : "marker");
  if (v2 && token) {
    auto decoded = decode_base64(*token);
    if (token->empty() || !decoded) {
      throw invalid_argument("The continuation token provided is incorrect");
    }
    after = std::max(after, *decoded);
  }
  const std::string* fetch_owner = call.query_param("fetch-owner");
  bool with_owner = !v2 || (fetch_owner && *fetch_owner == "true");

  pugi::xml_document doc;
  auto root = new_reply(doc, "ListBucketResult");
  add_text(root, "Name", t.bucket);
  add_name(root, "Prefix", p.prefix, p);
  if (!v2) add_name(root, "Marker", after, p);
  if (v2 && token) add_text(root, "ContinuationToken", *token);
  if (const std::string* start_after = call.query_param("start-after"); v2 && start_after) {
    add_name(root, "StartAfter", *start_after, p);
  }
  auto key_count = v2 ? add_text(root, "KeyCount", "0") : pugi::xml_node();
  add_text(root, "MaxKeys", std::to_string(p.max_keys));
  if (!p.delimiter.empty()) add_name(root, "Delimiter", p.delimiter, p);
  auto truncated_node = add_text(root, "IsTruncated", "false");
  if (p.url_encoding) add_text(root, "EncodingType", "url");

  Page page;
  int64_t count = 0;
  ctx.store(Store::kS3).transaction([&](Database& db) {
    get_bucket(db, t.bucket);
    if (p.max_keys == 0) return;
    std::string previous_key;
    bool first_row = true;
    scan_versions(db, t.bucket, std::max(p.prefix, after), [&](const VersionRow& row) {
      if (!row.key.starts_with(p.prefix)) return false;
      bool latest = first_row || row.key != previous_key;
      first_row = false;
      previous_key = row.key;
      if (!latest || row.delete_marker || row.key <= after) return true;
      std::string cp = common_prefix(p, row.key);
      if (!cp.empty() &&
          (cp <= after || (!page.prefixes.empty() && page.prefixes.back() == cp))) {
        return true;
      }
      if (count == p.max_keys) {
        page.truncated = true;
        return false;
      }
      ++count;
      if (!cp.empty()) {
        page.prefixes.push_back(cp);
        page.last = cp;
        return true;
      }
      page.last = row.key;
      auto e = root.append_child("Contents");
      add_name(e, "Key", row.key, p);
      add_text(e, "LastModified", iso8601(row.last_modified_ms));
      add_text(e, "ETag", row.etag);
      add_text(e, "Size", std::to_string(row.size));
      add_text(e, "StorageClass", "STANDARD");
      if (with_owner) add_owner(e, ctx);
      return true;
    });
  });
  add_common_prefixes(root, page.prefixes, p);
  if (key_count) key_count.text().set(std::to_string(count).c_str());
  truncated_node.text().set(page.truncated ? "true" : "false");
  if (page.truncated) {
    if (v2) {
      add_text(root, "NextContinuationToken", encode_base64(page.last));
    } else {
      add_name(root, "NextMarker", page.last, p);
    }
  }
  return xml_reply(doc);
}

}  // namespace nimbrel::s3
