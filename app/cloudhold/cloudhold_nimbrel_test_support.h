// Test support for the store's tests against the shared nimbrel: a fixture
// that empties nimbrel and makes the store provision again, raw clients that
// read what was really stored or sent, and fault helpers. Thread-compatible.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/rowshape/rowshape.h"
#include "platform/aws/clients.h"
#include "tests/support/nimbrel_clients.h"
#include "tests/support/nimbrel_fixture.h"

namespace tby::cloudhold::testing_support {

using platform::aws::AwsError;
using tby::testing::code_of;
using tby::testing::server_fault;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel.reset();
    store.reset_cache();
    detail::set_event_publisher({});
  }
  void TearDown() override {
    nimbrel.clear_faults();
    detail::set_event_publisher({});
  }

  // The stored row, read past the store (null when absent).
  Value raw_row(std::string_view table, const std::string& corp, const std::string& sk) {
    Value reply = raw_ddb->get_item(Value{
        {"TableName", detail::table_name(table)},
        {"Key", {{"corp_id", {{"S", corp}}}, {"sk", {{"S", sk}}}}}});
    if (!reply.contains("Item")) return nullptr;
    return rowshape::to_plain(reply["Item"]);
  }

  // Every message waiting on the queue, taken off it.
  std::vector<std::string> drain_queue(const std::string& name) {
    std::string url = raw_sqs->get_queue_url(Value{{"QueueName", name}})["QueueUrl"];
    std::vector<std::string> bodies;
    for (;;) {
      Value reply = raw_sqs->receive_message(
          Value{{"QueueUrl", url}, {"MaxNumberOfMessages", 10}, {"WaitTimeSeconds", 0}});
      if (!reply.contains("Messages") || reply["Messages"].empty()) break;
      for (const Value& m : reply["Messages"]) {
        bodies.push_back(m["Body"].get<std::string>());
        raw_sqs->call("DeleteMessage",
                      Value{{"QueueUrl", url}, {"ReceiptHandle", m["ReceiptHandle"]}});
      }
    }
    return bodies;
  }

  // Messages published to any topic, oldest first.
  Value sns_published() { return nimbrel.view("sns", "published"); }
  // Events put on any bus, oldest first.
  Value bus_events() { return nimbrel.view("events", "events"); }

  tby::testing::Nimbrel& nimbrel = tby::testing::Nimbrel::shared();
  std::shared_ptr<platform::aws::DynamoDb> raw_ddb = tby::testing::dynamodb_client();
  std::shared_ptr<platform::aws::Sqs> raw_sqs = tby::testing::sqs_client();
  std::shared_ptr<platform::aws::S3> raw_s3 = tby::testing::s3_client();
};

}  // namespace tby::cloudhold::testing_support
