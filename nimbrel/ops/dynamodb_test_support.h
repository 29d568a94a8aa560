// Test support: an in-memory database with the DynamoDB schema and helpers
// that call operations directly, without HTTP.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "nimbrel/core/api.h"
#include "nimbrel/ops/dynamodb.h"
#include "nimbrel/store/db.h"
#include "nimbrel/store/ddb_store.h"

namespace nimbrel::ddb::testing {

using Op = JsonOperation;

// Not thread-safe; one per test.
class Harness {
 public:
  Harness() : db_(""), ctx_{db_}, call_{http_, "dynamodb", "us-east-1", "127.0.0.1:13160", "", "/", {}, Value::object(), {}} {
    create_schema(db_);
  }

  // The reply as a value, however the operation gave it.
  Value run(const Op& op, const Value& req) {
    JsonReply reply = op(ctx_, call_, req);
    return reply.json ? Value::parse(*reply.json) : std::move(reply.value);
  }
  Value run(const Op& op, const char* json) { return run(op, Value::parse(json)); }

  // The error an operation raises; fails the test when it succeeds.
  ApiError error(const Op& op, const Value& req) {
    try {
      Value out = run(op, req);
      ADD_FAILURE() << "expected an error, got " << out.dump();
    } catch (const ApiError& e) {
      return e;
    }
    return ApiError(0, "", "");
  }
  ApiError error(const Op& op, const char* json) { return error(op, Value::parse(json)); }

  // A PAY_PER_REQUEST table keyed by pk (S) and, when given, sk of `sk_type`.
  void make_table(const std::string& name, const std::string& sk_type = "S") {
    Value req = Value::parse(R"({"AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"}],
                                 "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}],
                                 "BillingMode": "PAY_PER_REQUEST"})");
    req["TableName"] = name;
    if (!sk_type.empty()) {
      req["AttributeDefinitions"].push_back({{"AttributeName", "sk"}, {"AttributeType", sk_type}});
      req["KeySchema"].push_back({{"AttributeName", "sk"}, {"KeyType", "RANGE"}});
    }
    run(create_table, req);
  }

  Database& db() { return db_; }
  Context& ctx() { return ctx_; }

 private:
  Database db_;
  Context ctx_;
  HttpRequest http_;
  Call call_;
};

}  // namespace nimbrel::ddb::testing
