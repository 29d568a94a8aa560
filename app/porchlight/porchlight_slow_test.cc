// Slow and vanishing clients against the real front end over loopback: a
// head that trickles waits on the accept thread and holds no slot, a body
// that trickles is cut at its deadline, and neither keeps /health from
// being answered.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/porchlight/porchlight_log.h"
#include "app/porchlight/porchlight_server.h"
#include "app/porchlight/porchlight_test_support.h"
#include "tests/support/scoped_env.h"

namespace tby::porchlight {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using tby::testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kExpected408 =
    "HTTP/1.1 408 Request Timeout\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Connection: close\r\n"
    TBY_SECURITY_HEADER_LINES
    "Content-Length: 103\r\n"
    "\r\n"
    "{\"ok\":false,\"error\":\"request_timeout\",\"code\":\"request_timeout\",\"status\":408,"
    "\"detail\":\"request_timeout\"}";

TEST(SlowClients, TheLateHeadReplyIsFixed) { EXPECT_EQ(raw_408(), kExpected408); }

struct HeadTimeoutCase {
  const char* env;
  int seconds;
};

TEST(SlowClients, HeadTimeoutSetting) {
  const HeadTimeoutCase cases[] = {{"", 10},   {" 3 ", 3},  {"0", 10},     {"-2", 10},
                                   {"1.5", 10}, {"abc", 10}, {"99999999", 86400}};
  for (const HeadTimeoutCase& c : cases) {
    ScopedEnv env("REQUEST_HEAD_TIMEOUT", c.env);
    EXPECT_EQ(request_head_timeout(), c.seconds) << "'" << c.env << "'";
  }
  ScopedEnv unset("REQUEST_HEAD_TIMEOUT", std::nullopt);
  EXPECT_EQ(request_head_timeout(), 10);
}

// Sends `bytes` one at a time, `gap` apart, until done or the server closes.
void trickle(int fd, std::string bytes, std::chrono::milliseconds gap, std::atomic<bool>& stop) {
  for (char c : bytes) {
    if (stop || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
    std::this_thread::sleep_for(gap);
  }
}

// GET /health until it is answered 200 (a 503 says try again), at most
// `limit`; the time it took, or nullopt.
std::optional<Clock::duration> health_within(std::uint16_t port, Clock::duration limit) {
  auto start = Clock::now();
  while (Clock::now() - start < limit) {
    testing::HttpReply r = testing::request(port, "GET", "/health");
    if (r.status == 200) return Clock::now() - start;
    EXPECT_EQ(r.status, 503) << r.raw;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(SlowClients, TricklingHeadsHoldNoSlotAndGet408AtTheDeadline) {
  ScopedEnv workers("MAX_WORKER_THREADS", "1");
  ScopedEnv deadline("REQUEST_HEAD_TIMEOUT", "1");
  TestServer ts({.nimbrel = false});
  std::atomic<bool> stop{false};

  // More trickling clients than there are slots (2).
  std::vector<int> slow;
  std::vector<std::thread> senders;
  std::vector<std::string> replies(5);
  std::vector<std::thread> readers;
  auto started = Clock::now();
  for (int i = 0; i < 5; ++i) {
    int fd = testing::connect_loopback(ts.port());
    slow.push_back(fd);
    senders.emplace_back(trickle, fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200ms,
                         std::ref(stop));
    readers.emplace_back([fd, &replies, i] { replies[i] = testing::read_to_eof(fd, 5s); });
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ts.server().free_slots(), 2) << "a client still sending its head took a slot";

  auto answered = health_within(ts.port(), 2s);
  ASSERT_TRUE(answered.has_value());
  EXPECT_LT(*answered, 1s) << "a new /health waited for the slow clients";

  for (auto& t : readers) t.join();
  auto cut_after = Clock::now() - started;
  stop = true;
  for (auto& t : senders) t.join();
  for (int fd : slow) ::close(fd);
  for (const std::string& reply : replies) EXPECT_EQ(reply, kExpected408);
  EXPECT_LT(cut_after, 2500ms) << "slow heads outlived their deadline";
}

TEST(SlowClients, TricklingBodiesOnEverySlotAreCutAndHealthIsAnsweredWithinDeadlinePlusOne) {
  ScopedEnv workers("MAX_WORKER_THREADS", "1");
  ScopedEnv deadline("REQUEST_HEAD_TIMEOUT", "1");
  TestServer ts({.nimbrel = false});
  std::atomic<bool> stop{false};
  const std::string head =
      "POST /api/children HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Corp-Id: alpha-corp\r\n"
      "X-Role: owner\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";

  std::vector<int> slow;
  std::vector<std::thread> senders;
  std::vector<std::string> replies(2);
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    int fd = testing::connect_loopback(ts.port());
    slow.push_back(fd);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    senders.emplace_back(trickle, fd, std::string(100, ' '), 200ms, std::ref(stop));
    readers.emplace_back([fd, &replies, i] { replies[i] = testing::read_to_eof(fd, 5s); });
  }
  auto started = Clock::now();
  // Both slots are held: one body is being read, one waits for the worker.
  auto full_by = Clock::now() + 2s;
  while (ts.server().free_slots() != 0 && Clock::now() < full_by) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(ts.server().free_slots(), 0);

  auto answered = health_within(ts.port(), 3s);
  auto since_start = Clock::now() - started;
  ASSERT_TRUE(answered.has_value()) << "/health was refused for as long as the bodies trickled";
  EXPECT_LT(since_start, 2s) << "answered later than the deadline plus a second";

  for (auto& t : readers) t.join();
  stop = true;
  for (auto& t : senders) t.join();
  for (int fd : slow) ::close(fd);
  for (const std::string& raw : replies) {
    testing::HttpReply r = testing::parse_reply(raw);
    EXPECT_EQ(r.status, 408) << raw;
    EXPECT_EQ(testing::error_code(r), "request_timeout");
  }
}

TEST(SlowClients, AClientThatResetsMidBodyIsNoServerFault) {
  ScopedEnv deadline("REQUEST_HEAD_TIMEOUT", "5");
  TestServer ts({.nimbrel = false});
  testing::LogCapture log;
  int fd = testing::connect_loopback(ts.port());
  const std::string part =
      "POST /api/children HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Corp-Id: alpha-corp\r\n"
      "X-Role: owner\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":";
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  std::this_thread::sleep_for(200ms);
  linger hard{1, 0};  // close with a reset
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  auto idle_by = Clock::now() + 3s;
  while (ts.server().free_slots() != 2 * ts.server().worker_count() && Clock::now() < idle_by) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(testing::request(ts.port(), "GET", "/health").status, 200);
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(" 500 -"), std::string::npos) << line;
    EXPECT_EQ(line.find("POST /api/children"), std::string::npos)
        << "a reply was written to a client that had gone: " << line;
  }
}

}  // namespace
}  // namespace tby::porchlight
