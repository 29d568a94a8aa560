// Test support for the store's tests against the shared nimbrel: a fixture
// that empties nimbrel and makes the store provision again, raw clients that
// read and write what is really stored or sent, corp ids no other test uses,
// and fault helpers. Thread-compatible.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/cloudhold/cloudhold_internal.h"
#include "app/rowshape/rowshape.h"
#include "platform/aws/clients.h"
#include "tests/support/nimbrel_clients.h"
#include "tests/support/nimbrel_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/store_rows.h"

namespace tby::cloudhold::testing_support {

using platform::aws::AwsError;
using tby::testing::refusal;
using tby::testing::served_calls;
using tby::testing::served_total;
using tby::testing::server_fault;
using tby::testing::unordered;

// A corp id of its own: `stem`, the process id and a counter.
inline std::string fresh_corp(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Runs fn and expects an error of type E with the code.
template <class E>
void expect_error(const std::function<void()>& fn, const std::string& code) {
  try {
    fn();
    ADD_FAILURE() << "no error; expected " << code;
  } catch (const E& e) {
    EXPECT_EQ(e.code(), code);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what() << "; expected " << code;
  }
}

// For its lifetime, only the table, object and secrets services have an
// endpoint: no KMS, SQS, SNS, EventBridge or SSM. Made before the store's
// first call in a process, so that no client of those services is cached.
class OnlyCoreServices {
 public:
  explicit OnlyCoreServices(tby::testing::Nimbrel& nimbrel) {
    const std::string endpoint = nimbrel.endpoint();
    env_.emplace_back("NIMBREL_GATEWAY_URL", nullptr);
    env_.emplace_back("AWS_ENDPOINT_URL", nullptr);
    env_.emplace_back("NIMBREL_DYNAMODB_URL", nimbrel.dynamodb_config().endpoint.c_str());
    for (const char* name : {"NIMBREL_S3_URL", "NIMBREL_SECRETS_URL"}) {
      env_.emplace_back(name, endpoint.c_str());
    }
  }

 private:
  std::deque<tby::testing::ScopedEnv> env_;
};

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
    detail::set_lock_release_observer({});
    detail::set_log_sink({});
  }

  // The stored row, read past the store and its transaction overlay (null
  // when absent).
  Value raw_row(std::string_view table, const std::string& corp, const std::string& sk) {
    return store_rows.row(table, corp, sk);
  }
  // Writes a record straight to the table, past the store.
  void raw_put(std::string_view table, const Value& record) { store_rows.put(table, record); }
  // Deletes a row straight from the table, past the store.
  void raw_delete(std::string_view table, const std::string& corp, const std::string& sk) {
    store_rows.remove(table, corp, sk);
  }
  // The stored counter value, 0 for none.
  std::int64_t stored_seq(const std::string& corp, const std::string& name) {
    return store_rows.counter(corp, name);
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
  tby::testing::StoreRows store_rows{raw_ddb};
};

// The same, with the store provisioned before the test starts.
class ReadyStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ensure_ready();
  }
};

}  // namespace tby::cloudhold::testing_support
