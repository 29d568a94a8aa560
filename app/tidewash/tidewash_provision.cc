// Table, index and bucket provisioning.
#include <map>
#include <set>
#include <thread>

#include "app/tidewash/tidewash.h"
#include "app/tidewash/tidewash_internal.h"

namespace tby::tidewash {
namespace {

using internal::current_code;
using internal::is_one_of;
using internal::kBucketDown;
using internal::kTableDown;
using internal::rethrow_mapped;

bool already_there(std::string_view code) {
  return is_one_of(code, {"ResourceInUseException", "ResourceExistsException"});
}

Value string_attribute(std::string_view name) {
  return Value{{"AttributeName", std::string(name)}, {"AttributeType", "S"}};
}

Value gsi_def(const rowshape::GsiRow& gsi) {
  return Value{
      {"IndexName", std::string(gsi.index_name)},
      {"KeySchema", Value::array({Value{{"AttributeName", "corp_id"}, {"KeyType", "HASH"}},
                                  Value{{"AttributeName", std::string(gsi.attribute_name)},
                                        {"KeyType", "RANGE"}}})},
      {"Projection", Value{{"ProjectionType", "ALL"}}},
  };
}

Value table_def(const std::string& name, const rowshape::GsiRow* gsi) {
  Value def = Value::object();
  def["TableName"] = name;
  def["KeySchema"] = Value::array({Value{{"AttributeName", "corp_id"}, {"KeyType", "HASH"}},
                                   Value{{"AttributeName", "sk"}, {"KeyType", "RANGE"}}});
  def["AttributeDefinitions"] = Value::array({string_attribute("corp_id"), string_attribute("sk")});
  if (gsi != nullptr) def["AttributeDefinitions"].push_back(string_attribute(gsi->attribute_name));
  def["BillingMode"] = "PAY_PER_REQUEST";
  if (gsi != nullptr) def["GlobalSecondaryIndexes"] = Value::array({gsi_def(*gsi)});
  return def;
}

const Value& member_or_null(const Value& v, const char* name) {
  static const Value kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(name);
  return it == v.end() ? kNull : *it;
}

std::set<std::string> list_all_tables(DynamoDb& ddb) {
  std::set<std::string> names;
  std::string start;
  do {
    Value request = Value::object();
    if (!start.empty()) request["ExclusiveStartTableName"] = start;
    Value reply;
    try {
      reply = ddb.list_tables(request);
    } catch (const std::exception&) {
      rethrow_mapped(kTableDown);
    }
    const Value& page = member_or_null(reply, "TableNames");
    if (page.is_array()) {
      for (const Value& n : page) {
        if (n.is_string()) names.insert(n.get<std::string>());
      }
    }
    const Value& last = member_or_null(reply, "LastEvaluatedTableName");
    std::string next = last.is_string() ? last.get<std::string>() : std::string();
    // A service repeating its own marker would loop forever.
    start = next == start ? std::string() : next;
  } while (!start.empty());
  return names;
}

// ACTIVE, and so are all of its indexes. Statuses the answer leaves out do
// not hold the wait up.
bool all_active(const Value& description) {
  const Value& table = member_or_null(description, "Table");
  const Value& status = member_or_null(table, "TableStatus");
  if (status.is_string() && status.get<std::string>() != "ACTIVE") return false;
  const Value& indexes = member_or_null(table, "GlobalSecondaryIndexes");
  if (!indexes.is_array()) return true;
  for (const Value& index : indexes) {
    const Value& s = member_or_null(index, "IndexStatus");
    if (s.is_string() && s.get<std::string>() != "ACTIVE") return false;
  }
  return true;
}

// Real DynamoDB refuses reads and writes on a CREATING table, and queries on
// a CREATING index, so provisioning does not return before both are usable.
void wait_active(DynamoDb& ddb, const std::string& name, const ActiveWait& wait) {
  auto deadline = std::chrono::steady_clock::now() + wait.timeout;
  for (;;) {
    try {
      if (all_active(ddb.describe_table(Value{{"TableName", name}}))) return;
    } catch (const std::exception&) {
      // Just after CreateTable the description may not be visible yet.
      if (current_code() != "ResourceNotFoundException") rethrow_mapped(kTableDown);
    }
    if (std::chrono::steady_clock::now() + wait.poll_interval > deadline) {
      throw rowshape::StoreUnavailable(kTableDown);
    }
    std::this_thread::sleep_for(wait.poll_interval);
  }
}

bool has_index(const Value& description, std::string_view index_name) {
  const Value& indexes =
      member_or_null(member_or_null(description, "Table"), "GlobalSecondaryIndexes");
  if (!indexes.is_array()) return false;
  for (const Value& index : indexes) {
    const Value& name = member_or_null(index, "IndexName");
    if (name.is_string() && name.get<std::string>() == index_name) return true;
  }
  return false;
}

// Makes sure the existing table has the index, ACTIVE, before it returns. A
// table busy with another change (still being created, or building an
// index) refuses UpdateTable with "ResourceInUseException": that is waited
// out and the index looked for again, not taken for done.
void ensure_table_gsi(DynamoDb& ddb, const std::string& table, const rowshape::GsiRow& gsi,
                      const ActiveWait& wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait.timeout;
  for (;;) {
    Value description;
    try {
      description = ddb.describe_table(Value{{"TableName", table}});
    } catch (const std::exception&) {
      rethrow_mapped(kTableDown);
    }
    if (has_index(description, gsi.index_name)) {
      if (!all_active(description)) wait_active(ddb, table, wait);
      return;
    }
    bool busy = false;
    try {
      ddb.update_table(Value{
          {"TableName", table},
          {"AttributeDefinitions", Value::array({string_attribute(gsi.attribute_name)})},
          {"GlobalSecondaryIndexUpdates", Value::array({Value{{"Create", gsi_def(gsi)}}})},
      });
    } catch (const std::exception&) {
      if (!already_there(current_code())) rethrow_mapped(kTableDown);
      busy = true;
    }
    if (!busy) {
      wait_active(ddb, table, wait);
      return;
    }
    if (std::chrono::steady_clock::now() + wait.poll_interval > deadline) {
      throw rowshape::StoreUnavailable(kTableDown);
    }
    std::this_thread::sleep_for(wait.poll_interval);
    wait_active(ddb, table, wait);
  }
}

}  // namespace

void ensure_tables(const std::shared_ptr<DynamoDb>& ddb, std::span<const rowshape::TableRow> tables,
                   std::string_view seq_table, std::span<const rowshape::GsiRow> table_gsis,
                   const ActiveWait& wait) {
  std::set<std::string> existing = list_all_tables(*ddb);

  std::map<std::string, const rowshape::GsiRow*> plan;
  for (const rowshape::GsiRow& gsi : table_gsis) {
    for (const rowshape::TableRow& row : tables) {
      if (row.entity == gsi.entity) {
        plan.try_emplace(std::string(row.table), &gsi);
        break;
      }
    }
  }

  std::set<std::string> wanted;
  for (const rowshape::TableRow& row : tables) wanted.emplace(row.table);
  wanted.emplace(seq_table);

  std::vector<std::string> to_wait;
  for (const std::string& name : wanted) {
    if (existing.contains(name)) continue;
    auto planned = plan.find(name);
    try {
      ddb->create_table(table_def(name, planned == plan.end() ? nullptr : planned->second));
    } catch (const std::exception&) {
      if (!already_there(current_code())) rethrow_mapped(kTableDown);
    }
    to_wait.push_back(name);
  }

  for (const auto& [name, gsi] : plan) {
    if (existing.contains(name)) ensure_table_gsi(*ddb, name, *gsi, wait);
  }

  for (const std::string& name : to_wait) wait_active(*ddb, name, wait);
}

void ensure_buckets(const std::shared_ptr<S3>& s3, const std::vector<BucketDef>& buckets) {
  for (const BucketDef& bucket : buckets) {
    try {
      s3->create_bucket(bucket.name, bucket.object_lock);
    } catch (const std::exception&) {
      if (!is_one_of(current_code(), {"BucketAlreadyOwnedByYou", "BucketAlreadyExists"})) {
        rethrow_mapped(kBucketDown);
      }
    }
  }
}

}  // namespace tby::tidewash
