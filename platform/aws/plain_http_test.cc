// The plain connection's framing and reuse, against a peer that answers
// with fixed bytes: the reply shapes a simulator never sends (chunked, 1xx,
// close-delimited, split segments) and the ways a peer can cut one short.
#include "platform/aws/plain_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tby::platform::aws::detail {
namespace {

// One answer per request received, in order across connections.
struct Step {
  std::string reply;
  bool close_after = false;  // the peer closes once it has written the reply
  std::size_t segment = 0;   // >0: written in segments of this size, a pause between
};

class CannedPeer {
 public:
  explicit CannedPeer(std::vector<Step> steps) : steps_(std::move(steps)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedPeer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  PlainEndpoint endpoint() const {
    return plain_endpoint("http://127.0.0.1:" + std::to_string(port_));
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    std::size_t next = 0;
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string in;
      bool open = true;
      while (open && !stop_) {
        std::string request;
        if (!read_request(fd, in, request)) break;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(request);
        }
        if (next >= steps_.size()) break;
        const Step& step = steps_[next++];
        write_reply(fd, step);
        open = !step.close_after;
      }
      ::close(fd);
    }
  }

  bool read_request(int fd, std::string& in, std::string& request) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!more(fd, in)) return false;
    }
    std::size_t body = 0;
    if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end) {
      body = std::stoul(in.substr(at + 16));
    }
    while (in.size() < end + 4 + body) {
      if (!more(fd, in)) return false;
    }
    request = in.substr(0, end + 4 + body);
    in.erase(0, end + 4 + body);
    return true;
  }

  bool more(int fd, std::string& in) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 20);
      if (ready == 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  static void write_reply(int fd, const Step& step) {
    std::string_view rest = step.reply;
    const std::size_t segment = step.segment > 0 ? step.segment : rest.size();
    while (!rest.empty()) {
      std::size_t n = std::min(segment, rest.size());
      ::send(fd, rest.data(), n, MSG_NOSIGNAL);
      rest.remove_prefix(n);
      if (step.segment > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::vector<Step> steps_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

HttpRequest request(std::string method = "POST", std::string body = "{}") {
  HttpRequest req;
  req.method = std::move(method);
  req.path = "/";
  req.headers = {{"Host", "peer"}, {"X-Amz-Target", "Svc.Op"}};
  req.body = std::move(body);
  return req;
}

PlainExchange exchange(const CannedPeer& peer, const HttpRequest& req) {
  return plain_exchange(peer.endpoint(), req, 1000, 2000);
}

const std::string kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TEST(PlainHttp, ReadsEachReplyFraming) {
  struct Case {
    const char* name;
    Step first;
    std::string method;
    int status;
    std::string body;
    bool kept;  // the second call rides the first one's connection
  } cases[] = {
      {"content length", {kHello}, "POST", 200, "hello", true},
      {"chunked with extension and trailer",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3;x=1\r\nhel\r\n2\r\nlo\r\n0\r\nX-Trailer: t\r\n\r\n"},
       "POST", 200, "hello", true},
      {"an interim head first",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
       "POST", 200, "hello", true},
      {"split into small segments", {kHello, false, 3}, "POST", 200, "hello", true},
      {"no length: until the close",
       {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello", true}, "POST", 200, "hello",
       false},
      {"connection close", {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"},
       "POST", 200, "hello", false},
      {"no content", {"HTTP/1.1 204 No Content\r\n\r\n"}, "DELETE", 204, "", true},
      {"a head request's length names no body", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
       "HEAD", 200, "", true},
      {"an error status is a reply", {"HTTP/1.1 400 Bad Request\r\nContent-Length: 2\r\n\r\n{}"},
       "POST", 400, "{}", true},
  };
  for (const Case& c : cases) {
    CannedPeer peer({c.first, {kHello}});
    PlainExchange x = exchange(peer, request(c.method));
    ASSERT_TRUE(x.ok) << c.name << ": " << x.error_text;
    EXPECT_EQ(x.reply.status, c.status) << c.name;
    EXPECT_EQ(x.reply.body, c.body) << c.name;
    EXPECT_EQ(x.connects, 1) << c.name;
    PlainExchange again = exchange(peer, request());
    ASSERT_TRUE(again.ok) << c.name << ": " << again.error_text;
    EXPECT_EQ(again.reply.body, "hello") << c.name;
    EXPECT_EQ(again.connects, c.kept ? 0 : 1) << c.name;
  }
}

TEST(PlainHttp, SendsOneWholeRequest) {
  CannedPeer peer({{kHello}, {kHello}, {kHello}});
  HttpRequest post = request("POST", R"({"TableName":"t"})");
  post.query = "a=1";
  ASSERT_TRUE(exchange(peer, post).ok);
  ASSERT_TRUE(exchange(peer, request("GET", "")).ok);
  ASSERT_TRUE(exchange(peer, request("DELETE", "")).ok);
  std::vector<std::string> seen = peer.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0],
            "POST /?a=1 HTTP/1.1\r\nHost: peer\r\nX-Amz-Target: Svc.Op\r\n"
            "Content-Length: 17\r\n\r\n{\"TableName\":\"t\"}");
  EXPECT_EQ(seen[1], "GET / HTTP/1.1\r\nHost: peer\r\nX-Amz-Target: Svc.Op\r\n\r\n");
  EXPECT_EQ(seen[2], "DELETE / HTTP/1.1\r\nHost: peer\r\nX-Amz-Target: Svc.Op\r\n\r\n");
}

TEST(PlainHttp, IdleCloseOfAKeptConnectionIsMetWithAFreshOne) {
  // The peer answers as if it kept the connection, then closes it: the next
  // request finds it closed before any reply byte and goes out again.
  CannedPeer peer({{kHello, true}, {kHello}});
  ASSERT_TRUE(exchange(peer, request()).ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  PlainExchange x = exchange(peer, request());
  ASSERT_TRUE(x.ok) << x.error_text;
  EXPECT_EQ(x.reply.body, "hello");
  EXPECT_EQ(x.connects, 1);
}

TEST(PlainHttp, CutOrMalformedRepliesFail) {
  struct Case {
    const char* name;
    Step step;
    std::string error;
  } cases[] = {
      {"body cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel", true},
       "connection closed before the whole reply"},
      {"chunk cut short", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe", true},
       "connection closed before the whole reply"},
      {"closed with no reply on a fresh connection", {"", true},
       "connection closed before the whole reply"},
      {"not http", {"SSH-2.0-OpenSSH\r\n\r\n"}, "malformed reply head"},
      {"bad status", {"HTTP/1.1 2x0 OK\r\n\r\n"}, "malformed reply head"},
      {"header without colon", {"HTTP/1.1 200 OK\r\nbroken\r\n\r\n"}, "malformed reply head"},
      {"bad length", {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello"}, "bad Content-Length"},
      {"bad chunk size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       "bad chunk size"},
      // Lengths past the body limit: near 2^64 they would overflow.
      {"length past the limit",
       {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nhello"},
       "bad Content-Length"},
      {"chunk size past the limit",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\nhello"},
       "bad chunk size"},
  };
  for (const Case& c : cases) {
    CannedPeer peer({c.step, {kHello}});
    PlainExchange x = exchange(peer, request());
    EXPECT_FALSE(x.ok) << c.name;
    EXPECT_FALSE(x.timed_out) << c.name;
    EXPECT_EQ(x.error_text, c.error) << c.name;
    // The failed connection is not reused.
    PlainExchange next = exchange(peer, request());
    ASSERT_TRUE(next.ok) << c.name << ": " << next.error_text;
    EXPECT_EQ(next.connects, 1) << c.name;
  }
}

TEST(PlainHttp, SilentPeerTimesOut) {
  CannedPeer peer({{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe"}});
  auto t0 = std::chrono::steady_clock::now();
  PlainExchange x = plain_exchange(peer.endpoint(), request(), 1000, 300);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_FALSE(x.ok);
  EXPECT_TRUE(x.timed_out);
  EXPECT_EQ(x.error_text, "no data for 300 ms");
  EXPECT_GE(took, 0.25);
}

TEST(PlainHttp, EndpointAuthority) {
  struct Case {
    std::string url, host, port;
  } cases[] = {
      {"http://127.0.0.1:13160", "127.0.0.1", "13160"},
      {"http://localhost", "localhost", "80"},
      {"http://[::1]:8000", "::1", "8000"},
      {"http://[::1]", "::1", "80"},
  };
  for (const Case& c : cases) {
    PlainEndpoint ep = plain_endpoint(c.url);
    EXPECT_EQ(ep.host, c.host) << c.url;
    EXPECT_EQ(ep.port, c.port) << c.url;
    EXPECT_EQ(ep.key, c.url);
  }
  for (std::string bad : {"http://:80", "http://host:0", "http://host:65536", "http://host:x",
                          "http://[::1", "http://[::1]x"}) {
    EXPECT_THROW(plain_endpoint(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace tby::platform::aws::detail
