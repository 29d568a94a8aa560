#include "nimbrel/store/s3_uploads.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "nimbrel/core/bytes.h"

namespace nimbrel::s3 {

void create_upload_schema(Database& db) {
  db.exec(R"sql(
    CREATE TABLE IF NOT EXISTS s3_uploads(
      upload_id TEXT PRIMARY KEY,
      bucket TEXT NOT NULL,
      key TEXT NOT NULL,
      created_ms INTEGER NOT NULL,
      content_type TEXT NOT NULL,
      metadata TEXT NOT NULL,
      lock_mode TEXT NOT NULL,
      retain_until_ms INTEGER NOT NULL);
    CREATE INDEX IF NOT EXISTS s3_uploads_by_bucket ON s3_uploads(bucket);
    CREATE TABLE IF NOT EXISTS s3_parts(
      upload_id TEXT NOT NULL,
      part_number INTEGER NOT NULL,
      etag TEXT NOT NULL,
      size INTEGER NOT NULL,
      last_modified_ms INTEGER NOT NULL,
      body BLOB,
      PRIMARY KEY (upload_id, part_number));
  )sql");
}

std::string new_upload_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("RAND_bytes failed");
  return encode_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

void insert_upload(Database& db, const UploadRow& row) {
  auto st = db.prepare(
      "INSERT INTO s3_uploads(upload_id, bucket, key, created_ms, content_type, metadata, "
      "lock_mode, retain_until_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  st.bind(1, row.upload_id).bind(2, row.bucket).bind(3, row.key).bind(4, row.created_ms);
  st.bind(5, row.content_type).bind(6, row.metadata).bind(7, row.lock_mode);
  st.bind(8, row.retain_until_ms);
  st.run();
}

std::optional<UploadRow> find_upload(Database& db, std::string_view upload_id,
                                     std::string_view bucket, std::string_view key) {
  auto st = db.prepare(
      "SELECT upload_id, bucket, key, created_ms, content_type, metadata, lock_mode, "
      "retain_until_ms FROM s3_uploads WHERE upload_id = ? AND bucket = ? AND key = ?");
  st.bind(1, upload_id).bind(2, bucket).bind(3, key);
  if (!st.step()) return std::nullopt;
  return UploadRow{st.text(0), st.text(1), st.text(2),     st.integer(3),
                   st.text(4), st.text(5), st.text(6), st.integer(7)};
}

void put_part(Database& db, std::string_view upload_id, const PartRow& part) {
  auto st = db.prepare(
      "INSERT OR REPLACE INTO s3_parts(upload_id, part_number, etag, size, last_modified_ms, "
      "body) VALUES (?, ?, ?, ?, ?, ?)");
  st.bind(1, upload_id).bind(2, part.part_number).bind(3, part.etag).bind(4, part.size);
  st.bind(5, part.last_modified_ms).bind_blob(6, part.body);
  st.run();
}

std::vector<PartRow> load_parts(Database& db, std::string_view upload_id, bool with_bodies,
                                int64_t after, int64_t limit) {
  auto st = db.prepare(with_bodies
                           ? "SELECT part_number, etag, size, last_modified_ms, body FROM s3_parts "
                             "WHERE upload_id = ? AND part_number > ? ORDER BY part_number "
                             "LIMIT ?"
                           : "SELECT part_number, etag, size, last_modified_ms FROM s3_parts "
                             "WHERE upload_id = ? AND part_number > ? ORDER BY part_number "
                             "LIMIT ?");
  st.bind(1, upload_id).bind(2, after).bind(3, limit);
  std::vector<PartRow> parts;
  while (st.step()) {
    PartRow p{st.integer(0), st.text(1), st.integer(2), st.integer(3), {}};
    if (with_bodies) p.body = st.blob(4);
    parts.push_back(std::move(p));
  }
  return parts;
}

void delete_upload(Database& db, std::string_view upload_id) {
  auto parts = db.prepare("DELETE FROM s3_parts WHERE upload_id = ?");
  parts.bind(1, upload_id);
  parts.run();
  auto upload = db.prepare("DELETE FROM s3_uploads WHERE upload_id = ?");
  upload.bind(1, upload_id);
  upload.run();
}

void delete_bucket_uploads(Database& db, std::string_view bucket) {
  auto parts = db.prepare(
      "DELETE FROM s3_parts WHERE upload_id IN (SELECT upload_id FROM s3_uploads WHERE bucket = ?)");
  parts.bind(1, bucket);
  parts.run();
  auto uploads = db.prepare("DELETE FROM s3_uploads WHERE bucket = ?");
  uploads.bind(1, bucket);
  uploads.run();
}

}  // namespace nimbrel::s3
