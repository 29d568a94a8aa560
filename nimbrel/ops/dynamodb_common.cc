/*
 * Turns the members of a DynamoDB request into checked values and keeps items within the table's
 * rules. Request members are read through member(), so null and absent are treated alike.
 * RequestExprs checks both placeholder maps and the parameter mix on construction, then parses
 * expressions on demand, and finish() belongs after the last parse because it reports placeholders
 * that no expression used. Expression failures become ValidationException here. The remaining
 * functions check items for writes, evaluate conditions, apply updates, project items for an index
 * and shuffle replies.
 */
#include "nimbrel/ops/dynamodb_common.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <set>
#include <span>

#include <fmt/format.h>

#include "nimbrel/store/ddb_value.h"

namespace nimbrel::ddb {

namespace {

// Absent is fine and gives nullptr, but an empty map is an error, so a caller that gets a pointer
// has at least one entry.
const Value* placeholder_map(const Value& req, std::string_view name) {
  const Value* m = member(req, name);
  if (!m) return nullptr;
  if (!m->is_object()) throw validation_error(fmt::format("{} must be a map", name));
  if (m->empty()) throw validation_error(fmt::format("{} must not be empty", name));
  return m;
}

std::string join(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
  return out;
}

}  // namespace

// The pointer leads into req, so it is valid only while req lives and that member is not replaced.
const Value* member(const Value& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string required_string(const Value& req, std::string_view name) {
  const Value* v = member(req, name);
  if (!v) {
    throw validation_error(fmt::format(
        "1 validation error detected: Value null at '{}' failed to satisfy constraint: Member must "
        "not be null",
        name));
  }
  if (!v->is_string()) throw validation_error(fmt::format("{} must be a string", name));
  return v->get<std::string>();
}

std::string optional_string(const Value& req, std::string_view name, std::string_view fallback) {
  const Value* v = member(req, name);
  if (!v) return std::string(fallback);
  if (!v->is_string()) throw validation_error(fmt::format("{} must be a string", name));
  return v->get<std::string>();
}

// The length is counted in bytes and tested before the characters: 3 and 255 pass, 2 and 256 do
// not, and a name that is both too short and badly spelled gets the length error.
void check_name(const std::string& name, std::string_view what) {
  if (name.size() < 3 || name.size() > 255) {
    throw validation_error(fmt::format(
        "1 validation error detected: Value '{}' at '{}' failed to satisfy constraint: Member must "
        "have length between 3 and 255",
        name, what));
  }
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) {
      throw validation_error(fmt::format(
          "1 validation error detected: Value '{}' at '{}' failed to satisfy constraint: Member "
          "must satisfy regular expression pattern: [a-zA-Z0-9_.-]+",
          name, what));
    }
  }
}

double ddb_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A ready_at of 0 means the table was never held back. With ready_at 100.5 the table is refused at
// 100.2 and accepted from 100.5 on, without anything having to update the stored state.
void check_active(const TableMeta& t) {
  if (t.ready_at > 0 && t.ready_at > ddb_now()) {
    throw ApiError(400, "ResourceNotFoundException", "Requested resource not found");
  }
}

namespace {
// The name is checked before the lookup, so a malformed name is a ValidationException rather than
// an unknown table.
std::shared_ptr<const TableMeta> named_table(Database& db, const Value& req) {
  std::string name = required_string(req, "TableName");
  check_name(name, "tableName");
  auto meta = find_table_ref(db, name);
  if (!meta) throw ApiError(400, "ResourceNotFoundException", "Requested resource not found");
  return meta;
}
}  // namespace

std::shared_ptr<const TableMeta> table_ref_of(Database& db, const Value& req) {
  auto meta = named_table(db, req);
  check_active(*meta);
  return meta;
}

// Leaves out check_active, so a table that is still CREATING is found too. The result is a copy,
// which the caller can change without touching the shared metadata.
TableMeta table_meta_of(Database& db, const Value& req) { return *named_table(db, req); }

namespace {

constexpr std::string_view kLegacyParameters[] = {"AttributesToGet", "KeyConditions", "QueryFilter",
                                                  "ScanFilter", "Expected", "AttributeUpdates",
                                                  "ConditionalOperator"};
constexpr std::string_view kExpressionParameters[] = {
    "ProjectionExpression", "KeyConditionExpression", "FilterExpression", "ConditionExpression",
    "UpdateExpression"};

// The members of `names` present in the request, as "{A, B}".
std::string present(const Value& req, std::span<const std::string_view> names) {
  // Stays empty when nothing is present, not "{}", because check_parameter_mix tests the result
  // with empty().
  std::string out;
  for (auto n : names) {
    if (member(req, n)) out += fmt::format("{}{}", out.empty() ? "" : ", ", n);
  }
  return out.empty() ? out : "{" + out + "}";
}

// A request without legacy parameters leaves at once. KeyConditions beside FilterExpression is
// refused with "{KeyConditions}" and "{FilterExpression}" in the message; KeyConditions beside
// only ExpressionAttributeValues passes that test and is refused by the loop below, since no
// expression could use the map.
void check_parameter_mix(const Value& req) {
  std::string legacy = present(req, kLegacyParameters);
  if (legacy.empty()) return;
  std::string expressions = present(req, kExpressionParameters);
  if (!expressions.empty()) {
    throw validation_error(fmt::format(
        "Can not use both expression and non-expression parameters in the same request: "
        "Non-expression parameters: {} Expression parameters: {}",
        legacy, expressions));
  }
  for (std::string_view map : {"ExpressionAttributeNames", "ExpressionAttributeValues"}) {
    if (member(req, map)) {
      throw validation_error(fmt::format("{} can only be specified when using expressions", map));
    }
  }
}

// `values` itself when its numbers are in canonical text, else `copy` made so.
const Value& canonical_copy(const Value& values, Value& copy) {
  // The usual case costs one scan and no copy. The result refers to either argument, so both must
  // outlive its use.
  if (item_numbers_canonical(values)) return values;
  copy = values;
  canonicalise_item(copy);
  return copy;
}

// The value map, checked, with every number in canonical text (see
// canonical_copy); nullptr when there is no map.
const Value* canonical_values(const Value* values, Value& copy) {
  if (!values) return nullptr;
  // Every value is validated before canonical_copy looks at the numbers, and the error is reworded
  // to name the placeholder whose value is bad.
  for (const auto& [k, v] : values->items()) {
    try {
      validate_value(v);
    } catch (const ApiError& e) {
      throw validation_error(fmt::format(
          "ExpressionAttributeValues contains invalid value: {} for key {}", e.message, k));
    }
  }
  return &canonical_copy(*values, copy);
}

}  // namespace

// ph_ is built from what canonical_values may have written into values_, so values_ must stay
// declared before ph_ in the class: members are initialised in declaration order. req_ is a
// reference, so the request must outlive this object.
RequestExprs::RequestExprs(const Value& req)
    : req_(req),
      ph_(placeholder_map(req, "ExpressionAttributeNames"),
          canonical_values(placeholder_map(req, "ExpressionAttributeValues"), values_)) {
  check_parameter_mix(req);
}

void refuse_legacy(const Value& req, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (member(req, name)) {
      throw validation_error(
          fmt::format("The legacy parameter {} is not supported; use expressions", name));
    }
  }
}

// Gives nullopt when the member is absent, else what parse returns. Only ExprError is reworded
// with the member's name; an ApiError thrown while parsing passes through unchanged.
template <class F>
auto parse_member(const Value& req, std::string_view name, F&& parse)
    -> std::optional<decltype(parse(std::string_view()))> {
  const Value* v = member(req, name);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw validation_error(fmt::format("{} must be a string", name));
  try {
    return parse(v->get_ref<const std::string&>());
  } catch (const expr::ExprError& e) {
    throw validation_error(fmt::format("Invalid {}: {}", name, e.what()));
  }
}

std::optional<expr::Condition> RequestExprs::condition(std::string_view name) {
  return parse_member(req_, name, [&](std::string_view t) { return expr::parse_condition(t, ph_); });
}

std::optional<expr::Update> RequestExprs::update(std::string_view name) {
  return parse_member(req_, name, [&](std::string_view t) { return expr::parse_update(t, ph_); });
}

// AttributesToGet is looked at first, which hides nothing: the constructor has already refused a
// request that carries it together with ProjectionExpression.
std::optional<std::vector<expr::Path>> RequestExprs::projection() {
  const Value* names = member(req_, "AttributesToGet");
  if (!names) {
    return parse_member(req_, "ProjectionExpression",
                        [&](std::string_view t) { return expr::parse_projection(t, ph_); });
  }
  if (!names->is_array() || names->empty()) {
    throw validation_error(
        "1 validation error detected: Value at 'attributesToGet' failed to satisfy constraint: "
        "Member must have length greater than or equal to 1");
  }
  std::vector<expr::Path> paths;
  std::set<std::string> seen;
  for (const auto& n : *names) {
    if (!n.is_string()) throw validation_error("AttributesToGet members must be strings");
    if (!seen.insert(n.get<std::string>()).second) {
      throw validation_error(fmt::format(
          "One or more parameter values were invalid: Duplicate value in attribute name: {}",
          n.get<std::string>()));
    }
    // Each name becomes a path of a single step and is not parsed, so "a.b" means a top-level
    // attribute with a dot in its name, not member b of a.
    paths.push_back({expr::PathStep{n.get<std::string>()}});
  }
  return paths;
}

// Names are checked before values, so a request with unused entries in both maps hears about the
// names first. The tripled braces print as one literal pair around the list, as in "{#a, #b}".
void RequestExprs::finish() {
  if (auto unused = ph_.unused_names(); !unused.empty()) {
    throw validation_error(fmt::format(
        "Value provided in ExpressionAttributeNames unused in expressions: keys: {{{}}}", join(unused)));
  }
  if (auto unused = ph_.unused_values(); !unused.empty()) {
    throw validation_error(fmt::format(
        "Value provided in ExpressionAttributeValues unused in expressions: keys: {{{}}}",
        join(unused)));
  }
}

const Value& canonical_item(const Value& item, Value& copy) {
  validate_item(item);
  return canonical_copy(item, copy);
}

void check_item(const TableMeta& t, const Value& item, Value* key) {
  validate_item(item);
  check_item_keys(t, item, item_size(item), key);
}

// The key is checked first, then the index keys, then the size, which decides the error an item
// with several faults gets. The size comes from the caller and is not worked out again, so it must
// belong to this very item.
void check_item_keys(const TableMeta& t, const Value& item, size_t size, Value* key) {
  if (key) {
    *key = extract_key(t.key, item, false);
  } else {
    check_key(t.key, item, false);
  }
  // Called for its exception on an index key of the wrong type; whether the item belongs in the
  // index does not matter here.
  for (const auto& idx : t.indexes) in_index(idx, item);
  if (size > kMaxItemSize) throw validation_error("Item size has exceeded the maximum allowed size");
}

bool condition_holds(const std::optional<expr::Condition>& cond, const std::optional<Value>& item,
                     std::string_view member_name) {
  if (!cond) return true;
  // A missing item is evaluated as an item without attributes, so a condition can still hold on
  // it, as attribute_not_exists does for a first write.
  static const Value kEmpty = Value::object();
  try {
    return expr::evaluate(*cond, item ? *item : kEmpty);
  } catch (const expr::ExprError& e) {
    throw validation_error(fmt::format("Invalid {}: {}", member_name, e.what()));
  }
}

Value updated_item(const TableMeta& t, const expr::Update& update, const Value& key,
                   const std::optional<Value>& old) {
  // Only the first step of each path is compared, so a path that reaches inside a key attribute is
  // refused as well.
  for (const auto& a : update.actions) {
    const std::string& top = a.path.front().name;
    if (top == t.key.hash || top == t.key.range) {
      throw validation_error(fmt::format(
          "One or more parameter values were invalid: Cannot update attribute {}. This attribute "
          "is part of the key",
          top));
    }
  }
  // A missing item starts as its key alone, so the result of the update has the key attributes it
  // needs to be stored.
  Value base = old ? *old : key;
  Value item;
  try {
    item = expr::apply_update(update, base);
  } catch (const expr::ExprError& e) {
    throw validation_error(fmt::format("Invalid UpdateExpression: {}", e.what()));
  }
  // Checked after the update, since only the result shows whether the item has grown past the size
  // limit or an index key has changed its type.
  check_item(t, item);
  return item;
}

namespace {

// Each thread has its own generator, seeded on first use, because a shared one would need a lock.
std::minstd_rand& scramble_random() {
  thread_local std::minstd_rand random(std::random_device{}());
  return random;
}

// An order of n positions other than 0..n-1 (n >= 2).
std::vector<size_t> other_order(size_t n) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), scramble_random());
  // A shuffle may happen to return the written order. Rotating by one then guarantees a change:
  // 0,1,2 becomes 1,2,0. With fewer than two positions no other order exists, hence the
  // precondition.
  if (std::is_sorted(order.begin(), order.end())) std::rotate(order.begin(), order.begin() + 1, order.end());
  return order;
}

// Array elements keep their places, because list order is data; only the objects inside them are
// reordered. Inner values are done first, and then this object's members are moved into a new
// object in the other order.
void scramble_members(Value& v) {
  if (v.is_array()) {
    for (auto& e : v) scramble_members(e);
    return;
  }
  if (!v.is_object()) return;
  for (auto& [k, e] : v.items()) scramble_members(e);
  if (v.size() < 2) return;
  std::vector<std::pair<std::string, Value>> members;
  members.reserve(v.size());
  for (auto& [k, e] : v.items()) members.emplace_back(k, std::move(e));
  Value out = Value::object();
  for (size_t i : other_order(members.size())) out[members[i].first] = std::move(members[i].second);
  v = std::move(out);
}

// Reorders each run of items with equal values of `names` (the index key).
void scramble_ties(Value& items, const std::vector<std::string>& names) {
  // A missing attribute is marked with \x01, which no JSON text starts with, and each part ends in
  // a NUL, which dump() would have escaped, so different keys cannot run together into the same
  // string.
  auto key_of = [&](const Value& item) {
    std::string key;
    for (const auto& n : names) {
      auto it = item.find(n);
      key += it == item.end() ? std::string("\x01") : it->dump();
      key += '\0';
    }
    return key;
  };
  // Only neighbours are compared. With keys g,g,g,h the first round takes positions 0 to 2 as a
  // run and shuffles them, and the next finds h alone and leaves it.
  for (size_t start = 0; start < items.size();) {
    size_t stop = start + 1;
    while (stop < items.size() && key_of(items[stop]) == key_of(items[start])) ++stop;
    if (stop - start > 1) {
      std::vector<Value> run;
      for (size_t i = start; i < stop; ++i) run.push_back(std::move(items[i]));
      std::vector<size_t> order = other_order(run.size());
      // The order is a permutation, so each moved item is taken exactly once and none is lost or
      // doubled.
      for (size_t i = 0; i < run.size(); ++i) items[start + i] = std::move(run[order[i]]);
    }
    start = stop;
  }
}

}  // namespace

// Only positions change. LastEvaluatedKey keeps its values, so the next page starts at the right
// place even when another item now stands last on this one.
void scramble_reply(Context& ctx, std::string_view operation, const Value& req, Value& reply) {
  const Value* index = member(req, "IndexName");
  if ((operation == "Query" || operation == "Scan") && index && index->is_string() &&
      reply.contains("Items")) {
    // The index key attributes are known only from the table's metadata. If the table or index is
    // not found, the ties are left alone and only object members are reordered.
    auto meta = ctx.store(Store::kDynamoDb).read([&](Database& db) { return find_table_ref(db, optional_string(req, "TableName", "")); });
    const IndexDef* idx = meta ? meta->find_index(index->get_ref<const std::string&>()) : nullptr;
    if (idx) {
      std::vector<std::string> names = {idx->key.hash};
      if (!idx->key.range.empty()) names.push_back(idx->key.range);
      scramble_ties(reply["Items"], names);
    }
  }
  scramble_members(reply);
}

ApiError condition_failed() {
  return ApiError(400, "ConditionalCheckFailedException", "The conditional request failed");
}

// For a type other than ALL the result is built up from the table and index keys, so its members
// follow that order and not the item's. A name listed twice is simply assigned again, and an
// attribute the item lacks is left out.
Value index_projection(const TableMeta& t, const IndexDef& index, const Value& item) {
  if (index.projection_type == "ALL") return item;
  Value out = Value::object();
  auto keep = [&](const std::string& name) {
    // A key without a range part has an empty range name, which must not be looked up as an
    // attribute.
    if (name.empty()) return;
    auto it = item.find(name);
    if (it != item.end()) out[name] = *it;
  };
  for (const auto& n : {t.key.hash, t.key.range, index.key.hash, index.key.range}) keep(n);
  if (index.projection_type == "INCLUDE") {
    for (const auto& n : index.non_key_attributes) keep(n);
  }
  return out;
}

}  // namespace nimbrel::ddb
