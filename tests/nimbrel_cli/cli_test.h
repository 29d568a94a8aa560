// The base of the CLI conformance tests: an AWS CLI runner pointed at the
// shared nimbrel, and checks that name the command that went wrong.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "tests/nimbrel_cli/aws_cli.h"
#include "tests/support/nimbrel_clients.h"
#include "tests/support/nimbrel_fixture.h"

namespace tby::testing {

// Runs a command that must succeed; returns its JSON output (an empty
// object after a failure, which is reported to the running test).
inline Value cli_ok(AwsCli& cli, std::vector<std::string> args) {
  std::string shown = fmt::format("aws {}", fmt::join(args, " "));
  CliResult r = cli.run(std::move(args));
  EXPECT_EQ(r.exit_code, 0) << shown << "\n" << r.err;
  Value v = r.json();
  EXPECT_FALSE(v.is_discarded()) << shown << " printed no JSON:\n" << r.out;
  return v.is_discarded() ? Value::object() : v;
}

// Runs a command the service must refuse with `code`; returns the result.
inline CliResult cli_refused(AwsCli& cli, std::vector<std::string> args, const std::string& code) {
  std::string shown = fmt::format("aws {}", fmt::join(args, " "));
  CliResult r = cli.run(std::move(args));
  EXPECT_EQ(r.exit_code, kCliServiceError) << shown << "\n" << r.out << r.err;
  EXPECT_EQ(r.error_code(), code) << shown << "\n" << r.err;
  return r;
}

// Not thread-safe, as AwsCli.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!AwsCli::available()) GTEST_SKIP() << "/usr/bin/aws is not installed";
    cli_ = std::make_unique<AwsCli>(Nimbrel::shared().endpoint());
  }

  Value ok(std::vector<std::string> args) { return cli_ok(*cli_, std::move(args)); }
  CliResult refused(std::vector<std::string> args, const std::string& code) {
    return cli_refused(*cli_, std::move(args), code);
  }

  // A resource name of this test, unique per process: "<base>-<pid>".
  static std::string unique(const std::string& base) {
    return fmt::format("{}-{}", base, ::getpid());
  }

  std::unique_ptr<AwsCli> cli_;
};

}  // namespace tby::testing
