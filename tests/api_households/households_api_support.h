// The family routes through the whole stack on the seeded demo corp: a real
// in-process server in front of the shared nimbrel, the corp seeded before
// every test, and helpers that send a request as a role and read the reply.
// Thread-safe as the requests are (each on a connection of its own).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/cloudhold/cloudhold.h"
#include "app/households/households_test_support.h"
#include "app/porchlight/porchlight_test_support.h"

namespace tby::households::api_testing {

namespace pt = porchlight::testing;
using testing_support::kCorp;

// The demo corp's built-in credentials (the seed's defaults).
inline constexpr std::array<const char*, 3> kSeededKeys = {"key-738264915527384619285736",
                                                          "key-496173825864917253648291",
                                                          "key-815392746618293574826153"};
inline constexpr std::array<const char*, 3> kSeededPins = {"8093", "7618", "2958"};
inline constexpr std::array<const char*, 2> kSeededCodes = {"4718", "3084"};

class SeededCorpTest : public testing_support::HouseholdsStoreTest {
 protected:
  void SetUp() override {
    HouseholdsStoreTest::SetUp();
    cloudhold::seed_all();
    server = std::make_unique<pt::TestServer>();
    events.clear();
  }
  void TearDown() override {
    server.reset();
    HouseholdsStoreTest::TearDown();
  }

  pt::Headers auth(const std::string& role) { return {{"X-Corp-Id", kCorp}, {"X-Role", role}}; }
  pt::HttpReply get(const std::string& target, const std::string& role = "owner") {
    return pt::request(server->port(), "GET", target, auth(role));
  }
  pt::HttpReply post(const std::string& target, const Value& body,
                     const std::string& role = "owner") {
    return send("POST", target, body.dump(), role);
  }
  pt::HttpReply del(const std::string& target, const std::string& role = "owner") {
    return pt::request(server->port(), "DELETE", target, auth(role));
  }
  pt::HttpReply send(const std::string& method, const std::string& target, const std::string& body,
                     const std::string& role = "owner") {
    pt::Headers headers = auth(role);
    headers.emplace_back("Content-Type", "application/json");
    return pt::request(server->port(), method, target, headers, body);
  }
  // "<status>" for a success, "<status> <code>" for an error reply.
  static std::string status_of(const pt::HttpReply& reply) {
    if (reply.status < 400) return std::to_string(reply.status);
    const Value error = reply.json();
    return fmt::format("{} {}", reply.status, error.value("code", std::string("?")));
  }
  // The `field` of every item of a list reply.
  static std::vector<std::string> ids_of(const pt::HttpReply& reply, const std::string& field) {
    std::vector<std::string> ids;
    for (const Value& item : reply.json()) ids.push_back(item[field]);
    return ids;
  }

  std::unique_ptr<pt::TestServer> server;
};

}  // namespace tby::households::api_testing
