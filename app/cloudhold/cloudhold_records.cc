/*
 * Single-row reads, writes and counters run in one of two modes, picked by current_tx(). Inside a
 * transaction, writes and counter steps stay in the transaction's state: staged holds pending puts
 * and deletes, reads holds rows as first read, and seq_cache holds counters in use. A read looks
 * in staged first, then in reads, and calls the service only when neither has the key; batched
 * read-ahead fills reads beforehand. Outside a transaction, a write holds the corp's lock around
 * one service call. The three maps agree only because keys are built from the physical table name,
 * the corp id and the sk.
 */
#include "app/cloudhold/cloudhold_records.h"
#include "app/cloudhold/cloudhold_read_ahead.h"

#include <charconv>
#include <chrono>
#include <algorithm>
#include <map>
#include <span>
#include <thread>

#include "app/cloudhold/cloudhold_internal.h"
#include "app/rowshape/rowshape.h"
#include "platform/errors/errors.h"

namespace tby::cloudhold {
namespace {

// Stored rows carry sk as part of their key, so this condition holds exactly when no row exists at
// the key being written.
constexpr std::string_view kIfAbsent = "attribute_not_exists(sk)";
// Rounds of a BatchGetItem whose keys keep coming back unprocessed.
constexpr int kReadAheadRounds = 8;
// Keys one BatchGetItem may ask for.
constexpr std::size_t kBatchGetKeys = 100;

bool bad_key(std::string_view corp_id, std::string_view sk) { return corp_id.empty() || sk.empty(); }

// {corp_id, sk, the item's other fields in order}.
Value build_record(std::string_view corp_id, std::string_view sk, const Value& item) {
  // A null item passes and yields a record of just the two key fields; a list or a text is refused
  // before anything is staged or sent.
  if (!item.is_null() && !item.is_object()) throw WrongType("invalid_record");
  Value record = {{"corp_id", corp_id}, {"sk", sk}};
  if (item.is_object()) {
    for (auto it = item.begin(); it != item.end(); ++it) {
      // The arguments decide the key. If the item's own sk were copied, an item holding sk "B" put
      // under "A" would be staged under "A" but written as "B".
      if (it.key() == "corp_id" || it.key() == "sk") continue;
      record[it.key()] = it.value();
    }
  }
  return record;
}

StageKey stage_key(std::string_view physical, std::string_view corp_id, std::string_view sk) {
  return {std::string(physical), std::string(corp_id), std::string(sk)};
}

// The service's answer of a read, converted; null for no item.
Value item_of(const Value& reply) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find("Item");
  if (it == reply.end() || !it->is_object() || it->empty()) return nullptr;
  return rowshape::to_plain(*it);
}

// The row as the table holds it, whatever a transaction has staged; null for
// none.
Value stored_item(const std::string& physical, std::string_view corp_id, std::string_view sk,
                  bool consistent) {
  Value request = {{"TableName", physical}, {"Key", detail::key_attr(corp_id, sk)}};
  if (consistent) request["ConsistentRead"] = true;
  Value reply = with_mapping("sim_unavailable", [&] { return ddb()->get_item(request); });
  return item_of(reply);
}

// The stored row of `key` as the transaction first read it: one consistent
// read per key and transaction.
const Value& tx_stored_row(TxState& tx, const StageKey& key) {
  // A missing row is remembered too, as null, so asking again for an absent key costs no second
  // call. A read that throws leaves no entry, and a later call tries again.
  auto it = tx.reads.find(key);
  if (it == tx.reads.end()) {
    it = tx.reads.emplace(key, stored_item(key.table, key.corp_id, key.sk, true)).first;
  }
  return it->second;
}

// The counter's use in the transaction, read from the table at first use.
CounterUse& counter_use(TxState& tx, std::string_view corp_id, std::string_view name) {
  std::pair<std::string, std::string> id{std::string(corp_id), std::string(name)};
  // The reference returned is to the cached entry itself, so an increment by next_seq persists for
  // the rest of the transaction.
  if (CounterUse* use = tx.seq_cache.find(id)) return *use;
  const Value& row =
      tx_stored_row(tx, stage_key(rowshape::SEQUENCES_TABLE, corp_id, name));
  CounterUse use;
  if (row.is_object() && row.contains("n")) {
    if (!row["n"].is_number_integer()) throw InvalidValue("invalid_number");
    use.value = row["n"].get<std::int64_t>();
    // The value as read is kept apart from the running one, in the service's own form, because
    // value moves on with each number issued while the commit's condition needs what the table
    // held.
    use.stored = rowshape::to_attr(row["n"]);
  }
  return tx.seq_cache.assign(id, std::move(use));
}

// The key of an item a read answered, as (corp id, sk).
std::pair<std::string, std::string> item_key(const Value& item) {
  // Gives empty text when the attribute is missing or is not a string, rather than throwing.
  auto text = [&](const char* name) {
    const Value* attr = item.contains(name) ? &item[name] : nullptr;
    if (attr == nullptr || !attr->is_object() || !attr->contains("S")) return std::string();
    return (*attr)["S"].is_string() ? (*attr)["S"].get<std::string>() : std::string();
  };
  return {text("corp_id"), text("sk")};
}

// The stored rows of up to kBatchGetKeys keys, by key (a key without a row
// is missing), from consistent BatchGetItem calls.
std::map<StageKey, Value> batch_read(std::span<const StageKey> keys) {
  Value requests = Value::object();
  for (const StageKey& key : keys) {
    // A request groups its keys by table, so the first key of a table opens that table's entry and
    // later ones join its list.
    if (!requests.contains(key.table)) {
      requests[key.table] = {{"Keys", Value::array()}, {"ConsistentRead", true}};
    }
    requests[key.table]["Keys"].push_back(detail::key_attr(key.corp_id, key.sk));
  }
  std::map<StageKey, Value> found;
  auto client = with_mapping("sim_unavailable", [] { return ddb(); });
  for (int round = 0; !requests.empty(); ++round) {
    // Keys the service could not read this time go again after a pause.
    if (round >= kReadAheadRounds) throw StoreUnavailable("sim_unavailable");
    // The pause doubles each round: 40 ms before the second call, 80 ms before the third, up to
    // 2560 ms before the eighth. Keys still unprocessed after eight calls, about 5 seconds of
    // waiting, end in the throw above.
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 << round));
    Value reply = with_mapping("sim_unavailable", [&] {
      return client->batch_get_item(Value{{"RequestItems", requests}});
    });
    if (!reply.is_object()) break;
    const Value responses = reply.value("Responses", Value::object());
    if (responses.is_object()) {
      for (const auto& [table, items] : responses.items()) {
        if (!items.is_array()) continue;
        for (const Value& item : items) {
          auto [corp, sk] = item_key(item);
          // BatchGetItem promises no order and leaves out absent rows, so each item is matched to
          // its request by its own key fields, not by position.
          found[StageKey{table, corp, sk}] = rowshape::to_plain(item);
        }
      }
    }
    // Unprocessed keys come back in the shape of RequestItems and can be sent again as they are;
    // an empty map ends the loop.
    requests = reply.value("UnprocessedKeys", Value::object());
    if (!requests.is_object()) break;
  }
  return found;
}

}  // namespace

namespace detail {

std::string table_name(std::string_view table) {
  if (auto physical = rowshape::find_table(table)) return std::string(*physical);
  return std::string(table);
}

Value key_attr(std::string_view corp_id, std::string_view sk) {
  return {{"corp_id", {{"S", corp_id}}}, {"sk", {{"S", sk}}}};
}

void read_ahead(TxState& tx, const std::vector<StageKey>& keys) {
  std::vector<StageKey> wanted;
  for (const StageKey& key : keys) {
    // Rows already read must keep their first value, and BatchGetItem rejects a request that names
    // the same key twice, so both kinds are dropped here.
    if (!tx.reads.count(key) && std::find(wanted.begin(), wanted.end(), key) == wanted.end()) {
      wanted.push_back(key);
    }
  }
  // For 250 wanted keys the ranges are 0 to 100, 100 to 200 and 200 to 250. If a later batch
  // throws, the rows of earlier ones stay in tx.reads.
  for (std::size_t start = 0; start < wanted.size(); start += kBatchGetKeys) {
    const std::size_t stop = std::min(wanted.size(), start + kBatchGetKeys);
    std::map<StageKey, Value> found =
        batch_read(std::span<const StageKey>(wanted).subspan(start, stop - start));
    for (std::size_t i = start; i < stop; ++i) {
      auto it = found.find(wanted[i]);
      // A key without a row is entered as null; otherwise the get_item that follows would go to
      // the service for it. Moving the row out is fine because wanted holds no key twice.
      tx.reads.emplace(wanted[i], it == found.end() ? Value() : std::move(it->second));
    }
  }
}

}  // namespace detail

Value put_item(std::string_view table, std::string_view corp_id, std::string_view sk,
               const Value& item) {
  ensure_ready();
  const std::string physical = detail::table_name(table);
  Value record = build_record(corp_id, sk, item);
  if (TxState* tx = current_tx()) {
    // The lock is taken before the write is staged, so a wait that fails leaves nothing staged.
    acquire_tx_corp_lock(*tx, corp_id);
    tx->staged.assign(stage_key(physical, corp_id, sk), StagedOp::put(record, false));
    return record;
  }
  // The lock must be a named local: it has to live until the service call below has returned.
  DirectCorpLock lock(corp_id);
  with_mapping("sim_unavailable", [&] {
    ddb()->put_item({{"TableName", physical}, {"Item", rowshape::from_plain(record)}});
  });
  return record;
}

Value get_item(std::string_view table, std::string_view corp_id, std::string_view sk,
               const ReadOptions& opts) {
  if (bad_key(corp_id, sk)) return nullptr;
  ensure_ready();
  const std::string physical = detail::table_name(table);
  if (TxState* tx = current_tx()) {
    const StageKey key = stage_key(physical, corp_id, sk);
    // Staged writes come before stored rows. A staged delete answers null here, since falling
    // through would return the row that is still in the table until the commit.
    if (const StagedOp* op = tx->staged.find(key)) {
      if (op->is_delete()) return nullptr;
      return op->item;
    }
    return tx_stored_row(*tx, key);
  }
  return stored_item(physical, corp_id, sk, opts.consistent);
}

void read_ahead(std::string_view corp_id, const std::vector<RowKey>& keys) {
  TxState* tx = current_tx();
  if (tx == nullptr || corp_id.empty()) return;
  ensure_ready();
  std::vector<StageKey> wanted;
  for (const RowKey& key : keys) {
    // The entity name is resolved as get_item does it, so that its later lookup finds the same
    // key.
    if (!key.sk.empty()) wanted.push_back(stage_key(detail::table_name(key.table), corp_id, key.sk));
  }
  detail::read_ahead(*tx, wanted);
}

RowKey counter_key(std::string_view name) {
  // The counter's name serves as the sk, matching the key counter_use looks up; with any other key
  // the row read ahead would go unused.
  return {std::string(rowshape::SEQUENCES_TABLE), std::string(name)};
}

void delete_item(std::string_view table, std::string_view corp_id, std::string_view sk) {
  if (bad_key(corp_id, sk)) return;
  ensure_ready();
  const std::string physical = detail::table_name(table);
  if (TxState* tx = current_tx()) {
    acquire_tx_corp_lock(*tx, corp_id);
    tx->staged.assign(stage_key(physical, corp_id, sk), StagedOp::del());
    return;
  }
  DirectCorpLock lock(corp_id);
  with_mapping("sim_unavailable", [&] {
    ddb()->delete_item({{"TableName", physical}, {"Key", detail::key_attr(corp_id, sk)}});
  });
}

bool put_if_absent(std::string_view table, std::string_view corp_id, std::string_view sk,
                   const Value& item) {
  if (bad_key(corp_id, sk)) return false;
  ensure_ready();
  const std::string physical = detail::table_name(table);
  Value record = build_record(corp_id, sk, item);
  if (TxState* tx = current_tx()) {
    acquire_tx_corp_lock(*tx, corp_id);
    StageKey key = stage_key(physical, corp_id, sk);
    const StagedOp* earlier = tx->staged.find(key);
    // What is staged outranks what is stored. A staged put means taken; a staged delete means
    // free, without looking at the table; with nothing staged, the stored row decides.
    if (earlier != nullptr ? !earlier->is_delete() : !tx_stored_row(*tx, key).is_null()) {
      return false;
    }
    // A key this transaction freed by a staged delete is still stored until
    // the commit; the put replaces that delete in the same call, so it must
    // not carry the condition, which would always fail.
    const bool freed_here = earlier != nullptr;
    tx->staged.assign(key, StagedOp::put(std::move(record), !freed_here));
    return true;
  }
  DirectCorpLock lock(corp_id);
  // The mapping wrapper is not used here because the refused condition must be recognised first:
  // it is the ordinary answer "taken", while other errors are mapped and thrown.
  try {
    ddb()->put_item({{"TableName", physical},
                     {"Item", rowshape::from_plain(record)},
                     {"ConditionExpression", kIfAbsent}});
  } catch (...) {
    std::exception_ptr exc = std::current_exception();
    if (rowshape::err_code(exc) == "ConditionalCheckFailedException") return false;
    raise_mapped(exc, "sim_unavailable");
  }
  return true;
}

std::int64_t next_seq(std::string_view corp_id, std::string_view name) {
  ensure_ready();
  if (TxState* tx = current_tx()) {
    acquire_tx_corp_lock(*tx, corp_id);
    // With a stored n of 7, two calls in one transaction give 8 and then 9, with at most one read
    // and no write until the commit.
    return ++counter_use(*tx, corp_id, name).value;
  }
  DirectCorpLock lock(corp_id);
  Value reply = with_mapping("sim_unavailable", [&] {
    // ADD treats an absent row or attribute as zero and creates it, so a new counter gives 1.
    // ALL_NEW returns the value after the addition, which spares a separate read that another
    // writer could slip in front of.
    return ddb()->update_item({{"TableName", rowshape::SEQUENCES_TABLE},
                               {"Key", detail::key_attr(corp_id, name)},
                               {"UpdateExpression", "ADD #n :one"},
                               {"ExpressionAttributeNames", {{"#n", "n"}}},
                               {"ExpressionAttributeValues", {{":one", {{"N", "1"}}}}},
                               {"ReturnValues", "ALL_NEW"}});
  });
  const Value* n = nullptr;
  if (reply.is_object() && reply.contains("Attributes") && reply["Attributes"].is_object() &&
      reply["Attributes"].contains("n")) {
    n = &reply["Attributes"]["n"];
  }
  if (n == nullptr || !n->is_object() || !n->contains("N") || !(*n)["N"].is_string()) return 0;
  const std::string& digits = (*n)["N"].get_ref<const std::string&>();
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Numbers travel as text, and the whole text must parse: "12" gives 12, while "1.5" stops at the
  // point and is refused instead of being cut to 1.
  if (ec != std::errc() || end != digits.data() + digits.size()) throw InvalidValue("invalid_number");
  return value;
}

}  // namespace tby::cloudhold
