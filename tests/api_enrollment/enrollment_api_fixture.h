// The enrollment routes' HTTP tests on a real `tallowby --seed`: every test
// case runs in a process of its own, with its own nimbrel and seeded demo
// corp, so its writes to that corp reach no other case. Thread-compatible;
// the request helpers may be called from several threads.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/enrollment/enrollment_test_support.h"
#include "tests/support/nimbrel_fixture.h"
#include "tests/support/seeded_api.h"

namespace tby::enrollment::api_testing {

using tby::testing::ApiReply;
using tby::testing::error_code;
using tby::testing::header_or;
using tby::testing::kSeedCorp;

// "<status> <code>" of an error reply (checking its error body), "<status>"
// of any other.
inline std::string status_of(const ApiReply& reply) {
  if (reply.status < 400) return std::to_string(reply.status);
  const Value error = reply.json();
  EXPECT_EQ(error["ok"], false);
  EXPECT_EQ(error["status"], reply.status);
  return fmt::format("{} {}", reply.status, error_code(reply));
}

class SeededEnrollmentTest : public tby::testing::SeededApiTest {
 protected:
  // The `field` of each item of a list reply, joined by ","; or its status.
  std::string listed(std::string_view target, const char* field, std::string_view role = "owner") {
    const ApiReply reply = get(target, role);
    if (reply.status != 200) return status_of(reply);
    std::string out;
    for (const Value& item : reply.json()) {
      out += (out.empty() ? "" : ",") + item[field].get<std::string>();
    }
    return out;
  }
  // The seeded corp as stored, with the events the service has put on its
  // bus so far.
  testing_support::Picture picture() {
    const Value bus = tby::testing::Nimbrel::shared().view("events", "events");
    return testing_support::take_picture(store, kSeedCorp, bus.size());
  }
};

}  // namespace tby::enrollment::api_testing
