// DynamoDB single-item operations: GetItem, PutItem, DeleteItem, UpdateItem.
#include <fmt/format.h>

#include "nimbrel/ops/dynamodb.h"
#include "nimbrel/ops/dynamodb_common.h"
#include "nimbrel/store/db.h"
#include "nimbrel/store/ddb_value.h"

namespace nimbrel::ddb {

namespace {

// Each operation passes the values it accepts, so ALL_NEW is fine for UpdateItem but refused for
// PutItem. An absent parameter counts as NONE, which therefore has to be in the allowed list.
std::string return_values(const Value& req, std::initializer_list<std::string_view> allowed) {
  std::string rv = optional_string(req, "ReturnValues", "NONE");
  for (auto a : allowed) {
    if (rv == a) return rv;
  }
  throw validation_error(fmt::format("Return values set to invalid value: {}", rv));
}

// The value is checked even when the request has no condition that could fail.
bool old_on_failure(const Value& req) {
  std::string v = optional_string(req, "ReturnValuesOnConditionCheckFailure", "NONE");
  if (v != "NONE" && v != "ALL_OLD") {
    throw validation_error(fmt::format(
        "1 validation error detected: Value '{}' at 'returnValuesOnConditionCheckFailure' failed to "
        "satisfy constraint: Member must satisfy enum value set: [ALL_OLD, NONE]",
        v));
  }
  return v == "ALL_OLD";
}

// The Key parameter, its values checked; not yet against the schema.
const Value& key_param(const Value& req) {
  const Value* key = member(req, "Key");
  // A missing Key and a Key of another JSON type get the same error.
  if (!key || !key->is_object()) {
    throw validation_error(
        "1 validation error detected: Value null at 'key' failed to satisfy constraint: Member must "
        "not be null");
  }
  for (const auto& [name, av] : key->items()) validate_value(av);
  // The reference points into req, so req must outlive it.
  return *key;
}

// The Key parameter checked against the schema.
Value key_of(const TableMeta& t, const Value& req) {
  // Returns a key of its own rather than a reference, which update_item needs as the starting
  // point for a new item.
  return extract_key(t.key, key_param(req), true);
}

// Its stored form alone, for a call that needs no more of the key.
StoredKey stored_key_of(const TableMeta& t, const Value& req) {
  const Value& key = key_param(req);
  // Check first: stored_key is then built from a key that fits the schema.
  check_key(t.key, key, true);
  return stored_key(t.key, key);
}

// Always throws, which leaves the caller's transaction before its write. The old item is attached
// only if the request asked for it and one was found; a failed attribute_exists on a missing item
// has nothing to attach.
[[noreturn]] void fail_condition(bool with_old, const std::optional<Value>& old) {
  ApiError e = condition_failed();
  if (with_old && old) e.extra["Item"] = *old;
  throw e;
}

void refuse_legacy_writes(const Value& req) {
  refuse_legacy(req, {"Expected", "AttributeUpdates", "ConditionalOperator"});
}

// An empty object means there is nothing to return, and the reply then has no Attributes member at
// all. Callers rely on this for NONE and for items that did not exist before.
Value with_attributes(const Value& attrs) {
  Value out = Value::object();
  if (!attrs.empty()) out["Attributes"] = attrs;
  return out;
}

}  // namespace

// Settles the parameters and expressions first, fetches the item's text under the read lock, and
// shapes the reply after releasing it. A missing item gives an empty object, not an error.
JsonReply get_item(Context& ctx, const Call&, const Value& req) {
  const Value* consistent = member(req, "ConsistentRead");
  if (consistent && !consistent->is_boolean()) {
    throw validation_error("ConsistentRead must be a boolean");
  }
  // An absent ConsistentRead means an eventually consistent read. The type check above makes
  // get<bool>() safe to call here.
  const bool eventual = !(consistent && consistent->get<bool>());
  RequestExprs exprs(req);
  auto projection = exprs.projection();
  // Keep this after the last expression is parsed: whether a placeholder went unused can be judged
  // only then.
  exprs.finish();
  // Only the lookup holds the database; the item is parsed after it.
  auto text = ctx.store(Store::kDynamoDb).read([&](Database& db) {
    // meta stays in a named variable because t refers to what it holds.
    auto meta = table_ref_of(db, req);
    const TableMeta& t = *meta;
    StoredKey k = stored_key_of(t, req);
    // Read under the database lock, which the switch also changes under.
    const bool stale = eventual && ctx.switches.stale_reads.load();
    // A request with ConsistentRead true takes the current item even when the stale_reads switch
    // is on.
    return stale ? find_stale_item_text(db, t, k) : find_item_text(db, t, k);
  });
  if (!projection && !ctx.switches.scrambled_order.load(std::memory_order_relaxed)) {
    // The stored text is the item as reply_text writes it (see query).
    if (!text) return JsonReply::text("{}", 0);
    // Wrapping the text avoids a parse and a dump: {"pk":{"S":"a"}} goes out as
    // {"Item":{"pk":{"S":"a"}}}.
    return JsonReply::text("{\"Item\":" + *text + "}", 1);
  }
  Value out = Value::object();
  if (text) {
    Value item = parse_item(*text);
    out["Item"] = projection ? expr::project(item, *projection) : std::move(item);
  }
  return out;
}

Value put_item(Context& ctx, const Call&, const Value& req) {
  const Value* item = member(req, "Item");
  if (!item || !item->is_object()) {
    throw validation_error(
        "1 validation error detected: Value null at 'item' failed to satisfy constraint: Member "
        "must not be null");
  }
  std::string rv = return_values(req, {"NONE", "ALL_OLD"});
  bool with_old = old_on_failure(req);
  RequestExprs exprs(req);
  refuse_legacy_writes(req);
  auto cond = exprs.condition("ConditionExpression");
  exprs.finish();
  // item may refer to copy after the next line, so copy must live until the write is done.
  Value copy;
  item = &canonical_item(*item, copy);
  // Serialised before taking the database, which is held only for storage
  // work (dump takes any JSON; item_size needs the item checked first).
  const std::string text = item->dump();
  const size_t size = item_size(*item);
  // An unconditional put that returns nothing skips the lookup.
  // ReturnValuesOnConditionCheckFailure needs no mention, as it matters only when there is a
  // condition.
  const bool needs_old = cond || rv == "ALL_OLD";
  return ctx.store(Store::kDynamoDb).transaction([&](Database& db) {
    auto meta = table_ref_of(db, req);
    const TableMeta& t = *meta;
    check_item_keys(t, *item, size);
    std::optional<Value> old;
    if (needs_old) {
      old = find_item(db, t, stored_key(t.key, *item));
      // The check and the write share one transaction, so the item cannot change between them.
      if (!condition_holds(cond, old)) fail_condition(with_old, old);
    }
    write_item(db, t, *item, text, static_cast<int64_t>(size));
    return with_attributes(rv == "ALL_OLD" && old ? *old : Value::object());
  });
}

// Unlike put_item, this always looks the item up. Deleting a missing item succeeds with an empty
// reply, unless a condition refuses it.
Value delete_item(Context& ctx, const Call&, const Value& req) {
  std::string rv = return_values(req, {"NONE", "ALL_OLD"});
  bool with_old = old_on_failure(req);
  RequestExprs exprs(req);
  refuse_legacy_writes(req);
  auto cond = exprs.condition("ConditionExpression");
  exprs.finish();
  return ctx.store(Store::kDynamoDb).transaction([&](Database& db) {
    auto meta = table_ref_of(db, req);
    const TableMeta& t = *meta;
    StoredKey k = stored_key_of(t, req);
    auto old = find_item(db, t, k);
    if (!condition_holds(cond, old)) fail_condition(with_old, old);
    if (old) erase_item(db, t, k);
    return with_attributes(rv == "ALL_OLD" && old ? *old : Value::object());
  });
}

Value update_item(Context& ctx, const Call&, const Value& req) {
  std::string rv =
      return_values(req, {"NONE", "ALL_OLD", "ALL_NEW", "UPDATED_OLD", "UPDATED_NEW"});
  bool with_old = old_on_failure(req);
  RequestExprs exprs(req);
  refuse_legacy_writes(req);
  auto update = exprs.update("UpdateExpression");
  auto cond = exprs.condition("ConditionExpression");
  exprs.finish();
  return ctx.store(Store::kDynamoDb).transaction([&](Database& db) {
    auto meta = table_ref_of(db, req);
    const TableMeta& t = *meta;
    Value key = key_of(t, req);
    auto old = find_item(db, t, stored_key(t.key, key));
    if (!condition_holds(cond, old)) fail_condition(with_old, old);
    // Without an UpdateExpression the request still writes: an existing item is stored as it was,
    // and a missing one is created with just its key attributes.
    Value item = update ? updated_item(t, *update, key, old) : (old ? *old : key);
    // The text and size are not prepared beforehand as in put_item, because the new item depends
    // on the old one read in this transaction.
    write_item(db, t, item);
    if (rv == "ALL_NEW") return with_attributes(item);
    if (rv == "ALL_OLD") return with_attributes(old ? *old : Value::object());
    // Both modes return just the paths named by the update's actions, read from the new or the old
    // item. After "SET a = :x REMOVE b", UPDATED_NEW has a but not b, while UPDATED_OLD has
    // whichever of the two existed before.
    if (rv == "UPDATED_NEW" || rv == "UPDATED_OLD") {
      std::vector<expr::Path> paths;
      if (update) {
        for (const auto& a : update->actions) paths.push_back(a.path);
      }
      if (rv == "UPDATED_NEW") return with_attributes(expr::project(item, paths));
      return with_attributes(old ? expr::project(*old, paths) : Value::object());
    }
    return Value::object();
  });
}

}  // namespace nimbrel::ddb
