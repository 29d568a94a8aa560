// DynamoDB as a client meets it: a real nimbrel process over HTTP, driven by
// the platform's DynamoDb client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/aws/clients.h"
#include "platform/aws/transport.h"
#include "tests/support/nimbrel_clients.h"
#include "tests/support/nimbrel_fixture.h"

namespace nimbrel {
namespace {

using tby::Value;
using tby::platform::aws::AwsError;
using tby::platform::aws::DynamoDb;
using tby::testing::Nimbrel;

// Every test talks over HTTP to the process behind Nimbrel::shared(), so a switch changed in one
// test stays changed for the next unless it is set back. SetUp gives each test a table keyed by
// corp_id and sk, with the index by_gk on corp_id and gk.
class DynamoDbHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    client = tby::platform::aws::make_dynamodb(Nimbrel::shared().config());
    // Each test uses a table of its own name, so tests need no reset.
    table = std::string("http_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // gk is declared only because by_gk uses it as a key; items may leave it out and are then
    // absent from the index.
    Value req = Value::parse(R"j({
      "AttributeDefinitions": [{"AttributeName": "corp_id", "AttributeType": "S"},
                               {"AttributeName": "sk", "AttributeType": "S"},
                               {"AttributeName": "gk", "AttributeType": "S"}],
      "KeySchema": [{"AttributeName": "corp_id", "KeyType": "HASH"},
                    {"AttributeName": "sk", "KeyType": "RANGE"}],
      "BillingMode": "PAY_PER_REQUEST",
      "GlobalSecondaryIndexes": [{"IndexName": "by_gk", "Projection": {"ProjectionType": "ALL"},
        "KeySchema": [{"AttributeName": "corp_id", "KeyType": "HASH"},
                      {"AttributeName": "gk", "KeyType": "RANGE"}]}]})j");
    req["TableName"] = table;
    client->create_table(req);
  }

  // Sets only the top-level TableName. Transactions name the table inside each action, so those
  // tests fill it in themselves.
  Value with_table(const char* json) {
    Value v = Value::parse(json);
    v["TableName"] = table;
    return v;
  }

  std::shared_ptr<DynamoDb> client;
  std::string table;
};

// Follows LastEvaluatedKey from page to page and checks that every item arrives exactly once, from
// the table and from an index that holds only some of the items.
TEST_F(DynamoDbHttp, QueryPagesThroughTableAndIndex) {
  for (int i = 0; i < 30; ++i) {
    Value item{{"corp_id", {{"S", "c1"}}},
               {"sk", {{"S", fmt::format("rec#{:03}", i)}}},
               {"amount", {{"N", "100.0"}}}};
    // Puts i = 0, 3, ..., 27 in the index, ten items: five under "g0" (even i) and five under "g1"
    // (odd i). A page of 4 therefore ends inside the five that share "g0", and paging can only go
    // on correctly if the continuation key tells those items apart.
    if (i % 3 == 0) item["gk"] = {{"S", fmt::format("g{}", i % 2)}};
    client->put_item(Value{{"TableName", table}, {"Item", item}});
  }
  for (const char* index : {"", "by_gk"}) {
    Value req = with_table(R"j({"KeyConditionExpression": "corp_id = :c", "Limit": 4,
                                "ExpressionAttributeValues": {":c": {"S": "c1"}}})j");
    if (*index) req["IndexName"] = index;
    std::vector<std::string> keys;
    // 30 items at 4 a page need 8 pages, so 20 is ample, and the bound ends the test if
    // LastEvaluatedKey never stops coming.
    for (int page = 0; page < 20; ++page) {
      Value out = client->query(req);
      for (const auto& i : out["Items"]) {
        keys.push_back(i["sk"]["S"].get<std::string>());
        EXPECT_EQ(i["amount"]["N"], "100");  // in canonical text
      }
      if (!out.contains("LastEvaluatedKey")) break;
      req["ExclusiveStartKey"] = out["LastEvaluatedKey"];
    }
    // The count shows that no item was skipped, and the set below that none came twice; a repeat
    // could otherwise make up for a loss.
    EXPECT_EQ(keys.size(), *index ? 10u : 30u) << index;
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << index;
  }
}

// The member names of every object in the value, depth first, in reply order.
std::vector<std::string> member_order(const Value& v) {
  // A name comes before the names inside its value, so {"a": {"N": "1"}, "b": {"S": "2"}} gives a,
  // N, b, S. Array elements add only the names within them.
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v) {
      auto inner = member_order(e);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      out.push_back(k);
      auto inner = member_order(e);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

// Checks both halves of the switch: the order that DynamoDB leaves open does change, and the
// content does not. The switch belongs to the shared process, so the test has to turn it off again
// before it ends.
TEST_F(DynamoDbHttp, ScrambledOrderReordersAttributesMapMembersAndIndexTies) {
  Nimbrel& n = Nimbrel::shared();
  // Has an object with several members at three depths: the item itself, the map m, and a map
  // inside the list z, which is reached only by going through an array.
  Value item = Value::parse(R"j({"corp_id": {"S": "c"}, "sk": {"S": "s"}, "a": {"N": "1"},
      "b": {"S": "2"}, "m": {"M": {"x": {"S": "1"}, "y": {"S": "2"}, "z": {"L": [{"M": {"p": {"S": "1"},
      "q": {"S": "2"}}}]}}}})j");
  client->put_item(Value{{"TableName", table}, {"Item", item}});
  Value get = with_table(R"j({"Key": {"corp_id": {"S": "c"}, "sk": {"S": "s"}}})j");
  Value query = with_table(R"j({"KeyConditionExpression": "corp_id = :c",
                                "ExpressionAttributeValues": {":c": {"S": "c"}}})j");
  EXPECT_EQ(client->get_item(get)["Item"], item) << "as written without the switch";

  tby::testing::set_switches(n, Value{{"scrambled_order", true}});
  // The first round reads through GetItem and the second through Query, as each builds its own
  // reply.
  for (int call = 0; call < 2; ++call) {
    Value got = call == 0 ? client->get_item(get)["Item"] : client->query(query)["Items"][0];
    EXPECT_NE(got.dump(), item.dump()) << call;
    // Every object with two or more members changed its order; nothing else changed.
    EXPECT_NE(member_order(got["m"]), member_order(item["m"])) << call;
    // Inside z only the map with p and q has two members, so a difference here can come from
    // nowhere else.
    EXPECT_NE(member_order(got["m"]["M"]["z"]), member_order(item["m"]["M"]["z"])) << call;
    // nlohmann::json keeps object members sorted by name, so parsing both texts into it compares
    // content without regard to member order, while list order still counts.
    EXPECT_EQ(nlohmann::json::parse(got.dump()), nlohmann::json::parse(item.dump())) << call;
  }
  // Switched off, replies are in written order again.
  tby::testing::set_switches(n, Value{{"scrambled_order", false}});
  EXPECT_EQ(client->get_item(get)["Item"], item);

  // Items that share an index key come in another order too.
  for (const char* sk : {"t1", "t2", "t3", "t4"}) {
    // All four share the index key (c, same), so they form one run of ties. The item written
    // earlier has no gk and does not show up in the index.
    client->put_item(Value{{"TableName", table},
                           {"Item", {{"corp_id", {{"S", "c"}}}, {"sk", {{"S", sk}}}, {"gk", {{"S", "same"}}}}}});
  }
  Value by_index = with_table(R"j({"IndexName": "by_gk", "KeyConditionExpression": "corp_id = :c",
                                   "ExpressionAttributeValues": {":c": {"S": "c"}}})j");
  auto sks = [](const Value& reply) {
    std::vector<std::string> out;
    for (const auto& i : reply["Items"]) out.push_back(i["sk"]["S"].get<std::string>());
    return out;
  };
  const std::vector<std::string> in_order = {"t1", "t2", "t3", "t4"};
  EXPECT_EQ(sks(client->query(by_index)), in_order);
  tby::testing::set_switches(n, Value{{"scrambled_order", true}});
  // The order is certain to differ, not just likely to, since a shuffle that lands on the written
  // order is rotated. Sorting afterwards shows that the same four items came back.
  std::vector<std::string> scrambled = sks(client->query(by_index));
  EXPECT_NE(scrambled, in_order);
  std::sort(scrambled.begin(), scrambled.end());
  EXPECT_EQ(scrambled, in_order);
  tby::testing::set_switches(n, Value{{"scrambled_order", false}});
}

// The reply body exactly as nimbrel sent it.
std::string raw_reply(const std::string& operation, const Value& body) {
  // Sends through the transport rather than the DynamoDb client, whose replies are already parsed
  // and no longer show the exact bytes. It is built on the first call and reused by later ones.
  static const tby::platform::aws::Transport transport(Nimbrel::shared().dynamodb_config(),
                                                       "dynamodb");
  tby::platform::aws::HttpRequest req;
  req.method = "POST";
  req.path = "/";
  // The target header selects the operation; the method and path are the same for all of them.
  req.headers = {{"X-Amz-Target", "DynamoDB_20120810." + operation},
                 {"Content-Type", "application/x-amz-json-1.0"}};
  req.body = body.dump();
  return transport.send(operation, req).body;
}

// Replies that hand out stored item text as it is must be byte for byte the
// replies written from the parsed items: the same reads with a filter that
// keeps every item take the parsed way.
TEST_F(DynamoDbHttp, StoredItemsGoOutAsTheParsedItemsWouldBeWritten) {
  // Escapes, characters beyond ASCII and a number in another form, so the
  // stored text differs from the text sent.
  for (const char* sk : {"a", "b", "c"}) {
    // "+007.50" has to come back as "7.5", and the escaped slash and the surrogate pair have
    // shorter spellings, so text passed through untouched from the request would be noticed. The
    // nested map covers sets, lists and binary values as well.
    Value item = Value::parse(R"j({"corp_id": {"S": "c"}, "gk": {"S": "g"},
        "u": {"S": "caf\u00e9 \u4e2d \ud83d\ude00 \"q\" \\ \/ \n\t\u0001"},
        "n": {"N": "+007.50"}, "ok": {"BOOL": true}, "none": {"NULL": true},
        "m": {"M": {"l": {"L": [{"SS": ["y", "x"]}, {"NS": ["3", "1.0e1"]}, {"B": "AAEC"}]},
                    "bs": {"BS": ["AQ=="]}}}})j");
    item["sk"] = {{"S", sk}};
    client->put_item(Value{{"TableName", table}, {"Item", item}});
  }
  // Every item written above has u, so the filter drops nothing and only changes the way the reply
  // is produced.
  const Value keeps_all = Value::parse(R"j({"FilterExpression": "attribute_exists(u)"})j");
  struct Case {
    const char* name;
    const char* operation;
    Value req;
  };
  // Three items match, so a Limit of 2 leaves more to read and brings LastEvaluatedKey into the
  // comparison. The cases also cover descending order, an index whose items all tie, a reply with
  // only counts, and a Scan.
  const std::vector<Case> cases = {
      {"query", "Query", with_table(R"j({"KeyConditionExpression": "corp_id = :c",
           "ExpressionAttributeValues": {":c": {"S": "c"}}, "ConsistentRead": true})j")},
      {"query page", "Query", with_table(R"j({"KeyConditionExpression": "corp_id = :c", "Limit": 2,
           "ExpressionAttributeValues": {":c": {"S": "c"}}, "ScanIndexForward": false})j")},
      {"index", "Query", with_table(R"j({"IndexName": "by_gk", "Limit": 2,
           "KeyConditionExpression": "corp_id = :c AND gk = :g",
           "ExpressionAttributeValues": {":c": {"S": "c"}, ":g": {"S": "g"}}})j")},
      {"count", "Query", with_table(R"j({"KeyConditionExpression": "corp_id = :c", "Select": "COUNT",
           "ExpressionAttributeValues": {":c": {"S": "c"}}})j")},
      {"scan", "Scan", with_table(R"j({"Limit": 2})j")},
  };
  for (const auto& c : cases) {
    const std::string spliced = raw_reply(c.operation, c.req);
    Value filtered_req = c.req;
    filtered_req.update(keeps_all);
    // Compares whole bodies, so the counts, the continuation key and the order of members must
    // agree too, not just the items.
    EXPECT_EQ(spliced, raw_reply(c.operation, filtered_req)) << c.name;
  }
  // The first case has no Limit, so all three items are on the page in sk order and Items[0] is
  // the one with sk "a", which the GetItem below reads as well.
  const Value page = Value::parse(raw_reply("Query", cases[0].req));
  ASSERT_EQ(page["Items"].size(), 3u);
  EXPECT_EQ(page["Items"][0]["u"]["S"], "caf\u00e9 \u4e2d \U0001F600 \"q\" \\ / \n\t\x01");
  EXPECT_EQ(page["Items"][0]["n"]["N"], "7.5");

  const std::string got = raw_reply("GetItem", with_table(R"j({"Key": {"corp_id": {"S": "c"},
      "sk": {"S": "a"}}})j"));
  // dump() writes the expected body from the parsed item, so spacing, escapes and member order
  // have to match exactly.
  EXPECT_EQ(got, Value({{"Item", page["Items"][0]}}).dump());
  EXPECT_EQ(raw_reply("GetItem", with_table(R"j({"Key": {"corp_id": {"S": "c"},
      "sk": {"S": "none"}}})j")),
            "{}");
}

// Covers the path from an error in nimbrel to the AwsError a caller catches: status, code and, for
// a cancelled transaction, the extra body member.
TEST_F(DynamoDbHttp, ErrorsReachTheClientWithTheirCodes) {
  // This item makes the second Put's condition false in the transaction below, and the condition
  // of the first case in the table further down.
  client->put_item(with_table(R"j({"Item": {"corp_id": {"S": "c"}, "sk": {"S": "a"}}})j"));
  try {
    Value req = Value::parse(R"j({"TransactItems": [
        {"Put": {"Item": {"corp_id": {"S": "c"}, "sk": {"S": "b"}}}},
        {"Put": {"Item": {"corp_id": {"S": "c"}, "sk": {"S": "a"}},
                 "ConditionExpression": "attribute_not_exists(sk)"}}]})j");
    for (auto& action : req["TransactItems"]) action["Put"]["TableName"] = table;
    client->transact_write_items(req);
    FAIL() << "transaction went through";
  } catch (const AwsError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.code(), "TransactionCanceledException");
    // There is one reason per action in request order, so the Put that had nothing wrong still
    // takes its place as "None".
    EXPECT_EQ(e.details()["CancellationReasons"], Value::parse(R"j([{"Code": "None"},
        {"Code": "ConditionalCheckFailed", "Message": "The conditional request failed"}])j"));
  }
  // The first Put was valid by itself; its absence shows that the cancelled transaction wrote
  // nothing.
  Value b = client->get_item(with_table(R"j({"Key": {"corp_id": {"S": "c"}, "sk": {"S": "b"}}})j"));
  EXPECT_FALSE(b.contains("Item"));

  struct Case {
    const char* op;
    Value req;
    const char* code;
  };
  // The last case meets the table that SetUp created: the name alone decides, although the schema
  // here differs.
  const std::vector<Case> cases = {
      {"PutItem", with_table(R"j({"Item": {"corp_id": {"S": "c"}, "sk": {"S": "a"}},
                                  "ConditionExpression": "attribute_not_exists(sk)"})j"),
       "ConditionalCheckFailedException"},
      {"GetItem", Value::parse(R"j({"TableName": "no_such_table", "Key": {"corp_id": {"S": "c"}}})j"),
       "ResourceNotFoundException"},
      {"PutItem", with_table(R"j({"Item": {"corp_id": {"N": "1"}, "sk": {"S": "a"}}})j"), "ValidationException"},
      {"Query", with_table(R"j({"IndexName": "nope", "KeyConditionExpression": "corp_id = :c",
                                "ExpressionAttributeValues": {":c": {"S": "c"}}})j"),
       "ValidationException"},
      {"CreateTable", with_table(R"j({"AttributeDefinitions": [{"AttributeName": "corp_id", "AttributeType": "S"}],
          "KeySchema": [{"AttributeName": "corp_id", "KeyType": "HASH"}], "BillingMode": "PAY_PER_REQUEST"})j"),
       "ResourceInUseException"},
  };
  for (const auto& c : cases) {
    try {
      client->call(c.op, c.req);
      // ADD_FAILURE lets the remaining cases run, where FAIL would return from the test.
      ADD_FAILURE() << c.op << " succeeded";
    } catch (const AwsError& e) {
      EXPECT_EQ(e.code(), c.code) << c.op << ": " << e.message();
      EXPECT_EQ(e.status(), 400) << c.op;
    }
  }
}

// Four threads add 1 to the same counter 25 times each. If two updates read the same old value,
// one increment would vanish and the total would fall short of 100. The item does not exist at
// first, so the earliest update also creates it.
TEST_F(DynamoDbHttp, ConcurrentIncrementsAreNotLost) {
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        try {
          client->update_item(with_table(R"j({"Key": {"corp_id": {"S": "c"}, "sk": {"S": "counter"}},
              "UpdateExpression": "ADD #n :one", "ExpressionAttributeNames": {"#n": "n"},
              "ExpressionAttributeValues": {":one": {"N": "1"}}, "ReturnValues": "ALL_NEW"})j"));
        } catch (const AwsError&) {
          // Errors are caught and counted here because an exception that leaves a thread's
          // function ends the whole process.
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Value got = client->get_item(with_table(R"j({"Key": {"corp_id": {"S": "c"}, "sk": {"S": "counter"}},
                                              "ConsistentRead": true})j"));
  EXPECT_EQ(got["Item"]["n"]["N"], std::to_string(kThreads * kEach));
}

// Starts its own process instead of using the fixture, since it kills that process and starts a
// second one on the same data directory.
TEST(DynamoDbDurable, CommittedWritesSurviveAKill) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / fmt::format("nimbrel-ddb-{}", ::getpid());
  // An earlier run with the same process id may have left data behind, and create_table would then
  // find the table already there.
  fs::remove_all(dir);
  Value table = Value::parse(R"j({"TableName": "durable",
      "AttributeDefinitions": [{"AttributeName": "corp_id", "AttributeType": "S"},
                               {"AttributeName": "sk", "AttributeType": "S"},
                               {"AttributeName": "gk", "AttributeType": "S"}],
      "KeySchema": [{"AttributeName": "corp_id", "KeyType": "HASH"}, {"AttributeName": "sk", "KeyType": "RANGE"}],
      "BillingMode": "PAY_PER_REQUEST",
      "GlobalSecondaryIndexes": [{"IndexName": "by_gk", "Projection": {"ProjectionType": "ALL"},
        "KeySchema": [{"AttributeName": "corp_id", "KeyType": "HASH"}, {"AttributeName": "gk", "KeyType": "RANGE"}]}]})j");
  Value txn = Value::parse(R"j({"TransactItems": [
      {"Put": {"TableName": "durable", "Item": {"corp_id": {"S": "c"}, "sk": {"S": "1"}, "gk": {"S": "g"}}}},
      {"Put": {"TableName": "durable", "Item": {"corp_id": {"S": "c"}, "sk": {"S": "2"}, "gk": {"S": "g"}}}}]})j");
  {
    auto n = Nimbrel::start({"--data-dir", dir.string()});
    auto client = tby::platform::aws::make_dynamodb(n->config());
    client->create_table(table);
    client->transact_write_items(txn);
    // Killed right after the transaction is acknowledged, without an orderly stop, so whatever the
    // second process finds must have been stored by the time the reply was sent.
    n->kill_hard();
  }
  auto n = Nimbrel::start({"--data-dir", dir.string()});
  auto client = tby::platform::aws::make_dynamodb(n->config());
  // Reads through the index, so the count of 2 needs the table definition, both items and their
  // index entries to have survived together.
  Value out = client->query(Value::parse(R"j({"TableName": "durable", "IndexName": "by_gk",
      "KeyConditionExpression": "corp_id = :c AND gk = :g",
      "ExpressionAttributeValues": {":c": {"S": "c"}, ":g": {"S": "g"}}})j"));
  EXPECT_EQ(out["Count"], 2);
  // The process is stopped before its data directory is removed, so that it is not still using the
  // files.
  n->stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel
