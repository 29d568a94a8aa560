/*
 * Sends the table operations JSON requests through a Harness and checks the outcome with later
 * requests, so that what was stored is tested as well as what was replied. Harness::run returns
 * the reply, while Harness::error returns the ApiError of a request that must fail. Each test
 * makes its own Harness and creates the tables it needs. The TableCache tests change a table after
 * it has been used, roll changes back or run several threads on one table, and check that requests
 * go by the committed description.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "nimbrel/control/control.h"
#include "nimbrel/ops/dynamodb_test_support.h"

namespace nimbrel::ddb {
namespace {

using testing::Harness;

// An on-demand table whose index shares the table's hash key but sorts by gk. All three
// definitions are in use, as create_table demands. The UpdateTable refusal test depends on gk
// being of type S and on by_gk being the only index.
const char* kStoreTable = R"j({
  "TableName": "records",
  "AttributeDefinitions": [
    {"AttributeName": "corp_id", "AttributeType": "S"},
    {"AttributeName": "sk", "AttributeType": "S"},
    {"AttributeName": "gk", "AttributeType": "S"}],
  "KeySchema": [{"AttributeName": "corp_id", "KeyType": "HASH"},
                {"AttributeName": "sk", "KeyType": "RANGE"}],
  "BillingMode": "PAY_PER_REQUEST",
  "GlobalSecondaryIndexes": [{
    "IndexName": "by_gk",
    "KeySchema": [{"AttributeName": "corp_id", "KeyType": "HASH"},
                  {"AttributeName": "gk", "KeyType": "RANGE"}],
    "Projection": {"ProjectionType": "ALL"}}]
})j";

// Reads the clock in microseconds, finer than the milliseconds of CreationDateTime, so the bounds
// taken around a call are tighter than the value they enclose.
double now_seconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

TEST(CreateTable, DescribesAnActiveTableWithItsIndexes) {
  Harness h;
  const double before = now_seconds();
  Value created = h.run(create_table, kStoreTable)["TableDescription"];
  const double after = now_seconds();
  EXPECT_EQ(created["TableStatus"], "ACTIVE");
  EXPECT_EQ(created["TableArn"], "arn:aws:dynamodb:us-east-1:000000000000:table/records");
  // Asks again instead of trusting the create reply, so the checks below cover what was saved.
  Value d = h.run(describe_table, R"j({"TableName": "records"})j")["Table"];
  EXPECT_EQ(d["TableName"], "records");
  EXPECT_EQ(d["TableStatus"], "ACTIVE");
  EXPECT_EQ(d["KeySchema"], Value::parse(R"j([{"AttributeName": "corp_id", "KeyType": "HASH"},
                                               {"AttributeName": "sk", "KeyType": "RANGE"}])j"));
  EXPECT_EQ(d["BillingModeSummary"]["BillingMode"], "PAY_PER_REQUEST");
  EXPECT_EQ(d["ItemCount"], 0);
  // To the millisecond: the time lies within the call (whole seconds would not).
  const double created_at = d["CreationDateTime"].get<double>();
  // The margin is needed because the creation time is cut to whole milliseconds: a table made at
  // 10.0007 is dated 10.000, which lies before a start time of 10.0006.
  EXPECT_GE(created_at, before - 0.001);
  EXPECT_LE(created_at, after + 0.001);
  ASSERT_EQ(d["GlobalSecondaryIndexes"].size(), 1u);
  const Value& gsi = d["GlobalSecondaryIndexes"][0];
  EXPECT_EQ(gsi["IndexName"], "by_gk");
  EXPECT_EQ(gsi["IndexStatus"], "ACTIVE");
  EXPECT_EQ(gsi["Projection"]["ProjectionType"], "ALL");
  EXPECT_EQ(gsi["KeySchema"][1]["AttributeName"], "gk");
  EXPECT_EQ(d["AttributeDefinitions"].size(), 3u);

  // The request is valid in itself, so only the existing name can cause this error.
  EXPECT_EQ(h.error(create_table, kStoreTable).code, "ResourceInUseException");
}

// Each case spoils one aspect of a request that is otherwise valid and expects status 400 with the
// given code. The closing part creates a table successfully, to show that the operation does not
// simply refuse everything.
TEST(CreateTable, RefusesBadDefinitions) {
  struct Case {
    const char* name;
    const char* patch;  // merged over a valid hash-only request
    const char* code;
  };
  // A duplicate definition appears with equal and with differing types, because both must be
  // refused. The case with three keys fails on the length of the list, before the repeated name is
  // looked at.
  const Case cases[] = {
      {"missing_definition", R"j({"AttributeDefinitions": []})j", "ValidationException"},
      {"unused_definition",
       R"j({"AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"},
                                     {"AttributeName": "x", "AttributeType": "S"}]})j",
       "ValidationException"},
      {"bad_key_type", R"j({"AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "BOOL"}]})j",
       "ValidationException"},
      {"defined_twice",
       R"j({"AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"},
                                     {"AttributeName": "pk", "AttributeType": "S"}]})j",
       "ValidationException"},
      {"defined_twice_two_types",
       R"j({"AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"},
                                     {"AttributeName": "pk", "AttributeType": "N"}]})j",
       "ValidationException"},
      {"range_first", R"j({"KeySchema": [{"AttributeName": "pk", "KeyType": "RANGE"}]})j",
       "ValidationException"},
      {"three_keys",
       R"j({"KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "pk", "KeyType": "RANGE"},
                         {"AttributeName": "pk", "KeyType": "RANGE"}]})j",
       "ValidationException"},
      {"no_key_schema", R"j({"KeySchema": null})j", "ValidationException"},
      {"short_name", R"j({"TableName": "ab"})j", "ValidationException"},
      {"bad_name_chars", R"j({"TableName": "no spaces"})j", "ValidationException"},
      {"provisioned_without_throughput", R"j({"BillingMode": "PROVISIONED"})j", "ValidationException"},
      {"pay_per_request_with_throughput",
       R"j({"ProvisionedThroughput": {"ReadCapacityUnits": 1, "WriteCapacityUnits": 1}})j",
       "ValidationException"},
      {"unknown_billing", R"j({"BillingMode": "FREE"})j", "ValidationException"},
      {"gsi_undefined_key",
       R"j({"GlobalSecondaryIndexes": [{"IndexName": "gsi", "KeySchema": [{"AttributeName": "zz", "KeyType": "HASH"}],
                                       "Projection": {"ProjectionType": "ALL"}}]})j",
       "ValidationException"},
      {"gsi_without_projection",
       R"j({"GlobalSecondaryIndexes": [{"IndexName": "gsi", "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}]}]})j",
       "ValidationException"},
  };
  for (const auto& c : cases) {
    // A fresh harness per case keeps a request that wrongly succeeds from leaving a table behind
    // for the next one.
    Harness h;
    Value req = Value::parse(R"j({"TableName": "things",
      "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"}],
      "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}], "BillingMode": "PAY_PER_REQUEST"})j");
    // A JSON merge patch replaces arrays whole and removes a member whose patch value is null. So
    // the empty definitions list wipes out the one for pk, the null KeySchema tests a missing
    // member, and members that a patch does not name stay valid.
    req.merge_patch(Value::parse(c.patch));
    ApiError e = h.error(create_table, req);
    // Every case expects the same code, so the message is printed on failure to show which rule
    // was hit.
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.message;
    EXPECT_EQ(e.status, 400) << c.name;
  }
  Harness h;
  // Gives throughput but no BillingMode, which also covers the default of PROVISIONED checked
  // below.
  Value ok = Value::parse(R"j({"TableName": "things",
      "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"}],
      "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}],
      "ProvisionedThroughput": {"ReadCapacityUnits": 5, "WriteCapacityUnits": 5}})j");
  Value d = h.run(create_table, ok)["TableDescription"];
  EXPECT_EQ(d["ProvisionedThroughput"]["ReadCapacityUnits"], 5);
  EXPECT_EQ(d["BillingModeSummary"]["BillingMode"], "PROVISIONED");
}

// Uses items whose order by sk differs from their order by the index key, so a query that sorted
// by the table's key would be noticed.
TEST(CreateTable, LocalSecondaryIndexSortsByAnotherAttribute) {
  Harness h;
  Value req = Value::parse(R"j({"TableName": "local", "BillingMode": "PAY_PER_REQUEST",
    "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"},
      {"AttributeName": "sk", "AttributeType": "S"}, {"AttributeName": "at", "AttributeType": "N"}],
    "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "sk", "KeyType": "RANGE"}],
    "LocalSecondaryIndexes": [{"IndexName": "by_at", "Projection": {"ProjectionType": "KEYS_ONLY"},
      "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "at", "KeyType": "RANGE"}]}]})j");
  Value d = h.run(create_table, req)["TableDescription"];
  ASSERT_EQ(d["LocalSecondaryIndexes"].size(), 1u);
  // The member must be missing altogether; an empty list would fail this.
  EXPECT_FALSE(d.contains("GlobalSecondaryIndexes"));
  EXPECT_EQ(d["LocalSecondaryIndexes"][0]["IndexName"], "by_at");
  // By sk the order is a, b, c; by the number in at it is b (10), c (20), a (30).
  for (auto [sk, at] : {std::pair{"a", "30"}, {"b", "10"}, {"c", "20"}}) {
    h.run(put_item, Value{{"TableName", "local"},
                          {"Item", {{"pk", {{"S", "p"}}}, {"sk", {{"S", sk}}}, {"at", {{"N", at}}}, {"x", {{"S", "x"}}}}}});
  }
  // The comparison is strict, so b with exactly 10 is left out and c, then a, remain. Consistent
  // reads are possible here because the index is local; DynamoDB does not offer them on global
  // indexes.
  Value out = h.run(query, R"j({"TableName": "local", "IndexName": "by_at", "ConsistentRead": true,
      "KeyConditionExpression": "pk = :p AND #at > :ten", "ExpressionAttributeNames": {"#at": "at"},
      "ExpressionAttributeValues": {":p": {"S": "p"}, ":ten": {"N": "10"}}})j");
  ASSERT_EQ(out["Count"], 2);
  // The whole item is compared to show that x is missing: KEYS_ONLY returns just the keys of the
  // table and of the index.
  EXPECT_EQ(out["Items"][0], Value::parse(R"j({"pk": {"S": "p"}, "sk": {"S": "c"}, "at": {"N": "20"}})j"));
  EXPECT_EQ(out["Items"][1]["sk"]["S"], "a");

  Value other_hash = req;
  other_hash["TableName"] = "local2";
  // Makes sk the hash key of the index while the table's is pk. The three definitions are all
  // still used and the table name is new, so the differing hash key is the only thing left to
  // refuse.
  other_hash["LocalSecondaryIndexes"][0]["KeySchema"][0]["AttributeName"] = "sk";
  EXPECT_EQ(h.error(create_table, other_hash).code, "ValidationException");
  // The index exists, but a global index update does not reach local ones, so it counts as not
  // found.
  EXPECT_EQ(h.error(update_table, R"j({"TableName": "local", "GlobalSecondaryIndexUpdates": [
      {"Delete": {"IndexName": "by_at"}}]})j").code,
            "ResourceNotFoundException");
}

// Creates the tables out of order and collects them two at a time: Alpha and bravo, charlie and
// delta, then echo alone without a marker.
TEST(ListTables, PagesInNameOrder) {
  Harness h;
  for (const char* n : {"delta", "Alpha", "charlie", "bravo", "echo"}) h.make_table(n);
  std::vector<std::string> seen;
  Value req = Value::parse(R"j({"Limit": 2})j");
  // The bound ends the test with a failed comparison instead of an endless loop if the marker
  // never went away.
  for (int pages = 0; pages < 10; ++pages) {
    Value out = h.run(list_tables, req);
    for (const auto& n : out["TableNames"]) seen.push_back(n.get<std::string>());
    if (!out.contains("LastEvaluatedTableName")) break;
    // The next page starts after this name. If it were included, bravo and delta would turn up
    // twice in the collected list.
    req["ExclusiveStartTableName"] = out["LastEvaluatedTableName"];
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Alpha", "bravo", "charlie", "delta", "echo"}));
  // With no Limit the default of 100 applies, and all five names fit in one page.
  EXPECT_FALSE(h.run(list_tables, R"j({})j").contains("LastEvaluatedTableName"));
  // The two values just outside the accepted range of 1 to 100.
  EXPECT_EQ(h.error(list_tables, R"j({"Limit": 101})j").code, "ValidationException");
  EXPECT_EQ(h.error(list_tables, R"j({"Limit": 0})j").code, "ValidationException");
}

TEST(DeleteTable, RemovesTableAndItems) {
  Harness h;
  h.make_table("gone");
  h.run(put_item, R"j({"TableName": "gone", "Item": {"pk": {"S": "a"}, "sk": {"S": "1"}}})j");
  // The reply says DELETING, yet the deletion is already complete: the very next request no longer
  // finds the table.
  EXPECT_EQ(h.run(delete_table, R"j({"TableName": "gone"})j")["TableDescription"]["TableStatus"],
            "DELETING");
  EXPECT_EQ(h.error(describe_table, R"j({"TableName": "gone"})j").code, "ResourceNotFoundException");
  EXPECT_EQ(h.error(delete_table, R"j({"TableName": "gone"})j").code, "ResourceNotFoundException");
  // Re-creating the table under the same name would bring the old item back into view if the
  // delete had left it in storage.
  h.make_table("gone");
  // A read of an item that does not exist succeeds with an empty object rather than an error.
  EXPECT_EQ(h.run(get_item, R"j({"TableName": "gone", "Key": {"pk": {"S": "a"}, "sk": {"S": "1"}}})j"),
            Value::object());
}

// Takes one index through its whole life: built from existing items, kept by new writes, guarded
// against conflicting requests, deleted and built again. The steps depend on each other, so their
// order matters.
TEST(UpdateTable, AddsABackfilledIndexAndDeletesIt) {
  Harness h;
  h.make_table("tab1");
  h.run(put_item, R"j({"TableName": "tab1", "Item": {"pk": {"S": "a"}, "sk": {"S": "1"}, "g": {"S": "x"}}})j");
  h.run(put_item, R"j({"TableName": "tab1", "Item": {"pk": {"S": "a"}, "sk": {"S": "2"}}})j");
  h.run(put_item, R"j({"TableName": "tab1", "Item": {"pk": {"S": "b"}, "sk": {"S": "3"}, "g": {"S": "x"}}})j");
  // An item whose attribute has another type than the new index key stays out.
  h.run(put_item, R"j({"TableName": "tab1", "Item": {"pk": {"S": "c"}, "sk": {"S": "4"}, "g": {"N": "5"}}})j");
  // Defines only g; the definitions of pk and sk come from the stored table.
  Value upd = h.run(update_table, R"j({"TableName": "tab1",
      "AttributeDefinitions": [{"AttributeName": "g", "AttributeType": "S"}],
      "GlobalSecondaryIndexUpdates": [{"Create": {"IndexName": "by_g",
          "KeySchema": [{"AttributeName": "g", "KeyType": "HASH"}],
          "Projection": {"ProjectionType": "ALL"}}}]})j");
  const Value& gsis = upd["TableDescription"]["GlobalSecondaryIndexes"];
  ASSERT_EQ(gsis.size(), 1u);
  EXPECT_EQ(gsis[0]["IndexStatus"], "ACTIVE");
  // Two of the four items qualify: one of the others has no g and the last has a number where the
  // index wants a string.
  EXPECT_EQ(gsis[0]["ItemCount"], 2);
  Value q = h.run(query, R"j({"TableName": "tab1", "IndexName": "by_g", "KeyConditionExpression": "g = :x",
                             "ExpressionAttributeValues": {":x": {"S": "x"}}})j");
  // Both items have the same index key x. They remain separate entries, as a global index key need
  // not be unique.
  EXPECT_EQ(q["Count"], 2);
  // New writes now keep the index, including the type check.
  EXPECT_EQ(h.error(put_item, R"j({"TableName": "tab1", "Item": {"pk": {"S": "d"}, "sk": {"S": "1"}, "g": {"N": "1"}}})j").code,
            "ValidationException");

  // The definition of g repeats the stored type and is accepted, so the refusal comes from the
  // index name already being taken.
  EXPECT_EQ(h.error(update_table, R"j({"TableName": "tab1", "GlobalSecondaryIndexUpdates": [
      {"Create": {"IndexName": "by_g", "KeySchema": [{"AttributeName": "g", "KeyType": "HASH"}],
                  "Projection": {"ProjectionType": "ALL"}}}],
      "AttributeDefinitions": [{"AttributeName": "g", "AttributeType": "S"}]})j").code,
            "ValidationException");
  // Neither the request nor the stored table defines h, so the key schema of the new index cannot
  // be resolved.
  EXPECT_EQ(h.error(update_table, R"j({"TableName": "tab1", "GlobalSecondaryIndexUpdates": [
      {"Create": {"IndexName": "by_h", "KeySchema": [{"AttributeName": "h", "KeyType": "HASH"}],
                  "Projection": {"ProjectionType": "ALL"}}}]})j").code,
            "ValidationException");
  EXPECT_EQ(h.error(update_table, R"j({"TableName": "tab1", "GlobalSecondaryIndexUpdates": [
      {"Delete": {"IndexName": "nope"}}]})j").code,
            "ResourceNotFoundException");
  // DynamoDB builds one index at a time.
  EXPECT_EQ(h.error(update_table, R"j({"TableName": "tab1",
      "AttributeDefinitions": [{"AttributeName": "h", "AttributeType": "S"}],
      "GlobalSecondaryIndexUpdates": [
        {"Create": {"IndexName": "by_h", "KeySchema": [{"AttributeName": "h", "KeyType": "HASH"}],
                    "Projection": {"ProjectionType": "ALL"}}},
        {"Delete": {"IndexName": "by_g"}}]})j").code,
            "ValidationException");

  Value del = h.run(update_table, R"j({"TableName": "tab1", "GlobalSecondaryIndexUpdates": [
      {"Delete": {"IndexName": "by_g"}}]})j");
  EXPECT_FALSE(del["TableDescription"].contains("GlobalSecondaryIndexes"));
  // The table had three definitions while by_g existed. With the index gone no key uses g, and its
  // definition is dropped without the request asking for it.
  EXPECT_EQ(del["TableDescription"]["AttributeDefinitions"].size(), 2u);
  // The table still exists, so a query on the missing index is a validation error and not a
  // missing resource.
  EXPECT_EQ(h.error(query, R"j({"TableName": "tab1", "IndexName": "by_g", "KeyConditionExpression": "g = :x",
                               "ExpressionAttributeValues": {":x": {"S": "x"}}})j").code,
            "ValidationException");
  // Index entries went with the index: a new index of the same name starts from the items.
  h.run(update_table, R"j({"TableName": "tab1",
      "AttributeDefinitions": [{"AttributeName": "g", "AttributeType": "S"}],
      "GlobalSecondaryIndexUpdates": [{"Create": {"IndexName": "by_g",
          "KeySchema": [{"AttributeName": "g", "KeyType": "HASH"}],
          "Projection": {"ProjectionType": "KEYS_ONLY"}}}]})j");
  Value again = h.run(query, R"j({"TableName": "tab1", "IndexName": "by_g", "KeyConditionExpression": "g = :x",
                                 "ExpressionAttributeValues": {":x": {"S": "x"}}})j");
  // The same two items as before. The KEYS_ONLY projection limits which attributes come back, not
  // which items are in the index, and the put refused above added nothing.
  EXPECT_EQ(again["Count"], 2);
}

// All cases run against one table, which works because each must be refused and leave it
// unchanged; the final check confirms that no index was added.
TEST(UpdateTable, RefusesNothingToChangeAndRedefinitions) {
  Harness h;
  h.run(create_table, kStoreTable);
  struct Case {
    const char* name;
    const char* req;
    const char* code;
    const char* message;
  };
  // Full messages are compared because several causes share the code ValidationException. The case
  // missing_table_first has nothing to change either, and so shows that the table lookup is
  // reported first. In redefined_type gk is stored as S and sent as N.
  const Case cases[] = {
      {"nothing", R"j({"TableName": "records"})j", "ValidationException",
       "At least one of ProvisionedThroughput, BillingMode, UpdateStreamEnabled, "
       "GlobalSecondaryIndexUpdates or SSESpecification or ReplicaUpdates is required"},
      {"definitions_only", R"j({"TableName": "records",
          "AttributeDefinitions": [{"AttributeName": "gk", "AttributeType": "S"}]})j",
       "ValidationException",
       "At least one of ProvisionedThroughput, BillingMode, UpdateStreamEnabled, "
       "GlobalSecondaryIndexUpdates or SSESpecification or ReplicaUpdates is required"},
      {"missing_table_first", R"j({"TableName": "nope"})j", "ResourceNotFoundException",
       "Requested resource not found"},
      {"redefined_type", R"j({"TableName": "records",
          "AttributeDefinitions": [{"AttributeName": "gk", "AttributeType": "N"}],
          "GlobalSecondaryIndexUpdates": [{"Create": {"IndexName": "by_gk2",
              "KeySchema": [{"AttributeName": "gk", "KeyType": "HASH"}],
              "Projection": {"ProjectionType": "ALL"}}}]})j",
       "ValidationException", "One or more parameter values were invalid: Cannot change the type of attribute gk"},
      {"defined_twice", R"j({"TableName": "records",
          "AttributeDefinitions": [{"AttributeName": "h", "AttributeType": "S"},
                                   {"AttributeName": "h", "AttributeType": "S"}],
          "GlobalSecondaryIndexUpdates": [{"Create": {"IndexName": "by_h",
              "KeySchema": [{"AttributeName": "h", "KeyType": "HASH"}],
              "Projection": {"ProjectionType": "ALL"}}}]})j",
       "ValidationException",
       "Attribute Name is duplicated: h"},
  };
  for (const auto& c : cases) {
    ApiError e = h.error(update_table, c.req);
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
  }
  Value d = h.run(describe_table, R"j({"TableName": "records"})j")["Table"];
  // Still just by_gk: neither by_gk2 nor by_h from the refused requests was saved.
  EXPECT_EQ(d["GlobalSecondaryIndexes"].size(), 1u);
}

// Table descriptions are cached between requests; each case changes a table
// after it was used and checks that the next request sees the change.
TEST(TableCache, RequestsSeeTheCurrentDescription) {
  Harness h;
  h.make_table("cached");
  // Uses the table once before the change, so that an old description is there to be served by
  // mistake.
  h.run(put_item, R"j({"TableName": "cached", "Item": {"pk": {"S": "a"}, "sk": {"S": "1"}, "g": {"S": "x"}}})j");

  // UpdateTable: a new index is queryable and kept by the next write.
  h.run(update_table, R"j({"TableName": "cached",
      "AttributeDefinitions": [{"AttributeName": "g", "AttributeType": "S"}],
      "GlobalSecondaryIndexUpdates": [{"Create": {"IndexName": "by_g",
          "KeySchema": [{"AttributeName": "g", "KeyType": "HASH"}],
          "Projection": {"ProjectionType": "ALL"}}}]})j");
  h.run(put_item, R"j({"TableName": "cached", "Item": {"pk": {"S": "b"}, "sk": {"S": "2"}, "g": {"S": "x"}}})j");
  const char* by_g = R"j({"TableName": "cached", "IndexName": "by_g", "KeyConditionExpression": "g = :x",
                          "ExpressionAttributeValues": {":x": {"S": "x"}}})j";
  // One of the two entries was backfilled by the update, the other written by the put after it. A
  // put that still went by the old description would not have indexed its item, giving 1.
  EXPECT_EQ(h.run(query, by_g)["Count"], 2);

  // DeleteTable, then CreateTable with another key schema.
  h.run(delete_table, R"j({"TableName": "cached"})j");
  // A description left over from before the delete would turn this into an empty reply instead of
  // an error.
  EXPECT_EQ(h.error(get_item, R"j({"TableName": "cached", "Key": {"pk": {"S": "a"}, "sk": {"S": "1"}}})j").code,
            "ResourceNotFoundException");
  // The second argument sets the type of sk. It is now a number, so the string key below is
  // refused, although the old description would have accepted it.
  h.make_table("cached", "N");
  EXPECT_EQ(h.error(put_item, R"j({"TableName": "cached", "Item": {"pk": {"S": "a"}, "sk": {"S": "1"}}})j").code,
            "ValidationException");
  h.run(put_item, R"j({"TableName": "cached", "Item": {"pk": {"S": "a"}, "sk": {"N": "1"}}})j");
  EXPECT_EQ(h.run(get_item, R"j({"TableName": "cached", "Key": {"pk": {"S": "a"}, "sk": {"N": "1"}}})j")["Item"]["sk"],
            Value::parse(R"j({"N": "1"})j"));
  // The index belonged to the deleted table, and the new one was made without any.
  EXPECT_EQ(h.error(query, by_g).code, "ValidationException");

  // The control endpoint's reset drops every table; a table re-created
  // afterwards under the same name has its new schema and no items.
  Registry registry;
  register_dynamodb(registry);
  // The registry is built just for this call, while the context is the harness's own, so the reset
  // hits the tables used above.
  reset_all(registry, h.ctx());
  EXPECT_EQ(h.error(describe_table, R"j({"TableName": "cached"})j").code, "ResourceNotFoundException");
  // An empty type makes a table without a range key, the third key schema under this name. The
  // last check shows that a key with sk no longer fits it.
  h.make_table("cached", "");
  EXPECT_EQ(h.run(get_item, R"j({"TableName": "cached", "Key": {"pk": {"S": "a"}}})j"), Value::object());
  EXPECT_EQ(h.error(get_item, R"j({"TableName": "cached", "Key": {"pk": {"S": "a"}, "sk": {"N": "1"}}})j").code,
            "ValidationException");
}

// Each case changes a table inside a transaction, reads it back there and then aborts. The read
// may put the uncommitted description in the cache, and the next transaction must not be given it.
TEST(TableCache, RolledBackTableChangeIsNotServed) {
  Harness h;
  h.make_table("kept");
  TableMeta meta = h.db().transaction([](Database& db) { return get_table(db, "kept"); });
  struct Case {
    const char* name;
    // The functions below capture added and changed by reference, so those two must live until the
    // loop has finished.
    std::function<void(Database&)> change;  // made, read back, then rolled back
    const char* table;
    bool exists_after;
  };
  // Starting from a real description keeps both variants valid. One differs only in its name; the
  // other loses its range key, which makes a leaked update visible as an empty key.range.
  TableMeta added = meta;
  added.name = "added";
  TableMeta changed = meta;
  changed.key.range.clear();
  changed.key.range_type.clear();
  const Case cases[] = {
      {"create", [&](Database& db) { save_table(db, added, true); }, "added", false},
      {"update", [&](Database& db) { save_table(db, changed, false); }, "kept", true},
      {"drop", [&](Database& db) { drop_table(db, "kept"); }, "kept", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exception is what aborts the transaction, and it must also come out of the call for
    // EXPECT_THROW to see it.
    EXPECT_THROW(h.db().transaction([&](Database& db) {
      c.change(db);
      find_table(db, c.table);  // caches what the transaction sees
      throw std::runtime_error("abort");
    }),
                 std::runtime_error);
    auto after = h.db().transaction([&](Database& db) { return find_table(db, c.table); });
    // The added table must be unknown again, and the dropped one must be back.
    ASSERT_EQ(after.has_value(), c.exists_after);
    if (after) {
      // For the update case this is the real proof: the description that was rolled back had no
      // range key.
      EXPECT_EQ(after->key.range, "sk");
    }
  }
  // The table still takes items by its committed key schema.
  h.run(put_item, R"j({"TableName": "kept", "Item": {"pk": {"S": "a"}, "sk": {"S": "1"}}})j");
  // Under the hash-only schema of the aborted update this item would be complete, so the refusal
  // shows that the committed schema is in force.
  EXPECT_EQ(h.error(put_item, R"j({"TableName": "kept", "Item": {"pk": {"S": "b"}}})j").code,
            "ValidationException");
}

// Concurrent writers and readers: every write is seen by a read after it,
// and a conditional put admits exactly one writer per key. Operations share
// the harness as the server's connection threads share one Context.
TEST(TableCache, ConcurrentWritesAndReadsStayConsistent) {
  Harness h;
  h.make_table("busy");
  constexpr int kThreads = 6, kItems = 150;
  // Each thread writes only to its own element and the vectors are never resized, so the counters
  // need no lock.
  std::vector<int> won(kThreads, 0), missed(kThreads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t. Everything else
    // is captured by reference and stays alive until the joins.
    pool.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        // The hash key carries the thread number, so no other thread writes these items and each
        // read must return exactly what was just put.
        Value key{{"pk", {{"S", fmt::format("t{}", t)}}}, {"sk", {{"S", fmt::format("{:04}", i)}}}};
        Value item = key;
        item["v"] = Value{{"N", std::to_string(i)}};
        h.run(put_item, Value{{"TableName", "busy"}, {"Item", item}});
        Value got = h.run(get_item, Value{{"TableName", "busy"}, {"Key", key}});
        // Failures are counted here and checked by the main thread once the workers are done.
        if (!got.contains("Item") || got["Item"] != item) ++missed[t];
        // Every thread goes through the same 150 keys, so up to six writers compete for each of
        // them.
        Value shared{{"pk", {{"S", "shared"}}}, {"sk", {{"S", fmt::format("{:04}", i)}}}};
        try {
          // attribute_not_exists(pk) holds only while there is no item under this key, so the
          // first put succeeds and later ones fail.
          h.run(put_item, Value{{"TableName", "busy"}, {"Item", shared},
                                {"ConditionExpression", "attribute_not_exists(pk)"}});
          ++won[t];
        } catch (const ApiError& e) {
          // Losing the race is the expected outcome; any other error counts as a miss.
          if (e.code != "ConditionalCheckFailedException") ++missed[t];
        }
      }
    });
  }
  // The counters may be read only after the joins.
  for (auto& th : pool) th.join();
  int total_won = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(missed[t], 0) << "thread " << t;
    total_won += won[t];
  }
  // More than 150 would mean that two writers passed the condition for one key, fewer that some
  // key had no winner.
  EXPECT_EQ(total_won, kItems);
  Value scanned = h.run(scan, R"j({"TableName": "busy", "Select": "COUNT"})j");
  // 6 * 150 items of the threads' own plus the 150 shared ones make 1050.
  EXPECT_EQ(scanned["Count"], kThreads * kItems + kItems);
}

}  // namespace
}  // namespace nimbrel::ddb
