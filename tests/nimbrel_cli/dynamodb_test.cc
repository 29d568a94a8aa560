// DynamoDB through the AWS CLI: tables, conditional writes, ADD, queries on
// the table and on (backfilled, sparse) global secondary indexes, paging,
// batches and all-or-nothing transactions.
#include <algorithm>
#include <set>
#include <utility>

#include "tests/nimbrel_cli/cli_test.h"

namespace tby::testing {
namespace {

Value s(const std::string& text) { return Value{{"S", text}}; }
Value n(const std::string& digits) { return Value{{"N", digits}}; }
Value key(const std::string& corp, const std::string& sk) {
  return Value{{"corp_id", s(corp)}, {"sk", s(sk)}};
}

// (corp_id, sk) of each item, in reply order.
std::vector<std::pair<std::string, std::string>> keys_of(const Value& items) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& item : items) out.emplace_back(item["corp_id"]["S"], item["sk"]["S"]);
  return out;
}

class DynamoDbCli : public CliTest {
 protected:
  // corp_id HASH + sk RANGE, on demand, with the index by_kind (kind HASH,
  // sk RANGE, all attributes).
  Value create_table(const std::string& table) {
    Value attrs = Value::array({
        {{"AttributeName", "corp_id"}, {"AttributeType", "S"}},
        {{"AttributeName", "sk"}, {"AttributeType", "S"}},
        {{"AttributeName", "kind"}, {"AttributeType", "S"}},
    });
    Value key_schema = Value::array({
        {{"AttributeName", "corp_id"}, {"KeyType", "HASH"}},
        {{"AttributeName", "sk"}, {"KeyType", "RANGE"}},
    });
    Value gsi = Value::array({{
        {"IndexName", "by_kind"},
        {"KeySchema", Value::array({{{"AttributeName", "kind"}, {"KeyType", "HASH"}},
                                    {{"AttributeName", "sk"}, {"KeyType", "RANGE"}}})},
        {"Projection", {{"ProjectionType", "ALL"}}},
    }});
    return ok({"dynamodb", "create-table", "--table-name", table, "--attribute-definitions",
               attrs.dump(), "--key-schema", key_schema.dump(), "--billing-mode", "PAY_PER_REQUEST",
               "--global-secondary-indexes", gsi.dump()});
  }

  Value get_item(const std::string& table, const Value& k) {
    return ok(
        {"dynamodb", "get-item", "--table-name", table, "--key", k.dump(), "--consistent-read"});
  }

  Value query(const std::string& table, const std::string& condition, const Value& values,
              std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"dynamodb",
                                     "query",
                                     "--table-name",
                                     table,
                                     "--key-condition-expression",
                                     condition,
                                     "--expression-attribute-values",
                                     values.dump()};
    args.insert(args.end(), extra.begin(), extra.end());
    return ok(std::move(args));
  }
};

TEST_F(DynamoDbCli, TablesAreCreatedDescribedListedAndDeleted) {
  std::string table = unique("cli-tables-a");
  Value made = create_table(table)["TableDescription"];
  EXPECT_EQ(made["TableName"], table);
  EXPECT_TRUE(made["TableStatus"] == "CREATING" || made["TableStatus"] == "ACTIVE") << made;
  EXPECT_EQ(made["KeySchema"][0], Value({{"AttributeName", "corp_id"}, {"KeyType", "HASH"}}));
  EXPECT_EQ(made["KeySchema"][1], Value({{"AttributeName", "sk"}, {"KeyType", "RANGE"}}));
  EXPECT_EQ(made["BillingModeSummary"]["BillingMode"], "PAY_PER_REQUEST");
  EXPECT_TRUE(made["TableArn"].get<std::string>().ends_with(":table/" + table)) << made;
  ASSERT_EQ(made["GlobalSecondaryIndexes"].size(), 1u) << made;
  EXPECT_EQ(made["GlobalSecondaryIndexes"][0]["IndexName"], "by_kind");
  EXPECT_EQ(made["GlobalSecondaryIndexes"][0]["Projection"]["ProjectionType"], "ALL");
  refused({"dynamodb", "create-table", "--table-name", table, "--attribute-definitions",
           "AttributeName=corp_id,AttributeType=S", "--key-schema",
           "AttributeName=corp_id,KeyType=HASH", "--billing-mode", "PAY_PER_REQUEST"},
          "ResourceInUseException");

  Value described = ok({"dynamodb", "describe-table", "--table-name", table})["Table"];
  EXPECT_EQ(described["TableName"], table);
  EXPECT_EQ(described["TableStatus"], "ACTIVE");
  EXPECT_EQ(described["ItemCount"], 0);
  EXPECT_EQ(described["KeySchema"], made["KeySchema"]);

  std::vector<std::string> mine = {table, unique("cli-tables-b"), unique("cli-tables-c")};
  create_table(mine[1]);
  create_table(mine[2]);

  // The CLI's paginator, one table per request: every name once, in order.
  Value all = ok({"dynamodb", "list-tables", "--page-size", "1"})["TableNames"];
  std::vector<std::string> names = all.get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << all;
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << all;
  for (const auto& t : mine) EXPECT_NE(std::find(names.begin(), names.end(), t), names.end()) << t;

  // By tokens: the pages joined are the whole list.
  Value first = ok({"dynamodb", "list-tables", "--max-items", "2"});
  ASSERT_EQ(first["TableNames"].size(), 2u) << first;
  ASSERT_TRUE(first.contains("NextToken")) << first;
  Value rest =
      ok({"dynamodb", "list-tables", "--starting-token", first["NextToken"].get<std::string>()});
  std::vector<std::string> joined = first["TableNames"].get<std::vector<std::string>>();
  for (const auto& t : rest["TableNames"]) joined.push_back(t);
  EXPECT_EQ(joined, names);

  Value gone = ok({"dynamodb", "delete-table", "--table-name", table})["TableDescription"];
  EXPECT_EQ(gone["TableName"], table);
  refused({"dynamodb", "describe-table", "--table-name", table}, "ResourceNotFoundException");
  refused({"dynamodb", "delete-table", "--table-name", table}, "ResourceNotFoundException");
}

TEST_F(DynamoDbCli, ConditionalPutUpdateAddAndDelete) {
  std::string table = unique("cli-items");
  create_table(table);
  Value item = key("c1", "child#1");
  item["name"] = s("Ada");
  item["n"] = n("5");
  item["tags"] = Value{{"SS", {"a", "b"}}};
  std::vector<std::string> put = {
      "dynamodb", "put-item",  "--table-name",           table,
      "--item",   item.dump(), "--condition-expression", "attribute_not_exists(sk)"};
  EXPECT_EQ(ok(put), Value::object());
  CliResult again = refused(put, "ConditionalCheckFailedException");
  EXPECT_NE(again.err.find("when calling the PutItem operation"), std::string::npos) << again.err;

  Value got = get_item(table, key("c1", "child#1"))["Item"];
  ASSERT_TRUE(got.is_object()) << got;
  auto tags = got["tags"]["SS"].get<std::vector<std::string>>();
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  got.erase("tags");
  item.erase("tags");
  EXPECT_EQ(unordered(got), unordered(item));

  std::vector<std::string> add = {"dynamodb",
                                  "update-item",
                                  "--table-name",
                                  table,
                                  "--key",
                                  "",
                                  "--update-expression",
                                  "ADD #n :one",
                                  "--expression-attribute-names",
                                  R"({"#n":"n"})",
                                  "--expression-attribute-values",
                                  R"({":one":{"N":"1"}})",
                                  "--return-values",
                                  "ALL_NEW"};
  add[5] = key("c1", "child#1").dump();
  Value added = ok(add)["Attributes"];
  EXPECT_EQ(added["n"], n("6"));
  EXPECT_EQ(added["name"], s("Ada"));
  // ADD on a missing item makes it, counting from zero.
  add[5] = key("c1", "counter").dump();
  Value fresh = ok(add)["Attributes"];
  EXPECT_EQ(unordered(fresh),
            unordered({{"corp_id", s("c1")}, {"sk", s("counter")}, {"n", n("1")}}))
      << fresh;

  refused({"dynamodb", "update-item", "--table-name", table, "--key", key("c1", "absent").dump(),
           "--update-expression", "SET #nm = :v", "--condition-expression", "attribute_exists(sk)",
           "--expression-attribute-names", R"({"#nm":"name"})", "--expression-attribute-values",
           R"({":v":{"S":"x"}})"},
          "ConditionalCheckFailedException");
  EXPECT_EQ(get_item(table, key("c1", "absent")), Value::object());

  Value old =
      ok({"dynamodb", "update-item", "--table-name", table, "--key", key("c1", "child#1").dump(),
          "--update-expression", "SET #nm = :v REMOVE tags", "--expression-attribute-names",
          R"({"#nm":"name"})", "--expression-attribute-values", R"({":v":{"S":"Grace"}})",
          "--return-values", "UPDATED_OLD"})["Attributes"];
  EXPECT_EQ(old["name"], s("Ada"));
  EXPECT_TRUE(old.contains("tags")) << old;
  EXPECT_FALSE(old.contains("n")) << old;

  refused(
      {"dynamodb", "put-item", "--table-name", table, "--item", Value{{"corp_id", s("c1")}}.dump()},
      "ValidationException");
  refused({"dynamodb", "delete-item", "--table-name", table, "--key", key("c1", "absent").dump(),
           "--condition-expression", "attribute_exists(sk)"},
          "ConditionalCheckFailedException");
  Value deleted = ok({"dynamodb", "delete-item", "--table-name", table, "--key",
                      key("c1", "child#1").dump(), "--return-values", "ALL_OLD"})["Attributes"];
  EXPECT_EQ(deleted["name"], s("Grace"));
  EXPECT_EQ(deleted["n"], n("6"));
  EXPECT_FALSE(deleted.contains("tags")) << deleted;
  EXPECT_EQ(get_item(table, key("c1", "child#1")), Value::object());
}

TEST_F(DynamoDbCli, QueriesScansAndIndexes) {
  std::string table = unique("cli-query");
  create_table(table);
  auto put = [](const std::string& corp, const std::string& sk, Value extra) {
    Value item = key(corp, sk);
    for (auto& [name, value] : extra.items()) item[name] = value;
    return Value{{"PutRequest", {{"Item", item}}}};
  };
  Value batch = {{table,
                  {put("c1", "child#1", {{"kind", s("child")}, {"room", s("r1")}}),
                   put("c1", "child#2", {{"kind", s("child")}, {"name", s("Bo")}}),
                   put("c1", "room#1", {{"kind", s("room")}}),
                   put("c1", "note#1", {{"text", s("no kind: not in by_kind")}}),
                   put("c2", "child#1", {{"kind", s("child")}, {"room", s("r1")}}),
                   put("c2", "scratch", {{"kind", s("child")}})}}};
  Value wrote = ok({"dynamodb", "batch-write-item", "--request-items", batch.dump()});
  EXPECT_EQ(wrote["UnprocessedItems"], Value::object()) << wrote;
  Value removal = {{table, {{{"DeleteRequest", {{"Key", key("c2", "scratch")}}}}}}};
  ok({"dynamodb", "batch-write-item", "--request-items", removal.dump()});

  Value c1 = {{":c", s("c1")}, {":p", s("child#")}};
  Value children = query(table, "corp_id = :c AND begins_with(sk, :p)", c1);
  EXPECT_EQ(children["Count"], 2);
  EXPECT_EQ(keys_of(children["Items"]), (std::vector<std::pair<std::string, std::string>>{
                                            {"c1", "child#1"}, {"c1", "child#2"}}));
  Value backwards =
      query(table, "corp_id = :c AND begins_with(sk, :p)", c1, {"--no-scan-index-forward"});
  EXPECT_EQ(keys_of(backwards["Items"]), (std::vector<std::pair<std::string, std::string>>{
                                             {"c1", "child#2"}, {"c1", "child#1"}}));

  // One item per request through the CLI's paginator, both ways, then by
  // its tokens.
  Value forwards = query(table, "corp_id = :c", {{":c", s("c1")}}, {"--page-size", "1"});
  EXPECT_EQ(forwards["Count"], 4);
  EXPECT_EQ(keys_of(forwards["Items"]),
            (std::vector<std::pair<std::string, std::string>>{
                {"c1", "child#1"}, {"c1", "child#2"}, {"c1", "note#1"}, {"c1", "room#1"}}));
  Value paged = query(table, "corp_id = :c", {{":c", s("c1")}},
                      {"--page-size", "1", "--no-scan-index-forward"});
  EXPECT_EQ(paged["Count"], 4);
  EXPECT_EQ(keys_of(paged["Items"]),
            (std::vector<std::pair<std::string, std::string>>{
                {"c1", "room#1"}, {"c1", "note#1"}, {"c1", "child#2"}, {"c1", "child#1"}}));
  Value page = query(table, "corp_id = :c", {{":c", s("c1")}}, {"--max-items", "3"});
  ASSERT_TRUE(page.contains("NextToken")) << page;
  Value next =
      query(table, "corp_id = :c", {{":c", s("c1")}},
            {"--max-items", "3", "--starting-token", page["NextToken"].get<std::string>()});
  EXPECT_EQ(keys_of(next["Items"]),
            (std::vector<std::pair<std::string, std::string>>{{"c1", "room#1"}}));
  EXPECT_FALSE(next.contains("NextToken")) << next;

  // The index is sparse: the note has no kind; its items carry every attribute.
  Value by_kind = query(table, "kind = :k", {{":k", s("child")}}, {"--index-name", "by_kind"});
  auto kinds = keys_of(by_kind["Items"]);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::pair<std::string, std::string>>{
                       {"c1", "child#1"}, {"c1", "child#2"}, {"c2", "child#1"}}));
  for (const auto& item : by_kind["Items"]) {
    if (item["sk"] == s("child#2")) {
      EXPECT_EQ(item["name"], s("Bo"));
    }
  }
  EXPECT_EQ(query(table, "kind = :k", {{":k", s("room")}}, {"--index-name", "by_kind"})["Count"],
            1);
  Value index_scan = ok({"dynamodb", "scan", "--table-name", table, "--index-name", "by_kind"});
  EXPECT_EQ(index_scan["Count"], 4);

  Value filtered = ok({"dynamodb", "scan", "--table-name", table, "--filter-expression",
                       "attribute_not_exists(kind)"});
  EXPECT_EQ(keys_of(filtered["Items"]),
            (std::vector<std::pair<std::string, std::string>>{{"c1", "note#1"}}));
  EXPECT_EQ(filtered["ScannedCount"], 5);
  EXPECT_EQ(ok({"dynamodb", "scan", "--table-name", table, "--select", "COUNT", "--page-size",
                "2"})["Count"],
            5);

  // A new index is filled from the items already there.
  Value gsi_update = Value::array(
      {{{"Create",
         {{"IndexName", "by_room"},
          {"KeySchema", Value::array({{{"AttributeName", "room"}, {"KeyType", "HASH"}}})},
          {"Projection", {{"ProjectionType", "KEYS_ONLY"}}}}}}});
  Value updated = ok({"dynamodb", "update-table", "--table-name", table, "--attribute-definitions",
                      "AttributeName=room,AttributeType=S", "--global-secondary-index-updates",
                      gsi_update.dump()});
  std::set<std::string> index_names;
  for (const auto& gsi : updated["TableDescription"]["GlobalSecondaryIndexes"]) {
    index_names.insert(gsi["IndexName"]);
  }
  EXPECT_EQ(index_names, (std::set<std::string>{"by_kind", "by_room"})) << updated;
  Value by_room = query(table, "room = :r", {{":r", s("r1")}}, {"--index-name", "by_room"});
  auto rooms = keys_of(by_room["Items"]);
  std::sort(rooms.begin(), rooms.end());
  EXPECT_EQ(rooms, (std::vector<std::pair<std::string, std::string>>{{"c1", "child#1"},
                                                                     {"c2", "child#1"}}));
  for (const auto& item : by_room["Items"]) {
    EXPECT_EQ(item.size(), 3u) << "KEYS_ONLY projects the table and index keys: " << item;
  }
  refused({"dynamodb", "query", "--table-name", table, "--index-name", "by_nothing",
           "--key-condition-expression", "room = :r", "--expression-attribute-values",
           R"({":r":{"S":"r1"}})"},
          "ValidationException");

  Value wanted = {{table, {{"Keys", {key("c1", "room#1"), key("c9", "absent")}}}}};
  Value fetched = ok({"dynamodb", "batch-get-item", "--request-items", wanted.dump()});
  EXPECT_EQ(keys_of(fetched["Responses"][table]),
            (std::vector<std::pair<std::string, std::string>>{{"c1", "room#1"}}));
}

TEST_F(DynamoDbCli, PagesStopAtOneMegabyte) {
  std::string table = unique("cli-megabyte");
  create_table(table);
  constexpr int kItems = 15;  // of about 100 KB each: two pages
  Value puts = Value::array();
  for (int i = 0; i < kItems; ++i) {
    Value item = key("c1", fmt::format("doc#{:02}", i));
    item["body"] = s(std::string(100 * 1000, static_cast<char>('a' + i)));
    puts.push_back({{"PutRequest", {{"Item", item}}}});
  }
  // Too long for one argument; the CLI reads it from a file.
  std::string request = cli_->write_file("batch.json", Value{{table, puts}}.dump());
  EXPECT_EQ(ok({"dynamodb", "batch-write-item", "--request-items",
                "file://" + request})["UnprocessedItems"],
            Value::object());

  Value first = ok({"dynamodb", "scan", "--table-name", table, "--no-paginate"});
  EXPECT_GE(first["Count"], 10);
  EXPECT_LT(first["Count"], kItems);
  ASSERT_TRUE(first.contains("LastEvaluatedKey")) << first["Count"];
  Value rest = ok({"dynamodb", "scan", "--table-name", table, "--no-paginate",
                   "--exclusive-start-key", first["LastEvaluatedKey"].dump()});
  EXPECT_EQ(first["Count"].get<int>() + rest["Count"].get<int>(), kItems);
  EXPECT_FALSE(rest.contains("LastEvaluatedKey")) << rest["Count"];

  Value whole = query(table, "corp_id = :c", {{":c", s("c1")}}, {"--projection-expression", "sk"});
  std::vector<std::pair<std::string, std::string>> expected;
  for (int i = 0; i < kItems; ++i) expected.emplace_back("c1", fmt::format("doc#{:02}", i));
  EXPECT_EQ(whole["Count"], kItems);
  ASSERT_EQ(whole["Items"].size(), size_t(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(whole["Items"][i]["sk"], s(expected[i].second));
}

// What the CLI prints for --debug: the reply body as Python bytes, b'...'.
Value debug_reply_body(const std::string& err, const std::string& marker) {
  size_t at = err.find(marker);
  if (at == std::string::npos) return Value();
  size_t body = err.find("Response body:\nb'", at);
  if (body == std::string::npos) return Value();
  body += std::string_view("Response body:\nb'").size();
  size_t end = err.find("'\n", body);
  if (end == std::string::npos) return Value();
  return Value::parse(err.substr(body, end - body), nullptr, false);
}

TEST_F(DynamoDbCli, TransactionsAreAllOrNothing) {
  std::string table = unique("cli-transact");
  create_table(table);
  Value one = key("c1", "child#1");
  one["n"] = n("1");
  Value two = key("c1", "child#2");
  two["n"] = n("3");
  for (const Value& item : {one, two}) {
    ok({"dynamodb", "put-item", "--table-name", table, "--item", item.dump()});
  }

  Value added = key("c1", "child#9");
  Value failing = Value::array({
      {{"Put", {{"TableName", table}, {"Item", added}}}},
      {{"Update",
        {{"TableName", table},
         {"Key", key("c1", "child#1")},
         {"UpdateExpression", "SET n = n + :one"},
         {"ExpressionAttributeValues", {{":one", n("1")}}}}}},
      {{"ConditionCheck",
        {{"TableName", table},
         {"Key", key("c1", "child#2")},
         {"ConditionExpression", "n = :zero"},
         {"ExpressionAttributeValues", {{":zero", n("0")}}},
         {"ReturnValuesOnConditionCheckFailure", "ALL_OLD"}}}},
  });
  std::vector<std::string> transact = {"dynamodb", "transact-write-items", "--transact-items",
                                       failing.dump()};
  CliResult cancelled = refused(transact, "TransactionCanceledException");
  EXPECT_NE(cancelled.err.find("[None, None, ConditionalCheckFailed]"), std::string::npos)
      << cancelled.err;

  // The reasons themselves are only in the reply body, which --debug shows.
  transact.push_back("--debug");
  CliResult debug = refused(transact, "TransactionCanceledException");
  std::string shown = debug.err.substr(debug.err.size() > 4000 ? debug.err.size() - 4000 : 0);
  Value body = debug_reply_body(debug.err, "TransactWriteItems");
  ASSERT_TRUE(body.is_object()) << shown;
  Value reasons = body["CancellationReasons"];
  ASSERT_EQ(reasons.size(), 3u) << body;
  EXPECT_EQ(reasons[0]["Code"], "None");
  EXPECT_EQ(reasons[1]["Code"], "None");
  EXPECT_EQ(reasons[2]["Code"], "ConditionalCheckFailed");
  EXPECT_EQ(unordered(reasons[2]["Item"]), unordered(two)) << reasons;

  EXPECT_EQ(get_item(table, key("c1", "child#9")), Value::object());
  EXPECT_EQ(get_item(table, key("c1", "child#1"))["Item"]["n"], n("1"));

  Value passing = Value::array({
      failing[0],
      failing[1],
      {{"Delete", {{"TableName", table}, {"Key", key("c1", "child#2")}}}},
  });
  ok({"dynamodb", "transact-write-items", "--transact-items", passing.dump()});
  Value gets = Value::array();
  for (const char* sk : {"child#9", "child#1", "child#2"}) {
    gets.push_back({{"Get", {{"TableName", table}, {"Key", key("c1", sk)}}}});
  }
  Value read = ok({"dynamodb", "transact-get-items", "--transact-items", gets.dump()});
  ASSERT_EQ(read["Responses"].size(), 3u) << read;
  EXPECT_EQ(unordered(read["Responses"][0]["Item"]), unordered(added));
  EXPECT_EQ(read["Responses"][1]["Item"]["n"], n("2"));
  EXPECT_FALSE(read["Responses"][2].contains("Item")) << read;

  Value twice = Value::array(
      {failing[1], {{"Delete", {{"TableName", table}, {"Key", key("c1", "child#1")}}}}});
  refused({"dynamodb", "transact-write-items", "--transact-items", twice.dump()},
          "ValidationException");
}

}  // namespace
}  // namespace tby::testing
