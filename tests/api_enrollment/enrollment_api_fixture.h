// The enrollment routes' HTTP tests: every test starts on an empty store
// holding the seeded demo corp, with a real server in front of it.
// Thread-compatible; the request helpers may be called from several threads.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/enrollment/enrollment_test_support.h"
#include "app/porchlight/porchlight_test_support.h"

namespace tby::enrollment::api_testing {

namespace pt = porchlight::testing;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "<status> <code>" of an error reply (checking its error body), "<status>"
// of any other.
inline std::string status_of(const pt::HttpReply& reply) {
  if (reply.status < 400) return std::to_string(reply.status);
  const Value error = reply.json();
  EXPECT_EQ(error["ok"], false);
  EXPECT_EQ(error["status"], reply.status);
  return fmt::format("{} {}", reply.status, error["code"].get<std::string>());
}

class SeededApiTest : public testing_support::EnrollmentStoreTest {
 protected:
  void SetUp() override {
    EnrollmentStoreTest::SetUp();
    cloudhold::seed_all();
    server = std::make_unique<pt::TestServer>();
  }
  void TearDown() override {
    server.reset();
    EnrollmentStoreTest::TearDown();
  }

  pt::HttpReply get(const std::string& target, const std::string& role = "owner") {
    return pt::request(server->port(), "GET", target, {{"X-Corp-Id", kCorp}, {"X-Role", role}});
  }
  pt::HttpReply post(const std::string& target, const Value& body,
                     const std::string& role = "owner") {
    const HeaderList headers = {
        {"X-Corp-Id", kCorp}, {"X-Role", role}, {"Content-Type", "application/json"}};
    return pt::request(server->port(), "POST", target, headers, body.dump());
  }
  // The `field` of each item of a list reply, joined by ","; or its status.
  std::string listed(const std::string& target, const char* field,
                     const std::string& role = "owner") {
    const pt::HttpReply reply = get(target, role);
    if (reply.status != 200) return status_of(reply);
    std::string out;
    for (const Value& item : reply.json()) {
      out += (out.empty() ? "" : ",") + item[field].get<std::string>();
    }
    return out;
  }

  static constexpr const char* kCorp = testing_support::kCorp;
  // Many requests per test from one corp: the limits stay out of the way.
  tby::testing::ScopedEnv burst_{"RATE_LIMIT_BURST", "1000000"};
  tby::testing::ScopedEnv rate_{"RATE_LIMIT_RPS", "1000000"};
  std::unique_ptr<pt::TestServer> server;
};

}  // namespace tby::enrollment::api_testing
