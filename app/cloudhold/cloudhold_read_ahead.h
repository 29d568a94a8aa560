// Reading a transaction's point reads ahead, in one batch.
//
// Thread-safe: yes; the transaction stays with its thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/cloudhold/cloudhold_records.h"

namespace tby::cloudhold {

// Not thread-safe (a plain value): one row to read ahead.
struct RowKey {
  std::string table;  // entity name, as get_item takes it
  std::string sk;
};

// In a transaction: reads the corp's rows of `keys` that the transaction has
// not read yet, in consistent BatchGetItem calls of up to 100 keys, so that
// the get_item calls that follow for them make no call of their own; keys
// with an empty sk are left out. Outside a transaction: nothing (each
// get_item reads for itself). What get_item then returns is unchanged,
// staged writes included.
// Throws: StoreUnavailable "sim_unavailable"; codec errors.
void read_ahead(std::string_view corp_id, const std::vector<RowKey>& keys);

// Not thread-safe (a plain value): one query_corp to run ahead.
struct TableQuery {
  std::string table;  // entity name, as query_corp takes it
  CorpQuery query;
};

// In a transaction: takes the corp's lock as a write does, runs the queries
// side by side and keeps each answer for the first query_corp of the same
// table, corp and query that follows, which then makes no call (staged
// writes are laid over then, as always). Outside a transaction: nothing. A
// query that fails is left to be made again.
// Throws: StoreConflict "conflict" (the lock's wait ran out);
// StoreUnavailable "sim_unavailable" (no table client); WrongType
// "invalid_filter".
void query_ahead(std::string_view corp_id, const std::vector<TableQuery>& queries);

// The row a transaction's first next_seq(corp, name) reads, to go in the
// same batch as the rows the operation reads for itself.
RowKey counter_key(std::string_view name);

// The rows a corp's first audit entry of a transaction reads: the chain's
// head and its counter.
std::vector<RowKey> audit_keys();

}  // namespace tby::cloudhold
