// The API of a real `tallowby --seed` for HTTP tests: one tallowby process
// per test process (so, under ctest, per test case), started on first use on
// an ephemeral loopback port against the shared nimbrel, with the demo corp
// "alpha-corp" seeded before it serves. Requests carry the trusted identity
// headers (X-Corp-Id, X-Role), which tallowby honours from loopback.
//
// The process runs with:
//   ALLOWED_CORPS  the built-in corps and kFreshCorpCount more, which
//                  fresh_corp() hands out one by one (empty corps for writes
//                  that must leave the seed as it is); the test process is
//                  given the same list, so its own store calls accept them;
//   RATE_LIMIT_*   raised far above what a test sends;
//   its output     in a file (log_path()), never on a pipe that could fill.
// It is killed when the test process exits, and by the kernel if the test
// process dies first.
//
//   class RoomsApiTest : public tby::testing::SeededApiTest {};
//   TEST_F(RoomsApiTest, ListsTheSeededRooms) {
//     const ApiReply reply = get("/api/rooms", "viewer");
//     ASSERT_EQ(reply.status, 200) << reply.body;
//     EXPECT_EQ(reply.json().size(), 3u);
//     EXPECT_EQ(header_or(reply, "X-Total-Count"), "3");
//   }
//   TEST_F(RoomsApiTest, CreateInAFreshCorp) {
//     const std::string corp = fresh_corp();
//     const ApiReply made = post("/api/rooms", {{"name", "Oak"}, ...}, "owner", corp);
//     EXPECT_EQ(made.status, 201);
//     EXPECT_EQ(store.counter(corp, "ROOM"), 1);
//     EXPECT_EQ(store.audit_entries(corp).size(), 1u);
//   }
//
// Thread-compatible: one test thread sends the requests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/value/value.h"
#include "tests/support/http_client.h"
#include "tests/support/store_rows.h"

namespace tby::testing {

// Status, headers in order, body and json() of one reply.
using ApiReply = HttpReply;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kSeedCorp = "alpha-corp";
inline constexpr int kFreshCorpCount = 32;

// Not thread-safe. The running tallowby of this process.
class SeededApi {
 public:
  // Starts nimbrel (Nimbrel::shared) and tallowby on first use, then waits
  // for the seed and the listening line.
  // Throws: std::runtime_error when tallowby exits or does not listen within
  // its time (the message names the log file).
  static SeededApi& shared();

  std::uint16_t port() const { return port_; }
  const std::string& log_path() const { return log_path_; }

  // The next corp of the allow-list that no test of this process has had.
  // Throws: std::runtime_error when all kFreshCorpCount are taken.
  std::string fresh_corp();

  // One request over a fresh connection as `role` of `corp` (an empty one
  // sends no header), with `headers` after the identity headers and `body`
  // as given.
  ApiReply send(std::string_view method, std::string_view target, std::string_view role,
                std::string_view corp, std::string_view body = {},
                const HeaderList& headers = {}) const;

  SeededApi(const SeededApi&) = delete;
  SeededApi& operator=(const SeededApi&) = delete;

 private:
  SeededApi() = default;
  void launch();

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string log_path_;
  int fresh_handed_out_ = 0;
};

// The base of an area's HTTP tests on the seeded corp.
class SeededApiTest : public ::testing::Test {
 protected:
  ApiReply get(std::string_view target, std::string_view role = "owner",
               std::string_view corp = kSeedCorp) {
    return api.send("GET", target, role, corp);
  }
  // `body` as JSON, with its content type.
  ApiReply post(std::string_view target, const Value& body, std::string_view role = "owner",
                std::string_view corp = kSeedCorp) {
    return send("POST", target, body, role, corp);
  }
  ApiReply send(std::string_view method, std::string_view target, const Value& body,
                std::string_view role = "owner", std::string_view corp = kSeedCorp) {
    return api.send(method, target, role, corp, body.dump(),
                    {{"Content-Type", "application/json"}});
  }
  std::string fresh_corp() { return api.fresh_corp(); }

  // "<status>" for a success, "<status> <code>" for an error, whose body must
  // be the error envelope of that status.
  static std::string status_of(const ApiReply& reply) {
    if (reply.status < 400) return std::to_string(reply.status);
    const Value error = reply.json();
    EXPECT_EQ(error["ok"], false);
    EXPECT_EQ(error["status"], reply.status);
    return std::to_string(reply.status) + " " + error_code(reply);
  }
  // The `field` of each row of a list reply, joined by ",".
  static std::string listed(const ApiReply& reply, const std::string& field) {
    std::string ids;
    for (const Value& row : reply.json()) {
      ids += (ids.empty() ? "" : ",") + row[field].get<std::string>();
    }
    return ids;
  }
  // The same of a GET of `target`; or its status_of.
  std::string listed(std::string_view target, const std::string& field) {
    const ApiReply reply = get(target);
    if (reply.status != 200) return status_of(reply);
    return listed(reply, field);
  }

  SeededApi& api = SeededApi::shared();
  // Raw rows, counters and audit entries of any corp, from the same nimbrel.
  // Members by name: the shared nimbrel scrambles attribute order here.
  StoreRows store{dynamodb_client(), /*members_by_name=*/true};
};

}  // namespace tby::testing
