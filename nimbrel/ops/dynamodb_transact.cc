// DynamoDB multi-item operations: BatchWriteItem, BatchGetItem,
// TransactWriteItems, TransactGetItems. Each runs in one db.transaction.
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "nimbrel/ops/dynamodb.h"
#include "nimbrel/ops/dynamodb_common.h"
#include "nimbrel/store/db.h"
#include "nimbrel/store/ddb_value.h"
#include "platform/aws/sigv4.h"

namespace nimbrel::ddb {

namespace {

// Four multi-item operations that check a request's shape and limits before they take the
// database, then resolve tables, compute stored keys and read or write inside a single store call.
// The two write operations refuse a repeated item and finish their checks over the whole request
// before the first write. A transactional write also judges its conditions and computes its
// updates in that stretch, so it either writes everything or throws with one reason per action.
// Parsed requests are held as pointers into the request value, which must outlive the work done on
// them.
constexpr size_t kMaxBatchWrites = 25;
constexpr size_t kMaxBatchGets = 100;
constexpr size_t kMaxTransactItems = 100;
constexpr size_t kMaxTransactBytes = 4 * 1024 * 1024;

// A missing member and one of another type, such as a list, get the same "Value null" message. The
// result refers into req.
const Value& required_object(const Value& req, std::string_view name) {
  const Value* v = member(req, name);
  if (!v || !v->is_object()) {
    throw validation_error(fmt::format(
        "1 validation error detected: Value null at '{}' failed to satisfy constraint: Member must "
        "not be null",
        name));
  }
  return *v;
}

Value checked_key(const TableMeta& t, const Value& key) {
  if (!key.is_object()) throw validation_error("The provided key element does not match the schema");
  // Every attribute value is validated before extract_key picks the key out, so a malformed value
  // is refused here for batch and transactional requests alike.
  for (const auto& [n, v] : key.items()) validate_value(v);
  return extract_key(t.key, key, true);
}

// Remembers (table, key) pairs to refuse two requests on one item.
class SeenKeys {
 public:
  bool insert(const std::string& table, const StoredKey& k) {
    // Base64 output never holds a NUL byte, so the separators keep the parts from running
    // together: "ab" with "c" and "a" with "bc" stay different. The result is true the first time
    // and false on a repeat. The table name is part of the entry, so equal keys in two tables do
    // not clash.
    return seen_.insert(table + '\0' + encode_base64(k.hk) + '\0' + encode_base64(k.rk)).second;
  }

 private:
  std::set<std::string> seen_;
};

enum class Action { kPut, kDelete, kUpdate, kCheck };

// One entry of a transactional write. parse_action fills the first group of fields without
// touching the database; transact_write_items fills the rest once it holds it.
struct TransactAction {
  Action kind;
  // Points into the request, so the request must live as long as the action.
  const Value* body = nullptr;
  std::optional<expr::Condition> cond;
  // Set for an Update and empty for the other kinds.
  std::optional<expr::Update> update;
  bool old_on_failure = false;
  Value item_copy;  // Put: the item in canonical text, when that differs from the request's
  size_t size = 0;  // the item's (Put) or the key's size, toward the request's limit
  std::string text;  // Put: the item's stored text, made before taking the database
  // Chosen at each call rather than kept as a reference, so it stays right when the action is
  // moved into a vector. Use it for a Put only, after parse_action has made sure Item exists.
  const Value& item() const { return item_copy.is_null() ? (*body)["Item"] : item_copy; }
  // Filled inside the transaction:
  std::shared_ptr<const TableMeta> table;
  Value key;
  StoredKey stored;
  // Read only for an action with a condition or an update, so an empty value on a plain Put or
  // Delete does not mean the item is absent.
  std::optional<Value> old;
  Value image;  // Update: the item as it will be written
};

// Turns one TransactItems entry into an action, throwing on a bad shape. Anything that needs the
// table's schema, such as matching the key, waits for the transaction.
TransactAction parse_action(const Value& entry) {
  if (!entry.is_object() || entry.size() != 1) {
    throw validation_error(
        "TransactItems members must have exactly one of Put, Delete, Update or ConditionCheck");
  }
  static const std::pair<const char*, Action> kKinds[] = {
      {"Put", Action::kPut}, {"Delete", Action::kDelete}, {"Update", Action::kUpdate},
      {"ConditionCheck", Action::kCheck}};
  TransactAction a{};
  // Needed because a value-initialized action already has kind kPut, so the kind alone cannot show
  // that a name matched. An entry such as {"Get": {...}} passes the size check and is refused
  // through this flag.
  bool found = false;
  for (const auto& [name, kind] : kKinds) {
    if (const Value* b = member(entry, name)) {
      if (!b->is_object()) throw validation_error(fmt::format("{} must be a structure", name));
      a.kind = kind;
      a.body = b;
      found = true;
    }
  }
  if (!found) {
    throw validation_error(
        "TransactItems members must have exactly one of Put, Delete, Update or ConditionCheck");
  }
  const Value& b = *a.body;
  RequestExprs exprs(b);
  a.cond = exprs.condition("ConditionExpression");
  if (a.kind == Action::kUpdate) {
    a.update = exprs.update("UpdateExpression");
    if (!a.update) throw validation_error("UpdateExpression is required in an Update action");
  }
  // A check writes nothing, so without a condition it would have no effect at all.
  if (a.kind == Action::kCheck && !a.cond) {
    throw validation_error("ConditionExpression is required in a ConditionCheck action");
  }
  exprs.finish();
  std::string rv = optional_string(b, "ReturnValuesOnConditionCheckFailure", "NONE");
  if (rv != "NONE" && rv != "ALL_OLD") {
    throw validation_error("ReturnValuesOnConditionCheckFailure must be NONE or ALL_OLD");
  }
  a.old_on_failure = rv == "ALL_OLD";
  if (a.kind == Action::kPut && !member(b, "Item")) {
    throw validation_error("Item is required in a Put action");
  }
  if (a.kind != Action::kPut && !member(b, "Key")) {
    throw validation_error("Key is required in a Delete, Update or ConditionCheck action");
  }
  if (a.kind == Action::kPut) {
    // canonical_item may place a rewritten item in item_copy; size and text are both taken from
    // its result, so they describe the item that will be written.
    const Value& item = canonical_item(b["Item"], a.item_copy);
    a.size = item_size(item);
    a.text = item.dump();
  } else {
    const Value& key = b["Key"];
    if (!key.is_object()) throw validation_error("The provided key element does not match the schema");
    validate_item(key);
    a.size = item_size(key);
  }
  return a;
}

// DynamoDB refuses a transaction whose items (and keys) add up to more than 4 MB.
void check_payload(const std::vector<TransactAction>& actions) {
  size_t total = 0;
  for (const auto& a : actions) total += a.size;
  // The limit is 4194304 bytes; a total of exactly that passes and one byte more is refused.
  if (total > kMaxTransactBytes) {
    throw validation_error(
        fmt::format("Transaction payload size cannot exceed 4MB. Payload Size: {}", total));
  }
}

// The TransactItems list, 1 to 100 entries. Throws: ValidationException.
const Value& transact_items(const Value& req) {
  const Value* list = member(req, "TransactItems");
  // A missing member, a non-list, an empty list and a list of 101 entries all get the same error.
  if (!list || !list->is_array() || list->empty() || list->size() > kMaxTransactItems) {
    throw validation_error(
        "1 validation error detected: Value at 'transactItems' failed to satisfy constraint: "
        "Member must have length less than or equal to 100, Member must have length greater than "
        "or equal to 1");
  }
  return *list;
}

}  // namespace

// Applies up to 25 puts and deletes, over one or more tables, as a unit: a single bad entry fails
// the whole call.
Value batch_write_item(Context& ctx, const Call&, const Value& req) {
  const Value& tables = required_object(req, "RequestItems");
  size_t total = 0;
  for (const auto& [name, list] : tables.items()) {
    check_name(name, "requestItems");
    if (!list.is_array() || list.empty()) {
      throw validation_error("The list of write requests of a table must not be empty");
    }
    // The limit covers all tables together: 20 requests for one table and 6 for another make 26
    // and are refused.
    total += list.size();
  }
  // Empty lists were refused above, so a total of zero means RequestItems itself has no tables.
  if (total == 0 || total > kMaxBatchWrites) {
    throw validation_error(
        "1 validation error detected: Value at 'requestItems' failed to satisfy constraint: Map "
        "value must satisfy constraint: [Member must have length less than or equal to 25, Member "
        "must have length greater than or equal to 1]");
  }
  for (const auto& [name, list] : tables.items()) {
    for (const auto& r : list) {
      // The size check rules out an entry holding both kinds. Once this loop is done, the
      // transaction can index into Item and Key without testing for them again.
      bool put = r.is_object() && r.size() == 1 && r.contains("PutRequest") &&
                 r["PutRequest"].is_object() && r["PutRequest"].contains("Item");
      bool del = r.is_object() && r.size() == 1 && r.contains("DeleteRequest") &&
                 r["DeleteRequest"].is_object() && r["DeleteRequest"].contains("Key");
      if (!put && !del) {
        throw validation_error(
            "Each write request must hold exactly one of PutRequest {Item} or DeleteRequest {Key}");
      }
    }
  }
  return ctx.store(Store::kDynamoDb).transaction([&](Database& db) {
    struct Write {
      const TableMeta* table;
      const Value* request;  // the PutRequest's Item; null: delete
      StoredKey stored;  // what a delete erases
      Value item_copy;  // the item in canonical text, when that differs from the request's
      const Value& item() const { return item_copy.is_null() ? *request : item_copy; }
    };
    std::vector<TableMeta> metas;
    // Each Write keeps a pointer to an element of metas. Without room reserved for every table, a
    // later push_back could move the elements and leave those pointers dangling.
    metas.reserve(tables.size());
    std::vector<Write> writes;
    SeenKeys seen;
    for (const auto& [name, list] : tables.items()) {
      metas.push_back(get_table(db, name));
      const TableMeta& t = metas.back();
      check_active(t);
      for (const auto& r : list) {
        Write w{&t, nullptr, StoredKey(), Value()};
        Value key;
        if (r.contains("PutRequest")) {
          w.request = &r["PutRequest"]["Item"];
          check_item(t, canonical_item(*w.request, w.item_copy), &key);
        } else {
          key = checked_key(t, r["DeleteRequest"]["Key"]);
        }
        w.stored = stored_key(t.key, key);
        // Also catches a put and a delete of the same item, since both are reduced to the stored
        // key first.
        if (!seen.insert(t.name, w.stored)) {
          throw validation_error("Provided list of item keys contains duplicates");
        }
        writes.push_back(std::move(w));
      }
    }
    // Writing starts only after every entry of every table has passed, so a duplicate in the last
    // entry is found before anything is written.
    for (const auto& w : writes) {
      if (w.request) {
        write_item(db, *w.table, w.item());
      } else {
        erase_item(db, *w.table, w.stored);
      }
    }
    return Value{{"UnprocessedItems", Value::object()}};
  });
}

Value batch_get_item(Context& ctx, const Call&, const Value& req) {
  const Value& tables = required_object(req, "RequestItems");
  size_t total = 0;
  struct TableRead {
    std::string name;
    const Value* keys;
    std::optional<std::vector<expr::Path>> projection;
    // True unless the request sets ConsistentRead to true; only such reads can be served stale.
    bool eventual = true;
  };
  std::vector<TableRead> reads;
  for (const auto& [name, spec] : tables.items()) {
    check_name(name, "requestItems");
    const Value* keys = spec.is_object() ? member(spec, "Keys") : nullptr;
    if (!keys || !keys->is_array() || keys->empty()) {
      throw validation_error("The Keys of a table in RequestItems must be a non-empty list");
    }
    total += keys->size();
    // Built from the table's own spec, so one projection applies to all of that table's keys.
    RequestExprs exprs(spec);
    auto projection = exprs.projection();
    exprs.finish();
    const Value* consistent = member(spec, "ConsistentRead");
    if (consistent && !consistent->is_boolean()) {
      throw validation_error("ConsistentRead must be a boolean");
    }
    reads.push_back({name, keys, std::move(projection), !(consistent && consistent->get<bool>())});
  }
  if (total == 0 || total > kMaxBatchGets) {
    throw validation_error("Too many items requested for the BatchGetItem call");
  }
  // Only the lookups hold the database; the items are parsed after it.
  auto texts = ctx.store(Store::kDynamoDb).read([&](Database& db) {  // reads only
    // Slot i holds the texts found for reads[i]; the loop after the read relies on this pairing.
    std::vector<std::vector<std::string>> found(reads.size());
    for (size_t i = 0; i < reads.size(); ++i) {
      const TableRead& r = reads[i];
      auto meta = find_table_ref(db, r.name);
      if (!meta) throw ApiError(400, "ResourceNotFoundException", "Requested resource not found");
      const TableMeta& t = *meta;
      check_active(t);
      // A set per table is enough, as a table name occurs once in the RequestItems object.
      SeenKeys seen;
      std::vector<StoredKey> keys;
      for (const auto& k : *r.keys) {
        keys.push_back(stored_key(t.key, checked_key(t, k)));
        if (!seen.insert(t.name, keys.back())) {
          throw validation_error("Provided list of item keys contains duplicates");
        }
      }
      for (const auto& k : keys) {
        const bool stale = r.eventual && ctx.switches.stale_reads.load();
        // A key with no item adds nothing and raises no error: three keys with two items present
        // give a list of two, so callers must match results by key and not by position.
        if (auto text = stale ? find_stale_item_text(db, t, k) : find_item_text(db, t, k)) {
          found[i].push_back(std::move(*text));
        }
      }
    }
    return found;
  });
  Value responses = Value::object();
  for (size_t i = 0; i < reads.size(); ++i) {
    Value items = Value::array();
    for (const std::string& text : texts[i]) {
      Value item = parse_item(text);
      items.push_back(reads[i].projection ? expr::project(item, *reads[i].projection) : std::move(item));
    }
    // Assigned even when nothing was found, so each requested table appears in the response, if
    // need be with an empty list.
    responses[reads[i].name] = std::move(items);
  }
  return Value{{"Responses", responses}, {"UnprocessedKeys", Value::object()}};
}

// Runs in fixed stages: parse and size the actions, look up the token, resolve keys, judge
// conditions, write, save the token. The stages up to the writes only read or throw.
Value transact_write_items(Context& ctx, const Call&, const Value& req) {
  const Value* list = &transact_items(req);
  // An empty token means the request is not remembered, and both the lookup and the save are
  // skipped.
  std::string token = optional_string(req, "ClientRequestToken", "");
  if (token.size() > 36) {
    throw validation_error(
        "1 validation error detected: Value at 'clientRequestToken' failed to satisfy constraint: "
        "Member must have length less than or equal to 36");
  }
  std::vector<TransactAction> actions;
  actions.reserve(list->size());
  for (const auto& entry : *list) actions.push_back(parse_action(entry));
  check_payload(actions);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Hashes the whole request, so a change to any part of it under the same token counts as a
  // different request. It is computed before the database is taken.
  const std::string digest = token.empty() ? "" : tby::platform::aws::sha256_hex(req.dump());
  return ctx.store(Store::kDynamoDb).transaction([&](Database& db) {
    // A retried request with the same token has already been applied.
    if (!token.empty()) {
      if (auto previous = find_token(db, token, now)) {
        // A match returns at once, before tables are resolved or conditions judged, so a retry
        // succeeds even if its conditions would no longer hold.
        if (*previous == digest) return Value::object();
        throw ApiError(400, "IdempotentParameterMismatchException",
                       "The request uses the same client token as a previous, but non-identical "
                       "request.");
      }
    }
    SeenKeys seen;
    for (auto& a : actions) {
      a.table = table_ref_of(db, *a.body);
      const TableMeta& t = *a.table;
      if (a.kind == Action::kPut) {
        check_item_keys(t, a.item(), a.size, &a.key);
      } else {
        a.key = checked_key(t, (*a.body)["Key"]);
      }
      a.stored = stored_key(t.key, a.key);
      // A ConditionCheck counts too: checking an item and writing it in the same request is
      // refused.
      if (!seen.insert(t.name, a.stored)) {
        throw validation_error("Transaction request cannot include multiple operations on one item");
      }
    }
    // Every condition is judged against the items as they were before any write.
    Value reasons = Value::array();
    std::vector<std::string> codes;
    bool cancelled = false;
    for (auto& a : actions) {
      // Only a condition or an update reads the old item (parsing a large
      // one is most of the work of a large transaction).
      if (a.cond || a.kind == Action::kUpdate) a.old = find_item(db, *a.table, a.stored);
      Value reason{{"Code", "None"}};
      try {
        // The update is computed only when the condition holds, so a failed condition is reported
        // even if the update would also have been invalid.
        if (!condition_holds(a.cond, a.old)) {
          reason = {{"Code", "ConditionalCheckFailed"}, {"Message", "The conditional request failed"}};
          if (a.old_on_failure && a.old) reason["Item"] = *a.old;
        } else if (a.kind == Action::kUpdate) {
          a.image = updated_item(*a.table, *a.update, a.key, a.old);
        }
      } catch (const ApiError& e) {
        // Only validation errors become a reason for their own action; any other error leaves the
        // loop and fails the request as it is.
        if (e.code != "ValidationException") throw;
        reason = {{"Code", "ValidationError"}, {"Message", e.message}};
      }
      cancelled = cancelled || reason["Code"] != "None";
      // The loop goes on after a failure so that every action gets a code, in request order. If
      // the second of three fails its condition, the message ends with [None,
      // ConditionalCheckFailed, None].
      codes.push_back(reason["Code"].get<std::string>());
      reasons.push_back(std::move(reason));
    }
    if (cancelled) {
      ApiError e(400, "TransactionCanceledException",
                 fmt::format("Transaction cancelled, please refer cancellation reasons for specific "
                             "reasons [{}]",
                             fmt::join(codes, ", ")));
      e.extra["CancellationReasons"] = std::move(reasons);
      throw e;
    }
    // A ConditionCheck matches no branch here, its work being done once its condition held.
    for (auto& a : actions) {
      if (a.kind == Action::kPut) {
        write_item(db, *a.table, a.item(), a.text, static_cast<int64_t>(a.size));
      } else if (a.kind == Action::kUpdate) {
        write_item(db, *a.table, a.image);
      } else if (a.kind == Action::kDelete) {
        erase_item(db, *a.table, a.stored);
      }
    }
    // Saved in the same transaction as the writes, and with the same clock reading that the lookup
    // used.
    if (!token.empty()) save_token(db, token, digest, now);
    return Value::object();
  });
}

// Reads up to 100 items in a single transaction, so no lookup is made outside it.
Value transact_get_items(Context& ctx, const Call&, const Value& req) {
  const Value* list = &transact_items(req);
  struct Get {
    const Value* body;
    std::optional<std::vector<expr::Path>> projection;
  };
  std::vector<Get> gets;
  for (const auto& entry : *list) {
    const Value* body = entry.is_object() ? member(entry, "Get") : nullptr;
    // Only the presence of Key is tested here; checked_key examines its contents once the table is
    // known.
    if (!body || !body->is_object() || !member(*body, "Key")) {
      throw validation_error("TransactItems members must hold a Get with a Key");
    }
    RequestExprs exprs(*body);
    auto projection = exprs.projection();
    exprs.finish();
    gets.push_back({body, std::move(projection)});
  }
  return ctx.store(Store::kDynamoDb).transaction([&](Database& db) {
    Value responses = Value::array();
    for (const auto& g : gets) {
      auto meta = table_ref_of(db, *g.body);
      const TableMeta& t = *meta;
      auto item = find_item(db, t, stored_key(t.key, checked_key(t, (*g.body)["Key"])));
      Value r = Value::object();
      // A missing item leaves an empty object in its place, so response n always answers request
      // n, unlike in batch_get_item.
      if (item) r["Item"] = g.projection ? expr::project(*item, *g.projection) : std::move(*item);
      responses.push_back(std::move(r));
    }
    return Value{{"Responses", responses}};
  });
}

}  // namespace nimbrel::ddb
