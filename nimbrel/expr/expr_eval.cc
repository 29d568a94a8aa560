// Evaluation of parsed expressions over an item.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "nimbrel/expr/expr.h"
#include "nimbrel/store/ddb_value.h"

namespace nimbrel::expr {

namespace {

using ddb::type_of;

const Value* child(const Value* container, const PathStep& step, bool top) {
  if (step.index < 0) {
    const Value* map = container;
    if (!top) {
      if (type_of(*container) != "M") return nullptr;
      map = &(*container)["M"];
    }
    auto it = map->find(step.name);
    return it == map->end() ? nullptr : &*it;
  }
  if (top || type_of(*container) != "L") return nullptr;
  const Value& list = (*container)["L"];
  return static_cast<size_t>(step.index) < list.size() ? &list[static_cast<size_t>(step.index)]
                                                       : nullptr;
}

Value number_value(size_t n) { return Value{{"N", std::to_string(n)}}; }

size_t code_points(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<Value> size_of(const Value& av) {
  auto t = type_of(av);
  const Value& v = av.begin().value();
  if (t == "S") return number_value(code_points(v.get_ref<const std::string&>()));
  if (t == "B") {
    return number_value(decode_base64(v.get_ref<const std::string&>()).value_or("").size());
  }
  if (t == "L" || t == "M" || t == "SS" || t == "NS" || t == "BS") return number_value(v.size());
  return std::nullopt;
}

std::optional<Value> operand_value(const Operand& o, const Value& item) {
  switch (o.kind) {
    case Operand::Kind::kValue:
      return o.value;
    case Operand::Kind::kPath: {
      const Value* v = resolve(item, o.path);
      if (!v) return std::nullopt;
      return *v;
    }
    case Operand::Kind::kSize: {
      const Value* v = resolve(item, o.path);
      if (!v) return std::nullopt;
      return size_of(*v);
    }
    default:
      throw ExprError("The function is not allowed in a condition expression");
  }
}

std::string element_type(std::string_view set_type) { return std::string(set_type.substr(0, 1)); }

bool is_set(std::string_view t) { return t == "SS" || t == "NS" || t == "BS"; }

bool contains(const Value& haystack, const Value& needle) {
  auto ht = type_of(haystack), nt = type_of(needle);
  const Value& h = haystack.begin().value();
  if (ht == "S" && nt == "S") {
    return h.get_ref<const std::string&>().find(needle["S"].get_ref<const std::string&>()) !=
           std::string::npos;
  }
  if (ht == "B" && nt == "B") {
    auto hb = decode_base64(h.get_ref<const std::string&>()).value_or("");
    auto nb = decode_base64(needle["B"].get_ref<const std::string&>()).value_or("");
    return hb.find(nb) != std::string::npos;
  }
  if (is_set(ht) && nt == element_type(ht)) {
    for (const auto& m : h) {
      if (ddb::values_equal(Value{{std::string(nt), m}}, needle)) return true;
    }
    return false;
  }
  if (ht == "L") {
    for (const auto& e : h) {
      if (ddb::values_equal(e, needle)) return true;
    }
  }
  return false;
}

bool begins_with(const Value& a, const Value& prefix) {
  auto t = type_of(a);
  if (t != type_of(prefix) || (t != "S" && t != "B")) return false;
  std::string x = ddb::key_bytes(a), p = ddb::key_bytes(prefix);
  return x.compare(0, p.size(), p) == 0;
}

bool compare(const std::string& op, const std::optional<Value>& l, const std::optional<Value>& r) {
  if (op == "<>") {
    if (!l || !r) return l.has_value() != r.has_value();
    return !ddb::values_equal(*l, *r);
  }
  if (!l || !r) return false;
  if (op == "=") return ddb::values_equal(*l, *r);
  auto c = ddb::compare_values(*l, *r);
  if (!c) return false;
  if (op == "<") return *c < 0;
  if (op == "<=") return *c <= 0;
  if (op == ">") return *c > 0;
  return *c >= 0;
}

[[noreturn]] void wrong_type(std::string_view op, std::string_view type) {
  throw ExprError(fmt::format(
      "Incorrect operand type for operator or function; operator: {}, operand type: {}", op,
      type.empty() ? "NULL" : type));
}

Value set_operand_value(const Operand& o, const Value& item) {
  switch (o.kind) {
    case Operand::Kind::kValue:
      return o.value;
    case Operand::Kind::kPath: {
      const Value* v = resolve(item, o.path);
      if (!v) {
        throw ExprError("The provided expression refers to an attribute that does not exist in the item");
      }
      return *v;
    }
    case Operand::Kind::kIfNotExists: {
      const Value* v = resolve(item, o.path);
      return v ? *v : set_operand_value(o.args[0], item);
    }
    case Operand::Kind::kListAppend: {
      Value a = set_operand_value(o.args[0], item), b = set_operand_value(o.args[1], item);
      if (type_of(a) != "L") wrong_type("list_append", type_of(a));
      if (type_of(b) != "L") wrong_type("list_append", type_of(b));
      for (const auto& e : b["L"]) a["L"].push_back(e);
      return a;
    }
    case Operand::Kind::kPlus:
    case Operand::Kind::kMinus: {
      bool minus = o.kind == Operand::Kind::kMinus;
      Value a = set_operand_value(o.args[0], item), b = set_operand_value(o.args[1], item);
      for (const Value* v : {&a, &b}) {
        if (type_of(*v) != "N") wrong_type(minus ? "-" : "+", type_of(*v));
      }
      auto da = ddb::parse_number(a["N"].get_ref<const std::string&>());
      auto db = ddb::parse_number(b["N"].get_ref<const std::string&>());
      return Value{{"N", ddb::format_number(ddb::add_numbers(*da, *db, minus))}};
    }
    case Operand::Kind::kSize:
      break;
  }
  throw ExprError("The function is not allowed in an update expression");
}

// The container a path's last step lives in, or nullptr when a parent is
// missing or of the wrong type. `top` tells whether it is the item itself.
Value* parent_of(Value& item, const Path& path, bool& top) {
  Value* cur = &item;
  top = true;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const Value* next = child(cur, path[i], top);
    if (!next) return nullptr;
    cur = const_cast<Value*>(next);
    top = false;
  }
  const PathStep& last = path.back();
  if (last.index < 0 && !top && type_of(*cur) != "M") return nullptr;
  if (last.index >= 0 && (top || type_of(*cur) != "L")) return nullptr;
  return cur;
}

[[noreturn]] void bad_path() {
  throw ExprError("The document path provided in the update expression is invalid for update");
}

void assign(Value& item, const Path& path, Value v) {
  bool top;
  Value* parent = parent_of(item, path, top);
  if (!parent) bad_path();
  const PathStep& last = path.back();
  if (last.index < 0) {
    (top ? *parent : (*parent)["M"])[last.name] = std::move(v);
    return;
  }
  Value& list = (*parent)["L"];
  if (static_cast<size_t>(last.index) < list.size()) {
    list[static_cast<size_t>(last.index)] = std::move(v);
  } else {
    list.push_back(std::move(v));
  }
}

void remove_at(Value& item, const Path& path) {
  bool top;
  Value* parent = parent_of(item, path, top);
  if (!parent) return;
  const PathStep& last = path.back();
  if (last.index < 0) {
    (top ? *parent : (*parent)["M"]).erase(last.name);
    return;
  }
  Value& list = (*parent)["L"];
  if (static_cast<size_t>(last.index) < list.size()) list.erase(static_cast<size_t>(last.index));
}

Value merge_sets(const Value& base, const Value& delta, bool add, std::string_view op) {
  auto t = type_of(base);
  if (t != type_of(delta)) wrong_type(op, type_of(delta));
  std::string et = element_type(t);
  std::set<std::string> in_delta;
  for (const auto& m : delta[std::string(t)]) in_delta.insert(ddb::key_bytes(Value{{et, m}}));
  Value out = Value::array();
  std::set<std::string> kept;
  for (const auto& m : base[std::string(t)]) {
    std::string k = ddb::key_bytes(Value{{et, m}});
    if (add || !in_delta.count(k)) {
      out.push_back(m);
      kept.insert(k);
    }
  }
  if (add) {
    for (const auto& m : delta[std::string(t)]) {
      if (kept.insert(ddb::key_bytes(Value{{et, m}})).second) out.push_back(m);
    }
  }
  return Value{{std::string(t), out}};
}

void project_into(Value& out, const Value& src, const Path& path, size_t i, bool top) {
  const PathStep& step = path[i];
  const Value* v = child(&src, step, top);
  if (!v) return;
  bool last = i + 1 == path.size();
  if (step.index < 0) {
    Value& map = top ? out : out["M"];
    if (last) {
      map[step.name] = *v;
      return;
    }
    if (!map.contains(step.name)) {
      auto t = type_of(*v);
      if (t != "M" && t != "L") return;
      map[step.name] = Value{{std::string(t), t == "M" ? Value::object() : Value::array()}};
    }
    project_into(map[step.name], *v, path, i + 1, false);
    return;
  }
  Value& list = out["L"];
  if (last) {
    list.push_back(*v);
    return;
  }
  auto t = type_of(*v);
  if (t != "M" && t != "L") return;
  Value elem{{std::string(t), t == "M" ? Value::object() : Value::array()}};
  project_into(elem, *v, path, i + 1, false);
  list.push_back(std::move(elem));
}

}  // namespace

const Value* resolve(const Value& item, const Path& path) {
  const Value* cur = &item;
  bool top = true;
  for (const auto& step : path) {
    cur = child(cur, step, top);
    if (!cur) return nullptr;
    top = false;
  }
  return cur;
}

bool evaluate(const Condition& c, const Value& item) {
  switch (c.kind) {
    case Condition::Kind::kAnd:
      return evaluate(c.children[0], item) && evaluate(c.children[1], item);
    case Condition::Kind::kOr:
      return evaluate(c.children[0], item) || evaluate(c.children[1], item);
    case Condition::Kind::kNot:
      return !evaluate(c.children[0], item);
    case Condition::Kind::kCompare:
      return compare(c.op, operand_value(c.operands[0], item), operand_value(c.operands[1], item));
    case Condition::Kind::kBetween: {
      auto x = operand_value(c.operands[0], item);
      auto lo = operand_value(c.operands[1], item);
      auto hi = operand_value(c.operands[2], item);
      if (!x || !lo || !hi) return false;
      auto order = ddb::compare_values(*lo, *hi);
      if (order && *order > 0) {
        throw ExprError(
            "The BETWEEN operator requires upper bound to be greater than or equal to lower bound");
      }
      auto a = ddb::compare_values(*x, *lo), b = ddb::compare_values(*x, *hi);
      return a && b && *a >= 0 && *b <= 0;
    }
    case Condition::Kind::kIn: {
      auto x = operand_value(c.operands[0], item);
      if (!x) return false;
      for (size_t i = 1; i < c.operands.size(); ++i) {
        auto v = operand_value(c.operands[i], item);
        if (v && ddb::values_equal(*x, *v)) return true;
      }
      return false;
    }
    case Condition::Kind::kFunction:
      break;
  }
  const Value* at = c.operands[0].kind == Operand::Kind::kPath ? resolve(item, c.operands[0].path)
                                                                : nullptr;
  if (c.op == "attribute_exists") return at != nullptr;
  if (c.op == "attribute_not_exists") return at == nullptr;
  if (c.op == "attribute_type") {
    auto t = operand_value(c.operands[1], item);
    static const std::set<std::string, std::less<>> kTypes = {"S", "SS", "N", "NS", "B", "BS",
                                                              "BOOL", "NULL", "L", "M"};
    if (!t || type_of(*t) != "S" || !kTypes.count((*t)["S"].get_ref<const std::string&>())) {
      throw ExprError(fmt::format("Invalid attribute type name found in type: {}",
                                  t && type_of(*t) == "S" ? (*t)["S"].get<std::string>() : ""));
    }
    return at && type_of(*at) == (*t)["S"].get_ref<const std::string&>();
  }
  auto a = operand_value(c.operands[0], item), b = operand_value(c.operands[1], item);
  if (!a || !b) return false;
  if (c.op == "begins_with") return begins_with(*a, *b);
  return contains(*a, *b);
}

Value apply_update(const Update& u, const Value& old_item) {
  // Every operand reads the item as it was before this update.
  std::vector<std::optional<Value>> computed(u.actions.size());
  for (size_t i = 0; i < u.actions.size(); ++i) {
    const UpdateAction& a = u.actions[i];
    if (a.kind == UpdateAction::Kind::kSet) {
      computed[i] = set_operand_value(a.value, old_item);
    } else if (a.kind == UpdateAction::Kind::kAdd || a.kind == UpdateAction::Kind::kDelete) {
      const char* op = a.kind == UpdateAction::Kind::kAdd ? "ADD" : "DELETE";
      const Value& delta = a.value.value;
      auto dt = type_of(delta);
      if (!(is_set(dt) || (dt == "N" && a.kind == UpdateAction::Kind::kAdd))) wrong_type(op, dt);
      const Value* cur = resolve(old_item, a.path);
      if (!cur) {
        if (a.kind == UpdateAction::Kind::kAdd) computed[i] = delta;
        continue;  // DELETE from a missing set changes nothing
      }
      if (dt == "N") {
        if (type_of(*cur) != "N") wrong_type(op, type_of(*cur));
        auto x = ddb::parse_number((*cur)["N"].get_ref<const std::string&>());
        auto y = ddb::parse_number(delta["N"].get_ref<const std::string&>());
        computed[i] = Value{{"N", ddb::format_number(ddb::add_numbers(*x, *y))}};
      } else {
        if (type_of(*cur) != dt) wrong_type(op, type_of(*cur));
        Value merged = merge_sets(*cur, delta, a.kind == UpdateAction::Kind::kAdd, op);
        if (!merged.begin()->empty()) computed[i] = std::move(merged);
      }
    }
  }
  Value item = old_item;
  // Removals of list elements go last-index-first so earlier indexes stay put.
  std::vector<size_t> order(u.actions.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const auto& a = u.actions[x];
    const auto& b = u.actions[y];
    bool ra = a.kind == UpdateAction::Kind::kRemove, rb = b.kind == UpdateAction::Kind::kRemove;
    if (ra != rb) return !ra;
    return ra && a.path.back().index > b.path.back().index;
  });
  for (size_t i : order) {
    const UpdateAction& a = u.actions[i];
    if (a.kind == UpdateAction::Kind::kRemove) {
      remove_at(item, a.path);
    } else if (computed[i]) {
      assign(item, a.path, std::move(*computed[i]));
    } else if (a.kind == UpdateAction::Kind::kDelete) {
      if (resolve(old_item, a.path)) remove_at(item, a.path);  // the set became empty
    }
  }
  return item;
}

Value project(const Value& item, const std::vector<Path>& paths) {
  Value out = Value::object();
  for (const auto& p : paths) project_into(out, item, p, 0, true);
  return out;
}

}  // namespace nimbrel::expr
