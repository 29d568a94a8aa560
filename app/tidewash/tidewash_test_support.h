// Test support: a fixture on the shared nimbrel with small table and object
// helpers (general helpers: tests/support/nimbrel_clients.h). Thread-safe as
// the clients are.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/tidewash/tidewash.h"
#include "platform/aws/transport.h"
#include "tests/support/nimbrel_clients.h"
#include "tests/support/nimbrel_fixture.h"

namespace tby::tidewash::testing_support {

using platform::aws::AwsError;
using tby::testing::dropped;
using tby::testing::refusal;
using tby::testing::server_fault;

class NimbrelTest : public ::testing::Test {
 protected:
  void SetUp() override { nimbrel.reset(); }

  // Calls nimbrel has served for one operation so far.
  int64_t calls(const std::string& service, const std::string& operation) {
    return tby::testing::served_calls(nimbrel, service, operation);
  }
  int64_t ddb_calls(const std::string& operation) { return calls("dynamodb", operation); }
  int64_t s3_calls(const std::string& operation) { return calls("s3", operation); }

  // A table keyed corp_id/sk, without indexes.
  void create_plain_table(const std::string& name) {
    ddb->create_table(
        Value{{"TableName", name},
              {"KeySchema", Value::array({Value{{"AttributeName", "corp_id"}, {"KeyType", "HASH"}},
                                          Value{{"AttributeName", "sk"}, {"KeyType", "RANGE"}}})},
              {"AttributeDefinitions",
               Value::array({Value{{"AttributeName", "corp_id"}, {"AttributeType", "S"}},
                             Value{{"AttributeName", "sk"}, {"AttributeType", "S"}}})},
              {"BillingMode", "PAY_PER_REQUEST"}});
  }

  static Value item(const std::string& corp, const std::string& sk, std::string payload = "x") {
    return Value{{"corp_id", {{"S", corp}}}, {"sk", {{"S", sk}}}, {"payload", {{"S", payload}}}};
  }

  // Writes the items 25 to a BatchWriteItem.
  void put_items(const std::string& table, const std::vector<Value>& items) {
    for (size_t i = 0; i < items.size(); i += 25) {
      Value batch = Value::array();
      for (size_t j = i; j < std::min(items.size(), i + 25); ++j) {
        batch.push_back(Value{{"PutRequest", {{"Item", items[j]}}}});
      }
      Value reply = ddb->batch_write_item(Value{{"RequestItems", {{table, batch}}}});
      ASSERT_TRUE(reply["UnprocessedItems"].empty());
    }
  }

  // Every item of the table (or of one corp), through all pages.
  std::vector<Value> all_items(const std::string& table, const std::string& corp = "") {
    std::vector<Value> out;
    Value start;
    do {
      Value req{{"TableName", table}};
      if (!start.is_null()) req["ExclusiveStartKey"] = start;
      Value page;
      if (corp.empty()) {
        page = ddb->scan(req);
      } else {
        req["KeyConditionExpression"] = "corp_id = :c";
        req["ExpressionAttributeValues"] = {{":c", {{"S", corp}}}};
        page = ddb->query(req);
      }
      for (const Value& it : page["Items"]) out.push_back(it);
      start = page.contains("LastEvaluatedKey") ? page["LastEvaluatedKey"] : Value();
    } while (!start.is_null());
    return out;
  }

  // "key|version" of every version and "key|marker" of every delete marker.
  std::vector<std::string> listing(const std::string& bucket) {
    std::vector<std::string> out;
    Value params = Value::object();
    for (;;) {
      Value page = s3->list_object_versions(bucket, params);
      for (const Value& v : page["Versions"]) out.push_back(v["Key"].get<std::string>() + "|v");
      for (const Value& m : page["DeleteMarkers"]) {
        out.push_back(m["Key"].get<std::string>() + "|marker");
      }
      if (!page["IsTruncated"].get<bool>()) break;
      params = Value{{"KeyMarker", page.value("NextKeyMarker", "")},
                     {"VersionIdMarker", page.value("NextVersionIdMarker", "")}};
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The raw GET of an object, for the headers the client does not surface.
  platform::aws::HttpResponse raw_get(const std::string& path, const std::string& query = "") {
    platform::aws::Transport transport(nimbrel.config(), "s3");
    platform::aws::HttpRequest req;
    req.method = "GET";
    req.path = path;
    req.query = query;
    return transport.send("GetObject", std::move(req));
  }

  tby::testing::Nimbrel& nimbrel = tby::testing::Nimbrel::shared();
  std::shared_ptr<DynamoDb> ddb = tby::testing::dynamodb_client();
  std::shared_ptr<S3> s3 = tby::testing::s3_client();
};

}  // namespace tby::tidewash::testing_support
