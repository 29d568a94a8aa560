// DynamoDB storage: the SQLite schema, table metadata, items and index
// entries. Every function here REQUIRES being called inside db.transaction.
//
// Schema:
//   ddb_tables(name, meta JSON, created)          one row per table
//   ddb_items(tbl, hk, rk, item JSON, size)        rk is x'' for hash-only tables
//   ddb_index(tbl, idx, hk, rk, thk, trk)          one row per item in an index
//   ddb_tokens(token, digest, created)             TransactWriteItems tokens
// and, only while stale reads are tracked (set_stale_tracking), two tables of
// the connection's temporary schema filled by triggers on ddb_items:
//   ddb_prior(tbl, hk, rk, item, size)             each item as it was before
//                                                  its most recent write (item
//                                                  NULL: it did not exist)
//   ddb_prior_index(tbl, idx, hk, rk, thk, trk)    that version's index entries
// hk/rk/thk/trk are key bytes (see ddb_value.h), so ORDER BY gives DynamoDB
// order. An item lacking an index's key attributes has no row in ddb_index
// (sparse indexes).
//
// Paging token (LastEvaluatedKey / ExclusiveStartKey): the key attributes of
// the last item returned, as attribute values: the table's hash and range
// key, plus the index's hash and range key when reading an index. The next
// page starts strictly after that position in read order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/store/db.h"
#include "platform/value/value.h"

namespace nimbrel::ddb {

using tby::Value;

struct KeyDef {
  std::string hash, hash_type;    // attribute name and "S" | "N" | "B"
  std::string range, range_type;  // empty for a hash-only key
};

struct IndexDef {
  std::string name;
  KeyDef key;
  std::string projection_type = "ALL";  // ALL | KEYS_ONLY | INCLUDE
  std::vector<std::string> non_key_attributes;
  Value throughput;  // ProvisionedThroughput as given, or null
  bool local = false;  // a local secondary index (same hash key as the table)
  double ready_at = 0;  // seconds since the epoch when it stops CREATING; 0: ACTIVE
};

struct TableMeta {
  std::string name;
  KeyDef key;
  Value attribute_definitions = Value::array();
  std::vector<IndexDef> indexes;
  std::string billing_mode = "PROVISIONED";
  Value throughput;  // ProvisionedThroughput as given, or null
  double created = 0;
  double ready_at = 0;  // seconds since the epoch when it stops CREATING; 0: ACTIVE

  const IndexDef* find_index(std::string_view name) const;
};

// Creates the DynamoDB tables. Safe to call on an existing database.
void create_schema(Database& db);

std::optional<TableMeta> find_table(Database& db, std::string_view name);
// The same without a copy, or nullptr. The description stays valid (and
// unchanged) for as long as the pointer is held, even after UpdateTable.
std::shared_ptr<const TableMeta> find_table_ref(Database& db, std::string_view name);
// Throws: ApiError ResourceNotFoundException when there is no such table.
TableMeta get_table(Database& db, std::string_view name);
// Inserts (create) or replaces the metadata row.
void save_table(Database& db, const TableMeta& meta, bool create);
// Removes the table with its items and index entries.
void drop_table(Database& db, std::string_view name);
// Up to `limit` table names after `after` (exclusive), ascending by bytes.
std::vector<std::string> list_table_names(Database& db, std::string_view after, int limit);
struct TableStats {
  int64_t items = 0, bytes = 0;
};
TableStats table_stats(Database& db, std::string_view table, const IndexDef* index = nullptr);

// The key attributes of an item (or key) for a key schema, numbers in
// canonical text: checks presence, type and non-emptiness. With `exact`, any
// other attribute is refused (the Key parameter). Throws: ApiError
// ValidationException.
Value extract_key(const KeyDef& key, const Value& item, bool exact);
// The checks of extract_key alone, for a caller that needs only the
// stored_key: building the key copies every key attribute.
void check_key(const KeyDef& key, const Value& item, bool exact);
// Key bytes of an item's table key; a number's are those of its canonical
// text, whatever its form. REQUIRES: check_key (or extract_key) accepted it.
struct StoredKey {
  std::string hk, rk;
};
StoredKey stored_key(const KeyDef& key, const Value& item);
// Whether the item carries the index key; throws ApiError ValidationException
// when it carries an index key attribute of the wrong type or an empty one.
bool in_index(const IndexDef& index, const Value& item);

// An item from its stored JSON text. Throws std::runtime_error when the text
// is not JSON.
Value parse_item(std::string_view text);

std::optional<Value> find_item(Database& db, const TableMeta& t, const StoredKey& k);
// The stored JSON text of the item, unparsed, so a caller can parse it after
// leaving the transaction.
std::optional<std::string> find_item_text(Database& db, const TableMeta& t, const StoredKey& k);
// Writes the item, replacing any item with its key and that item's index
// entries.
void write_item(Database& db, const TableMeta& t, const Value& item);
// The same, with the item's JSON text and item_size made by the caller
// (outside the transaction). REQUIRES: they are item.dump() and item_size(item).
void write_item(Database& db, const TableMeta& t, const Value& item, std::string_view text,
                int64_t size);
// Removes the item with its index entries; nothing when there is none.
void erase_item(Database& db, const TableMeta& t, const StoredKey& k);
// Adds index entries for every existing item; drops them for a removed index.
void backfill_index(Database& db, const TableMeta& t, const IndexDef& index);
void drop_index(Database& db, std::string_view table, std::string_view index);

// Idempotency of TransactWriteItems: a ClientRequestToken with the digest of
// the request it came with, kept for kTokenSeconds.
constexpr int64_t kTokenSeconds = 600;
// The digest recorded for a live token, or nullopt. Drops expired tokens.
std::optional<std::string> find_token(Database& db, std::string_view token, int64_t now);
void save_token(Database& db, std::string_view token, std::string_view digest, int64_t now);

// Stale reads: while tracking is on, every write and delete of an item first
// records the item as it stood (see the schema above); turning it off drops
// what was recorded. REQUIRES: inside db.transaction.
void set_stale_tracking(Database& db, bool on);
// The item as it was before its most recent tracked write (nullopt when it
// did not exist then), or as it is when no write of it was tracked.
// REQUIRES: tracking is on.
std::optional<std::string> find_stale_item_text(Database& db, const TableMeta& t,
                                                const StoredKey& k);

// A read in key order over a table or an index.
struct Bound {
  std::string bytes;
  bool inclusive = true;
};
struct ReadSpec {
  const IndexDef* index = nullptr;   // null: the table itself
  std::optional<std::string> hash;   // Query: the hash key bytes; Scan: none
  std::optional<Bound> lower, upper; // range key bounds (Query)
  bool forward = true;
  // Position to start after: Query {rk[, thk, trk]}; Scan {hk, rk[, thk, trk]}.
  std::vector<std::string> after;
  // Read the items as they were before their most recent tracked write.
  // REQUIRES: tracking is on.
  bool stale = false;
};
struct Row {
  std::string item;  // JSON text
  int64_t size = 0;
  std::string hash_key;  // key bytes of the read's hash key (the index's for an index)
};
// Calls visit for each row in order until it returns false; visit may move
// the row's members out.
void read_rows(Database& db, const TableMeta& t, const ReadSpec& spec,
               const std::function<bool(Row&)>& visit);
// The read position of an item for `after`, as read_rows orders rows.
std::vector<std::string> position_of(const TableMeta& t, const IndexDef* index, const Value& item,
                                     bool query);

}  // namespace nimbrel::ddb
