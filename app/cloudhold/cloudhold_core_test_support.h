// Helpers of the store's tests: the shared nimbrel, call counts from its
// statistics, an independent client for looking at what is stored, and
// corp ids that no other test uses.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/cloudhold/cloudhold.h"
#include "app/rowshape/rowshape.h"
#include "platform/aws/clients.h"
#include "tests/support/nimbrel_fixture.h"

namespace tby::cloudhold::testsupport {

inline testing::Nimbrel& nim() { return testing::Nimbrel::shared(); }

// Calls nimbrel has answered for (service, operation) so far.
inline std::int64_t op_count(const std::string& service, const std::string& operation) {
  Value stats = nim().stats();
  const Value& ops = stats["operations"];
  if (!ops.contains(service) || !ops[service].contains(operation)) return 0;
  return ops[service][operation].get<std::int64_t>();
}

// Every DynamoDB call so far.
inline std::int64_t ddb_calls() {
  Value stats = nim().stats();
  std::int64_t total = 0;
  if (stats["operations"].contains("dynamodb")) {
    for (const auto& [op, n] : stats["operations"]["dynamodb"].items()) total += n.get<std::int64_t>();
  }
  return total;
}

inline std::string fresh_corp(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// A client of its own, apart from the store's cache: what it reads is what
// is stored, without any transaction overlay.
inline std::shared_ptr<platform::aws::DynamoDb> raw_ddb() {
  static std::shared_ptr<platform::aws::DynamoDb> client = platform::aws::make_dynamodb(nim().config());
  return client;
}

inline Value raw_get(std::string_view table, std::string_view corp, std::string_view sk) {
  std::string physical = detail::table_name(table);
  Value reply = raw_ddb()->get_item(
      {{"TableName", physical},
       {"Key", {{"corp_id", {{"S", corp}}}, {"sk", {{"S", sk}}}}},
       {"ConsistentRead", true}});
  if (!reply.contains("Item")) return nullptr;
  return rowshape::to_plain(reply["Item"]);
}

inline void raw_put(std::string_view table, const Value& record) {
  raw_ddb()->put_item({{"TableName", detail::table_name(table)}, {"Item", rowshape::from_plain(record)}});
}

// The stored counter value, 0 for none.
inline std::int64_t stored_seq(std::string_view corp, std::string_view name) {
  Value row = raw_get(rowshape::SEQUENCES_TABLE, corp, name);
  return row.is_null() ? 0 : row["n"].get<std::int64_t>();
}

// Runs fn and expects the error type E with the code.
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

// Provisioned store on the shared nimbrel.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nim();
    nim().clear_faults();
    ensure_ready();
  }
  void TearDown() override {
    nim().clear_faults();
    detail::set_event_publisher({});
    detail::set_lock_release_observer({});
    detail::set_log_sink({});
  }
};

}  // namespace tby::cloudhold::testsupport
