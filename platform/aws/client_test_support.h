// Helpers shared by the client and transport tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "platform/aws/clients.h"
#include "tests/support/nimbrel_fixture.h"

namespace tby::platform::aws::test {

using tby::testing::Nimbrel;
using Clock = std::chrono::steady_clock;

inline ClientConfig config() { return Nimbrel::shared().config(); }

// Runs `fn`, which must throw AwsError, and returns that error.
inline AwsError aws_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AwsError& e) {
    return e;
  }
  ADD_FAILURE() << "no AwsError was thrown";
  return AwsError("", "", -1, "", "", false);
}

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

class ClientsTest : public ::testing::Test {
 protected:
  // Tests use names of their own, so they need no reset between them.
  void SetUp() override { Nimbrel::shared().clear_faults(); }
  void TearDown() override { Nimbrel::shared().clear_faults(); }
};

}  // namespace tby::platform::aws::test
