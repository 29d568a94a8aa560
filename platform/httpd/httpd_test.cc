#include "platform/httpd/httpd.h"
#include "platform/httpd/httpd_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <chrono>
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tby::httpd {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// ---- refusals of the parser ------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::string request;
  // "" when the reply has no head: the base handler answers a request it
  // still takes for HTTP/0.9 with the body alone.
  std::string status_line;
  std::string body;         // the base handler's "<status> <message>\n"; "" for no reply
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, AnswerExactly) {
  static ProbeServer server;
  const RefusalCase& c = GetParam();
  std::string reply = exchange(server.port(), c.request);
  if (c.body.empty()) {
    EXPECT_EQ(reply, "");
    return;
  }
  if (c.status_line.empty()) {
    // An HTTP/0.9 request gets the body alone.
    EXPECT_EQ(reply, c.body);
  } else {
    EXPECT_EQ(status_line(reply), c.status_line);
    EXPECT_EQ(body_of(reply), c.body);
    EXPECT_NE(reply.find("\r\nServer: Probe/1.0 "), std::string::npos);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
  }
}

std::string headers_block(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += fmt::format("X-H{}: v\r\n", i);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Parser, Refusals,
    ::testing::Values(
        RefusalCase{"closed_at_once", "", "", ""},
        RefusalCase{"blank_line", "\r\n", "", ""},
        RefusalCase{"only_blanks", "  \t \r\n\r\n", "", ""},
        RefusalCase{"bad_version_letters", "GET / HTTP/1.x\r\n\r\n", "",
                    "400 Bad request version ('HTTP/1.x')\n"},
        RefusalCase{"version_three_parts", "GET / HTTP/1.1.1\r\n\r\n", "",
                    "400 Bad request version ('HTTP/1.1.1')\n"},
        RefusalCase{"version_part_too_long", "GET / HTTP/1.12345678901\r\n\r\n",
                    "", "400 Bad request version ('HTTP/1.12345678901')\n"},
        RefusalCase{"version_not_http", "GET / FTP/1.1\r\n\r\n", "",
                    "400 Bad request version ('FTP/1.1')\n"},
        RefusalCase{"version_empty_minor", "GET / HTTP/1.\r\n\r\n", "",
                    "400 Bad request version ('HTTP/1.')\n"},
        RefusalCase{"version_two", "GET / HTTP/2.0\r\n\r\n",
                    "", "505 Invalid HTTP version (2.0)\n"},
        RefusalCase{"four_words", "GET / x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
                    "400 Bad request syntax ('GET / x HTTP/1.1')\n"},
        RefusalCase{"four_words_bad_version", "GET / x y\r\n\r\n", "",
                    "400 Bad request version ('y')\n"},
        RefusalCase{"one_word", "GET\r\n\r\n", "", "400 Bad request syntax ('GET')\n"},
        RefusalCase{"http09_post", "POST /x\r\n", "", "400 Bad HTTP/0.9 request type ('POST')\n"},
        RefusalCase{"unknown_method", "BREW /pot HTTP/1.1\r\n\r\n",
                    "HTTP/1.1 501 Not Implemented", "501 Unsupported method ('BREW')\n"},
        RefusalCase{"method_letter_case", "get / HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented",
                    "501 Unsupported method ('get')\n"},
        RefusalCase{"control_byte_quoted", "BR\x01W / HTTP/1.1\r\n\r\n",
                    "HTTP/1.1 501 Not Implemented", "501 Unsupported method ('BR\\x01W')\n"},
        RefusalCase{"request_line_too_long", "GET /" + std::string(65536, 'a') + " HTTP/1.1\r\n\r\n",
                    "HTTP/1.1 414 URI Too Long", "414 URI Too Long\n"},
        RefusalCase{"header_line_too_long",
                    "GET / HTTP/1.1\r\nX-Big: " + std::string(65536, 'b') + "\r\n\r\n",
                    "HTTP/1.1 431 Request Header Fields Too Large", "431 Line too long\n"},
        RefusalCase{"hundred_header_lines", "GET / HTTP/1.1\r\n" + headers_block(100) + "\r\n",
                    "HTTP/1.1 431 Request Header Fields Too Large", "431 Too many headers\n"},
        RefusalCase{"folded_continuation", "GET / HTTP/1.1\r\nX-Long: one\r\n\t two \r\n\r\n",
                    "HTTP/1.1 400 Bad Request", "400 Folded header line\n"},
        RefusalCase{"folded_with_a_blank", "GET / HTTP/1.1\r\nX-Long: one\r\n two\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", "400 Folded header line\n"},
        RefusalCase{"blank_line_before_the_first_field", "GET / HTTP/1.1\r\n Host: x\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", "400 Folded header line\n"},
        RefusalCase{"blank_before_colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", "400 White space before the colon\n"},
        RefusalCase{"tab_before_colon", "GET / HTTP/1.1\r\nContent-Length\t: 5\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", "400 White space before the colon\n"},
        RefusalCase{"blank_inside_the_name", "GET / HTTP/1.1\r\nX Corp-Id: a\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", "400 White space before the colon\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what a parsed request holds ---------------------------------------------------

struct ParseCase {
  const char* name;
  std::string request;
  std::vector<std::string> expected_lines;  // lines of the probe's body, in order
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class Parsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parsing, HandlerSeesTheRequest) {
  static ProbeServer server;
  const ParseCase& c = GetParam();
  std::string reply = exchange(server.port(), c.request);
  ASSERT_EQ(status_line(reply), "HTTP/1.1 200 OK") << reply;
  std::string expected;
  for (const auto& line : c.expected_lines) expected += line + "\n";
  EXPECT_EQ(body_of(reply), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Parser, Parsing,
    ::testing::Values(
        ParseCase{"headers_in_order_names_as_sent",
                  "GET /a?b=1 HTTP/1.1\r\nHost: x\r\nX-Corp-Id:  alpha  \r\nx-corp-id: beta\r\n\r\n",
                  {"command=GET", "path=/a?b=1", "version=HTTP/1.1", "header[Host]=x",
                   "header[X-Corp-Id]=alpha", "header[x-corp-id]=beta"}},
        ParseCase{"double_slash_target_kept", "GET //health HTTP/1.1\r\n\r\n",
                  {"command=GET", "path=//health", "version=HTTP/1.1"}},
        ParseCase{"bare_lf_line_ends", "GET /lf HTTP/1.0\nA: 1\n\n",
                  {"command=GET", "path=/lf", "version=HTTP/1.0", "header[A]=1"}},
        ParseCase{"tabs_split_words", "GET\t/t\t HTTP/1.1\r\n\r\n",
                  {"command=GET", "path=/t", "version=HTTP/1.1"}},
        ParseCase{"line_without_colon_skipped", "GET / HTTP/1.1\r\nnonsense\r\nB: 2\r\n\r\n",
                  {"command=GET", "path=/", "version=HTTP/1.1", "header[B]=2"}},
        ParseCase{"empty_value", "GET / HTTP/1.1\r\nX-Empty:\r\n\r\n",
                  {"command=GET", "path=/", "version=HTTP/1.1", "header[X-Empty]="}},
        ParseCase{"ninety_nine_header_lines", "GET / HTTP/1.1\r\n" + headers_block(99) + "\r\n",
                  [] {
                    std::vector<std::string> lines = {"command=GET", "path=/", "version=HTTP/1.1"};
                    for (int i = 0; i < 99; ++i) lines.push_back(fmt::format("header[X-H{}]=v", i));
                    return lines;
                  }()},
        ParseCase{"header_block_ends_with_stream", "GET /eof HTTP/1.1\r\nA: 1\r\n",
                  {"command=GET", "path=/eof", "version=HTTP/1.1", "header[A]=1"}},
        ParseCase{"post_body_read_after_head", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
                  {"command=POST", "path=/p", "version=HTTP/1.1", "header[Content-Length]=5",
                   "body=hello"}},
        ParseCase{"short_body_ends_at_stream_end",
                  "POST /p HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc",
                  {"command=POST", "path=/p", "version=HTTP/1.1", "header[Content-Length]=9",
                   "body=abc"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Handler, Http09ReplyIsTheBodyAlone) {
  ProbeServer server;
  std::string reply = exchange(server.port(), "GET /nine\r\n");
  EXPECT_EQ(reply, "command=GET\npath=/nine\nversion=HTTP/0.9\n");
  // The reply is still logged.
  auto log = server.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "\"GET /nine\" 200 -");
}

TEST(Handler, HeadOfReplyAndLogLine) {
  ProbeServer server;
  std::string reply = exchange(server.port(), "HEAD /h HTTP/1.1\r\n\r\n");
  std::string head = reply.substr(0, reply.find("\r\n\r\n") + 4);
  EXPECT_EQ(head.size(), reply.size()) << "HEAD reply carries a body";
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  // Server, then Date in IMF-fixdate form, then the handler's own headers.
  std::size_t server_at = reply.find("\r\nServer: Probe/1.0 ");
  std::size_t date_at = reply.find("\r\nDate: ");
  ASSERT_NE(server_at, std::string::npos);
  ASSERT_NE(date_at, std::string::npos);
  EXPECT_LT(server_at, date_at);
  std::string date = reply.substr(date_at + 8, reply.find("\r\n", date_at + 2) - date_at - 8);
  ASSERT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(25), " GMT");
  EXPECT_EQ(date[3], ',');
  EXPECT_EQ(server.log(), std::vector<std::string>{"\"HEAD /h HTTP/1.1\" 200 -"});
}

TEST(HttpDate, HasTheFixedForm) {
  std::string d = http_date();
  ASSERT_EQ(d.size(), 29u);
  static const std::vector<std::string> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  EXPECT_NE(std::find(days.begin(), days.end(), d.substr(0, 3)), days.end());
  EXPECT_EQ(d.substr(3, 2), ", ");
  EXPECT_EQ(d[16], ' ');
  EXPECT_EQ(d[19], ':');
  EXPECT_EQ(d[22], ':');
  EXPECT_EQ(d.substr(25), " GMT");
}

// ---- 100-continue ------------------------------------------------------------------

struct ContinueCase {
  const char* name;
  std::string version;
  std::string expect;
  bool interim;
};

void PrintTo(const ContinueCase& c, std::ostream* os) { *os << c.name; }

class Continue : public ::testing::TestWithParam<ContinueCase> {};

TEST_P(Continue, InterimReplyOnlyForHttp11) {
  static ProbeServer server;
  const ContinueCase& c = GetParam();
  int fd = dial(server.port());
  ASSERT_GE(fd, 0);
  send_text(fd, fmt::format("POST /up {}\r\nExpect: {}\r\nContent-Length: 4\r\n\r\n", c.version,
                            c.expect));
  std::string first;
  if (c.interim) {
    // The client holds the body back until the interim reply arrives.
    const std::string want = "HTTP/1.1 100 Continue\r\n\r\n";
    auto deadline = std::chrono::steady_clock::now() + 5s;
    char buf[64];
    while (first.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, want.size() - first.size(), 0);
      if (n <= 0) break;
      first.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(first, want);
  }
  send_text(fd, "data");
  ::shutdown(fd, SHUT_WR);
  std::string rest = read_until_eof(fd);
  ::close(fd);
  EXPECT_EQ(status_line(rest), "HTTP/1.1 200 OK") << rest;
  EXPECT_NE(body_of(rest).find("body=data\n"), std::string::npos);
  if (!c.interim) {
    EXPECT_EQ(rest.find("100 Continue"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Handler, Continue,
                         ::testing::Values(ContinueCase{"http11", "HTTP/1.1", "100-continue", true},
                                           ContinueCase{"letter_case", "HTTP/1.1", "100-Continue", true},
                                           ContinueCase{"http10", "HTTP/1.0", "100-continue", false},
                                           ContinueCase{"other_value", "HTTP/1.1", "200-ok", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- time-outs -------------------------------------------------------------------------

TEST(Handler, HeadTimeOutIsAnswered408) {
  ProbeServer server(0.3);
  int fd = dial(server.port());
  ASSERT_GE(fd, 0);
  send_text(fd, "GET / HTTP/1.1\r\nHost: x\r\n");  // the head never ends
  auto start = std::chrono::steady_clock::now();
  std::string reply = read_until_eof(fd, 5s);
  auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(status_line(reply), "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(body_of(reply), "408 Request timed out\n");
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(server.log(), (std::vector<std::string>{"\"GET / HTTP/1.1\" 408 -"}));
}

// ---- Connection ------------------------------------------------------------------------

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = Connection(fds[0]);
    peer = fds[1];
  }
  ~SocketPair() {
    if (peer >= 0) ::close(peer);
  }
  Connection ours{-1};
  int peer = -1;
};

TEST(ConnectionTest, ReadSomeWaitsForTheFullCountOrTheEnd) {
  SocketPair p;
  std::thread writer([&] {
    send_text(p.peer, "abc");
    std::this_thread::sleep_for(50ms);
    send_text(p.peer, "defgh");
    ::shutdown(p.peer, SHUT_WR);
  });
  EXPECT_EQ(p.ours.read_some(5), "abcde");
  EXPECT_EQ(p.ours.read_some(10), "fgh");
  EXPECT_EQ(p.ours.read_some(10), "");
  writer.join();
}

TEST(ConnectionTest, ReadTimeOutIsTimedOut) {
  SocketPair p;
  p.ours.set_timeout(0.1);
  try {
    p.ours.read_some(1);
    FAIL() << "read returned without data";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::timed_out);
  }
}

TEST(ConnectionTest, SendToClosedPeerIsBrokenPipe) {
  SocketPair p;
  ::close(p.peer);
  p.peer = -1;
  try {
    p.ours.send_all(std::string(1 << 16, 'x'));
    FAIL() << "send to a closed peer succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::broken_pipe);
  }
}

TEST(ConnectionTest, ShutdownAndCloseGivesThePeerItsEnd) {
  SocketPair p;
  p.ours.send_all("bye");
  p.ours.shutdown_and_close();
  EXPECT_FALSE(p.ours.is_open());
  EXPECT_EQ(read_until_eof(p.peer, 2s), "bye");
  p.ours.shutdown_and_close();  // a second call does nothing
}

TEST(ConnectionTest, MoveLeavesTheSourceClosed) {
  SocketPair p;
  int fd = p.ours.fd();
  Connection moved(std::move(p.ours));
  EXPECT_EQ(moved.fd(), fd);
  EXPECT_FALSE(p.ours.is_open());
}

// ---- Listener ----------------------------------------------------------------------------

TEST(ListenerTest, EphemeralPortAcceptsWithPeerAddress) {
  Listener listener("127.0.0.1", 0);
  ASSERT_NE(listener.port(), 0);
  EXPECT_FALSE(listener.accept(0.05).has_value());  // nobody dialled yet
  int fd = dial(listener.port());
  ASSERT_GE(fd, 0);
  auto accepted = listener.accept(2.0);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->second.host, "127.0.0.1");
  EXPECT_NE(accepted->second.port, 0);
  ::close(fd);
}

TEST(ListenerTest, CloseWakesAWaitingAccept) {
  Listener listener("127.0.0.1", 0);
  std::uint16_t port = listener.port();
  auto start = std::chrono::steady_clock::now();
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    listener.close();
  });
  EXPECT_FALSE(listener.accept(10.0).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  closer.join();
  EXPECT_TRUE(listener.is_closed());
  EXPECT_LT(dial(port), 0) << "the port still accepts after close";
}

// Runs in a forked child, whose descriptor limit may be lowered safely:
// 0 when accept throws at the limit and succeeds once descriptors are free.
int accept_at_descriptor_limit() {
  Listener listener("127.0.0.1", 0);
  int client = dial(listener.port());
  if (client < 0) return 2;
  rlimit original{};
  if (::getrlimit(RLIMIT_NOFILE, &original) != 0) return 2;
  rlimit low = original;
  low.rlim_cur = static_cast<rlim_t>(client) + 1;
  std::vector<int> filler;
  filler.reserve(static_cast<std::size_t>(client) + 1);
  // The sanitizers' type checks need free descriptors unless the type is
  // already known to them; build the error once while there are some.
  { std::system_error warm(EMFILE, std::generic_category(), "accept"); }
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 2;
  for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
  if (errno != EMFILE) return 2;
  std::exception_ptr failure;
  try {
    listener.accept(2.0);
  } catch (...) {
    failure = std::current_exception();
  }
  // Free the descriptors before looking at the error: the sanitizers need
  // some to inspect objects.
  for (int fd : filler) ::close(fd);
  if (::setrlimit(RLIMIT_NOFILE, &original) != 0) return 2;
  if (!failure) return 3;  // gave a connection or nullopt instead of throwing
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::too_many_files_open) return 4;
  } catch (...) {
    return 4;
  }
  // The connection stayed queued for the retry.
  return listener.accept(2.0).has_value() ? 0 : 5;
}

TEST(ListenerTest, DescriptorLimitThrowsSoTheCallerBacksOff) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 6;
    try {
      code = accept_at_descriptor_limit();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2 setup failed, 3 accept did not throw, 4 wrong error, 5 connection lost, 6 other";
}

struct BindFailure {
  const char* name;
  std::string host;
  bool same_port;
  std::errc code;
};

void PrintTo(const BindFailure& c, std::ostream* os) { *os << c.name; }

class ListenerBind : public ::testing::TestWithParam<BindFailure> {};

TEST_P(ListenerBind, Refused) {
  Listener first("127.0.0.1", 0);
  const BindFailure& c = GetParam();
  try {
    Listener second(c.host, c.same_port ? first.port() : 0);
    FAIL() << "bind succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), c.code) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    ListenerTest, ListenerBind,
    ::testing::Values(BindFailure{"port_in_use", "127.0.0.1", true, std::errc::address_in_use},
                      BindFailure{"unresolvable_host", "no.such.host.invalid", false,
                                  std::errc::address_not_available},
                      BindFailure{"foreign_address", "192.0.2.1", false,
                                  std::errc::address_not_available}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tby::httpd
