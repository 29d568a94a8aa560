#include <gtest/gtest.h>

#include "nimbrel/ops/dynamodb_test_support.h"

namespace nimbrel::ddb {
namespace {

using testing::Harness;

class Multi : public ::testing::Test {
 protected:
  void SetUp() override {
    h.make_table("records");
    h.make_table("counters", "");
    h.run(put_item, R"j({"TableName": "records", "Item": {"pk": {"S": "c"}, "sk": {"S": "taken"}, "v": {"N": "1"}}})j");
  }
  Value get(const char* table, Value key) {
    return h.run(get_item, Value{{"TableName", table}, {"Key", std::move(key)}});
  }
  // Items in the table, over every page of a scan.
  int64_t count(const char* table) {
    Value req{{"TableName", table}, {"Select", "COUNT"}};
    int64_t total = 0;
    for (;;) {
      Value page = h.run(scan, req);
      total += page["Count"].get<int64_t>();
      if (!page.contains("LastEvaluatedKey")) return total;
      req["ExclusiveStartKey"] = page["LastEvaluatedKey"];
    }
  }
  Harness h;
};

TEST_F(Multi, TransactionAppliesEveryAction) {
  h.run(transact_write_items, R"j({"ClientRequestToken": "tok-1", "TransactItems": [
    {"Put": {"TableName": "records", "Item": {"pk": {"S": "c"}, "sk": {"S": "new"}},
             "ConditionExpression": "attribute_not_exists(sk)"}},
    {"Update": {"TableName": "counters", "Key": {"pk": {"S": "seq"}},
                "UpdateExpression": "ADD #n :one", "ExpressionAttributeNames": {"#n": "n"},
                "ExpressionAttributeValues": {":one": {"N": "1"}}}},
    {"ConditionCheck": {"TableName": "records", "Key": {"pk": {"S": "c"}, "sk": {"S": "taken"}},
                        "ConditionExpression": "v = :one", "ExpressionAttributeValues": {":one": {"N": "1"}}}},
    {"Delete": {"TableName": "records", "Key": {"pk": {"S": "c"}, "sk": {"S": "absent"}}}}
  ]})j");
  EXPECT_TRUE(get("records", Value::parse(R"j({"pk": {"S": "c"}, "sk": {"S": "new"}})j")).contains("Item"));
  EXPECT_EQ(get("counters", Value::parse(R"j({"pk": {"S": "seq"}})j"))["Item"]["n"]["N"], "1");
}

TEST_F(Multi, FailedConditionCancelsEverythingWithReasonsInOrder) {
  ApiError e = h.error(transact_write_items, R"j({"TransactItems": [
    {"Put": {"TableName": "records", "Item": {"pk": {"S": "c"}, "sk": {"S": "taken"}},
             "ConditionExpression": "attribute_not_exists(sk)"}},
    {"Put": {"TableName": "records", "Item": {"pk": {"S": "c"}, "sk": {"S": "fresh"}},
             "ConditionExpression": "attribute_not_exists(sk)"}}
  ]})j");
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.code, "TransactionCanceledException");
  EXPECT_EQ(e.message,
            "Transaction cancelled, please refer cancellation reasons for specific reasons "
            "[ConditionalCheckFailed, None]");
  EXPECT_EQ(e.extra["CancellationReasons"], Value::parse(R"j([
    {"Code": "ConditionalCheckFailed", "Message": "The conditional request failed"},
    {"Code": "None"}])j"));
  EXPECT_FALSE(get("records", Value::parse(R"j({"pk": {"S": "c"}, "sk": {"S": "fresh"}})j")).contains("Item"));

  // The failing action may come last; earlier writes are still undone, and
  // ALL_OLD hands back the blocking item.
  ApiError last = h.error(transact_write_items, R"j({"TransactItems": [
    {"Delete": {"TableName": "records", "Key": {"pk": {"S": "c"}, "sk": {"S": "taken"}}}},
    {"Update": {"TableName": "counters", "Key": {"pk": {"S": "seq"}}, "UpdateExpression": "SET x = :one",
                "ExpressionAttributeValues": {":one": {"N": "1"}}}},
    {"ConditionCheck": {"TableName": "records", "Key": {"pk": {"S": "c"}, "sk": {"S": "other"}},
                        "ConditionExpression": "attribute_exists(sk)",
                        "ReturnValuesOnConditionCheckFailure": "ALL_OLD"}}
  ]})j");
  EXPECT_EQ(last.code, "TransactionCanceledException");
  ASSERT_EQ(last.extra["CancellationReasons"].size(), 3u);
  EXPECT_EQ(last.extra["CancellationReasons"][0]["Code"], "None");
  EXPECT_EQ(last.extra["CancellationReasons"][1]["Code"], "None");
  EXPECT_EQ(last.extra["CancellationReasons"][2]["Code"], "ConditionalCheckFailed");
  EXPECT_FALSE(last.extra["CancellationReasons"][2].contains("Item"));  // nothing was there
  EXPECT_TRUE(get("records", Value::parse(R"j({"pk": {"S": "c"}, "sk": {"S": "taken"}})j")).contains("Item"));
  EXPECT_EQ(count("counters"), 0);
}

TEST_F(Multi, TransactionRefusesBadRequests) {
  struct Case {
    const char* name;
    const char* req;
    const char* code;
  };
  const Case cases[] = {
      {"same_item_twice", R"j({"TransactItems": [
          {"Put": {"TableName": "records", "Item": {"pk": {"S": "c"}, "sk": {"S": "x"}}}},
          {"Delete": {"TableName": "records", "Key": {"pk": {"S": "c"}, "sk": {"S": "x"}}}}]})j",
       "ValidationException"},
      {"empty", R"j({"TransactItems": []})j", "ValidationException"},
      {"two_actions_in_one", R"j({"TransactItems": [
          {"Put": {"TableName": "records", "Item": {"pk": {"S": "c"}, "sk": {"S": "x"}}},
           "Delete": {"TableName": "records", "Key": {"pk": {"S": "c"}, "sk": {"S": "y"}}}}]})j",
       "ValidationException"},
      {"check_without_condition", R"j({"TransactItems": [
          {"ConditionCheck": {"TableName": "records", "Key": {"pk": {"S": "c"}, "sk": {"S": "x"}}}}]})j",
       "ValidationException"},
      {"unknown_table", R"j({"TransactItems": [
          {"Put": {"TableName": "nope", "Item": {"pk": {"S": "c"}}}}]})j",
       "ResourceNotFoundException"},
      {"bad_item", R"j({"TransactItems": [
          {"Put": {"TableName": "records", "Item": {"pk": {"S": "c"}}}}]})j",
       "ValidationException"},
      {"malformed_condition", R"j({"TransactItems": [
          {"Put": {"TableName": "records", "Item": {"pk": {"S": "c"}, "sk": {"S": "x"}},
                   "ConditionExpression": "attribute_not_exists("}}]})j",
       "ValidationException"},
      {"long_token", R"j({"ClientRequestToken": "0123456789012345678901234567890123456789", "TransactItems": [
          {"Put": {"TableName": "records", "Item": {"pk": {"S": "c"}, "sk": {"S": "x"}}}}]})j",
       "ValidationException"},
  };
  for (const auto& c : cases) {
    ApiError e = h.error(transact_write_items, c.req);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.message;
    EXPECT_EQ(e.status, 400) << c.name;
  }
  Value many = Value::parse(R"j({"TransactItems": []})j");
  for (int i = 0; i < 101; ++i) {
    many["TransactItems"].push_back(
        {{"Put", {{"TableName", "counters"}, {"Item", {{"pk", {{"S", std::to_string(i)}}}}}}}});
  }
  EXPECT_EQ(h.error(transact_write_items, many).code, "ValidationException");
  many["TransactItems"].erase(100);
  h.run(transact_write_items, many);
  EXPECT_EQ(count("counters"), 100);
}

TEST_F(Multi, ClientRequestTokenMakesARetryIdempotent) {
  Value req = Value::parse(R"j({"ClientRequestToken": "retry-1", "TransactItems": [
    {"Put": {"TableName": "records", "Item": {"pk": {"S": "c"}, "sk": {"S": "once"}},
             "ConditionExpression": "attribute_not_exists(sk)"}},
    {"Update": {"TableName": "counters", "Key": {"pk": {"S": "seq"}}, "UpdateExpression": "ADD n :one",
                "ExpressionAttributeValues": {":one": {"N": "1"}}}}]})j");
  h.run(transact_write_items, req);
  // The same request again succeeds without applying twice.
  EXPECT_EQ(h.run(transact_write_items, req), Value::object());
  EXPECT_EQ(get("counters", Value::parse(R"j({"pk": {"S": "seq"}})j"))["Item"]["n"]["N"], "1");
  // Another request under the same token is refused; without a token the
  // condition now fails.
  Value other = req;
  other["TransactItems"][1]["Update"]["ExpressionAttributeValues"][":one"]["N"] = "2";
  EXPECT_EQ(h.error(transact_write_items, other).code, "IdempotentParameterMismatchException");
  req.erase("ClientRequestToken");
  EXPECT_EQ(h.error(transact_write_items, req).code, "TransactionCanceledException");
}

TEST_F(Multi, TransactionUpdateTypeErrorIsAValidationReason) {
  h.run(put_item, R"j({"TableName": "counters", "Item": {"pk": {"S": "s"}, "n": {"S": "text"}}})j");
  ApiError e = h.error(transact_write_items, R"j({"TransactItems": [
    {"Update": {"TableName": "counters", "Key": {"pk": {"S": "s"}}, "UpdateExpression": "ADD n :one",
                "ExpressionAttributeValues": {":one": {"N": "1"}}}},
    {"Put": {"TableName": "counters", "Item": {"pk": {"S": "t"}}}}]})j");
  EXPECT_EQ(e.code, "TransactionCanceledException");
  EXPECT_EQ(e.extra["CancellationReasons"][0]["Code"], "ValidationError");
  EXPECT_EQ(count("counters"), 1);
}

TEST_F(Multi, ItemLevelErrorsRefuseTheWholeRequest) {
  // A key of the wrong type in any action is the request's error, not a
  // cancellation, and nothing is written.
  const char* keyed_wrong[] = {
      R"j({"Put": {"TableName": "records", "Item": {"pk": {"N": "1"}, "sk": {"S": "x"}}}})j",
      R"j({"Update": {"TableName": "records", "Key": {"pk": {"S": "c"}, "sk": {"N": "2"}},
                      "UpdateExpression": "SET a = :a", "ExpressionAttributeValues": {":a": {"S": "x"}}}})j",
      R"j({"Delete": {"TableName": "records", "Key": {"pk": {"S": "c"}}}})j",
      R"j({"ConditionCheck": {"TableName": "records", "Key": {"pk": {"S": "c"}, "sk": {"B": "AA=="}},
                              "ConditionExpression": "attribute_exists(pk)"}})j",
  };
  for (const char* action : keyed_wrong) {
    Value req = Value::parse(R"j({"TransactItems": [
        {"Put": {"TableName": "counters", "Item": {"pk": {"S": "first"}}}}]})j");
    req["TransactItems"].push_back(Value::parse(action));
    ApiError e = h.error(transact_write_items, req);
    EXPECT_EQ(e.code, "ValidationException") << action << ": " << e.message;
    EXPECT_FALSE(e.extra.contains("CancellationReasons")) << action;
  }
  EXPECT_EQ(count("counters"), 0);
}

TEST_F(Multi, TransactionItemsAddUpToAtMostFourMegabytes) {
  // Eleven items of 390 000 bytes: 4 290 000 and more, past 4 MB (4 194 304).
  auto request = [](int items, size_t bytes) {
    Value req{{"TransactItems", Value::array()}};
    for (int i = 0; i < items; ++i) {
      Value item{{"pk", {{"S", std::to_string(i)}}}, {"v", {{"S", std::string(bytes, 'x')}}}};
      Value put{{"TableName", "counters"}, {"Item", std::move(item)}};
      req["TransactItems"].push_back(Value{{"Put", std::move(put)}});
    }
    return req;
  };
  ApiError e = h.error(transact_write_items, request(11, 390000));
  EXPECT_EQ(e.code, "ValidationException");
  EXPECT_TRUE(e.message.starts_with("Transaction payload size cannot exceed 4MB. Payload Size: 429"))
      << e.message;
  EXPECT_EQ(count("counters"), 0);
  h.run(transact_write_items, request(10, 390000));
  EXPECT_EQ(count("counters"), 10);
}

TEST_F(Multi, TransactGetItemsReadsInOrder) {
  Value out = h.run(transact_get_items, R"j({"TransactItems": [
    {"Get": {"TableName": "records", "Key": {"pk": {"S": "c"}, "sk": {"S": "missing"}}}},
    {"Get": {"TableName": "records", "Key": {"pk": {"S": "c"}, "sk": {"S": "taken"}},
             "ProjectionExpression": "v"}}]})j");
  EXPECT_EQ(out["Responses"], Value::parse(R"j([{}, {"Item": {"v": {"N": "1"}}}])j"));
}

TEST_F(Multi, BatchWriteAppliesPutsAndDeletes) {
  Value req = Value::parse(R"j({"RequestItems": {"counters": [], "records": [
      {"DeleteRequest": {"Key": {"pk": {"S": "c"}, "sk": {"S": "taken"}}}}]}})j");
  for (int i = 0; i < 24; ++i) {
    req["RequestItems"]["counters"].push_back(
        {{"PutRequest", {{"Item", {{"pk", {{"S", std::to_string(i)}}}}}}}});
  }
  EXPECT_EQ(h.run(batch_write_item, req), Value::parse(R"j({"UnprocessedItems": {}})j"));
  EXPECT_EQ(count("counters"), 24);
  EXPECT_EQ(count("records"), 0);

  req["RequestItems"]["counters"].push_back({{"PutRequest", {{"Item", {{"pk", {{"S", "x"}}}}}}}});
  req["RequestItems"]["counters"].push_back({{"PutRequest", {{"Item", {{"pk", {{"S", "y"}}}}}}}});
  ApiError e = h.error(batch_write_item, req);  // 26 requests
  EXPECT_EQ(e.code, "ValidationException");
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(count("counters"), 24);

  struct Case {
    const char* name;
    const char* req;
    const char* code;
  };
  const Case cases[] = {
      {"duplicate_keys", R"j({"RequestItems": {"counters": [
          {"PutRequest": {"Item": {"pk": {"S": "d"}}}}, {"DeleteRequest": {"Key": {"pk": {"S": "d"}}}}]}})j",
       "ValidationException"},
      {"no_requests", R"j({"RequestItems": {}})j", "ValidationException"},
      {"bad_request_shape", R"j({"RequestItems": {"counters": [{"PutRequest": {}}]}})j", "ValidationException"},
      {"unknown_table", R"j({"RequestItems": {"nope_nope": [{"PutRequest": {"Item": {"pk": {"S": "d"}}}}]}})j",
       "ResourceNotFoundException"},
      {"bad_item", R"j({"RequestItems": {"counters": [
          {"PutRequest": {"Item": {"pk": {"S": "ok"}}}}, {"PutRequest": {"Item": {"pk": {"N": "1"}}}}]}})j",
       "ValidationException"},
  };
  for (const auto& c : cases) {
    ApiError err = h.error(batch_write_item, c.req);
    EXPECT_EQ(err.code, c.code) << c.name << ": " << err.message;
  }
  EXPECT_EQ(count("counters"), 24);  // the refused batches wrote nothing
}

TEST_F(Multi, BatchGetReturnsFoundItems) {
  Value out = h.run(batch_get_item, R"j({"RequestItems": {"records": {"Keys": [
      {"pk": {"S": "c"}, "sk": {"S": "taken"}}, {"pk": {"S": "c"}, "sk": {"S": "missing"}}]}}})j");
  ASSERT_EQ(out["Responses"]["records"].size(), 1u);
  EXPECT_EQ(out["Responses"]["records"][0]["v"]["N"], "1");
  EXPECT_EQ(out["UnprocessedKeys"], Value::object());
  EXPECT_EQ(h.error(batch_get_item, R"j({"RequestItems": {"records": {"Keys": [
      {"pk": {"S": "c"}, "sk": {"S": "taken"}}, {"pk": {"S": "c"}, "sk": {"S": "taken"}}]}}})j").code,
            "ValidationException");
}

}  // namespace
}  // namespace nimbrel::ddb
