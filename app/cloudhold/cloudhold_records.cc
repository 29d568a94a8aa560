#include "app/cloudhold/cloudhold_records.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>

#include "app/cloudhold/cloudhold_boot.h"
#include "app/cloudhold/cloudhold_clients.h"
#include "app/cloudhold/cloudhold_tx.h"
#include "app/rowshape/rowshape.h"
#include "platform/errors/errors.h"
#include "platform/value/value_helpers.h"

namespace tby::cloudhold {
namespace {

constexpr std::string_view kIfAbsent = "attribute_not_exists(sk)";

bool bad_key(std::string_view corp_id, std::string_view sk) { return corp_id.empty() || sk.empty(); }

// {corp_id, sk, the item's other fields in order}.
Value build_record(std::string_view corp_id, std::string_view sk, const Value& item) {
  if (!item.is_null() && !item.is_object()) throw WrongType("invalid_record");
  Value record = {{"corp_id", corp_id}, {"sk", sk}};
  if (item.is_object()) {
    for (auto it = item.begin(); it != item.end(); ++it) {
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
Value stored_item(const std::string& physical, std::string_view corp_id, std::string_view sk) {
  Value reply = with_mapping("sim_unavailable", [&] {
    return ddb()->get_item({{"TableName", physical}, {"Key", detail::key_attr(corp_id, sk)}});
  });
  return item_of(reply);
}

std::int64_t stored_counter(std::string_view corp_id, std::string_view name) {
  Value reply = with_mapping("sim_unavailable", [&] {
    return ddb()->get_item(
        {{"TableName", rowshape::SEQUENCES_TABLE}, {"Key", detail::key_attr(corp_id, name)}});
  });
  if (!reply.is_object() || !reply.contains("Item") || !reply["Item"].is_object()) return 0;
  const Value& item = reply["Item"];
  if (!item.contains("n")) return 0;
  Value n = rowshape::from_attr(item["n"]);
  if (n.is_number_integer()) return n.get<std::int64_t>();
  throw InvalidValue("invalid_number");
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

std::string field_text(const Value* value) {
  if (value == nullptr || !truthy(*value)) return "";
  if (value->is_string()) return value->get<std::string>();
  return text_form(*value);
}

std::vector<Value> run_ddb_query(std::string_view table, std::string_view corp_id,
                                 const Value& query_base, const QueryOptions& opts) {
  ensure_ready();
  const std::string physical = table_name(table);
  const bool skip_head = opts.skip_audit_head && physical == table_name("audit_logs");
  auto client = with_mapping("sim_unavailable", [] { return ddb(); });
  std::vector<Value> rows;
  Value start_key;
  while (true) {
    Value request = query_base.is_object() ? query_base : Value::object();
    request["TableName"] = physical;
    if (start_key.is_object() && !start_key.empty()) request["ExclusiveStartKey"] = start_key;
    if (!opts.index_name.empty()) request["IndexName"] = opts.index_name;
    Value reply = with_mapping("sim_unavailable", [&] { return client->query(request); });
    if (reply.is_object() && reply.contains("Items") && reply["Items"].is_array()) {
      for (const Value& item : reply["Items"]) {
        Value row = rowshape::to_plain(item);
        if (skip_head && row.is_object()) {
          auto sk = row.find("sk");
          if (sk != row.end() && sk->is_string() &&
              sk->get_ref<const std::string&>() == rowshape::AUDIT_HEAD_SK) {
            continue;
          }
        }
        rows.push_back(std::move(row));
      }
    }
    start_key = reply.is_object() ? reply.value("LastEvaluatedKey", Value()) : Value();
    if (!start_key.is_object() || start_key.empty()) break;
  }
  // The rows of an index that share its key come in no order DynamoDB
  // promises; callers get the table's own (ascending sk) among them.
  if (!opts.index_name.empty()) {
    auto sk_of = [](const Value& row) {
      return row.is_object() ? row.value("sk", std::string()) : std::string();
    };
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const Value& a, const Value& b) { return sk_of(a) < sk_of(b); });
  }

  TxState* tx = current_tx();
  if (tx == nullptr) return rows;

  InsertionMap<std::string, Value> by_sk;
  std::vector<Value> unkeyed;  // rows without a text sk cannot be overlaid
  for (Value& row : rows) {
    const Value* sk = row.is_object() && row.contains("sk") ? &row["sk"] : nullptr;
    if (sk != nullptr && sk->is_string()) {
      by_sk.assign(sk->get<std::string>(), std::move(row));
    } else {
      unkeyed.push_back(std::move(row));
    }
  }
  std::set<std::string> removed;
  for (const auto& [key, op] : tx->staged) {
    if (key.table != physical || key.corp_id != corp_id) continue;
    bool drop = op.is_delete();
    if (!drop && opts.staged_filter) {
      const auto& [field, want] = *opts.staged_filter;
      const Value* have = op.item.contains(field) ? &op.item[field] : nullptr;
      drop = field_text(have) != want;
    }
    if (drop) {
      removed.insert(key.sk);
    } else {
      removed.erase(key.sk);
      by_sk.assign(key.sk, op.item);
    }
  }
  std::vector<Value> out = std::move(unkeyed);
  for (const auto& [sk, row] : by_sk) {
    if (!removed.count(sk)) out.push_back(row);
  }
  return out;
}

}  // namespace detail

Value put_item(std::string_view table, std::string_view corp_id, std::string_view sk,
               const Value& item) {
  ensure_ready();
  const std::string physical = detail::table_name(table);
  Value record = build_record(corp_id, sk, item);
  if (TxState* tx = current_tx()) {
    acquire_tx_corp_lock(*tx, corp_id);
    tx->staged.assign(stage_key(physical, corp_id, sk), StagedOp::put(record, false));
    return record;
  }
  std::lock_guard lock(corp_lock(corp_id));
  with_mapping("sim_unavailable", [&] {
    ddb()->put_item({{"TableName", physical}, {"Item", rowshape::from_plain(record)}});
  });
  return record;
}

Value get_item(std::string_view table, std::string_view corp_id, std::string_view sk) {
  if (bad_key(corp_id, sk)) return nullptr;
  ensure_ready();
  const std::string physical = detail::table_name(table);
  if (TxState* tx = current_tx()) {
    if (const StagedOp* op = tx->staged.find(stage_key(physical, corp_id, sk))) {
      if (op->is_delete()) return nullptr;
      return op->item;
    }
  }
  return stored_item(physical, corp_id, sk);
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
  std::lock_guard lock(corp_lock(corp_id));
  with_mapping("sim_unavailable", [&] {
    ddb()->delete_item({{"TableName", physical}, {"Key", detail::key_attr(corp_id, sk)}});
  });
}

std::vector<Value> query_corp(std::string_view table, std::string_view corp_id) {
  Value base = {{"KeyConditionExpression", "corp_id = :c"},
                {"ExpressionAttributeValues", {{":c", {{"S", corp_id}}}}}};
  detail::QueryOptions opts;
  opts.skip_audit_head = true;
  return detail::run_ddb_query(table, corp_id, base, opts);
}

std::vector<Value> query_corp_field(std::string_view table, std::string_view corp_id,
                                    std::string_view field) {
  Value base = {{"KeyConditionExpression", "corp_id = :c"},
                {"ProjectionExpression", "sk, #f"},
                {"ExpressionAttributeNames", {{"#f", field}}},
                {"ExpressionAttributeValues", {{":c", {{"S", corp_id}}}}}};
  detail::QueryOptions opts;
  opts.skip_audit_head = true;
  return detail::run_ddb_query(table, corp_id, base, opts);
}

std::vector<Value> query_gsi(std::string_view table, std::string_view corp_id,
                             std::string_view field, const Value& value) {
  auto gsi = rowshape::find_gsi(table);
  if (!gsi || gsi->attribute_name != field || !value.is_string()) {
    // Without an index on the field: the whole partition, filtered here.
    std::vector<Value> rows = query_corp(table, corp_id);
    std::vector<Value> out;
    if (!value.is_string()) return out;
    const std::string& want = value.get_ref<const std::string&>();
    for (Value& row : rows) {
      const Value* have = row.is_object() && row.contains(std::string(field))
                              ? &row[std::string(field)]
                              : nullptr;
      if (detail::field_text(have) == want) out.push_back(std::move(row));
    }
    return out;
  }
  const std::string& want = value.get_ref<const std::string&>();
  Value base = {{"KeyConditionExpression", "corp_id = :c AND #gk = :v"},
                {"ExpressionAttributeNames", {{"#gk", field}}},
                {"ExpressionAttributeValues", {{":c", {{"S", corp_id}}}, {":v", {{"S", want}}}}}};
  detail::QueryOptions opts;
  opts.index_name = std::string(gsi->index_name);
  opts.staged_filter = std::make_pair(std::string(field), want);
  return detail::run_ddb_query(table, corp_id, base, opts);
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
    if (earlier != nullptr ? !earlier->is_delete()
                           : !stored_item(physical, corp_id, sk).is_null()) {
      return false;
    }
    // A key this transaction freed by a staged delete is still stored until
    // the commit; the put replaces that delete in the same call, so it must
    // not carry the condition, which would always fail.
    const bool freed_here = earlier != nullptr;
    tx->staged.assign(key, StagedOp::put(std::move(record), !freed_here));
    return true;
  }
  std::lock_guard lock(corp_lock(corp_id));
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
    std::pair<std::string, std::string> key{std::string(corp_id), std::string(name)};
    std::int64_t* cached = tx->seq_cache.find(key);
    if (cached == nullptr) cached = &tx->seq_cache.assign(key, stored_counter(corp_id, name));
    return ++*cached;
  }
  std::lock_guard lock(corp_lock(corp_id));
  Value reply = with_mapping("sim_unavailable", [&] {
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
  if (ec != std::errc() || end != digits.data() + digits.size()) throw InvalidValue("invalid_number");
  return value;
}

}  // namespace tby::cloudhold
