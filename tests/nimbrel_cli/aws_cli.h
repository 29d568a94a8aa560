// Runs the AWS CLI (/usr/bin/aws, version 2) against a nimbrel endpoint.
//
// Each run is `aws --endpoint-url URL --output json <args...>`, started with
// posix_spawn (no shell), with a throwaway HOME holding the only config the
// CLI reads:
//   [default]
//   region = us-east-1
//   s3 =
//       addressing_style = path
// and the credentials in the environment (AWS_ACCESS_KEY_ID/SECRET), no
// pager, one attempt per call (a retry would hide the first reply).
//
// A refused call exits 254 and prints on stderr
//   An error occurred (CODE) when calling the OPERATION operation: MESSAGE
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace tby::testing {

struct CliResult {
  int exit_code = -1;  // the exit status, or -1 when the CLI died of a signal
  std::string out, err;

  // stdout parsed as JSON; an empty object for no output (the CLI prints
  // nothing for an empty reply); discarded when it is not JSON.
  Value json() const;
  // The CODE of the CLI's "An error occurred (CODE)" line, or "" when there
  // is none.
  std::string error_code() const;
};

// The exit status of a call the service refused.
constexpr int kCliServiceError = 254;

// Not thread-safe: one runner per thread (runs share the HOME directory).
class AwsCli {
 public:
  struct Options {
    std::string access_key = "brisk";
    std::string secret_key = "brisk";
  };
  // Makes the HOME directory and its config. Throws: std::runtime_error when
  // the directory cannot be made.
  explicit AwsCli(std::string endpoint, Options opts);
  explicit AwsCli(std::string endpoint) : AwsCli(std::move(endpoint), Options{}) {}
  ~AwsCli();  // removes HOME and everything written there
  AwsCli(const AwsCli&) = delete;
  AwsCli& operator=(const AwsCli&) = delete;

  // Whether /usr/bin/aws is there to run.
  static bool available();

  // Runs one CLI command and waits for it. Throws: std::runtime_error only
  // when the process cannot be started.
  CliResult run(std::vector<std::string> args) const;

  // Writes `bytes` to HOME/name; returns its path.
  std::string write_file(const std::string& name, const std::string& bytes) const;
  // The whole content of a file ("" when it is missing).
  static std::string read_file(const std::string& path);
  const std::filesystem::path& home() const { return home_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  Options opts_;
  std::filesystem::path home_;
};

}  // namespace tby::testing
