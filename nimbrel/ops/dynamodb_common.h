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
// The table named by req.TableName, for reading and writing items.
// Throws: ValidationException for a bad name; ResourceNotFoundException when
// missing or still CREATING.
TableMeta table_of(Database& db, const Value& req);
// The same without a copy (see find_table_ref). Throws: as table_of.
std::shared_ptr<const TableMeta> table_ref_of(Database& db, const Value& req);
// The table in whatever state, for the table operations. Throws:
// ValidationException for a bad name; ResourceNotFoundException when missing.
TableMeta table_meta_of(Database& db, const Value& req);

// Not thread-safe. The expressions of one request, sharing its
// ExpressionAttributeNames/Values.
class RequestExprs {
 public:
  // Throws: ValidationException for empty or malformed placeholder maps.
  explicit RequestExprs(const Value& req);
  // Each parses req[member] when present. Throws: ValidationException
  // "Invalid <member>: ..." for a malformed expression.
  std::optional<expr::Condition> condition(std::string_view member_name);
  std::optional<expr::Update> update(std::string_view member_name);
  std::optional<std::vector<expr::Path>> projection(std::string_view member_name);
  // Refuses placeholders no expression used. Throws: ValidationException.
  void finish();

 private:
  const Value& req_;
  expr::Placeholders ph_;
};

// Checks an item for a write: attribute values, key attributes, index key
// types and the 400 KB limit. Throws: ApiError ValidationException.
void check_item(const TableMeta& t, const Value& item);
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
// Items returned through an index carry only the projected attributes.
Value index_projection(const TableMeta& t, const IndexDef& index, const Value& item);

}  // namespace nimbrel::ddb
