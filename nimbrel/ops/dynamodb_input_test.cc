// Malformed requests get an AWS-shaped error, never another exception: every
// member of a valid request of each operation, at any depth, is replaced by
// values of the wrong shape.
#include <gtest/gtest.h>

#include <string_view>

#include "nimbrel/ops/dynamodb_test_support.h"

namespace nimbrel::ddb {
namespace {

using testing::Harness;

// One row of the sweep. op_name labels failures and also selects the undo step in the test, which
// compares it with "CreateTable", "DeleteTable" and "UpdateTable", so renaming one of those rows
// would silently skip its undo. Two rows may share an op: query appears as Query and as
// QueryTable.
struct Baseline {
  const char* op_name;
  testing::Op op;
  const char* req;
};

// The requests are written against the tables make_records builds: "records" with its index by_g
// exists, while "other" and by_h do not. Depth matters here, because each nested member becomes a
// separate target for replacement. A new operation or parameter is covered once it appears in a
// row.
const Baseline kBaselines[] = {
    {"ListTables", list_tables, R"j({"ExclusiveStartTableName": "a", "Limit": 5})j"},
    {"DescribeTable", describe_table, R"j({"TableName": "records"})j"},
    {"CreateTable", create_table, R"j({"TableName": "other",
        "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"}, {"AttributeName": "g", "AttributeType": "N"}],
        "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}],
        "ProvisionedThroughput": {"ReadCapacityUnits": 1, "WriteCapacityUnits": 1},
        "GlobalSecondaryIndexes": [{"IndexName": "gsi", "KeySchema": [{"AttributeName": "g", "KeyType": "HASH"}],
          "Projection": {"ProjectionType": "INCLUDE", "NonKeyAttributes": ["x"]},
          "ProvisionedThroughput": {"ReadCapacityUnits": 1, "WriteCapacityUnits": 1}}]})j"},
    {"UpdateTable", update_table, R"j({"TableName": "records",
        "AttributeDefinitions": [{"AttributeName": "h", "AttributeType": "S"}],
        "GlobalSecondaryIndexUpdates": [{"Create": {"IndexName": "by_h",
          "KeySchema": [{"AttributeName": "h", "KeyType": "HASH"}], "Projection": {"ProjectionType": "ALL"}}}]})j"},
    {"GetItem", get_item, R"j({"TableName": "records", "Key": {"pk": {"S": "a"}, "sk": {"S": "b"}},
        "ConsistentRead": true, "ProjectionExpression": "#v", "ExpressionAttributeNames": {"#v": "v"}})j"},
    {"PutItem", put_item, R"j({"TableName": "records", "Item": {"pk": {"S": "a"}, "sk": {"S": "b"},
        "l": {"L": [{"M": {"k": {"NS": ["1"]}}}]}, "g": {"S": "x"}},
        "ConditionExpression": "attribute_not_exists(sk) OR v < :n", "ExpressionAttributeValues": {":n": {"N": "1"}},
        "ReturnValues": "ALL_OLD", "ReturnValuesOnConditionCheckFailure": "ALL_OLD"})j"},
    {"DeleteItem", delete_item, R"j({"TableName": "records", "Key": {"pk": {"S": "a"}, "sk": {"S": "b"}},
        "ConditionExpression": "attribute_exists(#s)", "ExpressionAttributeNames": {"#s": "sk"},
        "ReturnValues": "ALL_OLD"})j"},
    {"UpdateItem", update_item, R"j({"TableName": "records", "Key": {"pk": {"S": "a"}, "sk": {"S": "c"}},
        "UpdateExpression": "SET v = if_not_exists(v, :z) + :n, l = list_append(:l, :l) ADD s :ss",
        "ConditionExpression": "size(v) < :n", "ReturnValues": "UPDATED_NEW",
        "ExpressionAttributeValues": {":z": {"N": "0"}, ":n": {"N": "1"}, ":l": {"L": []}, ":ss": {"SS": ["a"]}}})j"},
    {"Query", query, R"j({"TableName": "records", "IndexName": "by_g",
        "KeyConditionExpression": "g = :g", "FilterExpression": "v > :n", "Limit": 2, "ScanIndexForward": false,
        "ExclusiveStartKey": {"pk": {"S": "a"}, "sk": {"S": "b"}, "g": {"S": "x"}},
        "ProjectionExpression": "pk, v", "ExpressionAttributeValues": {":g": {"S": "x"}, ":n": {"N": "0"}}})j"},
    {"QueryTable", query, R"j({"TableName": "records", "Select": "COUNT",
        "KeyConditionExpression": "pk = :p AND sk BETWEEN :a AND :b",
        "ExpressionAttributeValues": {":p": {"S": "a"}, ":a": {"S": "a"}, ":b": {"S": "c"}}})j"},
    {"Scan", scan, R"j({"TableName": "records", "Segment": 0, "TotalSegments": 2, "Limit": 3,
        "FilterExpression": "contains(l, :n)", "ExpressionAttributeValues": {":n": {"N": "0"}},
        "ExclusiveStartKey": {"pk": {"S": "a"}, "sk": {"S": "b"}}})j"},
    {"BatchWriteItem", batch_write_item, R"j({"RequestItems": {"records": [
        {"PutRequest": {"Item": {"pk": {"S": "a"}, "sk": {"S": "d"}}}},
        {"DeleteRequest": {"Key": {"pk": {"S": "a"}, "sk": {"S": "e"}}}}]}})j"},
    {"BatchGetItem", batch_get_item, R"j({"RequestItems": {"records": {"Keys": [{"pk": {"S": "a"}, "sk": {"S": "b"}}],
        "ProjectionExpression": "v"}}})j"},
    {"TransactWriteItems", transact_write_items, R"j({"ClientRequestToken": "t", "TransactItems": [
        {"Put": {"TableName": "records", "Item": {"pk": {"S": "t"}, "sk": {"S": "1"}}, "ConditionExpression": "attribute_not_exists(sk)"}},
        {"Update": {"TableName": "records", "Key": {"pk": {"S": "t"}, "sk": {"S": "2"}}, "UpdateExpression": "ADD n :o",
                    "ExpressionAttributeValues": {":o": {"N": "1"}}}},
        {"Delete": {"TableName": "records", "Key": {"pk": {"S": "t"}, "sk": {"S": "3"}}}},
        {"ConditionCheck": {"TableName": "records", "Key": {"pk": {"S": "a"}, "sk": {"S": "b"}},
                            "ConditionExpression": "attribute_exists(sk)"}}]})j"},
    {"TransactGetItems", transact_get_items, R"j({"TransactItems": [
        {"Get": {"TableName": "records", "Key": {"pk": {"S": "a"}, "sk": {"S": "b"}}}}]})j"},
    {"DeleteTable", delete_table, R"j({"TableName": "records"})j"},
};

// Walks v depth first and appends a pointer for v itself, then for its descendants, so a parent
// comes before its children. {"TableName": "records"} yields two pointers, the empty one for the
// root and /TableName. out is appended to, not cleared.
void pointers(const Value& v, const Value::json_pointer& at, std::vector<Value::json_pointer>& out) {
  out.push_back(at);
  if (v.is_object()) {
    for (const auto& [k, child] : v.items()) pointers(child, at / k, out);
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) pointers(v[i], at / i, out);
  }
}

// Builds the "records" table with string keys pk and sk, an index on g, and one item at a/b, the
// key that several baselines name. The test also calls it to restore the table, so "records" must
// not exist at that point.
void make_records(Harness& h) {
  h.run(create_table, R"j({"TableName": "records", "BillingMode": "PAY_PER_REQUEST",
    "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"},
      {"AttributeName": "sk", "AttributeType": "S"}, {"AttributeName": "g", "AttributeType": "S"}],
    "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "sk", "KeyType": "RANGE"}],
    "GlobalSecondaryIndexes": [{"IndexName": "by_g", "Projection": {"ProjectionType": "ALL"},
      "KeySchema": [{"AttributeName": "g", "KeyType": "HASH"}]}]})j");
  // With v stored as 1, the PutItem row's condition is false at first: sk exists, and 1 < 1 does
  // not hold. Replacements that leave the condition and key intact therefore reach the refusal
  // that carries the old item.
  h.run(put_item, R"j({"TableName": "records",
    "Item": {"pk": {"S": "a"}, "sk": {"S": "b"}, "g": {"S": "x"}, "v": {"N": "1"}}})j");
}

// Tries each pointer of each baseline with each bad value. A call that succeeds is accepted, since
// some replacements are still valid, such as true for ConsistentRead. What the test demands is
// that a failure arrives as an ApiError with status 400 and a code.
TEST(MalformedInput, AlwaysGetsAnApiError) {
  // Scalars, empty containers and null, then two near misses: an attribute value whose string
  // payload is a number, and a list holding a well-formed attribute value. The near misses get
  // past checks that look just at the outer JSON type.
  const Value bad_values[] = {Value(5), Value("x"), Value::array(), Value::object(), Value(true),
                              Value(-1), Value(1.5), Value(nullptr),
                              Value::parse(R"j({"S": 1})j"), Value::parse(R"j([{"S": "x"}])j")};
  for (const auto& b : kBaselines) {
    // A new harness for each baseline keeps the writes of one operation away from the next. Within
    // a row the state carries over from call to call, which is why table changes are undone below.
    Harness h;
    make_records(h);
    Value base = Value::parse(b.req);
    std::vector<Value::json_pointer> ptrs;
    pointers(base, Value::json_pointer(), ptrs);
    for (const auto& ptr : ptrs) {
      for (const auto& bad : bad_values) {
        // Starting from a fresh copy means exactly one place differs from the baseline in each
        // call.
        Value req = base;
        // The empty pointer stands for the whole request. Of the ten bad values just {} and {"S":
        // 1} are objects, so two calls are made for the root and eight are skipped.
        if (ptr.empty()) {
          req = bad;
          if (!req.is_object()) continue;  // the wire layer only hands over objects
        } else {
          // The pointer was collected from base, so the path exists, and the assignment replaces
          // the whole subtree under it.
          req[ptr] = bad;
        }
        try {
          h.run(b.op, req);
          // Undo a table change that went through, so later calls meet the same tables.
          const std::string_view name = b.op_name;
          // A throwing call jumps past these undo steps, which suits requests that were refused
          // before changing a table. The undo runs inside the same try, so an ApiError it raises
          // is held to the same checks.
          if (name == "CreateTable") h.run(delete_table, R"j({"TableName": "other"})j");
          if (name == "DeleteTable") make_records(h);
          // Dropping and rebuilding the table removes the added index by_h, so the next call can
          // create it again.
          if (name == "UpdateTable") {
            h.run(delete_table, R"j({"TableName": "records"})j");
            make_records(h);
          }
        } catch (const ApiError& e) {
          EXPECT_EQ(e.status, 400) << b.op_name << " " << ptr.to_string() << " = " << bad.dump();
          EXPECT_FALSE(e.code.empty());
        } catch (const std::exception& e) {
          // Another exception, such as a JSON type error, is recorded without stopping the loops,
          // so one run lists all the offending pointers and values.
          ADD_FAILURE() << b.op_name << " " << ptr.to_string() << " = " << bad.dump() << ": " << e.what();
        }
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel::ddb
