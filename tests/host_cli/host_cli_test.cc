// The tallowby program as a process: command line, listening line, /health,
// clean stop on SIGTERM and SIGINT, --seed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/porchlight/porchlight_test_support.h"
#include "platform/httpd/httpd.h"
#include "tests/support/nimbrel_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace pt = tby::porchlight::testing;

std::string tallowby_binary() { return std::string(TBY_BIN_DIR) + "/tallowby"; }

// A running tallowby with its stdout and stderr on pipes.
class Host {
 public:
  Host(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    tby::testing::Nimbrel::shared();  // the child inherits the endpoint variables
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    args.insert(args.begin(), tallowby_binary());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (const auto& [name, value] : env) {
        if (value.empty()) {
          ::unsetenv(name.c_str());
        } else {
          ::setenv(name.c_str(), value.c_str(), 1);
        }
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Host() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The first stdout line, or "" when none came within the limit.
  std::string first_line(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (stdout_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (pump(out_, stdout_) < 0) break;
    }
    std::size_t nl = stdout_.find('\n');
    return nl == std::string::npos ? "" : stdout_.substr(0, nl);
  }

  // The port of the listening line "tallowby: listening on http://H:P (...)".
  std::uint16_t listening_port(std::chrono::milliseconds limit = 20s) {
    std::string line = first_line(limit);
    std::size_t colon = line.rfind(':');
    EXPECT_NE(line.find("listening on http://127.0.0.1:"), std::string::npos) << line << stderr_text();
    if (colon == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
  }

  // The exit status after `signo` (0 to send none), or nullopt on a hang.
  std::optional<int> stop(int signo, std::chrono::milliseconds limit = 15s) {
    if (signo != 0) ::kill(pid_, signo);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::string stderr_text() {
    while (pump(err_, stderr_, 0) > 0) {
    }
    return stderr_;
  }

 private:
  // Reads what arrives within `wait_ms`: 1 when something came, 0 when
  // nothing did, -1 at the end of the stream.
  static int pump(int fd, std::string& into, int wait_ms = 100) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return 0;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return -1;
    into.append(buf, static_cast<std::size_t>(n));
    return 1;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string stdout_, stderr_;
};

struct StopCase {
  const char* name;
  int signo;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class HostStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(HostStops, ServesHealthThenExitsCleanly) {
  Host host({"--port", "0"});
  std::uint16_t port = host.listening_port();
  ASSERT_NE(port, 0);
  auto reply = pt::request(port, "GET", "/health");
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.json(), tby::Value::parse(R"({"status":"ok","app":"Tallowby","engine":"nimbrel"})"));
  auto status = host.stop(GetParam().signo);
  ASSERT_TRUE(status.has_value()) << "tallowby did not stop";
  ASSERT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << host.stderr_text();
  EXPECT_THROW(pt::connect_loopback(port), std::runtime_error) << "still listening after exit";
}

INSTANTIATE_TEST_SUITE_P(Host, HostStops,
                         ::testing::Values(StopCase{"sigterm", SIGTERM}, StopCase{"sigint", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Host, StopsWhileAConnectionIsStillOpen) {
  Host host({"--port", "0"});
  std::uint16_t port = host.listening_port();
  ASSERT_NE(port, 0);
  // A client that never ends its head holds a worker in its read; the stop
  // waits a bounded time for it, not the whole read time limit.
  int idle = pt::connect_loopback(port);
  ::send(idle, "GET /health HTTP/1.1\r\n", 22, MSG_NOSIGNAL);
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  auto status = host.stop(SIGTERM, 25s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ::close(idle);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(Host, FlagsWinOverTheEnvironment) {
  // Port 1 is privileged and would fail; the flag replaces it.
  Host host({"--port=0", "--host", "127.0.0.1"}, {{"PORT", "1"}, {"HOST", "192.0.2.1"}});
  std::uint16_t port = host.listening_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(pt::request(port, "GET", "/health").status, 200);
  auto status = host.stop(SIGTERM);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int exit_status;
  std::string message;  // a part of stderr
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class HostRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(HostRefuses, WithStatusAndMessage) {
  const RefusedCase& c = GetParam();
  Host host(c.args, c.env);
  auto status = host.stop(0);
  ASSERT_TRUE(status.has_value()) << "tallowby kept running";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), c.exit_status);
  EXPECT_NE(host.stderr_text().find(c.message), std::string::npos) << host.stderr_text();
  EXPECT_EQ(host.first_line(100ms), "") << "it printed a listening line";
}

INSTANTIATE_TEST_SUITE_P(
    Host, HostRefuses,
    ::testing::Values(
        RefusedCase{"port_not_a_number", {"--port", "http"}, {}, 2, "bad --port: http"},
        RefusedCase{"port_too_large", {"--port", "65536"}, {}, 2, "bad --port: 65536"},
        RefusedCase{"negative_port", {"--port=-1"}, {}, 2, "bad --port: -1"},
        RefusedCase{"port_without_value", {"--port"}, {}, 2, "--port needs a value"},
        RefusedCase{"empty_host", {"--host="}, {}, 2, "--host needs an address"},
        RefusedCase{"unknown_flag", {"--verbose"}, {}, 2, "unknown argument --verbose"},
        RefusedCase{"bad_port_in_environment", {}, {{"PORT", "x1"}}, 2,
                    "bad PORT in the environment: x1"},
        RefusedCase{"address_not_local", {"--host", "192.0.2.1", "--port", "0"}, {}, 1,
                    "cannot listen on 192.0.2.1:0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Host, PortInUseFailsWithStatusOne) {
  tby::httpd::Listener taken("127.0.0.1", 0);
  Host host({"--port", std::to_string(taken.port())});
  auto status = host.stop(0);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(host.stderr_text().find(fmt::format("cannot listen on 127.0.0.1:{}", taken.port())),
            std::string::npos);
}

TEST(Host, SeedRunsBeforeServing) {
  Host host({"--port", "0", "--seed"});
  std::uint16_t port = host.listening_port(120s);  // the seed writes a whole corp first
  ASSERT_NE(port, 0) << host.stderr_text();
  EXPECT_NE(host.stderr_text().find("demo corp seeded"), std::string::npos);
  EXPECT_EQ(pt::request(port, "GET", "/health").status, 200);
  auto status = host.stop(SIGTERM);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
