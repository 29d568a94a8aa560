#include "nimbrel/ops/dynamodb_common.h"

#include <chrono>

#include <fmt/format.h>

#include "nimbrel/store/ddb_value.h"

namespace nimbrel::ddb {

namespace {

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

void check_active(const TableMeta& t) {
  if (t.ready_at > 0 && t.ready_at > ddb_now()) {
    throw ApiError(400, "ResourceNotFoundException", "Requested resource not found");
  }
}

TableMeta table_of(Database& db, const Value& req) { return *table_ref_of(db, req); }

namespace {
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

TableMeta table_meta_of(Database& db, const Value& req) { return *named_table(db, req); }

RequestExprs::RequestExprs(const Value& req)
    : req_(req),
      ph_(placeholder_map(req, "ExpressionAttributeNames"),
          placeholder_map(req, "ExpressionAttributeValues")) {
  if (const Value* values = member(req, "ExpressionAttributeValues")) {
    for (const auto& [k, v] : values->items()) validate_value(v);
  }
}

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

std::optional<std::vector<expr::Path>> RequestExprs::projection(std::string_view name) {
  return parse_member(req_, name,
                      [&](std::string_view t) { return expr::parse_projection(t, ph_); });
}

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

void check_item(const TableMeta& t, const Value& item) {
  validate_item(item);
  extract_key(t.key, item, false);
  for (const auto& idx : t.indexes) in_index(idx, item);
  if (item_size(item) > kMaxItemSize) {
    throw validation_error("Item size has exceeded the maximum allowed size");
  }
}

bool condition_holds(const std::optional<expr::Condition>& cond, const std::optional<Value>& item,
                     std::string_view member_name) {
  if (!cond) return true;
  static const Value kEmpty = Value::object();
  try {
    return expr::evaluate(*cond, item ? *item : kEmpty);
  } catch (const expr::ExprError& e) {
    throw validation_error(fmt::format("Invalid {}: {}", member_name, e.what()));
  }
}

Value updated_item(const TableMeta& t, const expr::Update& update, const Value& key,
                   const std::optional<Value>& old) {
  for (const auto& a : update.actions) {
    const std::string& top = a.path.front().name;
    if (top == t.key.hash || top == t.key.range) {
      throw validation_error(fmt::format(
          "One or more parameter values were invalid: Cannot update attribute {}. This attribute "
          "is part of the key",
          top));
    }
  }
  Value base = old ? *old : key;
  Value item;
  try {
    item = expr::apply_update(update, base);
  } catch (const expr::ExprError& e) {
    throw validation_error(fmt::format("Invalid UpdateExpression: {}", e.what()));
  }
  check_item(t, item);
  return item;
}

ApiError condition_failed() {
  return ApiError(400, "ConditionalCheckFailedException", "The conditional request failed");
}

Value index_projection(const TableMeta& t, const IndexDef& index, const Value& item) {
  if (index.projection_type == "ALL") return item;
  Value out = Value::object();
  auto keep = [&](const std::string& name) {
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
