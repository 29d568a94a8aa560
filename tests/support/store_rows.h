// What a test reads and writes of the store straight through nimbrel's
// DynamoDB, past the store and its transactions: one row, a corp's rows, a
// counter, the audit entries. Entities are the store's table names
// ("children", "audit_logs", ...; rowshape::TABLES); any other name is taken
// as a physical table (rowshape::SEQUENCES_TABLE). Rows come back in plain
// form (rowshape::to_plain), corp_id and sk included, members in the order
// the service answered them (by_name sorts them for comparisons).
//
// Thread-safe as the client is.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rowshape/rowshape.h"
#include "platform/aws/clients.h"
#include "platform/value/value.h"
#include "tests/support/nimbrel_clients.h"

namespace tby::testing {

class StoreRows {
 public:
  // `v` with the members of each of its maps in name order: DynamoDB keeps
  // no attribute order, so rows read twice compare equal only when sorted.
  static Value by_name(const Value& v) {
    if (v.is_array()) {
      Value out = Value::array();
      for (const Value& e : v) out.push_back(by_name(e));
      return out;
    }
    if (!v.is_object()) return v;
    std::vector<std::string> names;
    for (const auto& [name, member] : v.items()) names.push_back(name);
    std::sort(names.begin(), names.end());
    Value out = Value::object();
    for (const std::string& name : names) out[name] = by_name(v.at(name));
    return out;
  }

  // On the shared nimbrel unless a client is given.
  explicit StoreRows(std::shared_ptr<platform::aws::DynamoDb> ddb = dynamodb_client())
      : ddb_(std::move(ddb)) {}
  // With `members_by_name`, every row comes back through by_name: for tests
  // against a service that scrambles attribute order.
  StoreRows(std::shared_ptr<platform::aws::DynamoDb> ddb, bool members_by_name)
      : ddb_(std::move(ddb)), by_name_(members_by_name) {}

  static std::string physical(std::string_view entity) {
    if (auto table = rowshape::find_table(entity)) return std::string(*table);
    return std::string(entity);
  }

  // The stored row, or null when absent (a consistent read).
  Value row(std::string_view entity, std::string_view corp, std::string_view sk) const {
    Value reply = ddb_->get_item(
        Value{{"TableName", physical(entity)}, {"Key", key(corp, sk)}, {"ConsistentRead", true}});
    if (!reply.contains("Item")) return nullptr;
    return shown(rowshape::to_plain(reply["Item"]));
  }

  // Every row of the corp in the table, in sk order (the audit head too).
  std::vector<Value> rows(std::string_view entity, std::string_view corp) const {
    Value request{{"TableName", physical(entity)},
                  {"KeyConditionExpression", "corp_id = :c"},
                  {"ExpressionAttributeValues", {{":c", {{"S", corp}}}}},
                  {"ConsistentRead", true}};
    std::vector<Value> out;
    for (;;) {
      Value reply = ddb_->query(request);
      for (const Value& item : reply["Items"]) out.push_back(shown(rowshape::to_plain(item)));
      if (!reply.contains("LastEvaluatedKey")) break;
      request["ExclusiveStartKey"] = reply["LastEvaluatedKey"];
    }
    return out;
  }

  // Writes `record` (with its corp_id and sk) as it is.
  void put(std::string_view entity, const Value& record) const {
    ddb_->put_item(Value{{"TableName", physical(entity)}, {"Item", rowshape::from_plain(record)}});
  }

  void remove(std::string_view entity, std::string_view corp, std::string_view sk) const {
    ddb_->delete_item(Value{{"TableName", physical(entity)}, {"Key", key(corp, sk)}});
  }

  // The last number the corp's counter issued, 0 for none.
  std::int64_t counter(std::string_view corp, std::string_view name) const {
    const Value r = row(rowshape::SEQUENCES_TABLE, corp, name);
    return r.is_null() ? 0 : r["n"].get<std::int64_t>();
  }

  // The corp's audit entries, oldest first, without the chain head.
  std::vector<Value> audit_entries(std::string_view corp) const {
    std::vector<Value> entries = rows("audit_logs", corp);
    std::erase_if(entries, [](const Value& r) { return r["sk"] == rowshape::AUDIT_HEAD_SK; });
    std::stable_sort(entries.begin(), entries.end(), [](const Value& a, const Value& b) {
      return a["audit_id"].get<std::string>() < b["audit_id"].get<std::string>();
    });
    return entries;
  }

  platform::aws::DynamoDb& client() const { return *ddb_; }

 private:
  static Value key(std::string_view corp, std::string_view sk) {
    return {{"corp_id", {{"S", corp}}}, {"sk", {{"S", sk}}}};
  }

  Value shown(Value row) const { return by_name_ ? by_name(row) : row; }

  std::shared_ptr<platform::aws::DynamoDb> ddb_;
  bool by_name_ = false;
};

}  // namespace tby::testing
