#include "nimbrel/store/secrets_store.h"

#include <fmt/format.h>

namespace nimbrel::secrets {

void create_schema(Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS sm_secrets ("
      " region TEXT NOT NULL, name TEXT NOT NULL, arn TEXT NOT NULL, description TEXT NOT NULL,"
      " created_ms INTEGER NOT NULL, changed_ms INTEGER NOT NULL, accessed_ms INTEGER,"
      " deletion_ms INTEGER, PRIMARY KEY (region, name));"
      "CREATE INDEX IF NOT EXISTS sm_secrets_arn ON sm_secrets (region, arn);"
      "CREATE TABLE IF NOT EXISTS sm_versions ("
      " region TEXT NOT NULL, name TEXT NOT NULL, version_id TEXT NOT NULL,"
      " kind INTEGER NOT NULL, value BLOB NOT NULL, created_ms INTEGER NOT NULL,"
      " PRIMARY KEY (region, name, version_id));"
      "CREATE TABLE IF NOT EXISTS sm_stages ("
      " region TEXT NOT NULL, name TEXT NOT NULL, stage TEXT NOT NULL,"
      " version_id TEXT NOT NULL, PRIMARY KEY (region, name, stage));");
}

std::optional<SecretRow> find_secret_row(Database& db, std::string_view region,
                                         std::string_view id) {
  auto st = db.prepare(
      "SELECT name, arn, description, created_ms, changed_ms, accessed_ms, deletion_ms"
      " FROM sm_secrets WHERE region = ?1 AND (name = ?2 OR arn = ?2)");
  st.bind(1, region).bind(2, id);
  if (!st.step()) return std::nullopt;
  SecretRow s{st.text(0), st.text(1), st.text(2), st.integer(3), st.integer(4), {}, {}};
  if (!st.is_null(5)) s.accessed_ms = st.integer(5);
  if (!st.is_null(6)) s.deletion_ms = st.integer(6);
  return s;
}

void insert_secret(Database& db, std::string_view region, std::string_view name,
                   std::string_view arn, std::string_view description, int64_t now_ms) {
  db.prepare(
        "INSERT INTO sm_secrets (region, name, arn, description, created_ms, changed_ms)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?5)")
      .bind(1, region)
      .bind(2, name)
      .bind(3, arn)
      .bind(4, description)
      .bind(5, now_ms)
      .run();
}

void purge_secret(Database& db, std::string_view region, std::string_view name) {
  for (const char* table : {"sm_secrets", "sm_versions", "sm_stages"}) {
    db.prepare(fmt::format("DELETE FROM {} WHERE region = ?1 AND name = ?2", table))
        .bind(1, region)
        .bind(2, name)
        .run();
  }
}

void set_changed(Database& db, std::string_view region, std::string_view name, int64_t ms) {
  db.prepare("UPDATE sm_secrets SET changed_ms = ?3 WHERE region = ?1 AND name = ?2")
      .bind(1, region)
      .bind(2, name)
      .bind(3, ms)
      .run();
}

void set_accessed(Database& db, std::string_view region, std::string_view name, int64_t ms) {
  db.prepare("UPDATE sm_secrets SET accessed_ms = ?3 WHERE region = ?1 AND name = ?2")
      .bind(1, region)
      .bind(2, name)
      .bind(3, ms)
      .run();
}

void set_deletion(Database& db, std::string_view region, std::string_view name,
                  std::optional<int64_t> ms) {
  auto st = db.prepare("UPDATE sm_secrets SET deletion_ms = ?3 WHERE region = ?1 AND name = ?2");
  st.bind(1, region).bind(2, name);
  ms ? st.bind(3, *ms) : st.bind_null(3);
  st.run();
}

std::optional<StoredVersion> find_version_row(Database& db, std::string_view region,
                                              std::string_view name, std::string_view version_id) {
  auto st = db.prepare(
      "SELECT kind, value, created_ms FROM sm_versions"
      " WHERE region = ?1 AND name = ?2 AND version_id = ?3");
  st.bind(1, region).bind(2, name).bind(3, version_id);
  if (!st.step()) return std::nullopt;
  return StoredVersion{st.integer(0), st.blob(1), st.integer(2)};
}

void insert_version(Database& db, std::string_view region, std::string_view name,
                    std::string_view version_id, const StoredVersion& version) {
  db.prepare(
        "INSERT INTO sm_versions (region, name, version_id, kind, value, created_ms)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, region)
      .bind(2, name)
      .bind(3, version_id)
      .bind(4, version.kind)
      .bind_blob(5, version.bytes)
      .bind(6, version.created_ms)
      .run();
}

std::vector<std::string> version_stages(Database& db, std::string_view region,
                                        std::string_view name, std::string_view version_id) {
  auto st = db.prepare(
      "SELECT stage FROM sm_stages WHERE region = ?1 AND name = ?2 AND version_id = ?3"
      " ORDER BY stage");
  st.bind(1, region).bind(2, name).bind(3, version_id);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

std::optional<std::string> version_at(Database& db, std::string_view region, std::string_view name,
                                      std::string_view stage) {
  auto st =
      db.prepare("SELECT version_id FROM sm_stages WHERE region = ?1 AND name = ?2 AND stage = ?3");
  st.bind(1, region).bind(2, name).bind(3, stage);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void set_stage(Database& db, std::string_view region, std::string_view name, std::string_view stage,
               std::string_view version_id) {
  db.prepare(
        "INSERT OR REPLACE INTO sm_stages (region, name, stage, version_id)"
        " VALUES (?1, ?2, ?3, ?4)")
      .bind(1, region)
      .bind(2, name)
      .bind(3, stage)
      .bind(4, version_id)
      .run();
}

std::vector<std::pair<std::string, std::string>> stages_by_version(Database& db,
                                                                   std::string_view region,
                                                                   std::string_view name) {
  auto st = db.prepare(
      "SELECT version_id, stage FROM sm_stages WHERE region = ?1 AND name = ?2"
      " ORDER BY version_id, stage");
  st.bind(1, region).bind(2, name);
  std::vector<std::pair<std::string, std::string>> out;
  while (st.step()) out.emplace_back(st.text(0), st.text(1));
  return out;
}

}  // namespace nimbrel::secrets
