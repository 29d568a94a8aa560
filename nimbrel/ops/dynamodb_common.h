// What the DynamoDB operation families share: request member access,
// expression parsing with DynamoDB's error wording, and item checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/core/api.h"
#include "nimbrel/expr/expr.h"
#include "nimbrel/store/ddb_store.h"

namespace nimbrel::ddb {

// The member, or nullptr when absent (null counts as absent, as the SDKs send it).
const Value* member(const Value& req, std::string_view name);
// A required string member. Throws: ApiError ValidationException when absent or not a string.
std::string required_string(const Value& req, std::string_view name);
// An optional string member, or `fallback`. Throws: ValidationException when not a string.
std::string optional_string(const Value& req, std::string_view name, std::string_view fallback);
// Checks a table or index name (3..255 of A-Z a-z 0-9 _ - .).
// Throws: ApiError ValidationException.
void check_name(const std::string& name, std::string_view what);
// Seconds since the epoch, with the fraction, for table and index states.
double ddb_now();
// Items can be read and written only once their table is ACTIVE (it is still
// CREATING before ready_at). Throws: ResourceNotFoundException, as DynamoDB
// answers for a table that is not ACTIVE yet.
void check_active(const TableMeta& t);
// The table named by req.TableName, for reading and writing items, shared
// rather than copied (see find_table_ref).
// Throws: ValidationException for a bad name; ResourceNotFoundException when
// missing or still CREATING.
std::shared_ptr<const TableMeta> table_ref_of(Database& db, const Value& req);
// The table in whatever state, for the table operations. Throws:
// ValidationException for a bad name; ResourceNotFoundException when missing.
TableMeta table_meta_of(Database& db, const Value& req);

// Not thread-safe. The expressions of one request, sharing its
// ExpressionAttributeNames/Values (their numbers in canonical text).
//
// The legacy parameters of before expressions are refused beside any
// expression parameter, as DynamoDB refuses the mix; alone, those an
// operation does not implement are refused by name (refuse_legacy).
class RequestExprs {
 public:
  // Throws: ValidationException for empty or malformed placeholder maps, or
  // legacy and expression parameters together.
  explicit RequestExprs(const Value& req);
  // Each parses req[member] when present. Throws: ValidationException
  // "Invalid <member>: ..." for a malformed expression.
  std::optional<expr::Condition> condition(std::string_view member_name);
  std::optional<expr::Update> update(std::string_view member_name);
  // ProjectionExpression, or the legacy AttributesToGet (top-level names).
  std::optional<std::vector<expr::Path>> projection();
  // Refuses placeholders no expression used. Throws: ValidationException.
  void finish();

 private:
  const Value& req_;
  Value values_;  // the canonical copy of ExpressionAttributeValues, when one was needed
  expr::Placeholders ph_;
};

// Refuses each named legacy parameter present in the request (those the
// operation does not implement). Throws: ValidationException naming it.
void refuse_legacy(const Value& req, std::initializer_list<std::string_view> names);

// The item with its numbers in canonical text, as it is stored: `item`
// itself, or `copy` filled when a number had to change.
// Throws: ValidationException for a malformed item (validate_item).
const Value& canonical_item(const Value& item, Value& copy);
// Checks an item for a write: attribute values, key attributes, index key
// types and the 400 KB limit; with `key`, also sets it to the item's key
// (extract_key). Throws: ApiError ValidationException.
void check_item(const TableMeta& t, const Value& item, Value* key = nullptr);
// The same past the attribute values, for an item validate_item accepted
// and whose item_size is `size` (both worked out before taking the
// database). With `key`, also sets it to the item's key (extract_key).
void check_item_keys(const TableMeta& t, const Value& item, size_t size, Value* key = nullptr);
// Whether the condition holds on the current item (nullopt: none).
// Throws: ValidationException when evaluation fails (bad operand types).
// `member_name` names the expression in the error ("Invalid FilterExpression: ...").
bool condition_holds(const std::optional<expr::Condition>& cond, const std::optional<Value>& item,
                     std::string_view member_name = "ConditionExpression");
// The item after an update expression, created from `key` when missing.
// Throws: ValidationException for a bad update or a key attribute updated.
Value updated_item(const TableMeta& t, const expr::Update& update, const Value& key,
                   const std::optional<Value>& old);
ApiError condition_failed();
// The reply under the scrambled_order switch, with what DynamoDB does not promise
// changed: the members of every object, at every depth, in another order
// (attributes, map members), and, for a Query or Scan of an index, the items
// that share the index key in another order.
void scramble_reply(Context& ctx, std::string_view operation, const Value& req, Value& reply);
// Items returned through an index carry only the projected attributes.
Value index_projection(const TableMeta& t, const IndexDef& index, const Value& item);

}  // namespace nimbrel::ddb
