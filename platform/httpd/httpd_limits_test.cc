// The facility's defences against slow and malformed clients: the
// whole-request deadline, the header-line rules, the head-complete test and
// the accept thread's waiting room.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/httpd/httpd.h"
#include "platform/httpd/httpd_room.h"
#include "platform/httpd/httpd_test_support.h"

namespace tby::httpd {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// ---- the whole-request deadline ---------------------------------------------------------

TEST(RequestDeadline, TricklingHeadIsAnswered408AtTheDeadline) {
  // Each byte comes well within the per-read time-out; the head as a whole
  // does not come within its deadline.
  ProbeServer server(5.0, {.head_seconds = 0.6});
  int fd = dial(server.port());
  ASSERT_GE(fd, 0);
  auto start = Clock::now();
  std::thread trickle([fd] {
    for (char c : std::string("GET / HTTP/1.1\r\nHost: somewhere-slow\r\n")) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  std::string reply = read_until_eof(fd, 5s);
  auto waited = Clock::now() - start;
  trickle.join();
  ::close(fd);
  EXPECT_EQ(status_line(reply), "HTTP/1.1 408 Request Timeout") << reply;
  EXPECT_GE(waited, 550ms);
  EXPECT_LT(waited, 1600ms);
}

TEST(RequestDeadline, BodyMustKeepItsMinimumRate) {
  // The head by 0.3 s, then 100 bytes at 1000 bytes a second: 0.4 s in all.
  ProbeServer server(5.0, {.head_seconds = 0.3, .body_min_rate = 1000});
  const std::string head = "POST /p HTTP/1.1\r\nContent-Length: 100\r\n\r\n";

  int slow = dial(server.port());
  ASSERT_GE(slow, 0);
  send_text(slow, head + "only ten b");
  auto start = Clock::now();
  EXPECT_EQ(read_until_eof(slow, 5s), "") << "the probe answers nothing for a late body";
  auto waited = Clock::now() - start;
  ::close(slow);
  EXPECT_GE(waited, 350ms);
  EXPECT_LT(waited, 1500ms);
  ASSERT_FALSE(server.log().empty());
  EXPECT_EQ(server.log().back().rfind("Request timed out: ", 0), 0u) << server.log().back();

  // The same body in two halves, in time, is served.
  int steady = dial(server.port());
  send_text(steady, head + std::string(50, 'a'));
  std::this_thread::sleep_for(150ms);
  send_text(steady, std::string(50, 'b'));
  std::string reply = read_until_eof(steady, 5s);
  ::close(steady);
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << reply;
  EXPECT_NE(body_of(reply).find("body=" + std::string(50, 'a') + std::string(50, 'b')),
            std::string::npos);
}

// ---- pure rules ------------------------------------------------------------------------------

TEST(HeaderLines, KindsOfLine) {
  using Kind = HeaderLine::Kind;
  struct Case {
    const char* line;
    Kind kind;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"Host: x\r\n", Kind::kField, "Host", "x"},
      {"X-A:\t spaced \t\r\n", Kind::kField, "X-A", "spaced"},
      {"X-Empty:\n", Kind::kField, "X-Empty", ""},
      {"X-Colon: a:b\r\n", Kind::kField, "X-Colon", "a:b"},
      {"\r\n", Kind::kEnd, "", ""},
      {"\n", Kind::kEnd, "", ""},
      {" folded\r\n", Kind::kFolded, "", ""},
      {"\tfolded\r\n", Kind::kFolded, "", ""},
      {"Host : x\r\n", Kind::kSpaceBeforeColon, "", ""},
      {"Host\t: x\r\n", Kind::kSpaceBeforeColon, "", ""},
      {"Ho st: x\r\n", Kind::kSpaceBeforeColon, "", ""},
      {"Host\r: x\r\n", Kind::kSpaceBeforeColon, "", ""},
      {"no colon here\r\n", Kind::kNoColon, "", ""},
  };
  for (const Case& c : cases) {
    HeaderLine h = parse_header_line(c.line);
    EXPECT_EQ(h.kind, c.kind) << c.line;
    EXPECT_EQ(h.field.name, c.name) << c.line;
    EXPECT_EQ(h.field.value, c.value) << c.line;
  }
}

TEST(HeadComplete, WhatTheHandlerNeedsBeforeItsEntryPoint) {
  struct Case {
    const char* name;
    std::string bytes;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"nothing yet", "", false},
      {"part of the request line", "GET /api/chil", false},
      {"request line, no block yet", "GET / HTTP/1.1\r\n", false},
      {"one field, no end", "GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"whole head", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"whole head, bare LF", "GET / HTTP/1.0\nA: 1\n\n", true},
      {"whole head without fields", "GET / HTTP/1.1\r\n\r\n", true},
      {"head and part of a body", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", true},
      {"empty first line", "\r\n", true},
      {"HTTP/0.9 line", "GET /\r\n", true},
      {"one word", "GET\r\n", true},
      {"four words", "GET / x HTTP/1.1\r\n", true},
      {"bad version", "GET / HTTP/x\r\n", true},
      {"version two", "GET / HTTP/2.0\r\n", true},
      {"request line past the limit", "GET /" + std::string(65536, 'a'), true},
      {"long request line within it", "GET /" + std::string(60000, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(request_head_complete(c.bytes), c.complete) << c.name;
}

// ---- the waiting room ------------------------------------------------------------------------

// A connection as the room sees it, and the client's end.
struct Visitor {
  Visitor() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    ours = fds[0];
    client = fds[1];
  }
  HeadWaitRoom::Guest guest(Clock::time_point deadline) {
    return {Connection(ours), PeerAddress{"127.0.0.1", 1}, deadline};
  }
  int ours = -1;
  int client = -1;
};

bool room_wakes(const HeadWaitRoom& room, std::chrono::milliseconds limit) {
  pollfd p{room.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

TEST(WaitingRoom, GuestLeavesWhenItsHeadIsThereWithTheBytesUnread) {
  HeadWaitRoom room(8);
  std::vector<HeadWaitRoom::Guest> ready, away;
  auto later = Clock::now() + 10s;

  Visitor early;
  send_text(early.client, "GET /health HTTP/1.1\r\n\r\n");
  room.admit(early.guest(later), ready, away);
  ASSERT_EQ(ready.size(), 1u) << "a head that is already there does not wait";
  EXPECT_EQ(room.size(), 0u);

  Visitor slow;
  send_text(slow.client, "GET /health HTTP/1.1\r\nHo");
  room.admit(slow.guest(later), ready, away);
  EXPECT_EQ(ready.size(), 1u);
  EXPECT_EQ(room.size(), 1u);
  room.collect_ready(ready);
  EXPECT_EQ(ready.size(), 1u) << "no news, no leaving";

  send_text(slow.client, "st: x\r\n\r\n");
  ASSERT_TRUE(room_wakes(room, 2s));
  room.collect_ready(ready);
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(room.size(), 0u);
  const std::string whole = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(ready[1].conn.read_some(whole.size()), whole) << "the room only peeked";
  for (int fd : {early.client, slow.client}) ::close(fd);
}

TEST(WaitingRoom, PeerCloseDeadlineAndAFullRoom) {
  HeadWaitRoom room(2);
  std::vector<HeadWaitRoom::Guest> ready, away, expired;
  auto now = Clock::now();
  EXPECT_FALSE(room.seconds_to_next_deadline(now).has_value());

  Visitor first, second, third;
  room.admit(first.guest(now + 1s), ready, away);
  room.admit(second.guest(now + 2s), ready, away);
  EXPECT_NEAR(*room.seconds_to_next_deadline(now), 1.0, 0.01);
  room.admit(third.guest(now + 3s), ready, away);
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].deadline, now + 1s) << "the longest-waiting guest makes room";
  EXPECT_EQ(room.size(), 2u);

  ::shutdown(second.client, SHUT_WR);  // gives up without a head
  ASSERT_TRUE(room_wakes(room, 2s));
  room.collect_ready(ready);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].deadline, now + 2s);

  room.collect_expired(now + 2500ms, expired);
  EXPECT_TRUE(expired.empty());
  room.collect_expired(now + 3s, expired);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(room.size(), 0u);
  for (int fd : {first.client, second.client, third.client}) ::close(fd);
}

}  // namespace
}  // namespace tby::httpd
