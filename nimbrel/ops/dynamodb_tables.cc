// DynamoDB table operations and the service's registration.
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "nimbrel/control/faults.h"
#include "nimbrel/ops/dynamodb.h"
#include "nimbrel/ops/dynamodb_common.h"
#include "nimbrel/store/db.h"

namespace nimbrel {
namespace ddb {

namespace {

// Counts global indexes alone: create_table checks the request's list and update_table the indexes
// that are not local, so local ones use up none of the 20. The messages spell both limits out as
// text and have to change along with these constants.
constexpr size_t kMaxIndexes = 20;
constexpr size_t kMaxLocalIndexes = 5;

// Since this cannot return, callers carry on after it as though the check had passed; key_schema,
// for one, dereferences its map iterator right after the lookup test.
[[noreturn]] void invalid(std::string_view what) {
  throw validation_error(fmt::format("One or more parameter values were invalid: {}", what));
}

using AttributeTypes = std::map<std::string, std::string>;

// The result is a map sorted by name, so the order in the request is lost. An empty array passes
// here and gives an empty map; key_schema then refuses the first key it cannot find in it.
AttributeTypes attribute_types(const Value* defs) {
  if (!defs || !defs->is_array()) {
    throw validation_error(
        "1 validation error detected: Value null at 'attributeDefinitions' failed to satisfy "
        "constraint: Member must not be null");
  }
  AttributeTypes out;
  for (const auto& d : *defs) {
    if (!d.is_object()) invalid("AttributeDefinitions members must be objects");
    std::string name = required_string(d, "AttributeName");
    std::string type = required_string(d, "AttributeType");
    if (type != "S" && type != "N" && type != "B") {
      throw validation_error(fmt::format(
          "1 validation error detected: Value '{}' at 'attributeDefinitions.member.attributeType' "
          "failed to satisfy constraint: Member must satisfy enum value set: [B, N, S]",
          type));
    }
    if (name.empty() || name.size() > 255) invalid("Invalid AttributeName");
    // emplace leaves an existing entry alone and returns false, so a repeated name is refused even
    // when both entries give the same type.
    if (!out.emplace(name, type).second) {
      throw validation_error(fmt::format("Attribute Name is duplicated: {}", name));
    }
  }
  return out;
}

// Turns the one or two elements into a KeyDef, going by position: element 0 must be HASH and
// element 1, if there is one, RANGE. The types are copied from the definitions, so the stored key
// carries its own. A hash-only schema leaves range and range_type empty, which the rest of the
// code tests with range.empty(). The owner is used only in the length message.
KeyDef key_schema(const Value* schema, const AttributeTypes& types, std::string_view owner) {
  if (!schema || !schema->is_array() || schema->empty() || schema->size() > 2) {
    throw validation_error(fmt::format(
        "1 validation error detected: Value at 'keySchema' of {} failed to satisfy constraint: "
        "Member must have length between 1 and 2",
        owner));
  }
  KeyDef k;
  for (size_t i = 0; i < schema->size(); ++i) {
    const Value& e = (*schema)[i];
    if (!e.is_object()) invalid("KeySchema members must be objects");
    std::string name = required_string(e, "AttributeName");
    std::string type = required_string(e, "KeyType");
    if (type != (i == 0 ? "HASH" : "RANGE")) {
      invalid(i == 0 ? "Invalid KeySchema: The first KeySchemaElement is not a HASH key type"
                     : "Invalid KeySchema: The second KeySchemaElement is not a RANGE key type");
    }
    // Has to come before the assignments below, which read the type through this iterator.
    auto it = types.find(name);
    if (it == types.end()) {
      invalid(fmt::format(
          "Some index key attributes are not defined in AttributeDefinitions. Keys: [{}]", name));
    }
    (i == 0 ? k.hash : k.range) = name;
    (i == 0 ? k.hash_type : k.range_type) = it->second;
  }
  // A hash-only schema cannot trip this: range is then empty, while hash was found among the
  // definitions, where attribute_types admits no empty name.
  if (k.hash == k.range) invalid("Both the Hash Key and the Range Key element in the KeySchema have the same name");
  return k;
}

// The reverse of key_schema: hash first, then the range key if the table or index has one.
Value key_schema_json(const KeyDef& k) {
  Value out = Value::array();
  out.push_back({{"AttributeName", k.hash}, {"KeyType", "HASH"}});
  if (!k.range.empty()) out.push_back({{"AttributeName", k.range}, {"KeyType", "RANGE"}});
  return out;
}

// Serves tables and indexes alike; an empty owner means the table and only changes the message.
// Billing values must be checked beforehand, because anything other than PAY_PER_REQUEST is
// handled as provisioned. After a normal return the pointer is null for PAY_PER_REQUEST and
// non-null for the rest, which update_table relies on when it dereferences it.
void check_throughput(const Value* t, std::string_view billing, std::string_view owner) {
  if (billing == "PAY_PER_REQUEST") {
    if (t) {
      invalid("Neither ReadCapacityUnits nor WriteCapacityUnits can be specified when BillingMode "
              "is PAY_PER_REQUEST");
    }
    return;
  }
  if (!t) {
    invalid(owner.empty()
                ? std::string("No provisioned throughput specified for the table")
                : fmt::format("ProvisionedThroughput must be specified for index: {}", owner));
  }
  for (const char* m : {"ReadCapacityUnits", "WriteCapacityUnits"}) {
    auto it = t->find(m);
    // The type is tested before the value is read, so a string or a fraction such as 1.5 is
    // refused rather than converted.
    if (it == t->end() || !it->is_number_integer() || it->get<int64_t>() < 1) {
      invalid("ReadCapacityUnits and WriteCapacityUnits must both be specified and be at least 1");
    }
  }
}

// Builds an index of either kind from its request entry. It does not look for duplicate names or
// set local and ready_at; the callers do that, since they hold the table. The name is read first
// because the later messages quote it.
IndexDef index_def(const Value& spec, const AttributeTypes& types, std::string_view billing) {
  if (!spec.is_object()) invalid("GlobalSecondaryIndexes members must be objects");
  IndexDef d;
  d.name = required_string(spec, "IndexName");
  check_name(d.name, "indexName");
  d.key = key_schema(member(spec, "KeySchema"), types, d.name);
  const Value* proj = member(spec, "Projection");
  if (!proj || !proj->is_object()) invalid(fmt::format("Projection must be specified for index: {}", d.name));
  // A missing type becomes an empty string, which fails the comparison below, so it needs no
  // branch of its own.
  d.projection_type = optional_string(*proj, "ProjectionType", "");
  if (d.projection_type != "ALL" && d.projection_type != "KEYS_ONLY" &&
      d.projection_type != "INCLUDE") {
    invalid(fmt::format("Unknown ProjectionType: {}", d.projection_type));
  }
  // The list and INCLUDE require each other: a list with ALL or KEYS_ONLY is refused, and so is
  // INCLUDE without a list.
  if (const Value* nk = member(*proj, "NonKeyAttributes")) {
    if (d.projection_type != "INCLUDE") {
      invalid("ProjectionType is " + d.projection_type +
              ", but NonKeyAttributes is specified");
    }
    if (!nk->is_array()) invalid("NonKeyAttributes must be a list");
    for (const auto& n : *nk) {
      if (!n.is_string()) invalid("NonKeyAttributes must be strings");
      d.non_key_attributes.push_back(n.get<std::string>());
    }
  } else if (d.projection_type == "INCLUDE") {
    invalid("ProjectionType is INCLUDE, but NonKeyAttributes is not specified");
  }
  const Value* tp = member(spec, "ProvisionedThroughput");
  // Under PAY_PER_REQUEST this passes only if no throughput was given, so the assignment below is
  // then skipped and the field keeps its default.
  check_throughput(tp, billing, d.name);
  if (tp) d.throughput = *tp;
  return d;
}

// Every defined attribute must be a key of the table or an index.
void check_definitions_used(const TableMeta& t, const AttributeTypes& types) {
  // key_schema has already made sure that each key is defined; this is the opposite direction, so
  // afterwards the two sets are equal. With the single key pk and definitions for pk and x, x is
  // not in the set and the request is refused.
  std::set<std::string> used = {t.key.hash};
  if (!t.key.range.empty()) used.insert(t.key.range);
  for (const auto& i : t.indexes) {
    used.insert(i.key.hash);
    if (!i.key.range.empty()) used.insert(i.key.range);
  }
  for (const auto& [name, type] : types) {
    if (!used.count(name)) {
      invalid(fmt::format("Some AttributeDefinitions are not used. AttributeDefinitions: [{}], keys used: [{}]",
                          name, fmt::join(used, ", ")));
    }
  }
}

// Gives both the stored form and the reply form, in name order. update_table reads the stored form
// back by these two member names.
Value definitions_json(const AttributeTypes& types) {
  Value out = Value::array();
  for (const auto& [name, type] : types) out.push_back({{"AttributeName", name}, {"AttributeType", type}});
  return out;
}

// An on-demand table or index holds no throughput object and is described with zeros instead of
// leaving the members out.
Value throughput_json(const Value& t) {
  Value out{{"NumberOfDecreasesToday", 0}, {"ReadCapacityUnits", 0}, {"WriteCapacityUnits", 0}};
  if (t.is_object()) {
    out["ReadCapacityUnits"] = t.value("ReadCapacityUnits", 0);
    out["WriteCapacityUnits"] = t.value("WriteCapacityUnits", 0);
  }
  return out;
}

std::string table_arn(const Context& ctx, const Call& call, std::string_view name) {
  return fmt::format("arn:aws:dynamodb:{}:{}:table/{}", call.region.empty() ? "us-east-1" : call.region,
                     ctx.account_id, name);
}

// What DescribeTable says of a table: CREATING until it is ready, UPDATING
// while one of its indexes is still being built, else ACTIVE.
std::string_view table_status(const TableMeta& t, double now) {
  // The table's own time is tested first: create_table gives a new table and its indexes the same
  // ready_at, and the other order would report UPDATING for it. The comparison is strict, so the
  // status is ACTIVE from the very moment ready_at is reached.
  if (t.ready_at > now) return "CREATING";
  for (const auto& i : t.indexes) {
    if (i.ready_at > now) return "UPDATING";
  }
  return "ACTIVE";
}

// When something created now becomes ACTIVE: at once, or after the
// creating_ms switch.
double ready_time(const Context& ctx) {
  // With 1500 in the switch the result is ddb_now() + 1.5. Zero or less gives 0.0, a time already
  // past. Status is worked out from this time on each request, so nothing has to run or be saved
  // when the wait is over.
  const int64_t ms = ctx.switches.creating_ms.load();
  return ms > 0 ? ddb_now() + static_cast<double>(ms) / 1000.0 : 0.0;
}

// Any status but CREATING reads as "updated" in the message.
[[noreturn]] void in_use(const TableMeta& t, std::string_view status) {
  throw ApiError(400, "ResourceInUseException",
                 fmt::format("Attempt to change a resource which is still in use: Table is being "
                             "{}: {}",
                             status == "CREATING" ? "created" : "updated", t.name));
}

// Builds the description that create, describe, update and delete all return. The status is passed
// in because delete_table reports DELETING, which table_status never yields. It reads sizes and
// counts from the database, so it belongs inside the caller's transaction and before the table is
// dropped.
Value describe(Database& db, const Context& ctx, const Call& call, const TableMeta& t,
               std::string_view status) {
  const double now = ddb_now();
  TableStats stats = table_stats(db, t.name);
  std::string arn = table_arn(ctx, call, t.name);
  Value d = Value::object();
  d["AttributeDefinitions"] = t.attribute_definitions;
  d["TableName"] = t.name;
  d["KeySchema"] = key_schema_json(t.key);
  d["TableStatus"] = status;
  d["CreationDateTime"] = t.created;
  d["ProvisionedThroughput"] = throughput_json(t.throughput);
  d["TableSizeBytes"] = stats.bytes;
  d["ItemCount"] = stats.items;
  d["TableArn"] = arn;
  d["DeletionProtectionEnabled"] = false;
  // Derived from the name and the creation second, so repeated descriptions agree without a stored
  // id, and a table re-created under the same name in a later second gets another one. For a
  // creation time of 1700000000.123 the last group is 00006553f100.
  d["TableId"] = fmt::format("{:08x}-0000-4000-8000-{:012x}", std::hash<std::string>{}(t.name) & 0xffffffff,
                             static_cast<int64_t>(t.created));
  if (t.billing_mode == "PAY_PER_REQUEST") {
    d["BillingModeSummary"] = {{"BillingMode", "PAY_PER_REQUEST"},
                               {"LastUpdateToPayPerRequestDateTime", t.created}};
  } else {
    d["BillingModeSummary"] = {{"BillingMode", "PROVISIONED"}};
  }
  Value gsis = Value::array(), lsis = Value::array();
  for (const auto& i : t.indexes) {
    // Counts the entries of this index alone, which can be fewer than the table's items, since an
    // item without the index key has no entry.
    TableStats is = table_stats(db, t.name, &i);
    Value proj{{"ProjectionType", i.projection_type}};
    if (i.projection_type == "INCLUDE") proj["NonKeyAttributes"] = i.non_key_attributes;
    Value desc{{"IndexName", i.name}, {"KeySchema", key_schema_json(i.key)}, {"Projection", proj}};
    // Status and throughput are given for global indexes only; a local index has neither of its
    // own.
    if (!i.local) {
      desc["IndexStatus"] = i.ready_at > now ? "CREATING" : "ACTIVE";
      desc["ProvisionedThroughput"] = throughput_json(i.throughput);
    }
    desc["IndexSizeBytes"] = is.bytes;
    desc["ItemCount"] = is.items;
    desc["IndexArn"] = arn + "/index/" + i.name;
    (i.local ? lsis : gsis).push_back(std::move(desc));
  }
  // A kind of index the table lacks is left out of the reply altogether rather than sent as an
  // empty list.
  if (!lsis.empty()) d["LocalSecondaryIndexes"] = std::move(lsis);
  if (!gsis.empty()) d["GlobalSecondaryIndexes"] = std::move(gsis);
  return d;
}

// Seconds since the epoch to the millisecond, as DynamoDB dates tables.
double now_seconds() {
  using namespace std::chrono;
  // duration_cast cuts off anything below a millisecond, so the result may lie slightly before the
  // true time but not after it.
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<double>(ms) / 1000.0;
}

}  // namespace

Value list_tables(Context& ctx, const Call&, const Value& req) {
  std::string start = optional_string(req, "ExclusiveStartTableName", "");
  int limit = 100;
  if (const Value* l = member(req, "Limit")) {
    // The range is tested on the 64-bit value, before the cast to int, so a huge number cannot
    // wrap into the valid range.
    if (!l->is_number_integer() || l->get<int64_t>() < 1 || l->get<int64_t>() > 100) {
      throw validation_error(
          "1 validation error detected: Value at 'limit' failed to satisfy constraint: Member must "
          "have value between 1 and 100");
    }
    limit = static_cast<int>(l->get<int64_t>());
  }
  return ctx.store(Store::kDynamoDb).transaction([&](Database& db) {
    // One name more than asked for shows whether another page exists. With a limit of 2 and five
    // tables, three names are read and two returned. If exactly two are left, no marker is sent
    // and the client is spared an empty last page.
    auto names = list_table_names(db, start, limit + 1);
    Value out = Value::object();
    bool more = static_cast<int>(names.size()) > limit;
    if (more) names.resize(static_cast<size_t>(limit));
    out["TableNames"] = names;
    // Must follow the resize: the marker is the last name returned, not the extra one, which would
    // otherwise be skipped by the next page. The limit is at least 1, so the list is not empty
    // here.
    if (more) out["LastEvaluatedTableName"] = names.back();
    return out;
  });
}

// Checks everything that depends on the request alone before opening the transaction, leaving only
// the name clash to the database. The order counts: key schemas are resolved against the
// definitions, local indexes against the table's key, and global indexes against the billing mode.
Value create_table(Context& ctx, const Call& call, const Value& req) {
  TableMeta t;
  t.name = required_string(req, "TableName");
  check_name(t.name, "tableName");
  AttributeTypes types = attribute_types(member(req, "AttributeDefinitions"));
  t.key = key_schema(member(req, "KeySchema"), types, "the table");
  // The default is PROVISIONED, so a request with neither a billing mode nor throughput is refused
  // by check_throughput.
  t.billing_mode = optional_string(req, "BillingMode", "PROVISIONED");
  if (t.billing_mode != "PROVISIONED" && t.billing_mode != "PAY_PER_REQUEST") {
    throw validation_error(fmt::format(
        "1 validation error detected: Value '{}' at 'billingMode' failed to satisfy constraint: "
        "Member must satisfy enum value set: [PROVISIONED, PAY_PER_REQUEST]",
        t.billing_mode));
  }
  const Value* tp = member(req, "ProvisionedThroughput");
  check_throughput(tp, t.billing_mode, "");
  if (tp) t.throughput = *tp;
  if (const Value* lsis = member(req, "LocalSecondaryIndexes")) {
    if (!lsis->is_array() || lsis->empty()) invalid("List of LocalSecondaryIndexes is empty");
    if (lsis->size() > kMaxLocalIndexes) invalid("LocalSecondaryIndex count exceeds the per-table limit of 5");
    if (t.key.range.empty()) {
      invalid("Table KeySchema does not have a range key, which is required when specifying a "
              "LocalSecondaryIndex");
    }
    for (const auto& spec : *lsis) {
      // index_def would refuse this too, but with a message about BillingMode that makes no sense
      // for a local index. An entry that is not an object is left for index_def to report.
      if (spec.is_object() && member(spec, "ProvisionedThroughput")) {
        invalid("ProvisionedThroughput cannot be specified for a LocalSecondaryIndex");
      }
      // PAY_PER_REQUEST is passed whatever the table's own mode is, so that index_def accepts an
      // index without throughput.
      IndexDef d = index_def(spec, types, "PAY_PER_REQUEST");
      if (d.key.hash != t.key.hash || d.key.range.empty()) {
        invalid(fmt::format("Index KeySchema: {} must have the table's hash key and a range key",
                            d.name));
      }
      // The list grows as the loops run, so this catches repeats within one list as well as a
      // global index named like a local one.
      if (t.find_index(d.name)) invalid(fmt::format("Duplicate index name: {}", d.name));
      d.local = true;
      t.indexes.push_back(std::move(d));
    }
  }
  if (const Value* gsis = member(req, "GlobalSecondaryIndexes")) {
    if (!gsis->is_array() || gsis->empty()) invalid("List of GlobalSecondaryIndexes is empty");
    if (gsis->size() > kMaxIndexes) invalid("GlobalSecondaryIndex count exceeds the per-table limit of 20");
    for (const auto& spec : *gsis) {
      // Global indexes follow the table's mode: on a provisioned table each one must bring its own
      // throughput.
      IndexDef d = index_def(spec, types, t.billing_mode);
      if (t.find_index(d.name)) invalid(fmt::format("Duplicate index name: {}", d.name));
      t.indexes.push_back(std::move(d));
    }
  }
  // Has to wait until the indexes of both kinds are in place, as their keys count as uses.
  check_definitions_used(t, types);
  t.attribute_definitions = definitions_json(types);
  t.created = now_seconds();
  t.ready_at = ready_time(ctx);
  // Sharing one time makes the table and its indexes ready together, so a new table goes from
  // CREATING straight to ACTIVE.
  for (auto& i : t.indexes) i.ready_at = t.ready_at;
  return ctx.store(Store::kDynamoDb).transaction([&](Database& db) {
    if (find_table(db, t.name)) {
      throw ApiError(400, "ResourceInUseException", fmt::format("Table already exists: {}", t.name));
    }
    save_table(db, t, true);
    return Value{{"TableDescription", describe(db, ctx, call, t, table_status(t, ddb_now()))}};
  });
}

Value describe_table(Context& ctx, const Call& call, const Value& req) {
  return ctx.store(Store::kDynamoDb).transaction([&](Database& db) {
    TableMeta t = table_meta_of(db, req);
    return Value{{"Table", describe(db, ctx, call, t, table_status(t, ddb_now()))}};
  });
}

Value delete_table(Context& ctx, const Call& call, const Value& req) {
  return ctx.store(Store::kDynamoDb).transaction([&](Database& db) {
    TableMeta t = table_meta_of(db, req);
    // Only a table still being created is protected; one that is building an index may be deleted.
    if (table_status(t, ddb_now()) == "CREATING") in_use(t, "CREATING");
    // Taken before the drop, while the counts and sizes can still be read.
    Value d = describe(db, ctx, call, t, "DELETING");
    drop_table(db, t.name);
    return Value{{"TableDescription", d}};
  });
}

// Edits a copy of the table's description in memory and writes nothing until every check has
// passed. The storage work comes at the end: indexes dropped, new ones backfilled, then the
// description saved.
Value update_table(Context& ctx, const Call& call, const Value& req) {
  const bool changes = member(req, "ProvisionedThroughput") || member(req, "BillingMode") ||
                       member(req, "GlobalSecondaryIndexUpdates");
  const Value* updates = member(req, "GlobalSecondaryIndexUpdates");
  if (updates && (!updates->is_array() || updates->empty())) {
    invalid("GlobalSecondaryIndexUpdates must be a non-empty list");
  }
  return ctx.store(Store::kDynamoDb).transaction([&](Database& db) {
    TableMeta t = table_meta_of(db, req);
    // Raised only after the table was looked up, so an empty request for an unknown table reports
    // the missing table. New attribute definitions alone do not count as a change.
    if (!changes) {
      throw validation_error(
          "At least one of ProvisionedThroughput, BillingMode, UpdateStreamEnabled, "
          "GlobalSecondaryIndexUpdates or SSESpecification or ReplicaUpdates is required");
    }
    // One change at a time: a table still being created, or building an
    // index, takes no other until it is ACTIVE again.
    if (std::string_view status = table_status(t, ddb_now()); status != "ACTIVE") in_use(t, status);
    // Starts from the stored definitions, so a request need only list the attributes that are new.
    AttributeTypes types;
    for (const auto& d : t.attribute_definitions) {
      types[d["AttributeName"].get<std::string>()] = d["AttributeType"].get<std::string>();
    }
    if (const Value* defs = member(req, "AttributeDefinitions")) {
      for (const auto& [name, type] : attribute_types(defs)) {
        // emplace keeps the stored type. Repeating a definition unchanged is allowed, but another
        // type is refused, since existing keys were built on the stored one.
        auto [it, fresh] = types.emplace(name, type);
        if (!fresh && it->second != type) {
          invalid(fmt::format("Cannot change the type of attribute {}", name));
        }
      }
    }
    std::string billing = optional_string(req, "BillingMode", t.billing_mode);
    if (billing != "PROVISIONED" && billing != "PAY_PER_REQUEST") invalid("Unknown BillingMode");
    if (const Value* tp = member(req, "ProvisionedThroughput")) {
      check_throughput(tp, billing, "");
      t.throughput = *tp;
    } else if (billing != t.billing_mode) {
      // Without new throughput, a switch to PROVISIONED throws here, while a switch to
      // PAY_PER_REQUEST passes and clears the old figures. An unchanged mode skips this and keeps
      // them.
      check_throughput(nullptr, billing, "");
      t.throughput = nullptr;
    }
    // Set before the index updates, so that a new index is checked against the new mode.
    t.billing_mode = billing;
    std::vector<IndexDef> created;
    std::vector<std::string> deleted;
    if (updates) {
      size_t online = 0;
      // Adds one for each Create or Delete. One of each makes 2 and is refused; any number of
      // Update actions adds nothing.
      for (const auto& u : *updates) online += u.is_object() && (u.contains("Create") || u.contains("Delete"));
      if (online > 1) {
        invalid("Only 1 online index can be created or deleted simultaneously per table");
      }
      for (const auto& u : *updates) {
        if (!u.is_object() || u.size() != 1) invalid("Each GlobalSecondaryIndexUpdate needs exactly one action");
        if (const Value* c = member(u, "Create")) {
          IndexDef d = index_def(*c, types, t.billing_mode);
          if (t.find_index(d.name)) {
            throw ApiError(400, "ValidationException",
                           fmt::format("One or more parameter values were invalid: Index {} already exists", d.name));
          }
          // The new index is not in the list yet, hence the test with >=: 19 existing ones leave
          // room for it, 20 do not.
          size_t global = std::count_if(t.indexes.begin(), t.indexes.end(),
                                        [](const IndexDef& i) { return !i.local; });
          if (global >= kMaxIndexes) invalid("GlobalSecondaryIndex count exceeds the per-table limit of 20");
          // Only the index gets a new time. The table's own stays in the past, so table_status
          // says UPDATING and not CREATING during the wait.
          d.ready_at = ready_time(ctx);
          // The copy must be taken before the next line moves the contents out of d.
          created.push_back(d);
          t.indexes.push_back(std::move(d));
        } else if (const Value* del = member(u, "Delete")) {
          std::string name = required_string(*del, "IndexName");
          // Local indexes are passed over, so naming one here gives the same not-found error as an
          // unknown name.
          auto it = std::find_if(t.indexes.begin(), t.indexes.end(),
                                 [&](const IndexDef& i) { return i.name == name && !i.local; });
          if (it == t.indexes.end()) {
            throw ApiError(400, "ResourceNotFoundException",
                           fmt::format("Requested resource not found: Index: {} not found", name));
          }
          t.indexes.erase(it);
          deleted.push_back(name);
        } else if (const Value* upd = member(u, "Update")) {
          std::string name = required_string(*upd, "IndexName");
          auto it = std::find_if(t.indexes.begin(), t.indexes.end(),
                                 [&](const IndexDef& i) { return i.name == name && !i.local; });
          if (it == t.indexes.end()) {
            throw ApiError(400, "ResourceNotFoundException", "Requested resource not found");
          }
          const Value* tp = member(*upd, "ProvisionedThroughput");
          // Passing PROVISIONED makes a missing or malformed throughput fail first whatever the
          // table's mode, and guarantees that the pointer can be dereferenced below.
          check_throughput(tp, "PROVISIONED", name);
          if (t.billing_mode == "PAY_PER_REQUEST") {
            invalid("ProvisionedThroughput cannot be updated on an index of a PAY_PER_REQUEST table");
          }
          it->throughput = *tp;
        } else {
          invalid("Unknown GlobalSecondaryIndexUpdate action");
        }
      }
    }
    // Definitions of attributes no key uses any more are dropped, as DynamoDB does.
    AttributeTypes kept;
    // at() finds each name, because every key was resolved against these definitions when its
    // table or index was made. The empty test skips the range of hash-only keys.
    auto keep = [&](const std::string& n) {
      if (!n.empty()) kept[n] = types.at(n);
    };
    keep(t.key.hash);
    keep(t.key.range);
    for (const auto& i : t.indexes) keep(i.key.hash), keep(i.key.range);
    // Unused definitions are an error only if this request sent them; stored ones that lost their
    // last key just disappear. The members can be read unchecked because attribute_types went
    // through the same list above.
    if (const Value* defs = member(req, "AttributeDefinitions")) {
      for (const auto& d : *defs) {
        std::string n = d["AttributeName"].get<std::string>();
        if (!kept.count(n)) {
          invalid(fmt::format("Some AttributeDefinitions are not used: {}", n));
        }
      }
    }
    t.attribute_definitions = definitions_json(kept);
    // A refusal above this line leaves the stored table and its index entries as they were.
    for (const auto& name : deleted) drop_index(db, t.name, name);
    for (const auto& d : created) backfill_index(db, t, d);
    save_table(db, t, false);
    return Value{{"TableDescription", describe(db, ctx, call, t, table_status(t, ddb_now()))}};
  });
}

}  // namespace ddb

// Describes the service and its operations to the registry, including the item operations
// implemented elsewhere.
void register_dynamodb(Registry& registry) {
  using namespace ddb;
  ServiceEntry e;
  e.name = "dynamodb";
  e.default_port = 13160;
  e.store = Store::kDynamoDb;
  e.json = std::make_unique<JsonService>();
  e.json->signing_name = "dynamodb";
  e.json->target_prefix = "DynamoDB_20120810";
  e.json->json_version = "1.0";
  e.json->error_type_prefix = "com.amazonaws.dynamodb.v20120810#";
  // These are the names a client sends after the target prefix, as in DynamoDB_20120810.GetItem.
  const std::pair<const char*, JsonOperation> operations[] = {
      {"ListTables", list_tables},       {"CreateTable", create_table},
      {"DescribeTable", describe_table}, {"UpdateTable", update_table},
      {"DeleteTable", delete_table},     {"GetItem", get_item},
      {"PutItem", put_item},             {"DeleteItem", delete_item},
      {"UpdateItem", update_item},       {"Query", query},
      {"Scan", scan},                    {"BatchWriteItem", batch_write_item},
      {"BatchGetItem", batch_get_item},  {"TransactWriteItems", transact_write_items},
      {"TransactGetItems", transact_get_items},
  };
  for (const auto& [name, op] : operations) {
    // The captures copy the name and the function pointer, because the handler outlives the local
    // array they come from.
    e.json->operations.emplace(
        name, [name = std::string(name), op = op](Context& ctx, const Call& call, const Value& req) {
          JsonReply reply = op(ctx, call, req);
          // A reply given as text was written with the switch off.
          if (!reply.json && ctx.switches.scrambled_order.load(std::memory_order_relaxed)) {
            scramble_reply(ctx, name, req, reply.value);
          }
          return reply;
        });
  }
  e.create_schema = [](Database& db) { create_schema(db); };
  // The entry owns its JsonService through a unique_ptr and so can only be moved; e must not be
  // used afterwards.
  registry.add(std::move(e));
}

}  // namespace nimbrel
