// A data directory from before each service had its own database (every
// table in nimbrel.db) opens with all its data, served by a real nimbrel.
#include "nimbrel/store/stores.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/aws/clients.h"
#include "tests/support/nimbrel_fixture.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using tby::testing::Nimbrel;

const char* const kTopic = "arn:aws:sns:us-east-1:000000000000:kept";

// Writes one record of several services the way a nimbrel with one shared
// database did: every service's tables in DIR/nimbrel.db.
void write_shared_layout(const std::string& dir) {
  Registry registry;
  register_all_services(registry);
  Database db(dir);
  for (const auto& entry : registry.all()) {
    if (entry->create_schema) db.transaction([&](Database& tx) { entry->create_schema(tx); });
  }
  Context ctx{db};
  HttpRequest http;
  auto json = [&](const std::string& service, const std::string& op, const char* request) {
    Call call{http, service, "us-east-1", "127.0.0.1", op, "/", {}, Value::parse(request), {}};
    registry.find(service)->json->operations.at(op)(ctx, call, call.json);
  };
  auto query = [&](const std::string& service, std::vector<std::pair<std::string, std::string>> form) {
    Call call{http, service, "us-east-1", "127.0.0.1", form.front().second, "/", {}, Value(), form};
    registry.find(service)->query->operations.at(call.operation)(ctx, call);
  };
  json("dynamodb", "CreateTable", R"({"TableName": "kept", "BillingMode": "PAY_PER_REQUEST",
       "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"}],
       "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}]})");
  json("dynamodb", "PutItem", R"({"TableName": "kept", "Item": {"pk": {"S": "a"}, "n": {"N": "7"}}})");
  json("sqs", "CreateQueue", R"({"QueueName": "kept"})");
  json("sqs", "SendMessage",
       R"({"QueueUrl": "http://127.0.0.1/000000000000/kept", "MessageBody": "hello"})");
  json("ssm", "PutParameter", R"({"Name": "/kept", "Value": "v1", "Type": "String"})");
  query("sns", {{"Action", "CreateTopic"}, {"Name", "kept"}});
  query("sns", {{"Action", "Publish"}, {"TopicArn", kTopic}, {"Message", "published"}});
}

std::vector<std::string> tables_in(const std::string& file) {
  sqlite3* db = nullptr;
  std::vector<std::string> names;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1,
                       &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return names;
}

// What the real process serves of the records write_shared_layout made.
void expect_records(Nimbrel& n) {
  auto ddb = tby::platform::aws::make_dynamodb(n.config());
  Value got = ddb->get_item(Value::parse(R"({"TableName": "kept", "Key": {"pk": {"S": "a"}}})"));
  EXPECT_EQ(got["Item"]["n"], Value::parse(R"({"N": "7"})"));
  tby::platform::aws::Sqs sqs(n.config());
  Value url = sqs.get_queue_url(Value{{"QueueName", "kept"}});
  Value attrs = sqs.get_queue_attributes(
      Value{{"QueueUrl", url["QueueUrl"]}, {"AttributeNames", {"ApproximateNumberOfMessages"}}});
  EXPECT_EQ(attrs["Attributes"]["ApproximateNumberOfMessages"], "1");  // neither lost nor doubled
  Value received = sqs.receive_message(Value{{"QueueUrl", url["QueueUrl"]}});
  ASSERT_EQ(received["Messages"].size(), 1u);
  EXPECT_EQ(received["Messages"][0]["Body"], "hello");
  tby::platform::aws::Ssm ssm(n.config());
  EXPECT_EQ(ssm.get_parameter(Value{{"Name", "/kept"}})["Parameter"]["Value"], "v1");
  Value published = n.view("sns", "published");
  ASSERT_EQ(published.size(), 1u) << published.dump();
  EXPECT_EQ(published[0]["Message"], "published");
}

struct TempDir {
  std::string path = "/tmp/nimbrel-stores-" + std::to_string(::getpid());
  TempDir() { fs::remove_all(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Stores, SharedFileOfAnOlderNimbrelOpensWithEveryServicesData) {
  TempDir dir;
  write_shared_layout(dir.path);
  {
    auto n = Nimbrel::start({"--data-dir", dir.path});
    expect_records(*n);
    EXPECT_EQ(n->stop(), 0);
  }
  // Each service's tables now live in its own file only; DynamoDB keeps nimbrel.db.
  auto shared = tables_in(dir.path + "/nimbrel.db");
  EXPECT_NE(std::find(shared.begin(), shared.end(), "ddb_items"), shared.end());
  for (const char* moved : {"sqs_messages", "sns_topics", "ssm_parameters"}) {
    EXPECT_EQ(std::find(shared.begin(), shared.end(), moved), shared.end()) << moved;
  }
  auto sqs = tables_in(dir.path + "/sqs.db");
  EXPECT_NE(std::find(sqs.begin(), sqs.end(), "sqs_messages"), sqs.end());
}

TEST(Stores, StopBetweenCopyAndDropCopiesOnceMore) {
  TempDir dir;
  write_shared_layout(dir.path);
  const std::string shared = dir.path + "/nimbrel.db";
  fs::copy_file(shared, dir.path + "/before");
  {
    auto n = Nimbrel::start({"--data-dir", dir.path});
    EXPECT_EQ(n->stop(), 0);
  }
  // As if the process stopped after copying into sqs.db and the others, but
  // before dropping the tables from nimbrel.db.
  fs::remove(shared);
  fs::rename(dir.path + "/before", shared);
  auto n = Nimbrel::start({"--data-dir", dir.path});
  expect_records(*n);
  EXPECT_EQ(n->stop(), 0);
}

TEST(Stores, EveryServiceHasItsOwnFileAndReopens) {
  TempDir dir;
  {
    auto n = Nimbrel::start({"--data-dir", dir.path});
    tby::platform::aws::Sqs sqs(n->config());
    sqs.create_queue(Value{{"QueueName", "q"}});
    EXPECT_EQ(n->stop(), 0);
  }
  for (const char* file : {"nimbrel.db", "s3.db", "kms.db", "secretsmanager.db", "sqs.db", "sns.db",
                           "events.db"}) {
    EXPECT_TRUE(fs::exists(dir.path + "/" + file)) << file;
  }
  auto n = Nimbrel::start({"--data-dir", dir.path});
  tby::platform::aws::Sqs sqs(n->config());
  EXPECT_TRUE(sqs.get_queue_url(Value{{"QueueName", "q"}}).contains("QueueUrl"));
  EXPECT_EQ(n->stop(), 0);
}

// The code of the AwsError `fn` throws, or "(no error)".
template <class F>
std::string error_code(F&& fn) {
  try {
    fn();
  } catch (const tby::platform::aws::AwsError& e) {
    return e.code();
  }
  return "(no error)";
}

TEST(Stores, ResetWipesEveryStoreAndLeavesEachUsable) {
  TempDir dir;
  auto n = Nimbrel::start({"--data-dir", dir.path});
  auto ddb = tby::platform::aws::make_dynamodb(n->config());
  tby::platform::aws::Sqs sqs(n->config());
  tby::platform::aws::Ssm ssm(n->config());
  tby::platform::aws::Sns sns(n->config());
  const Value table = Value::parse(R"({"TableName": "kept", "BillingMode": "PAY_PER_REQUEST",
       "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"}],
       "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}]})");
  auto write = [&] {
    ddb->create_table(table);
    sqs.create_queue(Value{{"QueueName", "kept"}});
    ssm.put_parameter(Value{{"Name", "/kept"}, {"Value", "v1"}, {"Type", "String"}});
    Value topic = sns.create_topic(Value{{"Name", "kept"}});
    sns.publish(Value{{"TopicArn", topic["TopicArn"]}, {"Message", "m"}});
  };
  write();
  n->reset();
  EXPECT_EQ(error_code([&] { ddb->describe_table(Value{{"TableName", "kept"}}); }),
            "ResourceNotFoundException");
  EXPECT_EQ(error_code([&] { sqs.get_queue_url(Value{{"QueueName", "kept"}}); }),
            "QueueDoesNotExist");
  EXPECT_EQ(error_code([&] { ssm.get_parameter(Value{{"Name", "/kept"}}); }), "ParameterNotFound");
  EXPECT_EQ(n->view("sns", "published"), Value::array());
  // Every schema is back: the same records can be made again.
  write();
  EXPECT_EQ(n->view("sns", "published").size(), 1u);
  EXPECT_EQ(n->stop(), 0);
}

}  // namespace
}  // namespace nimbrel
