// The HTTP framing over real sockets: an in-process server whose handler
// echoes what it received.
#include "nimbrel/server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// A blocking client socket with a read deadline.
class RawClient {
 public:
  // A failed connect is recorded without ending the test, because gtest's fatal assertions cannot
  // be used in a constructor.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot connect";
    }
  }
  ~RawClient() { ::close(fd_); }

  void send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // kill the test process.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Reads until `pred(buffer)` holds or the peer closes or 5 s pass.
  template <class Pred>
  bool read_until(Pred pred) {
    // The deadline covers the whole call, not each read: the time left is worked out again before
    // every poll, so a slow trickle of bytes cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The predicate runs on what is already buffered before any read, so replies that arrived
    // together are handed out without waiting for more.
    while (!pred(buffer_)) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // End of stream and a receive error both count as closed. The flag is set before the last
      // call of the predicate, which closed_by_peer() relies on.
      if (n <= 0) {
        closed_ = true;
        return pred(buffer_);
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one whole reply (head and Content-Length body) and removes it from
  // the buffer; empty when none came.
  std::string read_response() {
    // Both values are set by the predicate as a side effect and describe the reply at the front of
    // the buffer once the wait ends.
    size_t head_end = std::string::npos;
    size_t total = 0;
    read_until([&](const std::string& b) {
      head_end = b.find("\r\n\r\n");
      if (head_end == std::string::npos) return false;
      size_t length = 0;
      size_t at = b.find("Content-Length: ");
      // The header name with its colon and space is 16 characters long, and stoul stops at the
      // carriage return. A match past the head belongs to a body or a later reply and is ignored.
      if (at != std::string::npos && at < head_end) length = std::stoul(b.substr(at + 16));
      // An interim reply has no body, so it ends at its blank line: for "HTTP/1.1 100 Continue"
      // head_end is 21 and total is 25.
      if (b.compare(0, 12, "HTTP/1.1 100") == 0) length = 0;
      bool is_head = head_request_;
      total = head_end + 4 + (is_head ? 0 : length);
      return b.size() >= total;
    });
    // The wait may have ended by timeout or close with part of a reply; those bytes stay in the
    // buffer for the test to inspect.
    if (head_end == std::string::npos || buffer_.size() < total) return {};
    std::string reply = buffer_.substr(0, total);
    buffer_.erase(0, total);
    return reply;
  }

  // True when the server closed the connection (reads EOF within 5 s).
  bool closed_by_peer() {
    // The predicate ignores the bytes, so everything received before the close is still appended
    // to the buffer. Tests use that to show that nothing was sent.
    read_until([&](const std::string&) { return closed_; });
    return closed_;
  }

  // A HEAD reply may announce a length with no body behind it, and the client cannot tell that
  // from the bytes. Set this before reading such a reply and clear it afterwards.
  void expect_head_reply(bool v) { head_request_ = v; }
  const std::string& buffer() const { return buffer_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
  bool head_request_ = false;
};

// Needs a reply that contains the blank line, as read_response() returns when it succeeds.
std::string body_of(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }
// In "HTTP/1.1 200" the code sits at offset 9 and ends at byte 12. A missing reply gives 0, which
// matches no expected status.
int status_of(const std::string& reply) {
  return reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

// Runs a fresh server for each test, with limits small enough to exceed cheaply. The handler
// reflects the parsed request in headers and body, so a test can check the parsing from the reply
// alone. It runs on connection threads, which is why the call counter is atomic.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerLimits limits;
    limits.max_body_bytes = 1024 * 1024;
    limits.max_head_bytes = 8 * 1024;
    server_ = std::make_unique<HttpServer>(
        [this](const HttpRequest& req, const Peer& peer, const std::any&) {
          calls_.fetch_add(1);
          Outcome out;
          // Long enough for a test to call stop() while the request is still in the handler.
          if (req.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
          if (req.path == "/drop") {
            out.drop = true;
            return out;
          }
          out.response.status = req.path == "/teapot" ? 418 : 200;
          out.response.headers.emplace_back("X-Method", req.method);
          out.response.headers.emplace_back("X-Query", req.query);
          out.response.headers.emplace_back("X-Peer", peer.address);
          // A length that matches no real body, so a test can tell that the server passed it
          // through and did not compute its own.
          if (req.method == "HEAD") out.response.headers.emplace_back("Content-Length", "1234");
          out.response.body = req.body;
          return out;
        },
        limits);
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide.
    port_ = server_->listen("127.0.0.1", 0);
    server_->start();
  }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::atomic<int> calls_{0};
};

// The second request is sent after the first reply, and an accepted count of 1 proves that both
// used the same connection. It also covers the computed length of an empty body.
TEST_F(HttpServerTest, KeepsTheConnectionForSeveralRequests) {
  RawClient c(port_);
  c.send("POST /a?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  std::string first = c.read_response();
  c.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string second = c.read_response();
  EXPECT_EQ(status_of(first), 200);
  EXPECT_EQ(body_of(first), "hello");
  EXPECT_NE(first.find("X-Query: x=1\r\n"), std::string::npos);
  EXPECT_NE(first.find("X-Peer: 127.0.0.1\r\n"), std::string::npos);
  EXPECT_EQ(status_of(second), 200);
  EXPECT_NE(second.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(server_->stats().connections_accepted.load(), 1);
  EXPECT_EQ(server_->stats().open_connections.load(), 1);
}

// Three requests arrive in one write, with "GET" directly after the body "one". The server must
// take exactly 3 body bytes and keep the rest for the next read; one byte too many or too few
// would spoil the second request line.
TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrder) {
  RawClient c(port_);
  c.send(
      "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\noneGET /teapot HTTP/1.1\r\n\r\n"
      "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nthree");
  EXPECT_EQ(body_of(c.read_response()), "one");
  EXPECT_EQ(status_of(c.read_response()), 418);
  EXPECT_EQ(body_of(c.read_response()), "three");
}

// The chunks of 5 and 7 bytes join into the 12 bytes of "hello, world". The chunk extension and
// the trailer must be consumed without reaching the body, or the next request would start in the
// wrong place.
TEST_F(HttpServerTest, DecodesChunkedBodies) {
  RawClient c(port_);
  c.send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  c.send("7;ext=1\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n");
  std::string reply = c.read_response();
  EXPECT_EQ(status_of(reply), 200);
  EXPECT_EQ(body_of(reply), "hello, world");
  // The connection stays usable after a chunked body.
  c.send("GET /teapot HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_of(c.read_response()), 418);
}

// The client holds its body back until the interim reply comes, so a server that waited for the
// body first would stall until the read deadline.
TEST_F(HttpServerTest, AnswersExpectContinueBeforeTheBody) {
  RawClient c(port_);
  c.send("PUT /o HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(c.read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
  // The exact comparison shows that the final reply has not been sent along with the interim one.
  EXPECT_EQ(c.buffer(), "HTTP/1.1 100 Continue\r\n\r\n");
  // The handler needs the whole body, so it cannot have run yet.
  EXPECT_EQ(calls_.load(), 0);
  c.read_response();  // takes the interim reply off the buffer
  c.send("data");
  std::string reply = c.read_response();
  EXPECT_EQ(status_of(reply), 200);
  EXPECT_EQ(body_of(reply), "data");
}

// With the flag set the client does not wait for the announced 1234 bytes.
TEST_F(HttpServerTest, HeadRepliesKeepTheirLengthWithoutBody) {
  RawClient c(port_);
  c.expect_head_reply(true);
  c.send("HEAD /o HTTP/1.1\r\n\r\n");
  std::string reply = c.read_response();
  EXPECT_EQ(status_of(reply), 200);
  EXPECT_NE(reply.find("Content-Length: 1234\r\n"), std::string::npos);
  EXPECT_EQ(body_of(reply), "");
  c.expect_head_reply(false);
  // A second request on the same connection would misread its status line if the server had sent
  // any body bytes after the HEAD reply.
  c.send("GET /teapot HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_of(c.read_response()), 418);
}

// HTTP/1.1 closes on request, while HTTP/1.0 closes unless asked to stay open. The cases check
// both the header that announces the close and the close itself; the last part checks that
// HTTP/1.0 can opt in to a second request.
TEST_F(HttpServerTest, ClosesWhenAsked) {
  struct Case {
    const char* name;
    const char* request;
  } cases[] = {
      {"connection close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"http 1.0 default", "GET / HTTP/1.0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(port_);
    c.send(tc.request);
    std::string reply = c.read_response();
    EXPECT_EQ(status_of(reply), 200);
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.closed_by_peer());
  }
  RawClient keep(port_);
  keep.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  keep.read_response();
  keep.send("GET /teapot HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(status_of(keep.read_response()), 418);
}

// Each case needs a new connection, because after a framing error the server cannot tell where the
// next request would begin. The limit cases sit just beyond the fixture's values: 1048577 is 1 MiB
// plus one byte, the chunk size 100001 is the same number in hexadecimal, and a header of 9000
// bytes exceeds the 8192 allowed for the head.
TEST_F(HttpServerTest, RefusesBadFramingAndCloses) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"no version", "GET /\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", 400},
      {"extra space", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"relative target", "GET a HTTP/1.1\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nBroken\r\n\r\n", 400},
      {"space in header name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n  c\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"two content lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk without its CRLF", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n", 400},
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"chunks over the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n", 413},
      {"head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(port_);
    c.send(tc.request);
    std::string reply = c.read_response();
    EXPECT_EQ(status_of(reply), tc.status);
    EXPECT_TRUE(c.closed_by_peer());
  }
  // Every case must be turned away by the framing code, before the handler.
  EXPECT_EQ(calls_.load(), 0);
}

// An empty buffer after the close tells a drop from an error reply, which would also end the
// connection.
TEST_F(HttpServerTest, DropClosesWithoutAReply) {
  RawClient c(port_);
  c.send("GET /drop HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(c.buffer(), "");
}

// Each body names its client and request, so a reply that crossed over to another connection or
// arrived out of turn would not match. The threads only count matches, and the total of 12 times
// 40, or 480, is checked after they join.
TEST_F(HttpServerTest, ServesManyConcurrentKeepAliveClients) {
  constexpr int kClients = 12, kRequests = 40;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      RawClient c(port_);
      for (int i = 0; i < kRequests; ++i) {
        std::string body = fmt::format("client {} request {}", t, i);
        c.send(fmt::format("POST / HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
        if (body_of(c.read_response()) == body) ok.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kClients * kRequests);
  // Equal to the number of clients, so none of the 480 requests cost a new connection.
  EXPECT_EQ(server_->stats().connections_accepted.load(), kClients);
}

// The connection is idle in a read whose timeout is two minutes by default. Stopping in under 2 s
// therefore shows that the wait notices the stop flag and does not run out its timeout.
TEST_F(HttpServerTest, StopFinishesAndClosesIdleConnections) {
  RawClient idle(port_);
  idle.send("GET / HTTP/1.1\r\n\r\n");
  idle.read_response();
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->stop(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(idle.closed_by_peer());
  // Holds as soon as stop() returns true, because a connection thread lowers this counter before
  // it reports itself finished.
  EXPECT_EQ(server_->stats().open_connections.load(), 0);
}

TEST_F(HttpServerTest, StopLetsARequestInFlightFinish) {
  RawClient busy(port_);
  busy.send("POST /slow HTTP/1.1\r\nContent-Length: 4\r\n\r\nlate");
  while (calls_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above waits until the handler has been entered, so stop() meets a request in progress
  // and not an unread one.
  EXPECT_TRUE(server_->stop(5000));
  std::string reply = busy.read_response();
  EXPECT_EQ(status_of(reply), 200);
  EXPECT_EQ(body_of(reply), "late");
  // The request did not ask for a close; the server adds it because it sees the stop flag once the
  // handler returns.
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(busy.closed_by_peer());
  // The listener is gone.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connect must fail because stop() closed the listening socket, not merely stopped accepting
  // on it.
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(HttpServerListen, RefusesAPortInUse) {
  HttpServer a([](const HttpRequest&, const Peer&, const std::any&) { return Outcome{}; });
  int port = a.listen("127.0.0.1", 0);
  HttpServer b([](const HttpRequest&, const Peer&, const std::any&) { return Outcome{}; });
  EXPECT_THROW(b.listen("127.0.0.1", port), std::runtime_error);
  EXPECT_THROW(b.listen("no-such-host.invalid", 0), std::runtime_error);
}

// A server whose head check refuses /refuse and caps every other body at 8
// bytes; it counts the requests that reach its handler.
class CheckedServer {
 public:
  // The connection cap is a parameter so that one test can reach it with a few clients; the others
  // keep the default.
  explicit CheckedServer(int max_connections = 256) {
    ServerLimits limits;
    limits.max_connections = max_connections;
    server_ = std::make_unique<HttpServer>(
        [this](const HttpRequest& req, const Peer&, const std::any& checked) {
          handled_.fetch_add(1);
          Outcome out;
          out.response.status = 200;
          // The pointer form of any_cast gives null for an empty value, where the reference form
          // would throw. The stored type must be exactly std::string, so the check has to store a
          // string and not a literal.
          const auto* note = std::any_cast<std::string>(&checked);
          out.response.headers.emplace_back("X-Checked", note ? *note : "(none)");
          out.response.body = req.body;
          return out;
        },
        limits,
        [](const HttpRequest& head, const Peer&) {
          HeadVerdict v;
          if (head.path == "/refuse") {
            v.refusal = HttpResponse{};
            v.refusal->status = 403;
            // The body size goes into the reply so that the test can see that the check ran before
            // any body was read.
            v.refusal->body = "refused: body " + std::to_string(head.body.size());
          }
          v.max_body_bytes = 8;
          // Other paths leave the value empty, which the handler reports as "(none)".
          if (head.path.starts_with("/note")) v.checked = head.path;
          return v;
        });
    port_ = server_->listen("127.0.0.1", 0);
    server_->start();
  }
  int port() const { return port_; }
  int handled() const { return handled_.load(); }
  HttpServer& server() { return *server_; }

 private:
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::atomic<int> handled_{0};
};

TEST(HttpServerHeadCheck, RefusesFromTheHeadWithoutReadingTheBody) {
  CheckedServer s;
  RawClient c(s.port());
  // A huge body is announced and never sent: the reply cannot wait for it.
  c.send("POST /refuse HTTP/1.1\r\nContent-Length: 62914560\r\nExpect: 100-continue\r\n\r\n");
  // The announced 62914560 bytes are 60 MiB, under the default 64 MiB limit, so the refusal must
  // come from the head check and not from the size limit.
  std::string reply = c.read_response();
  EXPECT_EQ(status_of(reply), 403) << reply;
  EXPECT_EQ(body_of(reply), "refused: body 0");
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << "asked for the body it refused";
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(s.handled(), 0);

  // A refused request whose body was sent anyway still gets its reply whole.
  RawClient sent(s.port());
  // Closing a socket with unread data can reset the connection and destroy a reply in transit. The
  // server has to drain these 20000 bytes for the client to receive the 403.
  sent.send("POST /refuse HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'x'));
  EXPECT_EQ(status_of(sent.read_response()), 403);
}

// Tests both sides of the cap of 8: a body of 8 bytes passes and one of 9 is refused. The chunked
// body announces no total, so it goes over at the second chunk, when 5 plus 5 makes 10.
TEST(HttpServerHeadCheck, TheCheckSetsTheBodyCap) {
  CheckedServer s;
  RawClient fits(s.port());
  fits.send("POST /a HTTP/1.1\r\nContent-Length: 8\r\n\r\n12345678");
  EXPECT_EQ(body_of(fits.read_response()), "12345678");
  RawClient over(s.port());
  over.send("POST /a HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789");
  EXPECT_EQ(status_of(over.read_response()), 413);
  RawClient chunked(s.port());
  chunked.send("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n");
  EXPECT_EQ(status_of(chunked.read_response()), 413);
  // Only the body that fitted reached the handler.
  EXPECT_EQ(s.handled(), 1);
}

// What the check learned reaches the handler with its own request only,
// never with a later one on the same connection.
TEST(HttpServerHeadCheck, TheHandlerGetsWhatTheCheckLearnedOfItsRequest) {
  CheckedServer s;
  RawClient c(s.port());
  // A plain request follows each noted one on the same connection, so a value left over from the
  // previous request would show up in its reply.
  for (const char* path : {"/note-1", "/plain", "/note-2", "/plain"}) {
    c.send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    std::string reply = c.read_response();
    const std::string expected = std::string(path) == "/plain" ? "(none)" : path;
    EXPECT_NE(reply.find("X-Checked: " + expected + "\r\n"), std::string::npos) << path << ": " << reply;
  }
}

// Uses a cap of 2. The first client is held by pointer so that the test can close it midway and
// free a slot.
TEST(HttpServerConnections, BeyondTheCapAConnectionIsClosedAtOnce) {
  CheckedServer s(2);
  auto first = std::make_unique<RawClient>(s.port());
  RawClient second(s.port());
  first->send("GET /a HTTP/1.1\r\n\r\n");
  second.send("GET /a HTTP/1.1\r\n\r\n");
  // Reading both replies first makes sure that the server has counted both connections before the
  // third one arrives.
  EXPECT_EQ(status_of(first->read_response()), 200);
  EXPECT_EQ(status_of(second.read_response()), 200);
  {
    RawClient third(s.port());
    third.send("GET /a HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(third.closed_by_peer());
    EXPECT_EQ(third.buffer(), "") << "a connection beyond the cap was served";
  }
  // A refused connection is counted separately and never enters the open count, which stays at 2.
  EXPECT_EQ(s.server().stats().connections_refused.load(), 1);
  EXPECT_EQ(s.server().stats().open_connections.load(), 2);
  // Room again once one goes.
  first.reset();
  // The slot is freed on the server's thread once it notices the close, so the test polls for up
  // to 500 times 10 ms, or 5 s. Connecting sooner could hit the cap again.
  for (int i = 0; i < 500 && s.server().stats().open_connections.load() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RawClient fourth(s.port());
  fourth.send("GET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_of(fourth.read_response()), 200);
}

}  // namespace
}  // namespace nimbrel
