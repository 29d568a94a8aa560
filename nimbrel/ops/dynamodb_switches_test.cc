// The two DynamoDB behaviour switches: stale reads and tables or indexes that
// stay CREATING for a while.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/ops/dynamodb_test_support.h"

namespace nimbrel::ddb {
namespace {

using testing::Harness;
using namespace std::chrono_literals;

Value item(const std::string& sk, int v, const std::string& g = "x") {
  return Value{{"pk", {{"S", "c1"}}}, {"sk", {{"S", sk}}}, {"v", {{"N", std::to_string(v)}}},
               {"g", {{"S", g}}}};
}

Value key(const std::string& sk) { return Value{{"pk", {{"S", "c1"}}}, {"sk", {{"S", sk}}}}; }

void put(Harness& h, const Value& i) { h.run(put_item, Value{{"TableName", "tbl"}, {"Item", i}}); }

void set_stale(Harness& h, bool on) {
  h.db().transaction([&](Database& db) { set_stale_tracking(db, on); });
  h.ctx().switches.stale_reads.store(on);
}

// A table keyed by pk and sk with the index "by-g" on pk and g.
void make_indexed_table(Harness& h) {
  h.run(create_table, R"({"TableName": "tbl", "BillingMode": "PAY_PER_REQUEST",
    "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"},
                             {"AttributeName": "sk", "AttributeType": "S"},
                             {"AttributeName": "g", "AttributeType": "S"}],
    "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "sk", "KeyType": "RANGE"}],
    "GlobalSecondaryIndexes": [{"IndexName": "by-g", "Projection": {"ProjectionType": "ALL"},
      "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "g", "KeyType": "RANGE"}]}]})");
}

// "sk=v" for each item, in the order given.
std::vector<std::string> shown(const Value& items) {
  std::vector<std::string> out;
  for (const Value& i : items) {
    out.push_back(i["sk"]["S"].get<std::string>() + "=" + i["v"]["N"].get<std::string>());
  }
  return out;
}

// Every page of a read, one item per page.
std::vector<std::string> paged(Harness& h, testing::Op op, Value req) {
  req["Limit"] = 1;
  Value all = Value::array();
  for (int n = 0; n < 100; ++n) {
    Value out = h.run(op, req);
    for (const Value& i : out["Items"]) all.push_back(i);
    if (!out.contains("LastEvaluatedKey")) break;
    req["ExclusiveStartKey"] = out["LastEvaluatedKey"];
  }
  return shown(all);
}

// Before the switch: a, b, c, e and f at v=1 (f under g=x). With it on: a
// changed once, c twice, b deleted, d created, f moved to g=y, e untouched.
class StaleReads : public ::testing::Test {
 protected:
  void SetUp() override {
    make_indexed_table(h);
    for (const char* sk : {"a", "b", "c", "e", "f"}) put(h, item(sk, 1));
    set_stale(h, true);
    put(h, item("a", 2));
    put(h, item("c", 2));
    put(h, item("c", 3));
    h.run(delete_item, Value{{"TableName", "tbl"}, {"Key", key("b")}});
    put(h, item("d", 1));
    put(h, item("f", 2, "y"));
  }
  Value get(const std::string& sk, bool consistent) {
    return h.run(get_item, Value{{"TableName", "tbl"}, {"Key", key(sk)}, {"ConsistentRead", consistent}});
  }
  Value table_query(bool consistent) {
    return Value{{"TableName", "tbl"},
                 {"KeyConditionExpression", "pk = :p"},
                 {"ExpressionAttributeValues", {{":p", {{"S", "c1"}}}}},
                 {"ConsistentRead", consistent}};
  }
  Value index_query(const std::string& g) {
    return Value{{"TableName", "tbl"},
                 {"IndexName", "by-g"},
                 {"KeyConditionExpression", "pk = :p AND g = :g"},
                 {"ExpressionAttributeValues", {{":p", {{"S", "c1"}}}, {":g", {{"S", g}}}}}};
  }
  Harness h;
};

TEST_F(StaleReads, GetItemAnswersTheStateBeforeTheLastWriteUnlessConsistent) {
  struct Case {
    const char* sk;
    const char* eventual;  // "" for no item
    const char* consistent;
  } cases[] = {
      {"a", "1", "2"},  // changed: the former value
      {"c", "2", "3"},  // changed twice: the value before the last write
      {"b", "1", ""},   // deleted: still there
      {"d", "", "1"},   // created: not yet there
      {"e", "1", "1"},  // untouched since the switch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sk);
    for (bool consistent : {false, true}) {
      Value out = get(c.sk, consistent);
      std::string want = consistent ? c.consistent : c.eventual;
      if (want.empty()) {
        EXPECT_FALSE(out.contains("Item")) << out.dump();
      } else {
        ASSERT_TRUE(out.contains("Item")) << consistent;
        EXPECT_EQ(out["Item"]["v"]["N"], want) << consistent;
      }
    }
  }
}

TEST_F(StaleReads, QueryScanAndBatchGetReadTheSameFormerState) {
  const std::vector<std::string> former = {"a=1", "b=1", "c=2", "e=1", "f=1"};
  const std::vector<std::string> current = {"a=2", "c=3", "d=1", "e=1", "f=2"};
  EXPECT_EQ(shown(h.run(query, table_query(false))["Items"]), former);
  EXPECT_EQ(paged(h, query, table_query(false)), former) << "pages follow the former state";
  EXPECT_EQ(shown(h.run(query, table_query(true))["Items"]), current);
  EXPECT_EQ(shown(h.run(scan, R"({"TableName": "tbl"})")["Items"]), former);
  EXPECT_EQ(shown(h.run(scan, R"({"TableName": "tbl", "ConsistentRead": true})")["Items"]), current);

  Value keys = Value::array({key("a"), key("b"), key("d")});
  Value eventual = h.run(batch_get_item, Value{{"RequestItems", {{"tbl", {{"Keys", keys}}}}}});
  EXPECT_EQ(shown(eventual["Responses"]["tbl"]), (std::vector<std::string>{"a=1", "b=1"}));
  Value consistent = h.run(
      batch_get_item, Value{{"RequestItems", {{"tbl", {{"Keys", keys}, {"ConsistentRead", true}}}}}});
  EXPECT_EQ(shown(consistent["Responses"]["tbl"]), (std::vector<std::string>{"a=2", "d=1"}));
}

TEST_F(StaleReads, IndexQueriesAreAlwaysStaleAndTheSwitchOffForgets) {
  EXPECT_EQ(shown(h.run(query, index_query("x"))["Items"]),
            (std::vector<std::string>{"a=1", "b=1", "c=2", "e=1", "f=1"}));
  EXPECT_TRUE(h.run(query, index_query("y"))["Items"].empty()) << "f has not moved yet";
  EXPECT_EQ(paged(h, query, index_query("x")).size(), 5u);

  set_stale(h, false);
  EXPECT_EQ(shown(h.run(query, index_query("x"))["Items"]),
            (std::vector<std::string>{"a=2", "c=3", "d=1", "e=1"}));
  EXPECT_EQ(shown(h.run(query, index_query("y"))["Items"]), (std::vector<std::string>{"f=2"}));
  EXPECT_EQ(get("b", false).contains("Item"), false);
  EXPECT_EQ(get("c", false)["Item"]["v"]["N"], "3");
}

TEST_F(StaleReads, ADroppedTableLeavesNoFormerItemsBehind) {
  h.run(delete_table, R"({"TableName": "tbl"})");
  make_indexed_table(h);
  EXPECT_TRUE(h.run(scan, R"({"TableName": "tbl"})")["Items"].empty());
  EXPECT_FALSE(get("b", false).contains("Item"));
}

// Waits until DescribeTable answers ACTIVE for the table and its indexes.
void wait_active(Harness& h, const char* table) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    Value d = h.run(describe_table, Value{{"TableName", table}})["Table"];
    bool active = d["TableStatus"] == "ACTIVE";
    for (const Value& i : d.value("GlobalSecondaryIndexes", Value::array())) {
      active = active && i["IndexStatus"] == "ACTIVE";
    }
    if (active) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << table << " did not turn ACTIVE";
}

std::string code_of(Harness& h, testing::Op op, const Value& req) { return h.error(op, req).code; }

// Long enough for the checks made while it lasts, however slow the machine.
constexpr int64_t kCreatingMs = 1500;

TEST(CreatingSwitch, NewTableIsCreatingAndUnusableUntilItsTimeIsUp) {
  Harness h;
  h.ctx().switches.creating_ms.store(kCreatingMs);
  make_indexed_table(h);
  Value d = h.run(describe_table, R"({"TableName": "tbl"})")["Table"];
  EXPECT_EQ(d["TableStatus"], "CREATING");
  EXPECT_EQ(d["GlobalSecondaryIndexes"][0]["IndexStatus"], "CREATING");
  EXPECT_EQ(code_of(h, put_item, Value{{"TableName", "tbl"}, {"Item", item("a", 1)}}),
            "ResourceNotFoundException");
  EXPECT_EQ(code_of(h, get_item, Value{{"TableName", "tbl"}, {"Key", key("a")}}),
            "ResourceNotFoundException");
  EXPECT_EQ(code_of(h, delete_table, Value::parse(R"({"TableName": "tbl"})")), "ResourceInUseException");
  EXPECT_EQ(code_of(h, update_table, Value::parse(R"({"TableName": "tbl", "BillingMode": "PROVISIONED",
      "ProvisionedThroughput": {"ReadCapacityUnits": 1, "WriteCapacityUnits": 1}})")),
            "ResourceInUseException");

  wait_active(h, "tbl");
  put(h, item("a", 1));
  EXPECT_EQ(h.run(get_item, Value{{"TableName", "tbl"}, {"Key", key("a")}})["Item"]["v"]["N"], "1");
}

TEST(CreatingSwitch, AddedIndexBuildsWhileTheTableStaysUsable) {
  Harness h;
  h.make_table("plain");
  h.run(put_item, R"({"TableName": "plain", "Item": {"pk": {"S": "c1"}, "sk": {"S": "a"}, "g": {"S": "x"}}})");
  h.ctx().switches.creating_ms.store(kCreatingMs);
  auto add_index = [](const char* name) {
    Value req = Value::parse(R"({"TableName": "plain",
      "AttributeDefinitions": [{"AttributeName": "g", "AttributeType": "S"}],
      "GlobalSecondaryIndexUpdates": [{"Create": {"Projection": {"ProjectionType": "ALL"},
        "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "g", "KeyType": "RANGE"}]}}]})");
    req["GlobalSecondaryIndexUpdates"][0]["Create"]["IndexName"] = name;
    return req;
  };
  Value reply = h.run(update_table, add_index("by-g"));
  EXPECT_EQ(reply["TableDescription"]["TableStatus"], "UPDATING");
  EXPECT_EQ(reply["TableDescription"]["GlobalSecondaryIndexes"][0]["IndexStatus"], "CREATING");
  EXPECT_EQ(code_of(h, update_table, add_index("by-g2")), "ResourceInUseException");
  const Value by_g = Value::parse(R"({"TableName": "plain", "IndexName": "by-g",
      "KeyConditionExpression": "pk = :p AND g = :g",
      "ExpressionAttributeValues": {":p": {"S": "c1"}, ":g": {"S": "x"}}})");
  ApiError e = h.error(query, by_g);
  EXPECT_EQ(e.code, "ValidationException");
  EXPECT_EQ(e.message, "Cannot read from backfilling global secondary index: by-g");
  EXPECT_TRUE(h.run(get_item, R"({"TableName": "plain", "Key": {"pk": {"S": "c1"}, "sk": {"S": "a"}}})")
                  .contains("Item"));

  wait_active(h, "plain");
  EXPECT_EQ(h.run(query, by_g)["Count"], 1);
  h.ctx().switches.creating_ms.store(0);
  EXPECT_EQ(h.run(update_table, add_index("by-g2"))["TableDescription"]["TableStatus"], "ACTIVE");
}

}  // namespace
}  // namespace nimbrel::ddb
