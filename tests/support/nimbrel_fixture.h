// A real nimbrel process for tests, on an ephemeral gateway port.
//
// Nimbrel::shared() starts one per test process on first use, then points the
// environment at it before any client exists:
//   NIMBREL_GATEWAY_URL=http://127.0.0.1:PORT, AWS_ACCESS_KEY_ID=brisk,
//   AWS_SECRET_ACCESS_KEY=brisk, AWS_REGION=us-east-1.
// It is killed when the test process exits (and by the kernel if the test
// process dies first). Tests isolate themselves by their own names or by
// reset(). Control calls go to nimbrel's /_nimbrel/ endpoint (see
// nimbrel/control/control.h for the formats).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/aws/clients.h"
#include "platform/value/value.h"

namespace tby::testing {

// The DynamoDB of a cross-run: when TBY_TEST_DYNAMODB_URL is set, the shared
// instance also points NIMBREL_DYNAMODB_URL there, so that every DynamoDB call
// goes to that service and only the other services to nimbrel.
// True when DynamoDB is nimbrel's own (the variable unset or empty).
bool dynamodb_is_nimbrel();

// First statement of a test that pins what only nimbrel's DynamoDB offers (its
// fault switches, stats and views): the test skips in a cross-run.
#define TBY_NIMBREL_ONLY()                                                   \
  do {                                                                       \
    if (!::tby::testing::dynamodb_is_nimbrel())                              \
      GTEST_SKIP() << "needs nimbrel's DynamoDB (TBY_TEST_DYNAMODB_URL set)"; \
  } while (0)

// Thread-safe: shared() may be called from any thread; the control calls are
// independent HTTP requests.
class Nimbrel {
 public:
  // The process-wide instance, started on first use. Throws:
  // std::runtime_error when nimbrel does not start within 20 s.
  static Nimbrel& shared();
  // A private instance with extra arguments (for example {"--data-dir", dir}),
  // also on an ephemeral gateway port; stopped when the pointer is destroyed.
  // Throws: std::runtime_error as shared().
  static std::unique_ptr<Nimbrel> start(std::vector<std::string> extra_args = {});

  ~Nimbrel();
  Nimbrel(const Nimbrel&) = delete;
  Nimbrel& operator=(const Nimbrel&) = delete;

  // "http://127.0.0.1:PORT".
  std::string endpoint() const;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The --ports-file this instance wrote.
  const std::string& ports_file() const { return ports_file_; }
  // The client configuration for this instance: its endpoint, us-east-1 and
  // the brisk/brisk credentials.
  platform::aws::ClientConfig config() const;

  // Sets a fault switch: {"service","operation","count","action",...}.
  // Throws: std::runtime_error when nimbrel refuses it (with its message).
  void add_fault(const Value& spec);
  void clear_faults();
  // Wipes every service's data (and the faults).
  void reset();
  // GET /_nimbrel/<service>/<name>, parsed. Throws: std::runtime_error unless 200.
  Value view(const std::string& service, const std::string& name);
  // GET /_nimbrel/stats.
  Value stats();

  // One control request (with the X-Nimbrel-Control header the endpoint
  // demands); returns the status and fills `body`. Throws:
  // std::runtime_error when nimbrel does not answer.
  long control(const std::string& method, const std::string& path, const std::string& request,
               std::string* body = nullptr);

  // SIGTERM, then waits for the exit; returns the exit status as waitpid gives it.
  int stop();
  // SIGKILL, then waits.
  void kill_hard();
  bool running() const { return pid_ > 0; }

 private:
  Nimbrel() = default;
  void launch(const std::vector<std::string>& extra_args);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string ports_file_;
};

}  // namespace tby::testing
