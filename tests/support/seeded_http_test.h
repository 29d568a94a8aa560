// The base of HTTP tests on the demo corp: the seeded store of
// SeededStoreTest with an in-process server in front of it (the whole stack:
// authentication, the route table, dispatch, the adapters, the modules, the
// store and nimbrel). Requests carry the trusted identity headers.
//
//   const HttpReply reply = get("/api/allergies?child_id=CHD-0002", "viewer");
//   EXPECT_EQ(error_code(post("/api/allergies", body)), "duplicate_allergy");
//
// Thread-compatible: one test thread sends the requests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/porchlight/porchlight_test_support.h"
#include "tests/support/seeded_store_test.h"

namespace tby::testing {

using porchlight::testing::error_code;
using porchlight::testing::header_or;
using HttpReply = porchlight::testing::HttpReply;

class SeededHttpTest : public SeededStoreTest {
 protected:
  void SetUp() override {
    SeededStoreTest::SetUp();
    server_ = std::make_unique<porchlight::testing::TestServer>();
  }
  void TearDown() override {
    server_.reset();
    SeededStoreTest::TearDown();
  }

  HttpReply get(std::string_view target, std::string_view role = "owner",
                std::string_view corp = kSeededCorp) {
    return porchlight::testing::request(server_->port(), "GET", target, identity(role, corp));
  }
  // `body` as JSON, with its content type.
  HttpReply post(std::string_view target, const Value& body, std::string_view role = "owner",
                 std::string_view corp = kSeededCorp) {
    return send("POST", target, body.dump(), "application/json", role, corp);
  }
  HttpReply send(std::string_view method, std::string_view target, std::string_view body,
                 std::string_view content_type, std::string_view role = "owner",
                 std::string_view corp = kSeededCorp) {
    auto headers = identity(role, corp);
    if (!content_type.empty()) headers.emplace_back("Content-Type", std::string(content_type));
    return porchlight::testing::request(server_->port(), method, target, headers, body);
  }

 private:
  static std::vector<std::pair<std::string, std::string>> identity(std::string_view role,
                                                                   std::string_view corp) {
    return {{"X-Corp-Id", std::string(corp)}, {"X-Role", std::string(role)}};
  }

  std::unique_ptr<porchlight::testing::TestServer> server_;
};

// The value of `field` in each record of a list reply, joined by ",".
inline std::string listed(const HttpReply& reply, const std::string& field) {
  std::string out;
  for (const Value& row : reply.json()) {
    out += (out.empty() ? "" : ",") + row[field].get<std::string>();
  }
  return out;
}

}  // namespace tby::testing
