// Reading a transaction's point reads ahead, in one batch.
//
// Thread-safe: yes; the transaction stays with its thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The row a transaction's first next_seq(corp, name) reads, to go in the
// same batch as the rows the operation reads for itself.
RowKey counter_key(std::string_view name);

// The rows a corp's first audit entry of a transaction reads: the chain's
// head and its counter.
std::vector<RowKey> audit_keys();

}  // namespace tby::cloudhold
