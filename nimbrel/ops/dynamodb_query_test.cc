#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nimbrel/ops/dynamodb_test_support.h"

namespace nimbrel::ddb {
namespace {

using testing::Harness;

void put(Harness& h, const std::string& table, Value item) {
  h.run(put_item, Value{{"TableName", table}, {"Item", std::move(item)}});
}

std::vector<std::string> sort_keys(const Value& reply, const char* type) {
  std::vector<std::string> out;
  for (const auto& item : reply["Items"]) out.push_back(item["sk"][type].get<std::string>());
  return out;
}

// Reads every page of a Query or Scan; returns the items in order.
std::vector<Value> all_pages(Harness& h, testing::Op op, Value req, int* pages = nullptr) {
  std::vector<Value> items;
  int n = 0;
  for (; n < 1000; ++n) {
    Value out = h.run(op, req);
    for (auto& i : out["Items"]) items.push_back(i);
    if (!out.contains("LastEvaluatedKey")) break;
    req["ExclusiveStartKey"] = out["LastEvaluatedKey"];
  }
  if (pages) *pages = n + 1;
  return items;
}

std::vector<Value> all_pages(Harness& h, testing::Op op, const char* json) {
  return all_pages(h, op, Value::parse(json));
}

TEST(Query, RangeConditionsAndOrderOnNumbers) {
  Harness h;
  h.make_table("events", "N");
  for (const char* sk : {"10", "-5", "2", "100", "0", "1.5", "-0.25"}) {
    put(h, "events", {{"pk", {{"S", "c1"}}}, {"sk", {{"N", sk}}}});
  }
  put(h, "events", {{"pk", {{"S", "c2"}}}, {"sk", {{"N", "1"}}}});
  struct Case {
    const char* cond;
    bool forward;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"pk = :c", true, {"-5", "-0.25", "0", "1.5", "2", "10", "100"}},
      {"pk = :c", false, {"100", "10", "2", "1.5", "0", "-0.25", "-5"}},
      {"pk = :c AND sk = :two", true, {"2"}},
      {"pk = :c AND sk < :two", true, {"-5", "-0.25", "0", "1.5"}},
      {"pk = :c AND sk <= :two", true, {"-5", "-0.25", "0", "1.5", "2"}},
      {"pk = :c AND sk > :two", true, {"10", "100"}},
      {"sk >= :two AND pk = :c", false, {"100", "10", "2"}},
      {"pk = :c AND sk BETWEEN :zero AND :ten", true, {"0", "1.5", "2", "10"}},
      {"(pk = :c) AND (:two < sk)", true, {"10", "100"}},
  };
  for (const auto& c : cases) {
    Value req{{"TableName", "events"},
              {"KeyConditionExpression", c.cond},
              {"ScanIndexForward", c.forward},
              {"ExpressionAttributeValues", {{":c", {{"S", "c1"}}}}}};
    std::string cond = c.cond;
    for (auto [ph, v] : {std::pair{":two", "2"}, {":zero", "0"}, {":ten", "10"}}) {
      if (cond.find(ph) != std::string::npos) req["ExpressionAttributeValues"][ph] = {{"N", v}};
    }
    Value out = h.run(query, req);
    EXPECT_EQ(sort_keys(out, "N"), c.want) << c.cond;
    EXPECT_EQ(out["Count"], c.want.size()) << c.cond;
  }
}

TEST(Query, StringSortKeysByBytesAndBeginsWith) {
  Harness h;
  h.make_table("docs");
  for (const char* sk : {"b", "a#2", "B", "a", "a#1", "ab", "a#", "\xC3\xA9"}) {
    put(h, "docs", {{"pk", {{"S", "c"}}}, {"sk", {{"S", sk}}}});
  }
  Value all = h.run(query, R"j({"TableName": "docs", "KeyConditionExpression": "pk = :c",
                               "ExpressionAttributeValues": {":c": {"S": "c"}}})j");
  EXPECT_EQ(sort_keys(all, "S"),
            (std::vector<std::string>{"B", "a", "a#", "a#1", "a#2", "ab", "b", "\xC3\xA9"}));
  Value pre = h.run(query, R"j({"TableName": "docs", "KeyConditionExpression": "pk = :c AND begins_with(sk, :p)",
                               "ExpressionAttributeValues": {":c": {"S": "c"}, ":p": {"S": "a#"}}})j");
  EXPECT_EQ(sort_keys(pre, "S"), (std::vector<std::string>{"a#", "a#1", "a#2"}));
}

TEST(Query, LegacyKeyConditionsReadWhatTheExpressionReads) {
  Harness h;
  h.make_table("docs");
  for (const char* sk : {"1", "2", "3", "ab", "ac", "b"}) put(h, "docs", {{"pk", {{"S", "k"}}}, {"sk", {{"S", sk}}}});
  put(h, "docs", {{"pk", {{"S", "other"}}}, {"sk", {{"S", "1"}}}});
  struct Case {
    const char* op;
    std::vector<const char*> values;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"EQ", {"2"}, {"2"}},
      {"LT", {"2"}, {"1"}},
      {"LE", {"2"}, {"1", "2"}},
      {"GT", {"ac"}, {"b"}},
      {"GE", {"ac"}, {"ac", "b"}},
      {"BETWEEN", {"2", "ab"}, {"2", "3", "ab"}},
      {"BEGINS_WITH", {"a"}, {"ab", "ac"}},
  };
  for (const auto& c : cases) {
    Value range{{"ComparisonOperator", c.op}, {"AttributeValueList", Value::array()}};
    for (const char* v : c.values) range["AttributeValueList"].push_back({{"S", v}});
    Value req{{"TableName", "docs"},
              {"KeyConditions",
               {{"pk", {{"ComparisonOperator", "EQ"}, {"AttributeValueList", {{{"S", "k"}}}}}},
                {"sk", range}}}};
    EXPECT_EQ(sort_keys(h.run(query, req), "S"), c.want) << c.op;
  }
  Value hash_only = Value::parse(R"j({"TableName": "docs", "ScanIndexForward": false,
      "KeyConditions": {"pk": {"ComparisonOperator": "EQ", "AttributeValueList": [{"S": "k"}]}}})j");
  EXPECT_EQ(sort_keys(h.run(query, hash_only), "S"),
            (std::vector<std::string>{"b", "ac", "ab", "3", "2", "1"}));

  const std::pair<const char*, std::string> refused[] = {
      {R"j({"pk": {"ComparisonOperator": "EQ", "AttributeValueList": [{"S": "k"}]},
            "sk": {"ComparisonOperator": "NE", "AttributeValueList": [{"S": "1"}]}})j",
       "Attempted conditional constraint is not an indexable operation"},
      {R"j({"pk": {"ComparisonOperator": "EQ", "AttributeValueList": [{"S": "k"}, {"S": "j"}]}})j",
       "One or more parameter values were invalid: Invalid number of argument(s) for the EQ "
       "ComparisonOperator"},
      {R"j({"pk": {"ComparisonOperator": "EQ", "AttributeValueList": [{"S": "k"}]},
            "sk": {"ComparisonOperator": "BETWEEN", "AttributeValueList": [{"S": "1"}]}})j",
       "One or more parameter values were invalid: Invalid number of argument(s) for the BETWEEN "
       "ComparisonOperator"},
      {R"j({"pk": {"ComparisonOperator": "LT", "AttributeValueList": [{"S": "k"}]}})j",
       "Query key condition not supported"},
      {R"j({"sk": {"ComparisonOperator": "EQ", "AttributeValueList": [{"S": "1"}]}})j",
       "Query condition missed key schema element: pk"},
      {R"j({"pk": {"ComparisonOperator": "EQ", "AttributeValueList": [{"N": "1"}]}})j",
       "One or more parameter values were invalid: Condition parameter type does not match schema "
       "type"},
      {R"j({"pk": {"ComparisonOperator": "SOON", "AttributeValueList": [{"S": "k"}]}})j",
       "1 validation error detected: Value 'SOON' at 'keyConditions.pk.member.comparisonOperator' "
       "failed to satisfy constraint: Member must satisfy enum value set: [IN, NULL, BETWEEN, LT, "
       "NOT_CONTAINS, EQ, GT, NOT_NULL, NE, LE, BEGINS_WITH, GE, CONTAINS]"},
  };
  for (const auto& [conditions, message] : refused) {
    Value req{{"TableName", "docs"}, {"KeyConditions", Value::parse(conditions)}};
    ApiError e = h.error(query, req);
    EXPECT_EQ(e.code, "ValidationException") << conditions;
    EXPECT_EQ(e.message, message) << conditions;
  }
  ApiError both = h.error(query, R"j({"TableName": "docs", "KeyConditionExpression": "pk = :k",
      "ExpressionAttributeValues": {":k": {"S": "k"}},
      "KeyConditions": {"pk": {"ComparisonOperator": "EQ", "AttributeValueList": [{"S": "k"}]}}})j");
  EXPECT_EQ(both.code, "ValidationException");
  EXPECT_EQ(both.message,
            "Can not use both expression and non-expression parameters in the same request: "
            "Non-expression parameters: {KeyConditions} Expression parameters: {KeyConditionExpression}");
  for (const char* legacy : {"QueryFilter", "ConditionalOperator"}) {
    Value req = Value::parse(R"j({"TableName": "docs",
        "KeyConditions": {"pk": {"ComparisonOperator": "EQ", "AttributeValueList": [{"S": "k"}]}}})j");
    req[legacy] = legacy == std::string("QueryFilter") ? Value::object() : Value("AND");
    ApiError e = h.error(query, req);
    EXPECT_EQ(e.code, "ValidationException") << legacy;
    EXPECT_EQ(e.message, fmt::format("The legacy parameter {} is not supported; use expressions", legacy));
  }
  Value projected = h.run(query, R"j({"TableName": "docs", "AttributesToGet": ["sk"],
      "KeyConditions": {"pk": {"ComparisonOperator": "EQ", "AttributeValueList": [{"S": "other"}]}}})j");
  EXPECT_EQ(projected["Items"], Value::parse(R"j([{"sk": {"S": "1"}}])j"));
}

TEST(Query, StartKeyMustMatchTheKeySchemaAndTheCondition) {
  Harness h;
  h.make_table("docs");
  for (const char* sk : {"a", "b", "c"}) put(h, "docs", {{"pk", {{"S", "k"}}}, {"sk", {{"S", sk}}}});
  const char* base = R"j({"TableName": "docs", "KeyConditionExpression": "pk = :k AND sk >= :b",
                          "ExpressionAttributeValues": {":k": {"S": "k"}, ":b": {"S": "b"}}})j";
  struct Case {
    const char* name;
    const char* start;
    std::string message;  // empty: accepted
  };
  const std::string invalid = "The provided starting key is invalid";
  const std::string outside =
      "The provided starting key is outside query boundaries based on provided conditions";
  const Case cases[] = {
      {"inside", R"j({"pk": {"S": "k"}, "sk": {"S": "b"}})j", ""},
      {"no_item_there", R"j({"pk": {"S": "k"}, "sk": {"S": "bb"}})j", ""},
      {"missing_range", R"j({"pk": {"S": "k"}})j", invalid},
      {"wrong_name", R"j({"pk": {"S": "k"}, "sq": {"S": "b"}})j", invalid},
      {"extra_attribute", R"j({"pk": {"S": "k"}, "sk": {"S": "b"}, "x": {"S": "1"}})j", invalid},
      {"wrong_type", R"j({"pk": {"S": "k"}, "sk": {"N": "1"}})j", invalid},
      {"other_partition", R"j({"pk": {"S": "j"}, "sk": {"S": "b"}})j", outside},
      {"before_the_range", R"j({"pk": {"S": "k"}, "sk": {"S": "a"}})j", outside},
  };
  for (const auto& c : cases) {
    Value req = Value::parse(base);
    req["ExclusiveStartKey"] = Value::parse(c.start);
    if (c.message.empty()) {
      EXPECT_EQ(sort_keys(h.run(query, req), "S"), (std::vector<std::string>{"c"})) << c.name;
      continue;
    }
    ApiError e = h.error(query, req);
    EXPECT_EQ(e.code, "ValidationException") << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
  }
  ApiError scan_error = h.error(scan, R"j({"TableName": "docs", "ExclusiveStartKey": {"pk": {"S": "k"}}})j");
  EXPECT_EQ(scan_error.code, "ValidationException");
  EXPECT_EQ(scan_error.message,
            "The provided starting key is invalid: The provided key element does not match the schema");
}

TEST(Query, LimitPagesThroughEverythingOnce) {
  Harness h;
  h.make_table("paged", "N");
  for (int i = 0; i < 53; ++i) {
    put(h, "paged", {{"pk", {{"S", "c"}}}, {"sk", {{"N", std::to_string(i)}}}, {"odd", {{"BOOL", i % 2 == 1}}}});
  }
  for (bool forward : {true, false}) {
    for (int limit : {1, 7, 53}) {
      Value req{{"TableName", "paged"},
                {"KeyConditionExpression", "pk = :c"},
                {"ExpressionAttributeValues", {{":c", {{"S", "c"}}}}},
                {"ScanIndexForward", forward},
                {"Limit", limit}};
      int pages = 0;
      auto items = all_pages(h, query, req, &pages);
      ASSERT_EQ(items.size(), 53u) << limit;
      for (int i = 0; i < 53; ++i) {
        int want = forward ? i : 52 - i;
        EXPECT_EQ(items[static_cast<size_t>(i)]["sk"]["N"], std::to_string(want));
      }
      // A page that reaches the end says so, even when it is exactly full.
      EXPECT_EQ(pages, (53 + limit - 1) / limit) << limit;
    }
  }
  // Limit counts items read, before the filter.
  Value filtered = h.run(query, R"j({"TableName": "paged", "KeyConditionExpression": "pk = :c",
      "FilterExpression": "odd = :t", "Limit": 10,
      "ExpressionAttributeValues": {":c": {"S": "c"}, ":t": {"BOOL": true}}})j");
  EXPECT_EQ(filtered["Count"], 5);
  EXPECT_EQ(filtered["ScannedCount"], 10);
  EXPECT_EQ(filtered["LastEvaluatedKey"], Value::parse(R"j({"pk": {"S": "c"}, "sk": {"N": "9"}})j"));
  Value counted = h.run(query, R"j({"TableName": "paged", "KeyConditionExpression": "pk = :c",
      "Select": "COUNT", "ExpressionAttributeValues": {":c": {"S": "c"}}})j");
  EXPECT_FALSE(counted.contains("Items"));
  EXPECT_EQ(counted["Count"], 53);
}

TEST(Query, PagesStopAtOneMegabyte) {
  Harness h;
  h.make_table("bulk", "N");
  const std::string payload(4000, 'p');
  for (int i = 0; i < 300; ++i) {
    put(h, "bulk", {{"pk", {{"S", "c"}}}, {"sk", {{"N", std::to_string(i)}}}, {"data", {{"S", payload}}}});
  }
  Value req = Value::parse(R"j({"TableName": "bulk", "KeyConditionExpression": "pk = :c",
                               "ExpressionAttributeValues": {":c": {"S": "c"}}})j");
  Value first = h.run(query, req);
  ASSERT_TRUE(first.contains("LastEvaluatedKey"));
  size_t n = first["Items"].size();
  // Each item is ~4 KB: the page holds about 1 MB of them.
  EXPECT_GE(n * 4000, 1000u * 1000u);
  EXPECT_LE(n * 4000, 1024u * 1024u + 4100u);
  EXPECT_EQ(first["LastEvaluatedKey"]["sk"]["N"], std::to_string(n - 1));
  int pages = 0;
  auto items = all_pages(h, query, req, &pages);
  EXPECT_EQ(items.size(), 300u);
  EXPECT_EQ(pages, 2);
  std::set<std::string> distinct;
  for (const auto& i : items) distinct.insert(i["sk"]["N"].get<std::string>());
  EXPECT_EQ(distinct.size(), 300u);
  Value scanned = h.run(scan, R"j({"TableName": "bulk"})j");
  EXPECT_EQ(scanned["Items"].size(), n);
}

class IndexReads : public ::testing::Test {
 protected:
  void SetUp() override {
    h.run(create_table, R"j({"TableName": "records", "BillingMode": "PAY_PER_REQUEST",
      "AttributeDefinitions": [{"AttributeName": "corp_id", "AttributeType": "S"},
        {"AttributeName": "sk", "AttributeType": "S"}, {"AttributeName": "gk", "AttributeType": "S"}],
      "KeySchema": [{"AttributeName": "corp_id", "KeyType": "HASH"}, {"AttributeName": "sk", "KeyType": "RANGE"}],
      "GlobalSecondaryIndexes": [
        {"IndexName": "by_gk", "Projection": {"ProjectionType": "ALL"},
         "KeySchema": [{"AttributeName": "corp_id", "KeyType": "HASH"}, {"AttributeName": "gk", "KeyType": "RANGE"}]},
        {"IndexName": "keys", "Projection": {"ProjectionType": "KEYS_ONLY"},
         "KeySchema": [{"AttributeName": "gk", "KeyType": "HASH"}]}]})j");
    // 20 items in corp A; every other one carries gk, cycling over 3 values.
    for (int i = 0; i < 20; ++i) {
      Value item{{"corp_id", {{"S", "A"}}}, {"sk", {{"S", fmt_sk(i)}}}, {"n", {{"N", std::to_string(i)}}}};
      if (i % 2 == 0) item["gk"] = {{"S", "g" + std::to_string(i % 3)}};
      put(h, "records", item);
    }
    put(h, "records", Value::parse(R"j({"corp_id": {"S": "B"}, "sk": {"S": "x"}, "gk": {"S": "g0"}})j"));
  }
  static std::string fmt_sk(int i) { return (i < 10 ? "r0" : "r") + std::to_string(i); }
  Harness h;
};

TEST_F(IndexReads, QueryOnTheIndexIsSparseAndOrderedByIndexKey) {
  Value out = h.run(query, R"j({"TableName": "records", "IndexName": "by_gk",
      "KeyConditionExpression": "corp_id = :c", "ExpressionAttributeValues": {":c": {"S": "A"}}})j");
  ASSERT_EQ(out["Count"], 10);
  std::vector<std::string> order;
  for (const auto& i : out["Items"]) order.push_back(i["gk"]["S"].get<std::string>() + "/" + i["sk"]["S"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"g0/r00", "g0/r06", "g0/r12", "g0/r18", "g1/r04", "g1/r10",
                                             "g1/r16", "g2/r02", "g2/r08", "g2/r14"}));
  Value eq = h.run(query, R"j({"TableName": "records", "IndexName": "by_gk",
      "KeyConditionExpression": "corp_id = :c AND #gk = :v", "ExpressionAttributeNames": {"#gk": "gk"},
      "ExpressionAttributeValues": {":c": {"S": "A"}, ":v": {"S": "g1"}}})j");
  EXPECT_EQ(eq["Count"], 3);
  EXPECT_EQ(eq["Items"][0]["n"]["N"], "4");  // ALL projection carries every attribute
}

TEST_F(IndexReads, IndexPagingWithRepeatedIndexKeys) {
  Value req = Value::parse(R"j({"TableName": "records", "IndexName": "by_gk", "Limit": 3,
      "KeyConditionExpression": "corp_id = :c", "ExpressionAttributeValues": {":c": {"S": "A"}}})j");
  Value first = h.run(query, req);
  // The token carries the table key and the index key.
  EXPECT_EQ(first["LastEvaluatedKey"],
            Value::parse(R"j({"corp_id": {"S": "A"}, "sk": {"S": "r12"}, "gk": {"S": "g0"}})j"));
  auto items = all_pages(h, query, req);
  std::set<std::string> seen;
  for (const auto& i : items) seen.insert(i["sk"]["S"].get<std::string>());
  EXPECT_EQ(items.size(), 10u);
  EXPECT_EQ(seen.size(), 10u);
  req["ScanIndexForward"] = false;
  auto back = all_pages(h, query, req);
  ASSERT_EQ(back.size(), 10u);
  EXPECT_EQ(back.front()["sk"]["S"], "r14");
  EXPECT_EQ(back.back()["sk"]["S"], "r00");
}

TEST_F(IndexReads, KeysOnlyIndexAndScans) {
  Value out = h.run(query, R"j({"TableName": "records", "IndexName": "keys",
      "KeyConditionExpression": "gk = :v", "ExpressionAttributeValues": {":v": {"S": "g0"}}})j");
  ASSERT_EQ(out["Count"], 5);  // four in A and one in B
  EXPECT_EQ(out["Items"][0], Value::parse(R"j({"corp_id": {"S": "A"}, "sk": {"S": "r00"}, "gk": {"S": "g0"}})j"));

  EXPECT_EQ(all_pages(h, scan, R"j({"TableName": "records", "IndexName": "by_gk", "Limit": 4})j").size(), 11u);
  auto table = all_pages(h, scan, R"j({"TableName": "records", "Limit": 6})j");
  EXPECT_EQ(table.size(), 21u);
  Value filtered = h.run(scan, R"j({"TableName": "records", "FilterExpression": "n >= :x",
      "ExpressionAttributeValues": {":x": {"N": "15"}}})j");
  EXPECT_EQ(filtered["Count"], 5);
  EXPECT_EQ(filtered["ScannedCount"], 21);
  // Segments split the table: together they hold every item once.
  std::multiset<std::string> keys;
  for (int s = 0; s < 3; ++s) {
    Value req{{"TableName", "records"}, {"Segment", s}, {"TotalSegments", 3}, {"Limit", 2}};
    for (const auto& i : all_pages(h, scan, req)) {
      keys.insert(i["corp_id"]["S"].get<std::string>() + i["sk"]["S"].get<std::string>());
    }
  }
  EXPECT_EQ(keys.size(), 21u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 21u);
  // A segment holds whole partitions: of the table, or of the index read.
  struct Split {
    const char* index;
    const char* hash;
    size_t items;
  };
  for (const Split& split : {Split{"", "corp_id", 21}, Split{"keys", "gk", 11}}) {
    std::map<std::string, std::set<int>> segments_of;
    size_t seen = 0;
    for (int s = 0; s < 3; ++s) {
      Value req{{"TableName", "records"}, {"Segment", s}, {"TotalSegments", 3}, {"Limit", 2}};
      if (*split.index) req["IndexName"] = split.index;
      for (const auto& i : all_pages(h, scan, req)) {
        segments_of[i[split.hash]["S"].get<std::string>()].insert(s);
        ++seen;
      }
    }
    EXPECT_EQ(seen, split.items) << split.hash;
    for (const auto& [hash, in] : segments_of) {
      EXPECT_EQ(in.size(), 1u) << split.hash << " " << hash;
    }
  }
}

// Every way of rewriting an item moves its index entry: the new index key
// finds it, and no entry is left under the old one.
TEST_F(IndexReads, RewritesMoveTheIndexEntry) {
  auto item = [](const std::string& gk) {
    Value v = Value::parse(R"j({"corp_id": {"S": "A"}, "sk": {"S": "r00"}})j");
    if (!gk.empty()) v["gk"] = {{"S", gk}};
    return v;
  };
  auto put_req = [&](const std::string& gk) {
    return Value{{"TableName", "records"}, {"Item", item(gk)}};
  };
  auto update_req = [&](const char* expression) {
    return Value{{"TableName", "records"}, {"Key", item("")}, {"UpdateExpression", expression},
                 {"ExpressionAttributeValues", {{":v", {{"S", "u1"}}}}}};
  };
  Value conditional = put_req("p2");
  conditional["ConditionExpression"] = "attribute_exists(sk)";
  conditional["ReturnValues"] = "ALL_OLD";
  Value removing = update_req("REMOVE gk");
  removing.erase("ExpressionAttributeValues");
  auto batch = [](const char* kind, const char* member, Value v) {
    return Value{{"RequestItems", {{"records", {{{kind, {{member, std::move(v)}}}}}}}}};
  };
  struct Step {
    const char* name;
    testing::Op op;
    Value req;
    std::string gk;  // the item's index key after the step; empty: out of the index
  };
  const Step steps[] = {
      {"put", put_item, put_req("p1"), "p1"},
      {"conditional put", put_item, conditional, "p2"},
      {"update", update_item, update_req("SET gk = :v"), "u1"},
      {"update removing", update_item, removing, ""},
      {"put back", put_item, put_req("p3"), "p3"},
      {"batch put", batch_write_item, batch("PutRequest", "Item", item("b1")), "b1"},
      {"transaction put", transact_write_items,
       Value{{"TransactItems", {{{"Put", put_req("t1")}}}}}, "t1"},
      {"batch delete", batch_write_item, batch("DeleteRequest", "Key", item("")), ""},
  };
  for (const Step& step : steps) {
    h.run(step.op, step.req);
    std::vector<std::string> under;
    for (const auto& i : all_pages(h, scan, R"j({"TableName": "records", "IndexName": "keys"})j")) {
      if (i["sk"]["S"] != "r00") continue;
      under.push_back(i.contains("gk") ? i["gk"]["S"].get<std::string>() : "(no gk)");
    }
    EXPECT_EQ(under, step.gk.empty() ? std::vector<std::string>{}
                                     : std::vector<std::string>{step.gk})
        << step.name;
  }
}

TEST_F(IndexReads, RefusesBadReadsWithTheirCodes) {
  struct Case {
    const char* name;
    testing::Op op;
    const char* req;
    const char* code;
  };
  const Case cases[] = {
      {"unknown_index", query,
       R"j({"TableName": "records", "IndexName": "nope", "KeyConditionExpression": "corp_id = :c",
           "ExpressionAttributeValues": {":c": {"S": "A"}}})j", "ValidationException"},
      {"scan_unknown_index", scan, R"j({"TableName": "records", "IndexName": "nope"})j", "ValidationException"},
      {"unknown_table", query,
       R"j({"TableName": "nope", "KeyConditionExpression": "corp_id = :c",
           "ExpressionAttributeValues": {":c": {"S": "A"}}})j", "ResourceNotFoundException"},
      {"no_key_condition", query, R"j({"TableName": "records"})j", "ValidationException"},
      {"range_only", query,
       R"j({"TableName": "records", "KeyConditionExpression": "sk = :c",
           "ExpressionAttributeValues": {":c": {"S": "A"}}})j", "ValidationException"},
      {"non_key_attribute", query,
       R"j({"TableName": "records", "KeyConditionExpression": "corp_id = :c AND n = :c",
           "ExpressionAttributeValues": {":c": {"S": "A"}}})j", "ValidationException"},
      {"or", query,
       R"j({"TableName": "records", "KeyConditionExpression": "corp_id = :c OR sk = :c",
           "ExpressionAttributeValues": {":c": {"S": "A"}}})j", "ValidationException"},
      {"hash_not_equality", query,
       R"j({"TableName": "records", "KeyConditionExpression": "corp_id > :c",
           "ExpressionAttributeValues": {":c": {"S": "A"}}})j", "ValidationException"},
      {"wrong_key_type", query,
       R"j({"TableName": "records", "KeyConditionExpression": "corp_id = :c",
           "ExpressionAttributeValues": {":c": {"N": "1"}}})j", "ValidationException"},
      {"filter_on_key", query,
       R"j({"TableName": "records", "KeyConditionExpression": "corp_id = :c", "FilterExpression": "sk = :c",
           "ExpressionAttributeValues": {":c": {"S": "A"}}})j", "ValidationException"},
      {"start_outside_query", query,
       R"j({"TableName": "records", "KeyConditionExpression": "corp_id = :c",
           "ExclusiveStartKey": {"corp_id": {"S": "B"}, "sk": {"S": "x"}},
           "ExpressionAttributeValues": {":c": {"S": "A"}}})j", "ValidationException"},
      {"start_missing_index_key", query,
       R"j({"TableName": "records", "IndexName": "by_gk", "KeyConditionExpression": "corp_id = :c",
           "ExclusiveStartKey": {"corp_id": {"S": "A"}, "sk": {"S": "x"}},
           "ExpressionAttributeValues": {":c": {"S": "A"}}})j", "ValidationException"},
      {"limit_zero", scan, R"j({"TableName": "records", "Limit": 0})j", "ValidationException"},
      {"consistent_on_index", scan,
       R"j({"TableName": "records", "IndexName": "by_gk", "ConsistentRead": true})j", "ValidationException"},
      {"segment_without_total", scan, R"j({"TableName": "records", "Segment": 0})j", "ValidationException"},
      {"segment_out_of_range", scan, R"j({"TableName": "records", "Segment": 3, "TotalSegments": 3})j",
       "ValidationException"},
      {"malformed_filter", scan, R"j({"TableName": "records", "FilterExpression": "n ="})j",
       "ValidationException"},
      {"unused_value", scan,
       R"j({"TableName": "records", "ExpressionAttributeValues": {":c": {"S": "A"}}})j", "ValidationException"},
      {"bad_select", scan, R"j({"TableName": "records", "Select": "SOME"})j", "ValidationException"},
      {"begins_with_on_number", query,
       R"j({"TableName": "events", "KeyConditionExpression": "pk = :c AND begins_with(sk, :n)",
           "ExpressionAttributeValues": {":c": {"S": "A"}, ":n": {"N": "1"}}})j", "ValidationException"},
  };
  h.make_table("events", "N");
  for (const auto& c : cases) {
    ApiError e = h.error(c.op, c.req);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.message;
    EXPECT_EQ(e.status, 400) << c.name;
  }
}

}  // namespace
}  // namespace nimbrel::ddb
