/*
 * Stores DynamoDB-style tables in SQLite: one JSON description per table, one row per item, and
 * one row per index an item belongs to. A request gets its table's description from a process-wide
 * cache or from ddb_tables, checks the item against the key definition, turns the key attributes
 * into key bytes and reads or writes by those. Writes and deletes change the item row first and
 * its index rows second, an order the stale-read triggers depend on. Ordered reads go through one
 * generated SELECT, which joins index rows back to their items. The schema must exist before the
 * other calls, and a key must be checked before its bytes are taken.
 */
#include "nimbrel/store/ddb_store.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "nimbrel/core/api.h"
#include "nimbrel/store/ddb_value.h"
#include "platform/value/value_read.h"

namespace nimbrel::ddb {

namespace {

// A hash-only key leaves out both range members rather than storing them empty. key_from tests
// only for "range" and then requires "range_type", so the two must be written together.
Value key_json(const KeyDef& k) {
  Value v{{"hash", k.hash}, {"hash_type", k.hash_type}};
  if (!k.range.empty()) {
    v["range"] = k.range;
    v["range_type"] = k.range_type;
  }
  return v;
}

KeyDef key_from(const Value& v) {
  KeyDef k;
  k.hash = v.at("hash").get<std::string>();
  k.hash_type = v.at("hash_type").get<std::string>();
  if (v.contains("range")) {
    k.range = v.at("range").get<std::string>();
    k.range_type = v.at("range_type").get<std::string>();
  }
  return k;
}

std::string meta_text(const TableMeta& t) {
  Value indexes = Value::array();
  for (const auto& i : t.indexes) {
    indexes.push_back({{"name", i.name},
                       {"key", key_json(i.key)},
                       {"projection", i.projection_type},
                       {"non_key", i.non_key_attributes},
                       {"throughput", i.throughput},
                       {"local", i.local}});
    // Zero is not written; meta_from supplies 0.0 when the member is missing, so the value
    // survives the round trip.
    if (i.ready_at > 0) indexes.back()["ready_at"] = i.ready_at;
  }
  Value v{{"key", key_json(t.key)},
          {"attribute_definitions", t.attribute_definitions},
          {"indexes", indexes},
          {"billing_mode", t.billing_mode},
          {"throughput", t.throughput},
          {"created", t.created}};
  if (t.ready_at > 0) v["ready_at"] = t.ready_at;
  return v.dump();
}

// The inverse of meta_text. The name is not in the JSON, so it comes from the caller, which looked
// the row up by it. Members read with at() must be present or parsing throws; a new member needs a
// default through value() if descriptions already stored are to stay readable.
TableMeta meta_from(std::string name, const std::string& text) {
  Value v = Value::parse(text);
  TableMeta t;
  t.name = std::move(name);
  t.key = key_from(v.at("key"));
  t.attribute_definitions = v.at("attribute_definitions");
  for (const auto& i : v.at("indexes")) {
    IndexDef d;
    d.name = i.at("name").get<std::string>();
    d.key = key_from(i.at("key"));
    d.projection_type = i.at("projection").get<std::string>();
    d.non_key_attributes = i.at("non_key").get<std::vector<std::string>>();
    d.throughput = i.at("throughput");
    d.local = i.value("local", false);
    d.ready_at = i.value("ready_at", 0.0);
    t.indexes.push_back(std::move(d));
  }
  t.billing_mode = v.at("billing_mode").get<std::string>();
  t.throughput = v.at("throughput");
  t.created = v.at("created").get<double>();
  t.ready_at = v.value("ready_at", 0.0);
  return t;
}

// Checks one key attribute of an item. Returns false when it is absent.
constexpr size_t kMaxHashKeyBytes = 2048;
// Both limits are inclusive: a range key of 1024 bytes passes and one of 1025 is refused.
constexpr size_t kMaxRangeKeyBytes = 1024;

// Absence is reported by the return value because the callers treat it differently: in_index
// leaves the item out of the index, while check_key_member throws. A wrong type, an empty value or
// an oversized key throws here. A non-null index only changes the wording of the type and
// emptiness errors.
bool check_key_attr(const Value& item, const std::string& name, const std::string& type,
                    const IndexDef* index, bool range) {
  auto it = item.find(name);
  if (it == item.end()) return false;
  auto actual = type_of(*it);
  if (actual != type) {
    if (index) {
      throw validation_error(fmt::format(
          "One or more parameter values were invalid: Type mismatch for Index Key {} Expected: {} "
          "Actual: {} IndexName: {}",
          name, type, actual, index->name));
    }
    throw validation_error(fmt::format(
        "One or more parameter values were invalid: Type mismatch for key {} expected: {} actual: {}",
        name, type, actual));
  }
  // An attribute value is an object with its type as the member name, such as {"S": "abc"}, so the
  // first member's value is the payload.
  const Value& v = it->begin().value();
  if (v.is_string() && v.get_ref<const std::string&>().empty()) {
    if (index) {
      throw validation_error(fmt::format(
          "One or more parameter values are not valid. A value specified for a secondary index key "
          "is not supported. The AttributeValue for a key attribute cannot contain an empty string "
          "value. IndexName: {}, IndexKey: {}",
          index->name, name));
    }
    throw validation_error(fmt::format(
        "One or more parameter values are not valid. The AttributeValue for a key attribute cannot "
        "contain an empty string value. Key: {}",
        name));
  }
  // Numbers have no size check here. Strings count their stored bytes and binary values their
  // decoded bytes, so the base64 text "AAAA" counts as 3, not 4.
  if (type != "N") {
    size_t bytes = type == "S" ? v.get_ref<const std::string&>().size()
                               : decode_base64(v.get_ref<const std::string&>()).value_or("").size();
    if (!range && bytes > kMaxHashKeyBytes) {
      throw validation_error(
          "One or more parameter values were invalid: Size of hashkey has exceeded the maximum "
          "size limit of 2048 bytes");
    }
    if (range && bytes > kMaxRangeKeyBytes) {
      throw validation_error(
          "One or more parameter values were invalid: Aggregated size of all range keys has "
          "exceeded the size limit of 1024 bytes");
    }
  }
  return true;
}

// Each row maps the index's key bytes to the item's own table key (thk, trk). Those two are part
// of the primary key, so two items that share an index key keep separate rows. in_index can throw
// after rows for earlier indexes have been inserted; only a rollback by the caller's transaction
// removes them.
void insert_index_rows(Database& db, const TableMeta& t, const Value& item, const StoredKey& k) {
  for (const auto& idx : t.indexes) {
    if (!in_index(idx, item)) continue;
    StoredKey ik = stored_key(idx.key, item);
    db.prepare(
          "INSERT OR REPLACE INTO ddb_index(tbl, idx, hk, rk, thk, trk) VALUES(?, ?, ?, ?, ?, ?)")
        .bind_ref(1, t.name)
        .bind_ref(2, idx.name)
        .bind_blob_ref(3, ik.hk)
        .bind_blob_ref(4, ik.rk)
        .bind_blob_ref(5, k.hk)
        .bind_blob_ref(6, k.rk)
        .run();
  }
}

// Finds the rows by the item's table key, so the old index key values need not be known and one
// statement covers the table's indexes. A description that lists no indexes skips the statement.
void delete_index_rows(Database& db, const TableMeta& t, const StoredKey& k) {
  if (t.indexes.empty()) return;
  db.prepare("DELETE FROM ddb_index WHERE tbl = ? AND thk = ? AND trk = ?")
      .bind_ref(1, t.name)
      .bind_blob_ref(2, k.hk)
      .bind_blob_ref(3, k.rk)
      .run();
}

// Parsed table descriptions, so a request does not read and parse its
// table's row again. An entry is trusted only while the database's
// generation is the one it was read in; save_table and drop_table drop the
// entry they make stale, and a rollback or a reset (which drops every table
// through exec) moves the generation on. Thread-safe: guarded by its mutex.
class MetaCache {
 public:
  // An entry from another generation counts as a miss but stays in the map until put overwrites
  // it, erase removes it or the map is cleared.
  std::shared_ptr<const TableMeta> find(const Database& db, std::string_view name) {
    std::lock_guard<std::mutex> lock(mu_);
    // The comparator is transparent, so probing with a string_view builds no std::string.
    auto it = entries_.find(std::pair{&db, name});
    if (it == entries_.end() || it->second.generation != db.generation()) return nullptr;
    return it->second.meta;
  }
  void put(const Database& db, std::string_view name, std::shared_ptr<const TableMeta> meta) {
    std::lock_guard<std::mutex> lock(mu_);
    // The whole map is emptied at the limit instead of evicting single entries. Callers that still
    // hold a description keep it alive through their shared_ptr.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign(std::pair{&db, std::string(name)},
                              Entry{db.generation(), std::move(meta)});
  }
  void erase(const Database& db, std::string_view name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(std::pair{&db, name});
    if (it != entries_.end()) entries_.erase(it);
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  struct Entry {
    uint64_t generation;
    std::shared_ptr<const TableMeta> meta;
  };
  // Compares (Database*, name) keys against (Database*, string_view) probes.
  struct Less {
    using is_transparent = void;
    // Orders by database address first and then by name, so equal table names in two Database
    // objects are separate entries.
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  // Guarded by mu_:
  std::mutex mu_;
  std::map<std::pair<const Database*, std::string>, Entry, Less> entries_;
};

// One cache serves the whole process. It is built on first use, and C++ makes that initialization
// thread-safe.
MetaCache& meta_cache() {
  static MetaCache cache;
  return cache;
}

}  // namespace

// The pointer refers into this object's indexes vector, so it lasts only while the TableMeta lives
// and the vector is not changed.
const IndexDef* TableMeta::find_index(std::string_view n) const {
  for (const auto& i : indexes) {
    if (i.name == n) return &i;
  }
  return nullptr;
}

// Items and index entries are WITHOUT ROWID, so SQLite keeps them in primary key order and a key
// range is read in sequence. ddb_index_by_item serves lookups by table key, which the primary key
// cannot do well because idx and the index key come before thk and trk.
void create_schema(Database& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS ddb_tables(
  name TEXT PRIMARY KEY, meta TEXT NOT NULL, created REAL NOT NULL);
CREATE TABLE IF NOT EXISTS ddb_items(
  tbl TEXT NOT NULL, hk BLOB NOT NULL, rk BLOB NOT NULL, item TEXT NOT NULL,
  size INTEGER NOT NULL, PRIMARY KEY(tbl, hk, rk)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS ddb_index(
  tbl TEXT NOT NULL, idx TEXT NOT NULL, hk BLOB NOT NULL, rk BLOB NOT NULL,
  thk BLOB NOT NULL, trk BLOB NOT NULL,
  PRIMARY KEY(tbl, idx, hk, rk, thk, trk)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS ddb_index_by_item ON ddb_index(tbl, thk, trk);
CREATE TABLE IF NOT EXISTS ddb_tokens(
  token TEXT PRIMARY KEY, digest TEXT NOT NULL, created INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS ddb_tokens_by_age ON ddb_tokens(created);
)sql");
}

// A missing table is not cached, so asking for it again runs the query again.
std::shared_ptr<const TableMeta> find_table_ref(Database& db, std::string_view name) {
  if (auto hit = meta_cache().find(db, name)) return hit;
  auto st = db.prepare("SELECT meta FROM ddb_tables WHERE name = ?");
  st.bind(1, name);
  if (!st.step()) return nullptr;
  auto meta = std::make_shared<const TableMeta>(meta_from(std::string(name), st.text(0)));
  meta_cache().put(db, name, meta);
  return meta;
}

std::optional<TableMeta> find_table(Database& db, std::string_view name) {
  auto meta = find_table_ref(db, name);
  if (!meta) return std::nullopt;
  return *meta;
}

TableMeta get_table(Database& db, std::string_view name) {
  auto t = find_table(db, name);
  if (!t) throw ApiError(400, "ResourceNotFoundException", "Requested resource not found");
  // The optional is local, so its value is moved out instead of copying the description a second
  // time.
  return std::move(*t);
}

// With create, an existing name conflicts with the primary key instead of being replaced; without
// it, an unknown name updates no row.
void save_table(Database& db, const TableMeta& meta, bool create) {
  meta_cache().erase(db, meta.name);
  // The UPDATE numbers its parameters so that both statements take the same three binds in the
  // same order. The created column gets whole seconds while the JSON keeps the fraction:
  // 1700000000.5 is stored as 1700000000 in the column.
  db.prepare(create ? "INSERT INTO ddb_tables(name, meta, created) VALUES(?, ?, ?)"
                    : "UPDATE ddb_tables SET meta = ?2, created = ?3 WHERE name = ?1")
      .bind(1, meta.name)
      .bind(2, meta_text(meta))
      .bind(3, static_cast<int64_t>(meta.created))
      .run();
}

void drop_table(Database& db, std::string_view name) {
  db.prepare("DELETE FROM ddb_index WHERE tbl = ?").bind(1, name).run();
  db.prepare("DELETE FROM ddb_items WHERE tbl = ?").bind(1, name).run();
  // This must follow the delete from ddb_items. While stale reads are tracked, that delete records
  // each removed item in ddb_prior, and the trigger on ddb_tables then clears those records. In
  // the other order they would outlive the table and show up in a new one of the same name.
  db.prepare("DELETE FROM ddb_tables WHERE name = ?").bind(1, name).run();
  meta_cache().erase(db, name);
}

// Both sides are compared as blobs, so paging and sorting agree on byte order: "B" (0x42) comes
// before "a" (0x61).
std::vector<std::string> list_table_names(Database& db, std::string_view after, int limit) {
  auto st = db.prepare(
      "SELECT name FROM ddb_tables WHERE CAST(name AS BLOB) > CAST(? AS BLOB) "
      "ORDER BY CAST(name AS BLOB) LIMIT ?");
  st.bind(1, after).bind(2, static_cast<int64_t>(limit));
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

// For an index, the join adds up the full size of each item that has an entry, not the size of its
// projected attributes.
TableStats table_stats(Database& db, std::string_view table, const IndexDef* index) {
  auto st = index ? db.prepare(
                        "SELECT COUNT(*), COALESCE(SUM(i.size), 0) FROM ddb_index x JOIN ddb_items i "
                        "ON i.tbl = x.tbl AND i.hk = x.thk AND i.rk = x.trk "
                        "WHERE x.tbl = ? AND x.idx = ?")
                  : db.prepare("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM ddb_items WHERE tbl = ?");
  st.bind(1, table);
  if (index) st.bind(2, index->name);
  // An aggregate without GROUP BY yields exactly one row even when nothing matches, so the result
  // of step needs no test. COALESCE turns the NULL sum of an empty table into 0.
  st.step();
  return {st.integer(0), st.integer(1)};
}

namespace {
// Checks the attribute `name` of `item` as the key attribute of `type`.
void check_key_member(const Value& item, const std::string& name, const std::string& type,
                      bool range, bool exact) {
  auto it = item.find(name);
  // In exact mode a wrong type must give the general schema message, so it is caught before
  // check_key_attr can throw its detailed one. Empty and oversized values still get the messages
  // of check_key_attr.
  if (exact && it != item.end() && type_of(*it) != type) {
    throw validation_error("The provided key element does not match the schema");
  }
  if (!check_key_attr(item, name, type, nullptr, range)) {
    if (exact) throw validation_error("The provided key element does not match the schema");
    throw validation_error(fmt::format(
        "One or more parameter values were invalid: Missing the key {} in the item", name));
  }
}
}  // namespace

void check_key(const KeyDef& key, const Value& item, bool exact) {
  if (!item.is_object()) throw validation_error("The provided key element does not match the schema");
  check_key_member(item, key.hash, key.hash_type, false, exact);
  const bool ranged = !key.range.empty();
  if (ranged) check_key_member(item, key.range, key.range_type, true, exact);
  // The key attributes are known to be present by now, so the count alone reveals extras: with a
  // hash and a range key, an item of 3 attributes is refused.
  if (exact && item.size() != (ranged ? 2u : 1u)) {
    throw validation_error("The provided key element does not match the schema");
  }
}

Value extract_key(const KeyDef& key, const Value& item, bool exact) {
  check_key(key, item, exact);
  Value out = Value::object();
  auto take = [&](const std::string& name, const std::string& type) {
    // The reference points at the copy in out, so canonicalise rewrites that copy and leaves the
    // caller's item as it was.
    Value& v = out[name] = item.at(name);
    if (type == "N") canonicalise(v);
  };
  take(key.hash, key.hash_type);
  if (!key.range.empty()) take(key.range, key.range_type);
  return out;
}

// A hash-only key leaves rk empty, which fits the NOT NULL rk column. at() throws when a key
// attribute is missing, hence the need for check_key first.
StoredKey stored_key(const KeyDef& key, const Value& item) {
  StoredKey k;
  k.hk = key_bytes(item.at(key.hash));
  if (!key.range.empty()) k.rk = key_bytes(item.at(key.range));
  return k;
}

// Both attributes are checked before the results are combined, so a range attribute of the wrong
// type throws even when the hash attribute is absent.
bool in_index(const IndexDef& index, const Value& item) {
  bool has_hash = check_key_attr(item, index.key.hash, index.key.hash_type, &index, false);
  bool has_range = index.key.range.empty() ||
                   check_key_attr(item, index.key.range, index.key.range_type, &index, true);
  return has_hash && has_range;
}

std::optional<std::string> find_item_text(Database& db, const TableMeta& t, const StoredKey& k) {
  auto st = db.prepare("SELECT item FROM ddb_items WHERE tbl = ? AND hk = ? AND rk = ?");
  st.bind_ref(1, t.name).bind_blob_ref(2, k.hk).bind_blob_ref(3, k.rk);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

// Bad text here means damaged storage rather than a bad request, so it is not raised as a
// validation error. backfill_index parses outside its try block, so such an item stops the
// backfill.
Value parse_item(std::string_view text) {
  Value item = tby::read_json(text);
  if (item.is_discarded()) throw std::runtime_error("a stored item is not JSON");
  return item;
}

std::optional<Value> find_item(Database& db, const TableMeta& t, const StoredKey& k) {
  auto text = find_item_text(db, t, k);
  if (!text) return std::nullopt;
  return parse_item(*text);
}

void write_item(Database& db, const TableMeta& t, const Value& item) {
  write_item(db, t, item, item.dump(), static_cast<int64_t>(item_size(item)));
}

// The order of the statements matters. The BEFORE INSERT trigger copies the item's index rows into
// ddb_prior_index, so they must still be there when the item row is written.
void write_item(Database& db, const TableMeta& t, const Value& item, std::string_view text,
                int64_t size) {
  StoredKey k = stored_key(t.key, item);
  // A present row is rewritten in place, where REPLACE deleted it and
  // inserted it again.
  db.prepare(
        "INSERT INTO ddb_items(tbl, hk, rk, item, size) VALUES(?, ?, ?, ?, ?) "
        "ON CONFLICT(tbl, hk, rk) DO UPDATE SET item = excluded.item, size = excluded.size")
      .bind_ref(1, t.name)
      .bind_blob_ref(2, k.hk)
      .bind_blob_ref(3, k.rk)
      .bind_ref(4, text)
      .bind(5, size)
      .run();
  // The old entries go before new ones are added because the index key may have changed: an item
  // going from "red" to "blue" would otherwise be found under both.
  delete_index_rows(db, t, k);
  insert_index_rows(db, t, item, k);
}

void erase_item(Database& db, const TableMeta& t, const StoredKey& k) {
  db.prepare("DELETE FROM ddb_items WHERE tbl = ? AND hk = ? AND rk = ?")
      .bind_ref(1, t.name)
      .bind_blob_ref(2, k.hk)
      .bind_blob_ref(3, k.rk)
      .run();
  // Comes after the item's delete for the same reason as in write_item: the delete trigger has to
  // see the index rows to record them.
  delete_index_rows(db, t, k);
}

void backfill_index(Database& db, const TableMeta& t, const IndexDef& index) {
  // Items are copied out first: the insert statement may not run while the
  // select is still stepping over the same table.
  std::vector<std::pair<StoredKey, Value>> rows;
  auto st = db.prepare("SELECT hk, rk, item FROM ddb_items WHERE tbl = ?");
  st.bind(1, t.name);
  while (st.step()) rows.push_back({{st.blob(0), st.blob(1)}, parse_item(st.text(2))});
  // A copy of the description that lists only the new index makes insert_index_rows leave the
  // other indexes alone.
  TableMeta only = t;
  only.indexes = {index};
  for (const auto& [k, item] : rows) {
    try {
      insert_index_rows(db, only, item, k);
    } catch (const ApiError&) {
      // An item whose attribute has another type than the index key stays out
      // of the index, as DynamoDB's backfill leaves such violations behind.
    }
  }
}

// Removes the entries only; the index stays in the table's description until the caller saves one
// without it.
void drop_index(Database& db, std::string_view table, std::string_view index) {
  db.prepare("DELETE FROM ddb_index WHERE tbl = ? AND idx = ?").bind(1, table).bind(2, index).run();
}

// This lookup also writes, since it deletes expired tokens first. A token saved at 1000 is still
// found at 1599 and is gone at 1600.
std::optional<std::string> find_token(Database& db, std::string_view token, int64_t now) {
  db.prepare("DELETE FROM ddb_tokens WHERE created <= ?").bind(1, now - kTokenSeconds).run();
  auto st = db.prepare("SELECT digest FROM ddb_tokens WHERE token = ?");
  st.bind_ref(1, token);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

// Saving a token that is already present replaces its digest and restarts its lifetime.
void save_token(Database& db, std::string_view token, std::string_view digest, int64_t now) {
  db.prepare("INSERT OR REPLACE INTO ddb_tokens(token, digest, created) VALUES(?, ?, ?)")
      .bind_ref(1, token)
      .bind_ref(2, digest)
      .bind(3, now)
      .run();
}

namespace {

// The triggers record an item's state, and its index entries, before each
// write or delete; the tables sit in the connection's temporary schema, so a
// durable database never keeps them.
constexpr std::string_view kStaleOn = R"sql(
CREATE TEMP TABLE IF NOT EXISTS ddb_prior(
  tbl TEXT NOT NULL, hk BLOB NOT NULL, rk BLOB NOT NULL, item TEXT, size INTEGER,
  PRIMARY KEY(tbl, hk, rk)) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS ddb_prior_index(
  tbl TEXT NOT NULL, idx TEXT NOT NULL, hk BLOB NOT NULL, rk BLOB NOT NULL,
  thk BLOB NOT NULL, trk BLOB NOT NULL,
  PRIMARY KEY(tbl, idx, hk, rk, thk, trk)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS temp.ddb_prior_index_by_item ON ddb_prior_index(tbl, thk, trk);
CREATE TEMP TRIGGER IF NOT EXISTS ddb_prior_on_write BEFORE INSERT ON main.ddb_items BEGIN
  INSERT OR REPLACE INTO ddb_prior(tbl, hk, rk, item, size) VALUES(NEW.tbl, NEW.hk, NEW.rk,
    (SELECT item FROM ddb_items WHERE tbl = NEW.tbl AND hk = NEW.hk AND rk = NEW.rk),
    (SELECT size FROM ddb_items WHERE tbl = NEW.tbl AND hk = NEW.hk AND rk = NEW.rk));
  DELETE FROM ddb_prior_index WHERE tbl = NEW.tbl AND thk = NEW.hk AND trk = NEW.rk;
  INSERT INTO ddb_prior_index SELECT tbl, idx, hk, rk, thk, trk FROM ddb_index
    WHERE tbl = NEW.tbl AND thk = NEW.hk AND trk = NEW.rk;
END;
CREATE TEMP TRIGGER IF NOT EXISTS ddb_prior_on_delete BEFORE DELETE ON main.ddb_items BEGIN
  INSERT OR REPLACE INTO ddb_prior(tbl, hk, rk, item, size)
    VALUES(OLD.tbl, OLD.hk, OLD.rk, OLD.item, OLD.size);
  DELETE FROM ddb_prior_index WHERE tbl = OLD.tbl AND thk = OLD.hk AND trk = OLD.rk;
  INSERT INTO ddb_prior_index SELECT tbl, idx, hk, rk, thk, trk FROM ddb_index
    WHERE tbl = OLD.tbl AND thk = OLD.hk AND trk = OLD.rk;
END;
CREATE TEMP TRIGGER IF NOT EXISTS ddb_prior_on_drop AFTER DELETE ON main.ddb_tables BEGIN
  DELETE FROM ddb_prior WHERE tbl = OLD.name;
  DELETE FROM ddb_prior_index WHERE tbl = OLD.name;
END;
)sql";

// The triggers go before the tables they write to. Dropping ddb_prior_index also drops its index.
constexpr std::string_view kStaleOff = R"sql(
DROP TRIGGER IF EXISTS temp.ddb_prior_on_write;
DROP TRIGGER IF EXISTS temp.ddb_prior_on_delete;
DROP TRIGGER IF EXISTS temp.ddb_prior_on_drop;
DROP TABLE IF EXISTS temp.ddb_prior;
DROP TABLE IF EXISTS temp.ddb_prior_index;
)sql";

// The stale view of the items and of the index entries: what no tracked
// write touched, plus the recorded former state of what one did.
constexpr std::string_view kStaleItems =
    "(SELECT tbl, hk, rk, item, size FROM ddb_items AS c WHERE NOT EXISTS (SELECT 1 FROM "
    "ddb_prior AS p WHERE p.tbl = c.tbl AND p.hk = c.hk AND p.rk = c.rk) UNION ALL SELECT tbl, "
    "hk, rk, item, size FROM ddb_prior WHERE item IS NOT NULL)";
// The exclusion looks in ddb_prior, not ddb_prior_index. An item that had no entry before its last
// write is recorded only in ddb_prior, and its current entry must still be hidden.
constexpr std::string_view kStaleIndex =
    "(SELECT tbl, idx, hk, rk, thk, trk FROM ddb_index AS c WHERE NOT EXISTS (SELECT 1 FROM "
    "ddb_prior AS p WHERE p.tbl = c.tbl AND p.hk = c.thk AND p.rk = c.trk) UNION ALL SELECT "
    "tbl, idx, hk, rk, thk, trk FROM ddb_prior_index)";

}  // namespace

// Turning tracking on again while it is on keeps the recorded states, because each statement uses
// IF NOT EXISTS. Only the latest former state is kept: after writes of v1, v2 and v3 the record
// holds v2.
void set_stale_tracking(Database& db, bool on) {
  if (on) create_schema(db);  // the triggers need the item tables
  db.exec(on ? kStaleOn : kStaleOff);
  // The recorded states are in this connection's temporary schema only.
  db.keep_reads_on_writer(on);
}

std::optional<std::string> find_stale_item_text(Database& db, const TableMeta& t,
                                                const StoredKey& k) {
  auto st = db.prepare("SELECT item FROM ddb_prior WHERE tbl = ? AND hk = ? AND rk = ?");
  st.bind(1, t.name).bind_blob(2, k.hk).bind_blob(3, k.rk);
  // No record means no tracked write touched the item, so the current row is also the stale one. A
  // record with a NULL item is different: the item did not exist before its last write.
  if (!st.step()) return find_item_text(db, t, k);
  if (st.is_null(0)) return std::nullopt;
  return st.text(0);
}

// Parameter numbers are fixed: 1 table, 2 index, 3 hash, 4 and 5 bounds, 6 onwards the start
// position. A clause can be left out without renumbering the others.
void read_rows(Database& db, const TableMeta& t, const ReadSpec& spec,
               const std::function<bool(Row&)>& visit) {
  // Only the shape of the statement varies; values are always bound.
  const bool idx = spec.index != nullptr;
  const std::string p = idx ? "x." : "";
  const std::string_view items = spec.stale ? kStaleItems : std::string_view("ddb_items");
  const std::string_view entries = spec.stale ? kStaleIndex : std::string_view("ddb_index");
  std::string sql = idx ? fmt::format("SELECT i.item, i.size, x.hk FROM {} x JOIN {} i ON "
                                      "i.tbl = x.tbl AND i.hk = x.thk AND i.rk = x.trk WHERE "
                                      "x.tbl = ?1 AND x.idx = ?2",
                                      entries, items)
                        : fmt::format("SELECT item, size, hk FROM {} WHERE tbl = ?1", items);
  if (spec.hash) sql += fmt::format(" AND {}hk = ?3", p);
  if (spec.lower) sql += fmt::format(" AND {}rk {} ?4", p, spec.lower->inclusive ? ">=" : ">");
  if (spec.upper) sql += fmt::format(" AND {}rk {} ?5", p, spec.upper->inclusive ? "<=" : "<");
  std::vector<std::string> cols;
  // A Query fixes the hash key, so it plays no part in ordering or paging. A Scan crosses hash
  // keys and needs it first.
  if (!spec.hash) cols.push_back(p + "hk");
  cols.push_back(p + "rk");
  // Index keys need not be unique, so the table key breaks ties. Without it, a page ending among
  // equal index keys could skip or repeat rows.
  if (idx) cols.push_back("x.thk"), cols.push_back("x.trk");
  std::string tuple, params;
  for (size_t i = 0; i < cols.size(); ++i) {
    tuple += (i ? ", " : "") + cols[i];
    params += fmt::format("{}?{}", i ? ", " : "", 6 + i);
  }
  const char* dir = spec.forward ? "ASC" : "DESC";
  // SQLite compares row values from left to right. A forward index Query adds (x.rk, x.thk, x.trk)
  // > (?6, ?7, ?8). This works because the columns share one sort direction. after needs one value
  // per column, as position_of builds it, since an unbound parameter is NULL.
  if (!spec.after.empty()) {
    sql += fmt::format(" AND ({}) {} ({})", tuple, spec.forward ? ">" : "<", params);
  }
  sql += " ORDER BY ";
  for (size_t i = 0; i < cols.size(); ++i) sql += fmt::format("{}{} {}", i ? ", " : "", cols[i], dir);
  auto st = db.prepare(sql);
  st.bind(1, t.name);
  if (idx) st.bind(2, spec.index->name);
  if (spec.hash) st.bind_blob(3, *spec.hash);
  if (spec.lower) st.bind_blob(4, spec.lower->bytes);
  if (spec.upper) st.bind_blob(5, spec.upper->bytes);
  for (size_t i = 0; i < spec.after.size() && i < cols.size(); ++i) {
    st.bind_blob(static_cast<int>(6 + i), spec.after[i]);
  }
  // One Row is reused, and its three members are assigned again on each step, so a visitor that
  // moved them out does no harm.
  Row row;
  while (st.step()) {
    row.item = st.text(0);
    row.size = st.integer(1);
    row.hash_key = st.blob(2);
    if (!visit(row)) break;
  }
}

// The order must match the columns in read_rows: an index Scan gives {hk, rk, thk, trk} and a
// table Query just {rk}. For an index, the item must carry both the table's and the index's key
// attributes, or stored_key throws.
std::vector<std::string> position_of(const TableMeta& t, const IndexDef* index, const Value& item,
                                     bool query) {
  StoredKey tk = stored_key(t.key, item);
  std::vector<std::string> out;
  if (!index) {
    if (!query) out.push_back(tk.hk);
    out.push_back(tk.rk);
    return out;
  }
  StoredKey ik = stored_key(index->key, item);
  if (!query) out.push_back(ik.hk);
  out.push_back(ik.rk);
  out.push_back(tk.hk);
  out.push_back(tk.rk);
  return out;
}

}  // namespace nimbrel::ddb
