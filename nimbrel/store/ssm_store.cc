#include "nimbrel/store/ssm_store.h"

namespace nimbrel::ssm {

void create_schema(Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS ssm_parameters ("
      " region TEXT NOT NULL, name TEXT NOT NULL, version INTEGER NOT NULL,"
      " type TEXT NOT NULL, value TEXT NOT NULL, description TEXT NOT NULL,"
      " tier TEXT NOT NULL, data_type TEXT NOT NULL, modified_ms INTEGER NOT NULL,"
      " PRIMARY KEY (region, name, version));"
      "CREATE TABLE IF NOT EXISTS ssm_meta (name TEXT PRIMARY KEY, value BLOB NOT NULL);");
}

std::optional<ParameterRow> find_parameter(Database& db, std::string_view region,
                                           std::string_view name, std::optional<int64_t> version) {
  auto st = db.prepare(
      "SELECT name, type, value, version, modified_ms, data_type FROM ssm_parameters"
      " WHERE region = ?1 AND name = ?2 AND (?3 = 0 OR version = ?3)"
      " ORDER BY version DESC LIMIT 1");
  st.bind(1, region).bind(2, name).bind(3, version.value_or(0));
  if (!st.step()) return std::nullopt;
  return ParameterRow{st.text(0), st.text(1), st.text(2), st.integer(3), st.integer(4),
                      st.text(5), {}, {}};
}

void insert_parameter(Database& db, std::string_view region, const ParameterRow& row) {
  db.prepare(
        "INSERT INTO ssm_parameters (region, name, version, type, value, description, tier,"
        " data_type, modified_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
      .bind(1, region)
      .bind(2, row.name)
      .bind(3, row.version)
      .bind(4, row.type)
      .bind(5, row.value)
      .bind(6, row.description)
      .bind(7, row.tier)
      .bind(8, row.data_type)
      .bind(9, row.modified_ms)
      .run();
}

bool remove_parameter(Database& db, std::string_view region, std::string_view name) {
  db.prepare("DELETE FROM ssm_parameters WHERE region = ?1 AND name = ?2")
      .bind(1, region)
      .bind(2, name)
      .run();
  return db.changes() > 0;
}

std::optional<std::string> find_secure_key(Database& db) {
  auto st = db.prepare("SELECT value FROM ssm_meta WHERE name = 'secure_key'");
  if (!st.step()) return std::nullopt;
  return st.blob(0);
}

void insert_secure_key(Database& db, std::string_view key) {
  db.prepare("INSERT INTO ssm_meta (name, value) VALUES ('secure_key', ?1)")
      .bind_blob(1, key)
      .run();
}

}  // namespace nimbrel::ssm
