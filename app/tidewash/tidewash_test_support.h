// Test support: clients pointed at the shared nimbrel, its per-operation call
// counts, and small table and object helpers. Thread-safe as the clients are.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/tidewash/tidewash.h"
#include "platform/aws/transport.h"
#include "tests/support/nimbrel_fixture.h"

namespace tby::tidewash::testing_support {

using platform::aws::AwsError;

// The code a call fails with: an AppError's own code, "aws:<code>" for an
// AwsError passed through, "(no error)" when it succeeds.
template <class F>
std::string code_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code();
  } catch (const AwsError& e) {
    return "aws:" + e.code();
  }
  return "(no error)";
}

// A 5xx answer to both of the client's attempts.
inline Value server_fault(const std::string& service, const std::string& operation) {
  return Value{{"service", service}, {"operation", operation}, {"count", 2},
               {"action", "error"},  {"status", 500},          {"code", "InternalServerError"}};
}

// A connection closed before any answer, as often as the client and libcurl
// between them try (libcurl resends once on a reused connection). Clear the
// faults after the call: some of the count may be left.
inline Value dropped(const std::string& service, const std::string& operation) {
  return Value{{"service", service}, {"operation", operation}, {"count", 4}, {"action", "drop"}};
}

inline Value refusal(const std::string& service, const std::string& operation, int status,
                     const std::string& code, int count = 1) {
  return Value{{"service", service}, {"operation", operation}, {"count", count},
               {"action", "error"},  {"status", status},       {"code", code}};
}

class NimbrelTest : public ::testing::Test {
 protected:
  void SetUp() override { nimbrel.reset(); }

  // Calls nimbrel has served for one operation so far.
  int64_t calls(const std::string& service, const std::string& operation) {
    Value ops = nimbrel.stats()["operations"];
    if (!ops.contains(service) || !ops[service].contains(operation)) return 0;
    return ops[service][operation].get<int64_t>();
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
  std::shared_ptr<DynamoDb> ddb = platform::aws::make_dynamodb(nimbrel.config());
  std::shared_ptr<S3> s3 = std::make_shared<S3>(nimbrel.config());
};

}  // namespace tby::tidewash::testing_support
