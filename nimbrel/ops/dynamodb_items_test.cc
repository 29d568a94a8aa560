/*
 * Runs the item operations against a test harness and checks their replies, stored items and
 * errors. Each test gets a fresh fixture with two empty tables, writes items through the
 * operations themselves, then reads them back to see what was stored. Within a test the calls
 * build on one another, so their order matters and expected values often depend on earlier writes.
 * The tests cover canonical number text, conditions, the ReturnValues modes, refused requests and
 * the size limits of items and keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "nimbrel/ops/dynamodb_test_support.h"

namespace nimbrel::ddb {
namespace {

using testing::Harness;

// GoogleTest constructs a new fixture for each TEST_F, so tables and items do not leak from one
// test to another.
class Items : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no second argument the table has a string range key sk. An empty second argument leaves
    // the range key out, and tests that need a numeric sk pass "N".
    h.make_table("records");
    h.make_table("hashonly", "");
  }
  // Reads from "records" only and returns the whole reply, so a missing item shows up as an empty
  // object and a found one sits under "Item".
  Value get(const char* pk, const char* sk) {
    // In these initialisers a list of pairs that each start with a string becomes a JSON object,
    // so {{"S", pk}} is {"S": pk}.
    Value req{{"TableName", "records"}, {"Key", {{"pk", {{"S", pk}}}, {"sk", {{"S", sk}}}}}};
    return h.run(get_item, req);
  }
  Harness h;
};

// Numbers change their spelling when stored, while the other types come back as given.
TEST_F(Items, PutThenGetKeepsTheItemWithCanonicalNumbers) {
  // The numbers cover trailing zeros, a negative, an exponent, a leading zero inside a list and a
  // member of a set. The empty string is allowed here because "empty" and the list are not key
  // attributes.
  const char* item = R"j({"pk": {"S": "c1"}, "sk": {"S": "r1"}, "amount": {"N": "100.0"},
    "neg": {"N": "-0.50"}, "big": {"N": "1E+5"}, "on": {"BOOL": false}, "none": {"NULL": true},
    "blob": {"B": "AAEC"}, "l": {"L": [{"S": ""}, {"N": "01"}]}, "m": {"M": {"k": {"SS": ["a"]}}},
    "ns": {"NS": ["1", "2.50"]}, "bs": {"BS": ["AA=="]}, "empty": {"S": ""}})j";
  // Traced by value: 100.0 becomes 100, -0.50 becomes -0.5, 1E+5 becomes 100000, 01 becomes 1 and
  // 2.50 becomes 2.5. The rewriting therefore has to reach into lists and sets, not just top-level
  // attributes.
  const char* stored = R"j({"pk": {"S": "c1"}, "sk": {"S": "r1"}, "amount": {"N": "100"},
    "neg": {"N": "-0.5"}, "big": {"N": "100000"}, "on": {"BOOL": false}, "none": {"NULL": true},
    "blob": {"B": "AAEC"}, "l": {"L": [{"S": ""}, {"N": "1"}]}, "m": {"M": {"k": {"SS": ["a"]}}},
    "ns": {"NS": ["1", "2.5"]}, "bs": {"BS": ["AA=="]}, "empty": {"S": ""}})j";
  Value req{{"TableName", "records"}, {"Item", Value::parse(item)}};
  // Without ReturnValues a put replies with an empty object.
  EXPECT_EQ(h.run(put_item, req), Value::object());
  Value got = get("c1", "r1");
  EXPECT_EQ(got["Item"], Value::parse(stored));
  EXPECT_EQ(get("c1", "missing"), Value::object());
  // A projection makes get_item parse the stored text and build a new item, a different path from
  // the plain read in get().
  Value projected = h.run(get_item, R"j({"TableName": "records", "ConsistentRead": true,
      "Key": {"pk": {"S": "c1"}, "sk": {"S": "r1"}},
      "ProjectionExpression": "amount, #m.k", "ExpressionAttributeNames": {"#m": "m"}})j");
  // A projected path keeps its nesting: #m.k comes back as a map m that holds k, not as a
  // top-level k.
  EXPECT_EQ(projected["Item"], Value::parse(R"j({"amount": {"N": "100"}, "m": {"M": {"k": {"SS": ["a"]}}}})j"));
  // The legacy AttributesToGet names top-level attributes.
  Value legacy = h.run(get_item, R"j({"TableName": "records", "Key": {"pk": {"S": "c1"}, "sk": {"S": "r1"}},
      "AttributesToGet": ["neg", "on", "absent"]})j");
  // A name the item lacks is left out without an error.
  EXPECT_EQ(legacy["Item"], Value::parse(R"j({"neg": {"N": "-0.5"}, "on": {"BOOL": false}})j"));
}

// Follows the same rule through the other ways of writing: an update that creates an item, an ADD
// to existing values, a batch and a transaction.
TEST_F(Items, EveryWriteStoresCanonicalNumbers) {
  h.make_table("numbered", "N");
  // The key as given, the update's values, the sum of an ADD: all in canonical text.
  Value made = h.run(update_item, R"j({"TableName": "numbered", "Key": {"pk": {"S": "a"}, "sk": {"N": "1e2"}},
      "UpdateExpression": "SET v = :v, l = :l ADD n :n, s :s",
      "ExpressionAttributeValues": {":v": {"N": "2.500"}, ":l": {"L": [{"N": "-0"}]}, ":n": {"N": "0.10"},
                                    ":s": {"NS": ["3.0"]}},
      "ReturnValues": "ALL_NEW"})j");
  // The key 1e2 is stored as 100, 2.500 as 2.5 and -0 as 0. Neither n nor s exists yet, so ADD
  // starts n from zero and makes s from the operand, with 0.10 and 3.0 rewritten as 0.1 and 3.
  Value want = Value::parse(R"j({"pk": {"S": "a"}, "sk": {"N": "100"}, "v": {"N": "2.5"},
      "l": {"L": [{"N": "0"}]}, "n": {"N": "0.1"}, "s": {"NS": ["3"]}})j");
  EXPECT_EQ(made["Attributes"], want);
  // Spelling the key 100.0 must find the item that was created with 1e2; otherwise the ADD would
  // create a second item and start again from zero.
  Value added = h.run(update_item, R"j({"TableName": "numbered", "Key": {"pk": {"S": "a"}, "sk": {"N": "100.0"}},
      "UpdateExpression": "ADD n :n, s :s", "ReturnValues": "UPDATED_NEW",
      "ExpressionAttributeValues": {":n": {"N": "0.90"}, ":s": {"NS": ["3", "4.0"]}}})j");
  // 0.1 + 0.90 gives exactly 1, with no trailing zeros and no binary rounding. The extra
  // parentheses keep the macro from splitting its argument at the comma inside the braces.
  EXPECT_EQ(added["Attributes"]["n"], (Value{{"N", "1"}}));
  // The operand's 3 equals the stored 3 and is not added twice; 4.0 joins as 4.
  EXPECT_EQ(added["Attributes"]["s"], Value::parse(R"j({"NS": ["3", "4"]})j"));
  // Both rounds put the same item under the same key, so the expected reply is the same, and op in
  // the failure message tells which round went wrong.
  for (const char* op : {"batch", "transaction"}) {
    Value item = Value::parse(R"j({"pk": {"S": "b"}, "sk": {"N": "+7"}, "x": {"N": "7.0e0"}})j");
    if (std::string(op) == "batch") {
      // The innermost object is one write request; the braces around it make the list that the
      // table name maps to.
      h.run(batch_write_item, Value{{"RequestItems", {{"numbered", {{{"PutRequest", {{"Item", item}}}}}}}}});
    } else {
      h.run(transact_write_items,
            Value{{"TransactItems", {{{"Put", {{"TableName", "numbered"}, {"Item", item}}}}}}});
    }
    // The item was put with sk +7 and is asked for as 7. Its x of 7.0e0 also comes back as 7.
    Value got = h.run(get_item, R"j({"TableName": "numbered", "Key": {"pk": {"S": "b"}, "sk": {"N": "7"}}})j");
    EXPECT_EQ(got["Item"], Value::parse(R"j({"pk": {"S": "b"}, "sk": {"N": "7"}, "x": {"N": "7"}})j")) << op;
  }
}

// Uses one item throughout: created, protected by a condition, then replaced by a put whose
// condition holds.
TEST_F(Items, ConditionalPutRefusesAnExistingItem) {
  const char* put = R"j({"TableName": "records", "Item": {"pk": {"S": "c1"}, "sk": {"S": "r1"}, "v": {"N": "1"}},
                        "ConditionExpression": "attribute_not_exists(sk)"})j";
  h.run(put_item, put);
  // The same request that just succeeded is now refused, because the first put created the sk that
  // the condition says must not exist.
  ApiError e = h.error(put_item, put);
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.code, "ConditionalCheckFailedException");
  EXPECT_EQ(e.message, "The conditional request failed");
  // ReturnValuesOnConditionCheckFailure hands back the item that blocked the write.
  Value with_old = Value::parse(put);
  with_old["ReturnValuesOnConditionCheckFailure"] = "ALL_OLD";
  // The refused item travels in the error's extra members, since no normal reply is sent.
  EXPECT_EQ(h.error(put_item, with_old).extra["Item"]["v"]["N"], "1");
  Value replace = h.run(put_item, R"j({"TableName": "records", "ReturnValues": "ALL_OLD",
      "Item": {"pk": {"S": "c1"}, "sk": {"S": "r1"}, "v": {"N": "2"}},
      "ConditionExpression": "attribute_exists(sk) AND v = :one",
      "ExpressionAttributeValues": {":one": {"N": "1"}}})j");
  // The reply carries the replaced item with v of 1, and the read after it sees the new v of 2.
  EXPECT_EQ(replace["Attributes"]["v"]["N"], "1");
  EXPECT_EQ(get("c1", "r1")["Item"]["v"]["N"], "2");
}

// The refused delete must leave the item in place; the next delete shows that it did, by returning
// the item as its old value.
TEST_F(Items, DeleteItemWithConditionAndOldValues) {
  h.run(put_item, R"j({"TableName": "records", "Item": {"pk": {"S": "c1"}, "sk": {"S": "r1"}, "v": {"N": "1"}}})j");
  // The stored v is 1, so v = 2 is false.
  EXPECT_EQ(h.error(delete_item, R"j({"TableName": "records", "Key": {"pk": {"S": "c1"}, "sk": {"S": "r1"}},
      "ConditionExpression": "v = :two", "ExpressionAttributeValues": {":two": {"N": "2"}}})j").code,
            "ConditionalCheckFailedException");
  Value out = h.run(delete_item, R"j({"TableName": "records", "Key": {"pk": {"S": "c1"}, "sk": {"S": "r1"}},
      "ReturnValues": "ALL_OLD"})j");
  EXPECT_EQ(out["Attributes"]["v"]["N"], "1");
  EXPECT_EQ(get("c1", "r1"), Value::object());
  // A second delete of the same key succeeds, and with no old item to return, even ALL_OLD gives
  // an empty reply.
  EXPECT_EQ(h.run(delete_item, R"j({"TableName": "records", "Key": {"pk": {"S": "c1"}, "sk": {"S": "r1"}},
      "ReturnValues": "ALL_OLD"})j"), Value::object());
}

// Runs on the table without a range key, where pk alone identifies the item.
TEST_F(Items, UpdateItemAddCreatesThenIncrements) {
  const char* add = R"j({"TableName": "hashonly", "Key": {"pk": {"S": "counter"}},
      "UpdateExpression": "ADD #n :one", "ExpressionAttributeNames": {"#n": "n"},
      "ExpressionAttributeValues": {":one": {"N": "1"}}, "ReturnValues": "ALL_NEW"})j";
  // Neither the item nor n exists yet. The update creates the item from its key, and ADD counts
  // the missing number as zero, so the first result is 1 and the repeats give 2 and 3.
  EXPECT_EQ(h.run(update_item, add)["Attributes"], Value::parse(R"j({"pk": {"S": "counter"}, "n": {"N": "1"}})j"));
  EXPECT_EQ(h.run(update_item, add)["Attributes"]["n"]["N"], "2");
  EXPECT_EQ(h.run(update_item, add)["Attributes"]["n"]["N"], "3");
  Value sets = h.run(update_item, R"j({"TableName": "hashonly", "Key": {"pk": {"S": "counter"}},
      "UpdateExpression": "ADD tags :t", "ExpressionAttributeValues": {":t": {"SS": ["x", "y"]}},
      "ReturnValues": "UPDATED_NEW"})j");
  // The item also holds pk and n by now, but UPDATED_NEW returns just the attribute that the
  // expression touched.
  EXPECT_EQ(sets["Attributes"], Value::parse(R"j({"tags": {"SS": ["x", "y"]}})j"));
  Value del = h.run(update_item, R"j({"TableName": "hashonly", "Key": {"pk": {"S": "counter"}},
      "UpdateExpression": "DELETE tags :t", "ExpressionAttributeValues": {":t": {"SS": ["x"]}},
      "ReturnValues": "UPDATED_OLD"})j");
  // The old value still has both members: UPDATED_OLD shows the set as it was before x was taken
  // out.
  EXPECT_EQ(del["Attributes"], Value::parse(R"j({"tags": {"SS": ["x", "y"]}})j"));
}

// Runs one update under each ReturnValues mode, then checks a condition that fails and one that
// holds on a missing item.
TEST_F(Items, UpdateItemReturnValuesAndConditions) {
  h.run(put_item, R"j({"TableName": "records", "Item": {"pk": {"S": "c"}, "sk": {"S": "s"}, "a": {"N": "1"}, "b": {"S": "x"}}})j");
  const char* base = R"j({"TableName": "records", "Key": {"pk": {"S": "c"}, "sk": {"S": "s"}},
      "UpdateExpression": "SET a = a + :one REMOVE b", "ExpressionAttributeValues": {":one": {"N": "1"}}})j";
  struct Case {
    const char* rv;
    const char* attributes;  // null: no Attributes member
  };
  // The rows run in order on one item, and each adds 1 to a, which starts at 1. NONE takes it to
  // 2, ALL_OLD shows 2 and leaves 3, UPDATED_OLD shows 3 and leaves 4, UPDATED_NEW shows 5 and
  // ALL_NEW shows 6. The first row removes b, so it is absent from the later replies, and removing
  // it again is no error. Moving or adding a row shifts the numbers after it.
  const Case cases[] = {
      {"NONE", nullptr},
      {"ALL_OLD", R"j({"pk": {"S": "c"}, "sk": {"S": "s"}, "a": {"N": "2"}})j"},
      {"UPDATED_OLD", R"j({"a": {"N": "3"}})j"},
      {"UPDATED_NEW", R"j({"a": {"N": "5"}})j"},
      {"ALL_NEW", R"j({"pk": {"S": "c"}, "sk": {"S": "s"}, "a": {"N": "6"}})j"},
  };
  for (const auto& c : cases) {
    Value req = Value::parse(base);
    req["ReturnValues"] = c.rv;
    Value out = h.run(update_item, req);
    if (!c.attributes) {
      // The member must be absent altogether, not present and empty.
      EXPECT_FALSE(out.contains("Attributes")) << c.rv;
    } else {
      EXPECT_EQ(out["Attributes"], Value::parse(c.attributes)) << c.rv;
    }
  }
  // The stored a is 6, so a > 100 is false. The read that follows confirms that a was not set to
  // 100.
  ApiError e = h.error(update_item, R"j({"TableName": "records", "Key": {"pk": {"S": "c"}, "sk": {"S": "s"}},
      "UpdateExpression": "SET a = :one", "ConditionExpression": "a > :one",
      "ExpressionAttributeValues": {":one": {"N": "100"}}})j");
  EXPECT_EQ(e.code, "ConditionalCheckFailedException");
  EXPECT_EQ(get("c", "s")["Item"]["a"]["N"], "6");
  // A condition on a missing item sees no attributes; the update then creates it.
  Value made = h.run(update_item, R"j({"TableName": "records", "Key": {"pk": {"S": "new"}, "sk": {"S": "s"}},
      "UpdateExpression": "SET a = if_not_exists(a, :zero)", "ConditionExpression": "attribute_not_exists(pk)",
      "ExpressionAttributeValues": {":zero": {"N": "0"}}, "ReturnValues": "ALL_NEW"})j");
  // The missing item has no a, so if_not_exists falls back to :zero.
  EXPECT_EQ(made["Attributes"]["a"]["N"], "0");
}

// Checks a table of refused requests for status and code, then a few exact messages, then that the
// table is still empty.
TEST_F(Items, RefusesBadRequestsWithTheirCodes) {
  // name identifies the row in failure output; code is the expected error code.
  struct Case {
    const char* name;
    testing::Op op;
    const char* req;
    const char* code;
  };
  // Most of these break one rule at a time, so the row's name says which check has to fire. The
  // unknown-table reads give no sk either, yet expect ResourceNotFoundException, because the table
  // is looked up before the key is compared with its schema. ALL_NEW is refused for a put although
  // UpdateItem accepts it, and 1,5 is refused because a comma is not part of a number.
  const Case cases[] = {
      {"unknown_table", get_item, R"j({"TableName": "nope", "Key": {"pk": {"S": "a"}}})j",
       "ResourceNotFoundException"},
      {"no_table_name", get_item, R"j({"Key": {"pk": {"S": "a"}}})j", "ValidationException"},
      {"key_missing_range", get_item, R"j({"TableName": "records", "Key": {"pk": {"S": "a"}}})j",
       "ValidationException"},
      {"key_extra_attribute", get_item,
       R"j({"TableName": "hashonly", "Key": {"pk": {"S": "a"}, "x": {"S": "b"}}})j", "ValidationException"},
      {"key_wrong_type", get_item, R"j({"TableName": "hashonly", "Key": {"pk": {"N": "1"}}})j",
       "ValidationException"},
      {"put_missing_key", put_item, R"j({"TableName": "records", "Item": {"pk": {"S": "a"}}})j",
       "ValidationException"},
      {"put_key_wrong_type", put_item,
       R"j({"TableName": "records", "Item": {"pk": {"S": "a"}, "sk": {"N": "1"}}})j", "ValidationException"},
      {"put_empty_key", put_item, R"j({"TableName": "records", "Item": {"pk": {"S": ""}, "sk": {"S": "1"}}})j",
       "ValidationException"},
      {"put_bad_number", put_item,
       R"j({"TableName": "hashonly", "Item": {"pk": {"S": "a"}, "n": {"N": "1,5"}}})j", "ValidationException"},
      {"put_empty_set", put_item, R"j({"TableName": "hashonly", "Item": {"pk": {"S": "a"}, "s": {"SS": []}}})j",
       "ValidationException"},
      {"put_no_item", put_item, R"j({"TableName": "hashonly"})j", "ValidationException"},
      {"put_bad_return_values", put_item,
       R"j({"TableName": "hashonly", "Item": {"pk": {"S": "a"}}, "ReturnValues": "ALL_NEW"})j",
       "ValidationException"},
      {"malformed_condition", put_item,
       R"j({"TableName": "hashonly", "Item": {"pk": {"S": "a"}}, "ConditionExpression": "attribute_not_exists("})j",
       "ValidationException"},
      {"unused_value", put_item,
       R"j({"TableName": "hashonly", "Item": {"pk": {"S": "a"}}, "ConditionExpression": "attribute_not_exists(pk)",
           "ExpressionAttributeValues": {":x": {"S": "1"}}})j",
       "ValidationException"},
      {"unused_name", get_item,
       R"j({"TableName": "hashonly", "Key": {"pk": {"S": "a"}}, "ExpressionAttributeNames": {"#x": "x"}})j",
       "ValidationException"},
      {"empty_values_map", put_item,
       R"j({"TableName": "hashonly", "Item": {"pk": {"S": "a"}}, "ConditionExpression": "attribute_exists(pk)",
           "ExpressionAttributeValues": {}})j",
       "ValidationException"},
      {"undefined_value", put_item,
       R"j({"TableName": "hashonly", "Item": {"pk": {"S": "a"}}, "ConditionExpression": "pk = :v"})j",
       "ValidationException"},
      {"update_key_attribute", update_item,
       R"j({"TableName": "hashonly", "Key": {"pk": {"S": "a"}}, "UpdateExpression": "SET pk = :v",
           "ExpressionAttributeValues": {":v": {"S": "b"}}})j",
       "ValidationException"},
      {"update_bad_operand", update_item,
       R"j({"TableName": "hashonly", "Key": {"pk": {"S": "a"}}, "UpdateExpression": "ADD x :v",
           "ExpressionAttributeValues": {":v": {"S": "b"}}})j",
       "ValidationException"},
      {"update_bad_return_values", update_item,
       R"j({"TableName": "hashonly", "Key": {"pk": {"S": "a"}}, "ReturnValues": "SOME"})j",
       "ValidationException"},
      {"legacy_expected", put_item,
       R"j({"TableName": "hashonly", "Item": {"pk": {"S": "a"}}, "Expected": {"pk": {"Exists": false}}})j",
       "ValidationException"},
      {"legacy_attribute_updates", update_item,
       R"j({"TableName": "hashonly", "Key": {"pk": {"S": "a"}},
           "AttributeUpdates": {"x": {"Action": "PUT", "Value": {"S": "b"}}}})j",
       "ValidationException"},
      {"legacy_with_expression", get_item,
       R"j({"TableName": "hashonly", "Key": {"pk": {"S": "a"}}, "AttributesToGet": ["x"],
           "ProjectionExpression": "x"})j",
       "ValidationException"},
      {"legacy_with_placeholders", get_item,
       R"j({"TableName": "hashonly", "Key": {"pk": {"S": "a"}}, "AttributesToGet": ["x"],
           "ExpressionAttributeNames": {"#x": "x"}})j",
       "ValidationException"},
      {"value_out_of_range", update_item,
       R"j({"TableName": "hashonly", "Key": {"pk": {"S": "a"}}, "UpdateExpression": "SET x = :v",
           "ExpressionAttributeValues": {":v": {"N": "1e-131"}}})j",
       "ValidationException"},
      {"delete_unknown_table", delete_item, R"j({"TableName": "nope", "Key": {"pk": {"S": "a"}}})j",
       "ResourceNotFoundException"},
  };
  for (const auto& c : cases) {
    ApiError e = h.error(c.op, c.req);
    // A mismatch also prints the message, which shows which other check refused the request first.
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.message;
    EXPECT_EQ(e.status, 400) << c.name;
  }
  EXPECT_EQ(h.error(get_item, R"j({"TableName": "nope", "Key": {"pk": {"S": "a"}}})j").message,
            "Requested resource not found");
  // The messages that name what to change.
  const std::pair<const char*, const char*> named[] = {
      {R"j({"TableName": "hashonly", "Item": {"pk": {"S": "a"}}, "Expected": {"pk": {"Exists": false}}})j",
       "The legacy parameter Expected is not supported; use expressions"},
      {R"j({"TableName": "hashonly", "Item": {"pk": {"S": "a"}}, "Expected": {"pk": {"Exists": false}},
           "ConditionExpression": "attribute_not_exists(pk)"})j",
       "Can not use both expression and non-expression parameters in the same request: "
       "Non-expression parameters: {Expected} Expression parameters: {ConditionExpression}"},
      {R"j({"TableName": "hashonly", "Item": {"pk": {"S": "a"}}, "ConditionExpression": "x = :v",
           "ExpressionAttributeValues": {":v": {"N": "1e999"}}})j",
       "ExpressionAttributeValues contains invalid value: Number overflow. Attempting to store a "
       "number with magnitude larger than supported range for key :v"},
  };
  // The first two requests show that Expected gets one message alone and another when mixed with
  // an expression. The third must name the placeholder, :v, whose number is too large.
  for (const auto& [req, message] : named) EXPECT_EQ(h.error(put_item, req).message, message) << req;
  // Nothing was written by the refused requests.
  EXPECT_EQ(h.run(scan, R"j({"TableName": "hashonly"})j")["Count"], 0);
}

// The limit is 400 * 1024 = 409600 bytes, counting attribute names as well as values. The names pk
// and data take 6 bytes, the key value big takes 3 and the data 409580, which makes 409589 and
// leaves 11 bytes to spare.
TEST_F(Items, ItemSizeLimitIs400KB) {
  Value item{{"pk", {{"S", "big"}}}, {"data", {{"S", std::string(400 * 1024 - 20, 'x')}}}};
  Value req{{"TableName", "hashonly"}, {"Item", item}};
  EXPECT_NO_THROW(h.run(put_item, req));
  // The data alone now fills the limit, so the names and the key push the item to 409609 bytes.
  // The put is refused and the smaller item from before stays stored.
  req["Item"]["data"]["S"] = std::string(400 * 1024, 'x');
  ApiError e = h.error(put_item, req);
  EXPECT_EQ(e.code, "ValidationException");
  EXPECT_EQ(e.message, "Item size has exceeded the maximum allowed size");
  // An update that grows the item past the limit is refused too.
  Value grow{{"TableName", "hashonly"}, {"Key", {{"pk", {{"S", "big"}}}}},
             {"UpdateExpression", "SET more = :v"},
             {"ExpressionAttributeValues", {{":v", {{"S", std::string(100, 'y')}}}}}};
  // The operand is small, but the item is measured after the update: 409589 bytes plus 4 for the
  // name more and 100 for its value gives 409693, past the limit.
  EXPECT_EQ(h.error(update_item, grow).code, "ValidationException");
}

// Tests each limit at its last accepted length and one byte beyond: 2048 bytes for the partition
// key and 1024 for the sort key.
TEST_F(Items, KeySizeLimits) {
  struct Case {
    const char* table;
    const char* attr;
    size_t bytes;
    bool ok;
  };
  // attr names the key attribute that gets the long value; the other key, where the table has one,
  // stays one byte long.
  const Case cases[] = {{"hashonly", "pk", 2048, true}, {"hashonly", "pk", 2049, false},
                        {"records", "sk", 1024, true}, {"records", "sk", 1025, false}};
  for (const auto& c : cases) {
    Value item{{"pk", {{"S", "p"}}}, {"sk", {{"S", "s"}}}};
    // Leaves pk as the item's sole attribute for the table that has no range key. Converting to
    // std::string compares the text rather than the pointers.
    if (std::string(c.table) == "hashonly") item.erase("sk");
    // Each k is one byte in UTF-8, so the string's length is also its size in bytes.
    item[c.attr] = {{"S", std::string(c.bytes, 'k')}};
    Value req{{"TableName", c.table}, {"Item", item}};
    if (c.ok) {
      EXPECT_NO_THROW(h.run(put_item, req)) << c.attr << " " << c.bytes;
    } else {
      // A key one byte too long is refused although the item as a whole is far below the item size
      // limit.
      EXPECT_EQ(h.error(put_item, req).code, "ValidationException") << c.attr << " " << c.bytes;
    }
  }
}

// Numeric keys that are equal in value must name the same item however they are spelled, for reads
// and deletes alike.
TEST_F(Items, NumericKeysMatchByValue) {
  h.make_table("numbered", "N");
  struct Case {
    const char* stored;  // as put
    const char* asked;   // as read and deleted
    const char* canonical;
  };
  // Each row spells one number in two ways and gives the text expected back: -1.50 and -15e-1 are
  // both -1.5, and 12e3 and 12000 are both 12000. The -0 row checks that zero has a single form
  // without a sign.
  const Case cases[] = {
      {"100.0", "1E2", "100"},     {"+7", "7.000", "7"},       {"-0", "0.0", "0"},
      {"-1.50", "-15e-1", "-1.5"}, {"0.0010", "1e-3", "0.001"}, {"12e3", "12000", "12000"},
  };
  for (const auto& c : cases) {
    // Builds the key from a given spelling, so the put, the reads and the delete differ in nothing
    // but the text of the number.
    auto key = [&](const char* n) { return Value{{"pk", {{"S", "a"}}}, {"sk", {{"N", n}}}}; };
    Value item = key(c.stored);
    // Saves the original spelling as a string, which is not rewritten, so the read can prove that
    // it found this row's item.
    item["v"] = Value{{"S", c.stored}};
    h.run(put_item, Value{{"TableName", "numbered"}, {"Item", item}});
    Value got = h.run(get_item, Value{{"TableName", "numbered"}, {"Key", key(c.asked)}});
    EXPECT_EQ(got["Item"]["v"]["S"], c.stored) << c.asked;
    // The reply shows the canonical text, neither the spelling that was put nor the one that was
    // asked for.
    EXPECT_EQ(got["Item"]["sk"]["N"], c.canonical) << c.asked;
    // Deletes by the second spelling and then looks by the first, so the item must be gone under
    // both.
    h.run(delete_item, Value{{"TableName", "numbered"}, {"Key", key(c.asked)}});
    EXPECT_FALSE(h.run(get_item, Value{{"TableName", "numbered"}, {"Key", key(c.stored)}})
                     .contains("Item"))
        << c.asked;
  }
}

}  // namespace
}  // namespace nimbrel::ddb
