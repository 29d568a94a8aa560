#include "app/porchlight/porchlight_server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/porchlight/porchlight_log.h"
#include "app/porchlight/porchlight_test_support.h"
#include "app/validation/validation.h"
#include "tests/support/scoped_env.h"

namespace tby::porchlight {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::TestServerOptions;

using tby::testing::ScopedEnv;

// Holds every connection it serves until opened; then answers "ok:<path>".
class Gate {
 public:
  HandlerFactory handler() {
    return [this](httpd::Connection& conn, const httpd::PeerAddress&) {
      {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
      }
      conn.send_all("ok");
    };
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---- the saturation reply ----------------------------------------------------------

constexpr std::string_view kExpected503 =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n"
    TBY_SECURITY_HEADER_LINES
    "Content-Length: 91\r\n"
    "\r\n"
    "{\"ok\":false,\"error\":\"server_busy\",\"code\":\"server_busy\",\"status\":503,"
    "\"detail\":\"server_busy\"}";

TEST(Raw503, IsTheFixedReplyByteForByte) {
  EXPECT_EQ(raw_503(), kExpected503);
  EXPECT_EQ(raw_503().size(), 446u);
  EXPECT_EQ(busy_body().size(), 91u);
  EXPECT_EQ(raw_503().substr(raw_503().size() - 91), busy_body());
  auto reply = testing::parse_reply(std::string(raw_503()));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.header_names(),
            (std::vector<std::string>{"Content-Type", "Retry-After", "Connection", "Cache-Control",
                                      "X-Content-Type-Options", "X-Frame-Options",
                                      "Referrer-Policy", "Content-Security-Policy",
                                      "Content-Length"}));
  Value body = reply.json();
  EXPECT_EQ(body.dump(), busy_body());
}

// ---- the worker count ------------------------------------------------------------------

struct WorkerCase {
  const char* name;
  std::optional<std::string> env;
  int workers;
};

void PrintTo(const WorkerCase& c, std::ostream* os) { *os << c.name; }

class MaxWorkers : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(MaxWorkers, FromTheEnvironment) {
  const WorkerCase& c = GetParam();
  ScopedEnv env("MAX_WORKER_THREADS", c.env);
  EXPECT_EQ(max_workers(), c.workers);
}

INSTANTIATE_TEST_SUITE_P(
    Server, MaxWorkers,
    ::testing::Values(WorkerCase{"unset", std::nullopt, 32}, WorkerCase{"empty", "", 32},
                      WorkerCase{"blank", "  \t", 32}, WorkerCase{"eight", "8", 8},
                      WorkerCase{"eight_with_blanks", " 8 ", 8},
                      WorkerCase{"eight_with_unicode_space", "\u30008\u00a0", 8},
                      WorkerCase{"leading_zeros", "0008", 8}, WorkerCase{"zero", "0", 1},
                      WorkerCase{"negative", "-4", 32}, WorkerCase{"plus_sign", "+4", 32},
                      WorkerCase{"fraction", "4.5", 32}, WorkerCase{"letters", "abc", 32},
                      WorkerCase{"hex", "0x10", 32}, WorkerCase{"inner_blank", "1 6", 32},
                      WorkerCase{"arabic_indic_digits", "\u0668", 32},
                      WorkerCase{"fullwidth_digits", "\uff18", 32}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Server, SlotsAreTwiceTheWorkers) {
  ScopedEnv env("MAX_WORKER_THREADS", "8");
  BoundedThreadedHttpServer server("127.0.0.1", 0);
  EXPECT_EQ(server.worker_count(), 8);
  EXPECT_EQ(server.free_slots(), 16);
  EXPECT_NE(server.port(), 0);
}

// ---- saturation --------------------------------------------------------------------------

TEST(Server, OneWorkerServesOneQueuesOneRefusesTheThird) {
  ScopedEnv workers("MAX_WORKER_THREADS", "1");
  ScopedEnv https("FORCE_HTTPS", "true");
  Gate gate;
  TestServer ts(TestServerOptions{.nimbrel = false, .handler = gate.handler()});
  ASSERT_EQ(ts.server().free_slots(), 2);

  int first = testing::connect_loopback(ts.port());
  ASSERT_TRUE(gate.wait_entered(1));
  int second = testing::connect_loopback(ts.port());
  ASSERT_TRUE(wait_for([&] { return ts.server().free_slots() == 0; }));

  // The third has sent nothing: it gets the whole 503 and then the end,
  // and the refusal leaves no log line at any level.
  std::string refused;
  std::vector<std::string> lines;
  {
    testing::LogCapture log;
    int third = testing::connect_loopback(ts.port());
    refused = testing::read_to_eof(third, 5s);
    ::close(third);
    lines = log.lines();
  }
  EXPECT_EQ(refused, kExpected503);
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_EQ(gate.entered(), 1) << "the queued connection started before a worker was free";

  gate.open();
  EXPECT_EQ(testing::read_to_eof(first), "ok");
  EXPECT_EQ(testing::read_to_eof(second), "ok");
  ::close(first);
  ::close(second);
  EXPECT_TRUE(wait_for([&] { return ts.server().free_slots() == 2; }));
}

TEST(Server, FailedRejectIsLoggedAtDebugAndServingGoesOn) {
  ScopedEnv workers("MAX_WORKER_THREADS", "1");
  Gate gate;
  TestServer ts(TestServerOptions{.nimbrel = false, .handler = gate.handler()});
  int first = testing::connect_loopback(ts.port());
  ASSERT_TRUE(gate.wait_entered(1));
  int second = testing::connect_loopback(ts.port());
  ASSERT_TRUE(wait_for([&] { return ts.server().free_slots() == 0; }));

  std::vector<std::string> lines;
  {
    testing::LogCapture log(kSpaLogger, LogLevel::kDebug);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);  // the peer is gone before the reply
    ts.server().process_request(httpd::Connection(pair[0]), httpd::PeerAddress{"127.0.0.1", 1});
    lines = log.lines();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("503 reject send failed: ", 0), 0u) << lines[0];
  EXPECT_EQ(ts.server().free_slots(), 0) << "the refusal took or gave back a slot";

  gate.open();
  EXPECT_EQ(testing::read_to_eof(first), "ok");
  EXPECT_EQ(testing::read_to_eof(second), "ok");
  ::close(first);
  ::close(second);
  EXPECT_EQ(testing::raw_exchange(ts.port(), "x"), "ok");
}

// ---- shut-down ---------------------------------------------------------------------------

TEST(Server, CloseReturnsAtOnceAndQueuedConnectionsAreStillServed) {
  ScopedEnv workers("MAX_WORKER_THREADS", "1");
  Gate gate;
  TestServer ts(TestServerOptions{.nimbrel = false, .handler = gate.handler()});
  int first = testing::connect_loopback(ts.port());
  ASSERT_TRUE(gate.wait_entered(1));
  int second = testing::connect_loopback(ts.port());
  ASSERT_TRUE(wait_for([&] { return ts.server().free_slots() == 0; }));

  shutdown_pool();
  auto start = std::chrono::steady_clock::now();
  ts.server().server_close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  shutdown_pool();
  EXPECT_THROW(testing::connect_loopback(ts.port()), std::runtime_error)
      << "the listening socket is still open";

  // A connection that still reaches the server after the close is refused.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ts.server().process_request(httpd::Connection(pair[0]), httpd::PeerAddress{"127.0.0.1", 1});
  EXPECT_EQ(testing::read_to_eof(pair[1], 2s), kExpected503);
  ::close(pair[1]);

  gate.open();
  EXPECT_EQ(testing::read_to_eof(first), "ok");
  EXPECT_EQ(testing::read_to_eof(second), "ok");
  ::close(first);
  ::close(second);
  EXPECT_EQ(gate.entered(), 2);
}

// ---- failures and workers ------------------------------------------------------------------

TEST(Server, HandlerFailureClosesTheConnectionAndGivesTheSlotBack) {
  ScopedEnv workers("MAX_WORKER_THREADS", "1");
  TestServer ts(TestServerOptions{
      .nimbrel = false,
      .handler = [](httpd::Connection& conn, const httpd::PeerAddress&) {
        std::string request = conn.read_some(4);
        if (request == "boom") throw std::runtime_error("handler failed");
        conn.send_all("fine");
      }});
  // More failures than there are slots: each one must give its slot back.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(testing::raw_exchange(ts.port(), "boom"), "") << "attempt " << i;
  }
  EXPECT_TRUE(wait_for([&] { return ts.server().free_slots() == 2; }));
  EXPECT_EQ(testing::raw_exchange(ts.port(), "good"), "fine");
}

// The threads of this process whose name starts with "tby-http".
int pool_threads() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("tby-http", 0) == 0) ++count;
  }
  return count;
}

// Makes every thread start after the first `allowed` fail as the system
// does when it is out of threads; restores std::thread when it ends.
class FailingThreadStarts {
 public:
  explicit FailingThreadStarts(int allowed) {
    detail::set_thread_start([this, allowed](std::function<void()> body) {
      if (started_++ >= allowed) {
        throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
      }
      return std::thread(std::move(body));
    });
  }
  ~FailingThreadStarts() { detail::set_thread_start({}); }

 private:
  std::atomic<int> started_{0};
};

TEST(Server, AWorkerThatCannotStartLeavesTheTaskToARunningOne) {
  ScopedEnv workers("MAX_WORKER_THREADS", "2");
  FailingThreadStarts starts(1);
  testing::LogCapture warnings(kSpaLogger, LogLevel::kWarning);
  Gate gate;
  TestServer ts(TestServerOptions{.nimbrel = false, .handler = gate.handler()});
  int first = testing::connect_loopback(ts.port());
  ASSERT_TRUE(gate.wait_entered(1));
  int second = testing::connect_loopback(ts.port());
  // The slot is taken before the start is tried: wait for the warning too.
  ASSERT_TRUE(wait_for([&] { return ts.server().free_slots() == 2; }));
  ASSERT_TRUE(wait_for([&] { return !warnings.lines().empty(); }));
  EXPECT_EQ(pool_threads(), 1);
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_EQ(warnings.lines()[0], "worker thread could not start: thread limit: "
                                 "Resource temporarily unavailable");

  gate.open();
  EXPECT_EQ(testing::read_to_eof(first), "ok");
  EXPECT_EQ(testing::read_to_eof(second), "ok") << "the queued task was lost";
  ::close(first);
  ::close(second);
  EXPECT_TRUE(wait_for([&] { return ts.server().free_slots() == 4; }));
}

TEST(Server, NoWorkerAtAllIsA503AndTheSlotComesBack) {
  ScopedEnv workers("MAX_WORKER_THREADS", "2");
  testing::LogCapture warnings(kSpaLogger, LogLevel::kWarning);
  Gate gate;
  gate.open();
  TestServer ts(TestServerOptions{.nimbrel = false, .handler = gate.handler()});
  {
    FailingThreadStarts starts(0);
    EXPECT_EQ(testing::raw_exchange(ts.port(), ""), kExpected503);
    EXPECT_EQ(testing::raw_exchange(ts.port(), ""), kExpected503);
    EXPECT_EQ(ts.server().free_slots(), 4);
    EXPECT_EQ(warnings.lines().size(), 2u);
  }
  // Once threads can start again the server serves as before.
  EXPECT_EQ(testing::raw_exchange(ts.port(), ""), "ok");
  EXPECT_EQ(gate.entered(), 1);
}

// Runs `inner` for each connection after noting which worker thread (by
// name) took it.
class ServedBy {
 public:
  HandlerFactory wrap(HandlerFactory inner) {
    return [this, inner = std::move(inner)](httpd::Connection& conn,
                                            const httpd::PeerAddress& peer) {
      char name[32] = {0};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(mutex_);
        names_.emplace_back(name);
      }
      inner(conn, peer);
    };
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

// Connects `n` clients at once, each expecting "ok", and returns their threads.
std::vector<std::thread> clients_at_once(std::uint16_t port, int n) {
  std::vector<std::thread> clients;
  for (int i = 0; i < n; ++i) {
    clients.emplace_back([port] { EXPECT_EQ(testing::raw_exchange(port, ""), "ok"); });
  }
  return clients;
}

TEST(Server, WorkersAreNamedAndStartedOnlyAsNeeded) {
  ScopedEnv workers("MAX_WORKER_THREADS", "3");
  Gate gate;
  ServedBy served_by;
  TestServer ts(TestServerOptions{.nimbrel = false, .handler = served_by.wrap(gate.handler())});
  EXPECT_EQ(pool_threads(), 0) << "workers exist before any connection";
  // Six at once: three are served, three wait, and no fourth worker starts.
  std::vector<std::thread> clients = clients_at_once(ts.port(), 6);
  ASSERT_TRUE(gate.wait_entered(3));
  ASSERT_TRUE(wait_for([&] { return ts.server().free_slots() == 0; }));
  EXPECT_EQ(gate.entered(), 3);
  EXPECT_EQ(pool_threads(), 3);
  gate.open();
  for (auto& c : clients) c.join();
  const std::vector<std::string> names = served_by.names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"tby-http0", "tby-http1", "tby-http2"}));
}

TEST(Server, TheWorkerThatWentIdleLastTakesTheNextConnection) {
  ScopedEnv workers("MAX_WORKER_THREADS", "3");
  Gate gate;
  ServedBy served_by;
  TestServer ts(TestServerOptions{.nimbrel = false, .handler = served_by.wrap(gate.handler())});
  // Three at once start all three workers.
  std::vector<std::thread> clients = clients_at_once(ts.port(), 3);
  ASSERT_TRUE(gate.wait_entered(3));
  gate.open();
  for (auto& c : clients) c.join();
  ASSERT_TRUE(wait_for([&] { return ts.server().idle_workers() == 3; }));

  // One at a time, each after the last went idle again: a pool that
  // rotated its idle workers would spread these over all three.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(testing::raw_exchange(ts.port(), ""), "ok");
    ASSERT_TRUE(wait_for([&] { return ts.server().idle_workers() == 3; }));
  }
  const std::vector<std::string> names = served_by.names();
  ASSERT_EQ(names.size(), 9u);
  const std::vector<std::string> sequential(names.begin() + 3, names.end());
  EXPECT_EQ(sequential, std::vector<std::string>(6, sequential.front()));
}

// ---- creation -------------------------------------------------------------------------------

TEST(CreateServer, ListensAtOnceAndInstallsLogScrubbing) {
  auto server = create_server("127.0.0.1", 0);
  EXPECT_TRUE(validation::log_scrubbing_installed());
  int fd = testing::connect_loopback(server->port());  // the backlog takes it
  ::close(fd);
  try {
    create_server("127.0.0.1", server->port());
    FAIL() << "a second server bound the same port";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::address_in_use);
  }
  server->server_close();
  server->server_close();  // idempotent
}

TEST(CreateServer, ServesTheFrontEndHandler) {
  TestServer ts;
  auto reply = testing::request(ts.port(), "GET", "/health");
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.json()["status"], "ok");
  ASSERT_NE(reply.header("connection"), nullptr);
  EXPECT_EQ(*reply.header("connection"), "close");
}

}  // namespace
}  // namespace tby::porchlight
