#include "nimbrel/store/s3_store.h"

#include <fmt/format.h>

#include "platform/text/encoding.h"

namespace nimbrel::s3 {
namespace {

// seq -> (seq * kSeqFactor) ^ kSeqMask is a bijection on 64 bits (the factor
// is odd), so consecutive versions get ids that look unrelated.
constexpr uint64_t kSeqFactor = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t kSeqMask = 0x5851f42d4c957f2dULL;

constexpr uint64_t inverse_of(uint64_t odd) {
  uint64_t x = odd;  // Newton's iteration doubles the correct low bits each step
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}
constexpr uint64_t kSeqFactorInverse = inverse_of(kSeqFactor);
static_assert(kSeqFactor * kSeqFactorInverse == 1);

uint32_t check_hash(uint64_t scrambled) {
  uint32_t h = 2166136261u;  // FNV-1a over the 8 bytes
  for (int i = 0; i < 8; ++i) {
    h ^= static_cast<uint32_t>((scrambled >> (8 * i)) & 0xFF);
    h *= 16777619u;
  }
  return h;
}

constexpr std::string_view kVersionColumns =
    "seq, bucket, key, version_id, is_delete_marker, content_type, etag, size, "
    "last_modified_ms, lock_mode, retain_until_ms, metadata, checksum";

VersionRow read_version(const Statement& st, bool with_body) {
  VersionRow row;
  row.seq = st.integer(0);
  row.bucket = st.text(1);
  row.key = st.text(2);
  row.version_id = st.text(3);
  row.delete_marker = st.integer(4) != 0;
  row.content_type = st.text(5);
  row.etag = st.text(6);
  row.size = st.integer(7);
  row.last_modified_ms = st.integer(8);
  row.lock_mode = st.text(9);
  row.retain_until_ms = st.integer(10);
  row.metadata = st.text(11);
  row.checksum = st.text(12);
  if (with_body) row.body = st.blob(13);
  return row;
}

constexpr std::string_view kBucketColumns =
    "name, region, created_ms, versioning, object_lock, default_mode, default_days, "
    "default_years";

BucketRow read_bucket(const Statement& st) {
  return BucketRow{st.text(0),
                   st.text(1),
                   st.integer(2),
                   static_cast<Versioning>(st.integer(3)),
                   st.integer(4) != 0,
                   st.text(5),
                   st.integer(6),
                   st.integer(7)};
}

}  // namespace

void create_schema(Database& db) {
  db.exec(R"sql(
    CREATE TABLE IF NOT EXISTS s3_buckets(
      name TEXT PRIMARY KEY,
      region TEXT NOT NULL,
      created_ms INTEGER NOT NULL,
      versioning INTEGER NOT NULL,
      object_lock INTEGER NOT NULL,
      default_mode TEXT NOT NULL,
      default_days INTEGER NOT NULL,
      default_years INTEGER NOT NULL);
    CREATE TABLE IF NOT EXISTS s3_versions(
      seq INTEGER PRIMARY KEY,
      bucket TEXT NOT NULL,
      key TEXT NOT NULL,
      version_id TEXT NOT NULL,
      is_delete_marker INTEGER NOT NULL,
      content_type TEXT NOT NULL,
      etag TEXT NOT NULL,
      size INTEGER NOT NULL,
      last_modified_ms INTEGER NOT NULL,
      lock_mode TEXT NOT NULL,
      retain_until_ms INTEGER NOT NULL,
      metadata TEXT NOT NULL,
      checksum TEXT NOT NULL,
      body BLOB);
    CREATE INDEX IF NOT EXISTS s3_versions_by_key ON s3_versions(bucket, key, seq DESC);
    CREATE UNIQUE INDEX IF NOT EXISTS s3_versions_by_id ON s3_versions(bucket, key, version_id);
    CREATE TABLE IF NOT EXISTS s3_counter(id INTEGER PRIMARY KEY CHECK (id = 1), next INTEGER NOT NULL);
    INSERT OR IGNORE INTO s3_counter(id, next) VALUES (1, 0);
  )sql");
}

std::string encode_version_id(int64_t seq) {
  uint64_t scrambled = (static_cast<uint64_t>(seq) * kSeqFactor) ^ kSeqMask;
  return fmt::format("{:016x}{:08x}", scrambled, check_hash(scrambled));
}

std::optional<int64_t> decode_version_id(std::string_view id) {
  if (id.size() != 24) return std::nullopt;
  uint64_t scrambled = 0;
  uint32_t check = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    // Only the lower-case digits it was written with.
    const int d = id[i] >= 'A' && id[i] <= 'F' ? -1 : tby::platform::text::hex_digit_value(id[i]);
    if (d < 0) return std::nullopt;
    if (i < 16) {
      scrambled = (scrambled << 4) | static_cast<uint64_t>(d);
    } else {
      check = (check << 4) | static_cast<uint32_t>(d);
    }
  }
  if (check != check_hash(scrambled)) return std::nullopt;
  return static_cast<int64_t>((scrambled ^ kSeqMask) * kSeqFactorInverse);
}

std::optional<BucketRow> find_bucket(Database& db, std::string_view name) {
  auto st = db.prepare(fmt::format("SELECT {} FROM s3_buckets WHERE name = ?", kBucketColumns));
  st.bind(1, name);
  if (!st.step()) return std::nullopt;
  return read_bucket(st);
}

bool insert_bucket(Database& db, const BucketRow& row) {
  auto st = db.prepare(
      fmt::format("INSERT OR IGNORE INTO s3_buckets({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  kBucketColumns));
  st.bind(1, row.name).bind(2, row.region).bind(3, row.created_ms);
  st.bind(4, static_cast<int64_t>(row.versioning)).bind(5, int64_t{row.object_lock ? 1 : 0});
  st.bind(6, row.default_mode).bind(7, row.default_days).bind(8, row.default_years);
  st.run();
  return db.changes() == 1;
}

void set_versioning(Database& db, std::string_view bucket, Versioning state) {
  auto st = db.prepare("UPDATE s3_buckets SET versioning = ? WHERE name = ?");
  st.bind(1, static_cast<int64_t>(state)).bind(2, bucket);
  st.run();
}

void set_lock_configuration(Database& db, const BucketRow& row) {
  auto st = db.prepare(
      "UPDATE s3_buckets SET object_lock = ?, default_mode = ?, default_days = ?, "
      "default_years = ? WHERE name = ?");
  st.bind(1, int64_t{row.object_lock ? 1 : 0}).bind(2, row.default_mode);
  st.bind(3, row.default_days).bind(4, row.default_years).bind(5, row.name);
  st.run();
}

void delete_bucket(Database& db, std::string_view bucket) {
  auto st = db.prepare("DELETE FROM s3_buckets WHERE name = ?");
  st.bind(1, bucket);
  st.run();
}

std::vector<BucketRow> list_buckets(Database& db) {
  auto st = db.prepare(fmt::format("SELECT {} FROM s3_buckets ORDER BY name", kBucketColumns));
  std::vector<BucketRow> rows;
  while (st.step()) rows.push_back(read_bucket(st));
  return rows;
}

bool bucket_has_versions(Database& db, std::string_view bucket) {
  auto st = db.prepare("SELECT 1 FROM s3_versions WHERE bucket = ? LIMIT 1");
  st.bind(1, bucket);
  return st.step();
}

int64_t next_seq(Database& db) {
  auto st = db.prepare("UPDATE s3_counter SET next = next + 1 WHERE id = 1 RETURNING next");
  if (!st.step()) throw std::runtime_error("s3_counter row missing");
  return st.integer(0);
}

void insert_version(Database& db, const VersionRow& row) {
  auto st = db.prepare(
      "INSERT INTO s3_versions(seq, bucket, key, version_id, is_delete_marker, content_type, "
      "etag, size, last_modified_ms, lock_mode, retain_until_ms, metadata, checksum, body) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  st.bind(1, row.seq).bind(2, row.bucket).bind(3, row.key).bind(4, row.version_id);
  st.bind(5, int64_t{row.delete_marker ? 1 : 0}).bind(6, row.content_type).bind(7, row.etag);
  st.bind(8, row.size).bind(9, row.last_modified_ms).bind(10, row.lock_mode);
  st.bind(11, row.retain_until_ms).bind(12, row.metadata).bind(13, row.checksum);
  st.bind_blob(14, row.body);
  st.run();
}

std::optional<VersionRow> find_latest(Database& db, std::string_view bucket,
                                      std::string_view key, bool with_body) {
  auto st = db.prepare(fmt::format(
      "SELECT {}{} FROM s3_versions WHERE bucket = ? AND key = ? ORDER BY seq DESC LIMIT 1",
      kVersionColumns, with_body ? ", body" : ""));
  st.bind(1, bucket).bind(2, key);
  if (!st.step()) return std::nullopt;
  return read_version(st, with_body);
}

std::optional<VersionRow> find_version(Database& db, std::string_view bucket,
                                       std::string_view key, std::string_view version_id,
                                       bool with_body) {
  auto st = db.prepare(fmt::format(
      "SELECT {}{} FROM s3_versions WHERE bucket = ? AND key = ? AND version_id = ?",
      kVersionColumns, with_body ? ", body" : ""));
  st.bind(1, bucket).bind(2, key).bind(3, version_id);
  if (!st.step()) return std::nullopt;
  return read_version(st, with_body);
}

void set_retention(Database& db, int64_t seq, std::string_view mode, int64_t retain_until_ms) {
  auto st = db.prepare("UPDATE s3_versions SET lock_mode = ?, retain_until_ms = ? WHERE seq = ?");
  st.bind(1, mode).bind(2, retain_until_ms).bind(3, seq);
  st.run();
}

void delete_version(Database& db, int64_t seq) {
  auto st = db.prepare("DELETE FROM s3_versions WHERE seq = ?");
  st.bind(1, seq);
  st.run();
}

void scan_versions(Database& db, std::string_view bucket, std::string_view from_key,
                   const std::function<bool(const VersionRow&)>& visit) {
  auto st = db.prepare(fmt::format(
      "SELECT {} FROM s3_versions WHERE bucket = ? AND key >= ? ORDER BY key, seq DESC",
      kVersionColumns));
  st.bind(1, bucket).bind(2, from_key);
  while (st.step()) {
    if (!visit(read_version(st, false))) break;
  }
}

}  // namespace nimbrel::s3
