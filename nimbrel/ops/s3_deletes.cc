// Deleting objects, one (DeleteObject) or many (DeleteObjects). Codes raised
// here: NoSuchBucket, InvalidArgument (a malformed version id), AccessDenied
// (a version under retention), InvalidRequest (DeleteObjects without an
// integrity header), MalformedXML, InvalidDigest, BadDigest; per object in
// DeleteObjects: AccessDenied, NoSuchVersion.
#include <fmt/format.h>

#include "nimbrel/ops/s3_ops.h"

namespace nimbrel::s3 {
namespace {

constexpr size_t kMaxDeleteObjects = 1000;

struct Removed {
  std::string version_id;  // the version removed or the marker made; empty: none
  bool delete_marker = false;
};

// Removes a version (version_id set) or makes the key's latest a delete
// marker as the bucket's versioning state says. Throws: AccessDenied.
Removed remove_object(Database& db, const BucketRow& bucket, const std::string& key,
                      const std::optional<std::string>& version_id, bool bypass, int64_t now) {
  Removed out;
  if (version_id) {
    out.version_id = *version_id;
    auto row = find_version(db, bucket.name, key, *version_id, false);
    if (!row) return out;  // deleting what is gone is a success
    if (under_retention(*row, now, bypass)) throw access_denied_by_lock();
    out.delete_marker = row->delete_marker;
    delete_version(db, row->seq);
    return out;
  }
  if (bucket.versioning != Versioning::kEnabled) {
    if (auto old = find_version(db, bucket.name, key, kNullVersion, false)) {
      delete_version(db, old->seq);
    }
    if (bucket.versioning == Versioning::kUnversioned) return out;
  }
  VersionRow marker;
  marker.bucket = bucket.name;
  marker.key = key;
  marker.seq = next_seq(db);
  marker.version_id = bucket.versioning == Versioning::kEnabled
                          ? encode_version_id(marker.seq)
                          : std::string(kNullVersion);
  marker.delete_marker = true;
  marker.last_modified_ms = now;
  marker.metadata = "{}";
  insert_version(db, marker);
  out.version_id = marker.version_id;
  out.delete_marker = true;
  return out;
}

struct DeleteEntry {
  std::string key;
  std::optional<std::string> version_id;
};

}  // namespace

HttpResponse delete_object(Context& ctx, const Call& call, const Target& t) {
  std::optional<std::string> version_id = version_param(call);
  bool bypass = bypass_governance(call.http);
  int64_t now = now_millis();
  Removed removed = ctx.store(Store::kS3).transaction([&](Database& db) {
    BucketRow bucket = get_bucket(db, t.bucket);
    return remove_object(db, bucket, t.key, version_id, bypass, now);
  });
  HttpResponse resp;
  resp.status = 204;
  if (removed.delete_marker) resp.headers.emplace_back("x-amz-delete-marker", "true");
  if (!removed.version_id.empty()) resp.headers.emplace_back("x-amz-version-id", removed.version_id);
  return resp;
}

HttpResponse delete_objects(Context& ctx, const Call& call, const Target& t) {
  if (!check_integrity(call.http)) {
    throw invalid_request("Missing required header for this request: Content-MD5");
  }
  pugi::xml_document request;
  auto root = parse_body(request, call.http.body, "Delete");
  auto quiet_text = child_text(root, "Quiet");
  bool quiet = quiet_text && (*quiet_text == "true" || *quiet_text == "True");
  if (quiet_text && !quiet && *quiet_text != "false" && *quiet_text != "False") {
    throw malformed_xml();
  }
  std::vector<DeleteEntry> entries;
  for (auto object : root.children("Object")) {
    auto key = child_text(object, "Key");
    if (!key) throw malformed_xml();
    // Keys are taken as sent: blanks around them are part of the key.
    DeleteEntry entry{object.child("Key").child_value(), std::nullopt};
    if (auto v = child_text(object, "VersionId"); v && !v->empty()) entry.version_id = *v;
    entries.push_back(std::move(entry));
    if (entries.size() > kMaxDeleteObjects) throw malformed_xml();
  }
  if (entries.empty()) throw malformed_xml();

  bool bypass = bypass_governance(call.http);
  int64_t now = now_millis();
  pugi::xml_document doc;
  auto result = new_reply(doc, "DeleteResult");
  ctx.store(Store::kS3).transaction([&](Database& db) {
    BucketRow bucket = get_bucket(db, t.bucket);
    for (const auto& entry : entries) {
      std::optional<ApiError> failure;
      Removed removed;
      if (entry.version_id && *entry.version_id != kNullVersion &&
          !decode_version_id(*entry.version_id)) {
        failure = no_such_version();
      } else if (entry.key.empty() || entry.key.size() > kMaxKeyBytes) {
        failure = invalid_argument("Invalid key");
      } else {
        try {
          removed = remove_object(db, bucket, entry.key, entry.version_id, bypass, now);
        } catch (const ApiError& e) {
          failure = e;
        }
      }
      if (failure) {
        auto err = result.append_child("Error");
        add_text(err, "Key", entry.key);
        if (entry.version_id) add_text(err, "VersionId", *entry.version_id);
        add_text(err, "Code", failure->code);
        add_text(err, "Message", failure->message);
        continue;
      }
      if (quiet) continue;
      auto done = result.append_child("Deleted");
      add_text(done, "Key", entry.key);
      if (entry.version_id) add_text(done, "VersionId", *entry.version_id);
      if (removed.delete_marker) {
        add_text(done, "DeleteMarker", "true");
        add_text(done, "DeleteMarkerVersionId", removed.version_id);
      }
    }
  });
  return xml_reply(doc);
}

}  // namespace nimbrel::s3
