// DynamoDB reads over many items: Query and Scan, paged at Limit or 1 MB.
#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nimbrel/ops/dynamodb.h"
#include "nimbrel/ops/dynamodb_common.h"
#include "nimbrel/store/db.h"
#include "nimbrel/store/ddb_value.h"

namespace nimbrel::ddb {

namespace {

// Compared with the sum of row.size in read_page. The row that reaches the mark still belongs to
// the page, so a page can exceed it by part of one row.
constexpr int64_t kPageBytes = 1024 * 1024;

[[noreturn]] void invalid_key_condition(std::string_view what) {
  throw validation_error(fmt::format("Invalid KeyConditionExpression: {}", what));
}

// The options Query and Scan share.
struct ReadRequest {
  std::optional<expr::Condition> filter;
  std::optional<std::vector<expr::Path>> projection;
  bool count_only = false;
  int64_t limit = 0;  // 0: none
  // Borrowed and null when the read starts at the beginning. read_request checks only that it is
  // an object with well-formed values; start_key later matches it against the table or index key.
  const Value* start = nullptr;
  std::string index_name;
  bool consistent = false;
};

// Checks what can be judged without the table and throws on the first bad option. Both callers run
// it before exprs.finish(), since it takes the filter and projection from exprs. Whatever needs
// table metadata waits for index_of and start_key.
ReadRequest read_request(const Value& req, RequestExprs& exprs) {
  ReadRequest r;
  r.filter = exprs.condition("FilterExpression");
  r.projection = exprs.projection();
  refuse_legacy(req, {"QueryFilter", "ScanFilter", "ConditionalOperator"});
  // An absent Select becomes SPECIFIC_ATTRIBUTES when there is a projection, so the check further
  // down that pairs a projection with that value passes. Without a projection it stays empty,
  // which goes on like a request for whole items.
  std::string select = optional_string(req, "Select", r.projection ? "SPECIFIC_ATTRIBUTES" : "");
  if (!select.empty() && select != "ALL_ATTRIBUTES" && select != "ALL_PROJECTED_ATTRIBUTES" &&
      select != "SPECIFIC_ATTRIBUTES" && select != "COUNT") {
    throw validation_error(fmt::format(
        "1 validation error detected: Value '{}' at 'select' failed to satisfy constraint: Member "
        "must satisfy enum value set: [SPECIFIC_ATTRIBUTES, COUNT, ALL_ATTRIBUTES, "
        "ALL_PROJECTED_ATTRIBUTES]",
        select));
  }
  if (select == "SPECIFIC_ATTRIBUTES" && !r.projection) {
    throw validation_error("Select type SPECIFIC_ATTRIBUTES requires a ProjectionExpression");
  }
  // A projection goes with SPECIFIC_ATTRIBUTES alone, so COUNT together with a projection is
  // refused here and count_only is never set beside one.
  if (r.projection && select != "SPECIFIC_ATTRIBUTES") {
    throw validation_error(fmt::format(
        "Cannot specify the {} when choosing to get {}",
        member(req, "AttributesToGet") ? "AttributesToGet" : "ProjectionExpression", select));
  }
  r.count_only = select == "COUNT";
  // Values below 1 are refused, which leaves 0 free to mean that no limit was given.
  if (const Value* l = member(req, "Limit")) {
    if (!l->is_number_integer() || l->get<int64_t>() < 1) {
      throw validation_error(
          "1 validation error detected: Value at 'limit' failed to satisfy constraint: Member must "
          "have value greater than or equal to 1");
    }
    r.limit = l->get<int64_t>();
  }
  if (const Value* c = member(req, "ConsistentRead")) {
    if (!c->is_boolean()) throw validation_error("ConsistentRead must be a boolean");
    r.consistent = c->get<bool>();
  }
  r.start = member(req, "ExclusiveStartKey");
  if (r.start) {
    if (!r.start->is_object()) throw validation_error("The provided starting key is invalid");
    for (const auto& [k, v] : r.start->items()) validate_value(v);
  }
  r.index_name = optional_string(req, "IndexName", "");
  return r;
}

// Null means that the table itself is read, and callers then use the table key. The result points
// into `t`, so the metadata must outlive it.
const IndexDef* index_of(const TableMeta& t, const ReadRequest& r) {
  if (r.index_name.empty()) return nullptr;
  const IndexDef* idx = t.find_index(r.index_name);
  if (!idx) {
    throw validation_error(
        fmt::format("The table does not have the specified index: {}", r.index_name));
  }
  if (r.consistent && !idx->local) {
    throw validation_error("Consistent reads are not supported on global secondary indexes");
  }
  // The index is refused while the clock is before ready_at and becomes readable at that very
  // moment; a ready_at of 0 never blocks.
  if (idx->ready_at > 0 && idx->ready_at > ddb_now()) {
    throw validation_error(
        fmt::format("Cannot read from backfilling global secondary index: {}", idx->name));
  }
  return idx;
}

// The key attributes of a start key; the table key plus, for an index, the
// index key. Throws: ValidationException `refusal` when one is missing or
// mistyped, or another attribute is given.
Value start_key(const TableMeta& t, const IndexDef* idx, const Value& esk, const char* refusal) {
  // Every ApiError raised inside, including the one for extra attributes, is replaced by
  // `refusal`, because Query and Scan word the same failure differently.
  try {
    Value k = extract_key(t.key, esk, false);
    if (idx) {
      Value ik = extract_key(idx->key, esk, false);
      for (auto& [n, v] : ik.items()) k[n] = v;
    }
    // k holds just the schema's attributes, with those shared by both keys merged, so a larger esk
    // must carry others. With table key (a, b) and index key (c, b), k has 3 members and an esk of
    // 4 is refused.
    if (k.size() != esk.size()) throw validation_error("extra attributes");
    return k;
  } catch (const ApiError&) {
    throw validation_error(refusal);
  }
}

// Builds the same set of attributes that start_key demands, so a LastEvaluatedKey can come back
// unchanged as the next ExclusiveStartKey. The two functions have to change together.
Value last_key(const TableMeta& t, const IndexDef* idx, const Value& item) {
  Value k = extract_key(t.key, item, false);
  if (idx) {
    Value ik = extract_key(idx->key, item, false);
    for (auto& [n, v] : ik.items()) k[n] = v;
  }
  return k;
}

// The rows of one page, read under the database lock; parsing and shaping
// them waits until the lock is released, so that large pages do not hold
// every other caller up. `meta` keeps `idx` alive.
struct PageRows {
  std::shared_ptr<const TableMeta> meta;
  const IndexDef* idx = nullptr;
  std::vector<Row> rows;  // every row read, counted as scanned
  // Set only once a further row has been seen, so it implies that rows is not empty; page_tail
  // relies on that when it takes rows.back().
  bool more = false;
};

// `in_page` filters rows by their hash key bytes (Scan segments) without
// counting them as read.
PageRows read_page(Database& db, std::shared_ptr<const TableMeta> meta, const IndexDef* idx,
                   const ReadSpec& spec, const ReadRequest& r,
                   const std::function<bool(std::string_view)>& in_page) {
  // meta is moved from here, so the code below goes through page.meta. The move hands over the
  // same table object, which keeps idx valid.
  PageRows page{std::move(meta), idx, {}, false};
  int64_t bytes = 0;
  bool stop = false;
  read_rows(db, *page.meta, spec, [&](Row& row) {
    // Returning true asks for the next row. This test comes before the stop test, so a row of
    // another segment can neither fill the page nor set `more`.
    if (in_page && !in_page(row.hash_key)) return true;
    // A full page looks one row further before it ends. With Limit 2 and exactly 2 rows this
    // branch is not reached and no LastEvaluatedKey goes out; with 3 rows the third sets `more`
    // and is left for the next page.
    if (stop) {
      page.more = true;
      return false;
    }
    bytes += row.size;
    page.rows.push_back(std::move(row));
    // Tested after the row is added, so even a single oversized row is returned and paging moves
    // on. With rows of 409600 bytes, two make 819200 and the third brings 1228800, past 1048576,
    // so the page ends with three.
    stop = (r.limit > 0 && static_cast<int64_t>(page.rows.size()) >= r.limit) ||
           bytes >= kPageBytes;
    return true;
  });
  return page;
}

// The members of a page's reply after its items: {"Count", "ScannedCount"
// and, when more may follow, "LastEvaluatedKey"}.
Value page_tail(const PageRows& page, int64_t count) {
  Value out = Value::object();
  out["Count"] = count;
  out["ScannedCount"] = static_cast<int64_t>(page.rows.size());
  if (page.more) {
    // Taken from the last row read, not the last one that passed the filter. A page whose rows
    // were all filtered out therefore still tells the caller where to go on.
    out["LastEvaluatedKey"] = last_key(*page.meta, page.idx, parse_item(page.rows.back().item));
  }
  return out;
}

// The reply of a page read by read_page. Where every row is shown whole, the
// stored texts go out as they are: they are the texts reply_text writes for
// the items, and parsing them only to write them again cost most of a large
// page. `splice` is false when the items must be reordered.
JsonReply shape_page(const PageRows& page, const ReadRequest& r, bool splice) {
  // Takes one of two routes: splicing stored texts when nothing has to be cut, filtered or
  // reordered, or else parsing each row and building the reply as a Value. Both must give the same
  // members for the same page.
  const int64_t scanned = static_cast<int64_t>(page.rows.size());
  const bool whole =
      !r.filter && !r.projection && (!page.idx || page.idx->projection_type == "ALL");
  if (whole && splice) {
    std::string tail = reply_text(page_tail(page, scanned));
    // Without a filter each scanned row counts, so the row total serves as Count and at most the
    // last row is parsed, for its key.
    if (r.count_only) return JsonReply::text(std::move(tail), scanned);
    // The fixed text around the items is 12 characters and the tail loses its first one, so 16
    // spare bytes plus one comma per row cover the whole reply in one allocation.
    size_t size = tail.size() + 16;
    for (const Row& row : page.rows) size += row.item.size() + 1;
    std::string json;
    json.reserve(size);
    json += "{\"Items\":[";
    for (size_t i = 0; i < page.rows.size(); ++i) {
      if (i > 0) json += ',';
      json += page.rows[i].item;
    }
    // The comma can be written unconditionally because the tail has at least Count and
    // ScannedCount.
    json += "],";
    json.append(tail, 1);  // the tail's members, after its "{"
    return JsonReply::text(std::move(json), scanned);
  }
  const TableMeta& t = *page.meta;
  const bool cut = page.idx && page.idx->projection_type != "ALL";
  Value items = Value::array();
  int64_t count = 0;
  for (const Row& row : page.rows) {
    Value item = parse_item(row.item);
    if (!condition_holds(r.filter, item, "FilterExpression")) continue;
    // Counts rows that pass the filter, while page_tail takes ScannedCount from all rows read: 10
    // rows of which 3 pass give Count 3 and ScannedCount 10. For COUNT the loop goes on here
    // without building the item.
    ++count;
    if (r.count_only) continue;
    if (cut) item = index_projection(t, *page.idx, item);
    items.push_back(r.projection ? expr::project(item, *r.projection) : std::move(item));
  }
  Value out = Value::object();
  if (!r.count_only) out["Items"] = std::move(items);
  Value tail = page_tail(page, count);
  for (auto& [name, value] : tail.items()) out[name] = std::move(value);
  return out;
}

// Walks the whole condition tree, since a key attribute may hide under any AND, OR or NOT. The
// pointers lead into `c`, which must outlive `out`.
void collect_paths(const expr::Condition& c, std::vector<const expr::Path*>& out) {
  for (const auto& o : c.operands) {
    if (o.kind == expr::Operand::Kind::kPath || o.kind == expr::Operand::Kind::kSize) {
      out.push_back(&o.path);
    }
  }
  for (const auto& ch : c.children) collect_paths(ch, out);
}

// Lists the terms from left to right, so "a AND b AND c" gives three. OR and NOT nodes are kept as
// single terms, which lets apply_key_condition refuse them.
void flatten_and(const expr::Condition& c, std::vector<const expr::Condition*>& out) {
  if (c.kind == expr::Condition::Kind::kAnd) {
    flatten_and(c.children[0], out);
    flatten_and(c.children[1], out);
  } else {
    out.push_back(&c);
  }
}

// The attribute a key-condition term is about: a single, top-level name.
const std::string& key_attr(const expr::Operand& o) {
  // Refuses size(k), whose kind is not kPath, and nested names such as a.b, whose path has two
  // steps. The returned name is a reference into the operand.
  if (o.kind != expr::Operand::Kind::kPath || o.path.size() != 1) {
    invalid_key_condition("KeyConditionExpressions must only contain top-level key attributes");
  }
  return o.path[0].name;
}

void check_key_type(const Value& v, const std::string& type) {
  if (type_of(v) != type) {
    throw validation_error(
        "One or more parameter values were invalid: Condition parameter type does not match schema "
        "type");
  }
}

// The smallest byte string greater than every string starting with `p`.
std::optional<std::string> prefix_end(std::string p) {
  while (!p.empty() && static_cast<unsigned char>(p.back()) == 0xFF) p.pop_back();
  // A prefix that is empty or made only of 0xFF bytes has no such end, and the caller then leaves
  // the range open above.
  if (p.empty()) return std::nullopt;
  // The loop leaves a last byte of at most 0xFE, so adding one cannot wrap. The bytes 61 FF become
  // 62, and "ab" becomes "ac".
  p.back() = static_cast<char>(static_cast<unsigned char>(p.back()) + 1);
  return p;
}

// Turns the condition into one hash value and optional lower and upper bounds on the range key.
// `key` must be that of the index when one is read, and spec must arrive without a hash or bounds.
// On return spec.hash is set, which check_start_in_range needs.
void apply_key_condition(const expr::Condition& kc, const KeyDef& key, ReadSpec& spec) {
  std::vector<const expr::Condition*> terms;
  flatten_and(kc, terms);
  // One term for the hash key and one for the range key. BETWEEN is a single term with both ends
  // in it, so "h = :h AND r BETWEEN :a AND :b" has two.
  if (terms.size() > 2) invalid_key_condition("The expression contains too many conditions on key attributes");
  bool has_range = false;
  for (const expr::Condition* c : terms) {
    using K = expr::Condition::Kind;
    if (c->kind == K::kOr || c->kind == K::kNot || c->kind == K::kIn) {
      invalid_key_condition("Invalid operator used in KeyConditionExpression");
    }
    if (c->kind == K::kFunction && c->op != "begins_with") {
      invalid_key_condition(fmt::format("Invalid operator used in KeyConditionExpression: {}", c->op));
    }
    const expr::Operand* attr = &c->operands[0];
    const expr::Operand* val = c->operands.size() > 1 ? &c->operands[1] : nullptr;
    std::string op = c->kind == K::kCompare ? c->op : c->kind == K::kBetween ? "BETWEEN" : "begins_with";
    if (c->kind == K::kCompare && attr->kind == expr::Operand::Kind::kValue) {
      std::swap(attr, val);  // ":v = k" reads as "k = :v"
      // Swapping the sides mirrors the order: ":v <= k" becomes "k >= :v". The operators = and <>
      // read the same both ways and stay.
      if (op == "<") op = ">";
      else if (op == "<=") op = ">=";
      else if (op == ">") op = "<";
      else if (op == ">=") op = "<=";
    }
    const std::string& name = key_attr(*attr);
    std::vector<const expr::Operand*> vals;
    // A comparison may have been swapped, so its value is `val` and not necessarily operands[1].
    // BETWEEN and begins_with have the attribute first and their values after it.
    if (c->kind == K::kCompare) {
      vals.push_back(val);
    } else {
      for (size_t i = 1; i < c->operands.size(); ++i) vals.push_back(&c->operands[i]);
    }
    for (const expr::Operand* v : vals) {
      if (v->kind != expr::Operand::Kind::kValue) {
        invalid_key_condition("Key conditions must compare a key attribute with a value");
      }
    }
    // The hash key takes a single equality. A second one, even with the same value, finds
    // spec.hash already set and is refused.
    if (name == key.hash) {
      if (op != "=" || spec.hash) throw validation_error("Query key condition not supported");
      check_key_type(vals[0]->value, key.hash_type);
      spec.hash = key_bytes(vals[0]->value);
      continue;
    }
    if (name != key.range || has_range) {
      throw validation_error("Query key condition not supported");
    }
    has_range = true;
    if (op == "<>") invalid_key_condition("Unsupported operator on KeyConditionExpression: operator: <>");
    // Types are checked before key_bytes is called, so the bounds are bytes of the range key's own
    // type and can be compared with stored keys.
    for (const expr::Operand* v : vals) check_key_type(v->value, key.range_type);
    std::string b = key_bytes(vals[0]->value);
    if (op == "=") {
      // Equality is a range of one value, with the same bytes as both inclusive ends.
      spec.lower = Bound{b, true};
      spec.upper = Bound{b, true};
    } else if (op == "<" || op == "<=") {
      spec.upper = Bound{b, op == "<="};
    } else if (op == ">" || op == ">=") {
      spec.lower = Bound{b, op == ">="};
    } else if (op == "BETWEEN") {
      std::string hi = key_bytes(c->operands[2].value);
      // The ends are compared as key bytes, the same form check_start_in_range compares. Equal
      // ends are allowed and select one value.
      if (b > hi) {
        invalid_key_condition(
            "The BETWEEN operator requires upper bound to be greater than or equal to lower bound");
      }
      spec.lower = Bound{b, true};
      spec.upper = Bound{hi, true};
    } else {
      if (key.range_type == "N") {
        invalid_key_condition(
            "Incorrect operand type for operator or function; operator or function: begins_with, "
            "operand type: N");
      }
      // The prefix becomes a half-open range: begins_with "ab" reads from "ab" inclusive to "ac"
      // exclusive, which takes in "ab" itself and "abz".
      spec.lower = Bound{b, true};
      if (auto end = prefix_end(b)) spec.upper = Bound{*end, false};
    }
  }
  // Reached when the terms name only the range key, as in "r > :v" alone; without a hash value
  // there is no partition to read.
  if (!spec.hash) {
    throw validation_error(fmt::format("Query condition missed key schema element: {}", key.hash));
  }
}

// The legacy KeyConditions map as the key condition it stands for:
// {"attr": {"ComparisonOperator": "EQ", "AttributeValueList": [v]}, ...}.
// Throws: ValidationException for an unknown operator, one no key read can
// serve, or the wrong number of values.
expr::Condition legacy_key_condition(const Value& conditions) {
  // Refusing an empty map also guarantees that the loop below runs, so `all` holds a condition at
  // the end.
  if (!conditions.is_object() || conditions.empty()) {
    throw validation_error(
        "1 validation error detected: Value at 'keyConditions' failed to satisfy constraint: "
        "Member must have length greater than or equal to 1");
  }
  struct Operator {
    std::string_view name, op;
    size_t values;
  };
  // `op` uses the spellings apply_key_condition tests for, and `values` is the exact length
  // AttributeValueList must have.
  static constexpr Operator kIndexable[] = {{"EQ", "=", 1},  {"LT", "<", 1},
                                            {"LE", "<=", 1}, {"GT", ">", 1},
                                            {"GE", ">=", 1}, {"BETWEEN", "BETWEEN", 2},
                                            {"BEGINS_WITH", "begins_with", 1}};
  // Operators that exist but cannot serve a key read; they get their own message, apart from that
  // for unknown names.
  static constexpr std::string_view kOthers[] = {"NE", "IN", "NOT_NULL", "NULL", "CONTAINS",
                                                 "NOT_CONTAINS"};
  std::optional<expr::Condition> all;
  for (const auto& [name, spec] : conditions.items()) {
    if (!spec.is_object()) throw validation_error("KeyConditions members must be objects");
    std::string op_name = required_string(spec, "ComparisonOperator");
    const Operator* op = nullptr;
    for (const auto& o : kIndexable) {
      if (o.name == op_name) op = &o;
    }
    if (!op) {
      if (std::find(std::begin(kOthers), std::end(kOthers), op_name) != std::end(kOthers)) {
        throw validation_error("Attempted conditional constraint is not an indexable operation");
      }
      throw validation_error(fmt::format(
          "1 validation error detected: Value '{}' at 'keyConditions.{}.member.comparisonOperator' "
          "failed to satisfy constraint: Member must satisfy enum value set: [IN, NULL, BETWEEN, "
          "LT, NOT_CONTAINS, EQ, GT, NOT_NULL, NE, LE, BEGINS_WITH, GE, CONTAINS]",
          op_name, name));
    }
    const Value* values = member(spec, "AttributeValueList");
    // The exact count matters later: apply_key_condition reads operands[1], and operands[2] for
    // BETWEEN, without checking the size again.
    if (!values || !values->is_array() || values->size() != op->values) {
      throw validation_error(fmt::format(
          "One or more parameter values were invalid: Invalid number of argument(s) for the {} "
          "ComparisonOperator",
          op->name));
    }
    expr::Condition c;
    c.kind = op->name == "BETWEEN"       ? expr::Condition::Kind::kBetween
             : op->name == "BEGINS_WITH" ? expr::Condition::Kind::kFunction
                                         : expr::Condition::Kind::kCompare;
    c.op = std::string(op->op);
    expr::Operand attr;
    attr.kind = expr::Operand::Kind::kPath;
    // The map's key is taken as one literal name, so "a.b" is a top-level attribute with a dot in
    // it and not a nested path.
    attr.path = {expr::PathStep{name}};
    c.operands.push_back(std::move(attr));
    for (const auto& v : *values) {
      validate_value(v);
      expr::Operand operand;
      // The operand's kind stays at its default, which has to be kValue for apply_key_condition to
      // accept it.
      operand.value = v;
      c.operands.push_back(std::move(operand));
    }
    if (!all) {
      all = std::move(c);
    } else {
      // Nests to the left, so three entries become ((a AND b) AND c), with the two children per
      // AND that flatten_and expects. Too many entries are refused by apply_key_condition, not
      // here.
      expr::Condition both;
      both.kind = expr::Condition::Kind::kAnd;
      both.children = {std::move(*all), std::move(c)};
      all = std::move(both);
    }
  }
  return std::move(*all);
}

// An ExclusiveStartKey must lie in the partition and range the key condition reads.
// Throws: ValidationException.
void check_start_in_range(const Value& esk, const KeyDef& key, const ReadSpec& spec) {
  // Needs spec.hash from apply_key_condition and an esk that start_key has accepted, as both are
  // used here without a check.
  bool inside = key_bytes(esk.at(key.hash)) == *spec.hash;
  if (inside && !key.range.empty()) {
    std::string rk = key_bytes(esk.at(key.range));
    // A start key equal to an exclusive bound is outside: with "r > 5", a start at 5 is refused,
    // while "r >= 5" admits it.
    if (spec.lower) inside = spec.lower->inclusive ? rk >= spec.lower->bytes : rk > spec.lower->bytes;
    if (inside && spec.upper) {
      inside = spec.upper->inclusive ? rk <= spec.upper->bytes : rk < spec.upper->bytes;
    }
  }
  if (!inside) {
    throw validation_error(
        "The provided starting key is outside query boundaries based on provided conditions");
  }
}

// Multiplication wraps modulo 2^64, and reading bytes as unsigned char keeps the result
// independent of char's sign. Changing this function moves hash keys between segments, so a
// segmented scan continued across the change could miss or repeat items.
uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
  return h;
}

}  // namespace

// Parses the request first, then resolves table, index and key condition and reads one page inside
// the store's read call, and builds the reply after that call has returned. Errors that depend on
// the table are thrown from inside the lambda.
JsonReply query(Context& ctx, const Call&, const Value& req) {
  RequestExprs exprs(req);
  ReadRequest r = read_request(req, exprs);
  std::optional<expr::Condition> kc;
  if (const Value* legacy = member(req, "KeyConditions")) {
    kc = legacy_key_condition(*legacy);
  } else if (member(req, "KeyConditionExpression")) {
    kc = exprs.condition("KeyConditionExpression");
  } else {
    throw validation_error(
        "Either the KeyConditions or KeyConditionExpression parameter must be specified in the "
        "request.");
  }
  // Comes after the last expression has been taken from exprs; a new expression parameter has to
  // be read above this line.
  exprs.finish();
  bool forward = true;
  if (const Value* f = member(req, "ScanIndexForward")) {
    if (!f->is_boolean()) throw validation_error("ScanIndexForward must be a boolean");
    forward = f->get<bool>();
  }
  PageRows page = ctx.store(Store::kDynamoDb).read([&](Database& db) {  // reads only
    auto meta = table_ref_of(db, req);
    const TableMeta& t = *meta;
    const IndexDef* idx = index_of(t, r);
    const KeyDef& key = idx ? idx->key : t.key;
    ReadSpec spec;
    spec.index = idx;
    spec.forward = forward;
    // A consistent read is never marked stale, whatever the switch says.
    spec.stale = !r.consistent && ctx.switches.stale_reads.load();
    apply_key_condition(*kc, key, spec);
    // Waits until here because the key names come from the table or index. Only the key being read
    // is barred, so a query on an index may filter on table key attributes that are not part of
    // the index key.
    if (r.filter) {
      std::vector<const expr::Path*> paths;
      collect_paths(*r.filter, paths);
      for (const expr::Path* p : paths) {
        // Only the first step counts, so a filter on k.x is refused as well when k is a key
        // attribute.
        const std::string& top = p->front().name;
        if (top == key.hash || top == key.range) {
          throw validation_error(fmt::format(
              "Filter Expression can only contain non-primary key attributes: Primary key "
              "attribute: {}",
              top));
        }
      }
    }
    // Follows apply_key_condition because the start key is compared with the bounds found there.
    if (r.start) {
      Value esk = start_key(t, idx, *r.start, "The provided starting key is invalid");
      check_start_in_range(esk, key, spec);
      spec.after = position_of(t, idx, esk, true);
    }
    return read_page(db, meta, idx, spec, r, nullptr);
  });
  return shape_page(page, r, !ctx.switches.scrambled_order.load(std::memory_order_relaxed));
}

// Works like query but without a key condition: spec.hash and the bounds stay unset, and rows are
// narrowed only by segment and filter.
JsonReply scan(Context& ctx, const Call&, const Value& req) {
  RequestExprs exprs(req);
  ReadRequest r = read_request(req, exprs);
  exprs.finish();
  const Value* seg = member(req, "Segment");
  const Value* total = member(req, "TotalSegments");
  // One segment, number 0, stands for an unsegmented scan.
  int64_t segment = 0, segments = 1;
  if (seg || total) {
    if (!seg || !total) {
      throw validation_error(
          "The TotalSegments parameter is required but was not present in the request when "
          "Segment parameter is present");
    }
    // The total is checked first because Segment is measured against it: with TotalSegments 4,
    // Segment may be 0 to 3.
    if (!total->is_number_integer() || total->get<int64_t>() < 1 || total->get<int64_t>() > 1000000) {
      throw validation_error(
          "1 validation error detected: Value at 'totalSegments' failed to satisfy constraint: "
          "Member must have value between 1 and 1000000");
    }
    segments = total->get<int64_t>();
    if (!seg->is_number_integer() || seg->get<int64_t>() < 0 || seg->get<int64_t>() >= segments) {
      throw validation_error(
          "The Segment parameter is zero-based and must be less than parameter TotalSegments");
    }
    segment = seg->get<int64_t>();
  }
  PageRows page = ctx.store(Store::kDynamoDb).read([&](Database& db) {  // reads only
    auto meta = table_ref_of(db, req);
    const TableMeta& t = *meta;
    const IndexDef* idx = index_of(t, r);
    ReadSpec spec;
    spec.index = idx;
    spec.stale = !r.consistent && ctx.switches.stale_reads.load();
    if (r.start) {
      spec.after = position_of(
          t, idx,
          start_key(t, idx, *r.start,
                    "The provided starting key is invalid: The provided key element does not "
                    "match the schema"),
          false);
    }
    // Left empty for a single segment, in which case read_page skips the test.
    std::function<bool(std::string_view)> in_segment;
    if (segments > 1) {
      in_segment = [&](std::string_view hash_key) {
        // Depends on the hash key alone, so items sharing one stay in the same segment, and each
        // key belongs to exactly one. A hash of 10 with 4 segments falls in segment 2. Rows of
        // other segments are still walked over, so splitting does not shorten the walk of each
        // call.
        return static_cast<int64_t>(fnv1a(hash_key) % static_cast<uint64_t>(segments)) == segment;
      };
    }
    return read_page(db, meta, idx, spec, r, in_segment);
  });
  return shape_page(page, r, !ctx.switches.scrambled_order.load(std::memory_order_relaxed));
}

}  // namespace nimbrel::ddb
