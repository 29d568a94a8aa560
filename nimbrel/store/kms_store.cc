#include "nimbrel/store/kms_store.h"

namespace nimbrel::kms {

void create_schema(Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS kms_keys ("
      " key_id TEXT NOT NULL, region TEXT NOT NULL, description TEXT NOT NULL,"
      " key_spec TEXT NOT NULL, key_usage TEXT NOT NULL, key_state TEXT NOT NULL,"
      " created_ms INTEGER NOT NULL, material BLOB NOT NULL,"
      " PRIMARY KEY (region, key_id));"
      "CREATE TABLE IF NOT EXISTS kms_aliases ("
      " region TEXT NOT NULL, name TEXT NOT NULL, target_key_id TEXT NOT NULL,"
      " created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL,"
      " PRIMARY KEY (region, name));");
}

std::optional<KeyRow> find_key(Database& db, std::string_view region, std::string_view key_id) {
  auto st = db.prepare(
      "SELECT key_id, region, description, key_spec, key_usage, key_state, created_ms, material"
      " FROM kms_keys WHERE region = ?1 AND key_id = ?2");
  st.bind(1, region).bind(2, key_id);
  if (!st.step()) return std::nullopt;
  KeyRow k;
  k.key_id = st.text(0);
  k.region = st.text(1);
  k.description = st.text(2);
  k.key_spec = st.text(3);
  k.key_usage = st.text(4);
  k.key_state = st.text(5);
  k.created_ms = st.integer(6);
  k.material = st.blob(7);
  return k;
}

void insert_key(Database& db, const KeyRow& key) {
  db.prepare(
        "INSERT INTO kms_keys (key_id, region, description, key_spec, key_usage, key_state,"
        " created_ms, material) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
      .bind(1, key.key_id)
      .bind(2, key.region)
      .bind(3, key.description)
      .bind(4, key.key_spec)
      .bind(5, key.key_usage)
      .bind(6, key.key_state)
      .bind(7, key.created_ms)
      .bind_blob(8, key.material)
      .run();
}

void set_key_state(Database& db, std::string_view region, std::string_view key_id,
                   std::string_view state) {
  db.prepare("UPDATE kms_keys SET key_state = ?1 WHERE region = ?2 AND key_id = ?3")
      .bind(1, state)
      .bind(2, region)
      .bind(3, key_id)
      .run();
}

std::optional<std::string> alias_target(Database& db, std::string_view region,
                                        std::string_view alias_name) {
  auto st = db.prepare("SELECT target_key_id FROM kms_aliases WHERE region = ?1 AND name = ?2");
  st.bind(1, region).bind(2, alias_name);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void insert_alias(Database& db, std::string_view region, std::string_view name,
                  std::string_view target_key_id, int64_t now_ms) {
  db.prepare(
        "INSERT INTO kms_aliases (region, name, target_key_id, created_ms, updated_ms)"
        " VALUES (?1, ?2, ?3, ?4, ?4)")
      .bind(1, region)
      .bind(2, name)
      .bind(3, target_key_id)
      .bind(4, now_ms)
      .run();
}

bool remove_alias(Database& db, std::string_view region, std::string_view name) {
  db.prepare("DELETE FROM kms_aliases WHERE region = ?1 AND name = ?2")
      .bind(1, region)
      .bind(2, name)
      .run();
  return db.changes() > 0;
}

std::vector<AliasRow> aliases_after(Database& db, std::string_view region, std::string_view after,
                                   std::string_view key_id, int64_t count) {
  auto st = db.prepare(
      "SELECT name, target_key_id, created_ms, updated_ms FROM kms_aliases"
      " WHERE region = ?1 AND name > ?2 AND (?3 = '' OR target_key_id = ?3)"
      " ORDER BY name LIMIT ?4");
  st.bind(1, region).bind(2, after).bind(3, key_id).bind(4, count);
  std::vector<AliasRow> rows;
  while (st.step()) rows.push_back({st.text(0), st.text(1), st.integer(2), st.integer(3)});
  return rows;
}

}  // namespace nimbrel::kms
