// Record operations, queries and counters of the store.
//
// Tables are named by entity ("children", "audit_logs"); a name that is not
// a key of rowshape::TABLES passes through as a physical name. Every row is
// keyed by corp_id (partition) and sk (sort), both strings; records travel
// as plain Value maps through the rowshape codec.
//
// Two modes, chosen at every call by the calling thread's transaction
// (current_tx(), cloudhold_atomic.h):
//   inside one   writes stage and take the written corp's lock for the rest of
//                the transaction; reads see the staged writes (a staged put as
//                a copy of its record, a staged delete as no row);
//   outside one  each write is one service call under the corp's lock; reads
//                take no lock.
// Every operation first runs the lazy start-up (ensure_ready), except where a
// bad key returns at once.
//
// Consistency: reads inside a transaction are strongly consistent
// (ConsistentRead), since any of them may decide what the transaction
// writes, and the transaction remembers every row it read, so that no key is
// read twice (get_item, put_if_absent and the counters share what was read).
// Outside a transaction get_item and query_corp read eventually consistent
// unless asked otherwise, as a read that checks uniqueness or a replay must.
// An index query (query_gsi on an indexed field) is never consistent:
// DynamoDB cannot read an index that way.
//
// Counters: row {corp_id, sk = counter name, n} of rowshape::SEQUENCES_TABLE;
// n is the last value issued.
//
// Error codes: StoreConflict "conflict" (a refused condition, only at a
// commit, or a corp lock not had in time); StoreUnavailable "sim_unavailable"
// (table service unreachable or refusing); WrongType "invalid_filter" (a
// query_corp filter it cannot express); the codec's own errors unchanged; the
// start-up's errors unchanged.
//
// Thread-safe: yes; transactions stay with their thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/cloudhold/cloudhold_atomic.h"
#include "platform/value/value.h"

namespace tby::cloudhold {

// Stores the record {corp_id, sk, the item's other fields in order} (the
// item's own corp_id and sk are dropped), replacing any row, no condition.
// Returns a new map equal to the record. A null item counts as empty.
// Throws: WrongType "invalid_record" when item is neither a map nor null;
// StoreUnavailable "sim_unavailable"; codec errors (direct mode; staged
// records are converted at the commit).
Value put_item(std::string_view table, std::string_view corp_id, std::string_view sk,
               const Value& item);

// Not thread-safe (a plain value): how get_item reads outside a transaction.
struct ReadOptions {
  bool consistent = false;  // a strongly consistent read
};

// The stored (or staged) record, with corp_id and sk; null when there is
// none, and null at once, without any call, when corp_id or sk is empty.
// In a transaction: the staged record, else the row as first read in the
// transaction (consistent; one read per key), whatever opts says.
// Throws: StoreUnavailable "sim_unavailable"; codec errors of the stored item.
Value get_item(std::string_view table, std::string_view corp_id, std::string_view sk,
               const ReadOptions& opts = {});

// Deletes (or stages the delete of) the row; an absent row is no error;
// nothing at all when corp_id or sk is empty.
// Throws: StoreUnavailable "sim_unavailable".
void delete_item(std::string_view table, std::string_view corp_id, std::string_view sk);

// Not thread-safe (a plain value): what query_corp keeps of each row.
//   query_corp("staff", corp, {.where = {{"status", "active"}, {"room_id", room}},
//                              .fields = {"staff_id", "name"}});
struct CorpQuery {
  // Field -> value: a row is kept only when every one of its fields equals
  // the value given, as DynamoDB compares them (text to text, byte for byte;
  // a number to a number, by value; a boolean to a boolean). A row without
  // the field is not kept. Values may be text, numbers and booleans only.
  // Empty: every row.
  Value where = Value::object();
  // The fields each kept row is cut to, in this order (a field the row lacks
  // is left out). Empty: whole rows.
  std::vector<std::string> fields{};
  // A strongly consistent read; always so inside a transaction.
  bool consistent = false;
};

// The corp's records of the table, all pages, ascending sk as the service
// returns them, the audit-chain head row left out, filtered by q.where and
// cut to q.fields. The service does the filtering and the cutting
// (FilterExpression and ProjectionExpression; the key fields corp_id and sk,
// which DynamoDB does not filter on, are compared here), so a large partition
// does not travel whole. In a transaction the staged writes of that table
// and corp are laid over before the filter: a staged put replaces its row in
// place or, when new, follows the stored rows in staging order; a staged
// delete removes it; staged rows are filtered and cut alike. The result is
// exactly the rows, cut to q.fields, that filtering the whole overlaid
// partition in memory by q.where keeps, in the same order. Empty for a corp
// without rows.
// Throws: WrongType "invalid_filter" (q.where not a map, or a value neither
// text, number nor boolean), before any call; StoreUnavailable
// "sim_unavailable"; codec errors.
std::vector<Value> query_corp(std::string_view table, std::string_view corp_id,
                              const CorpQuery& q = {});

// query_corp with each row cut to `sk` and `field`, for callers that need one
// column of a large partition. Throws: as query_corp.
std::vector<Value> query_corp_field(std::string_view table, std::string_view corp_id,
                                    std::string_view field);

// The corp's records of the table whose `field`, in text form, equals
// `value`, ascending sk (staged new rows after them, as query_corp). Through
// the table's secondary index when it has one on that field (staged puts
// whose field no longer equals value drop out); otherwise
// query_corp filtered in memory, where an absent, null, empty, zero or false
// field counts as "" and a value that is not text matches nothing.
// Throws: as query_corp.
std::vector<Value> query_gsi(std::string_view table, std::string_view corp_id,
                             std::string_view field, const Value& value);

// Writes the record only when the key is free: true when written (or staged),
// false when taken (as seen through the transaction) or when corp_id or sk is
// empty. In a transaction the key is judged by what is staged, else by the
// row as the transaction read it (a key already read is not read again); the
// staged put carries the condition to the commit, which fails with
// StoreConflict "conflict" when another writer took the key meanwhile; a key
// freed by a delete staged in the same transaction is put without the
// condition (the put replaces that delete).
// Throws: StoreUnavailable "sim_unavailable"; codec errors.
bool put_if_absent(std::string_view table, std::string_view corp_id, std::string_view sk,
                   const Value& item);

// The next value of the corp's counter `name`, 1 for a new counter. In a
// transaction the counter is read once (consistent), counted on in the
// transaction and written at the commit on the condition that it still holds
// what was read (values of a failed transaction are issued again); outside
// one it is an atomic add at the service.
// Throws: StoreUnavailable "sim_unavailable"; InvalidValue "invalid_number"
// for a stored n that is not an integer.
std::int64_t next_seq(std::string_view corp_id, std::string_view name);

namespace detail {
// The physical table of an entity name; the name itself when TABLES lacks it.
std::string table_name(std::string_view table);
}  // namespace detail

}  // namespace tby::cloudhold
