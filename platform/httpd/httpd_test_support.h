// Test support of the server facility: a tiny raw-socket client and a
// probe server whose handler reports what the facility parsed.
//
// Thread-safe as used: a ProbeServer serves on a thread of its own; the
// client helpers are independent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/httpd/httpd.h"

namespace tby::httpd::testing {

using namespace std::chrono_literals;

// ---- a tiny client ------------------------------------------------------------

inline int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string read_until_eof(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline std::string exchange(std::uint16_t port, std::string_view request) {
  int fd = dial(port);
  EXPECT_GE(fd, 0);
  send_text(fd, request);
  ::shutdown(fd, SHUT_WR);
  std::string reply = read_until_eof(fd);
  ::close(fd);
  return reply;
}

// ---- a handler that reports what it parsed -------------------------------------

struct Seen {
  std::mutex mutex;
  std::vector<std::string> log;
};

// Answers GET, HEAD and POST with a body listing what was parsed; POST also
// echoes the body bytes its Content-Length announces.
class ProbeHandler : public RequestHandler {
 public:
  ProbeHandler(Connection& conn, PeerAddress peer, Seen& seen, double timeout)
      : RequestHandler(conn, std::move(peer)), seen_(seen), timeout_(timeout) {}

  double timeout_seconds() const override { return timeout_; }
  std::string server_version() const override { return "Probe/1.0"; }

 protected:
  bool handle_method(const std::string& method) override {
    if (method != "GET" && method != "HEAD" && method != "POST") return false;
    std::string body = fmt::format("command={}\npath={}\nversion={}\n", *command(), path(),
                                   request_version().value_or("-"));
    for (const auto& h : *headers()) body += fmt::format("header[{}]={}\n", h.name, h.value);
    if (method == "POST") {
      const std::string* length = header("content-length");
      body += "body=" + read_body(length ? std::stoul(*length) : 0) + "\n";
    }
    send_response(200, "OK");
    send_header("Content-Length", std::to_string(body.size()));
    send_header("Connection", "close");
    end_headers();
    if (method != "HEAD") write(body);
    return true;
  }

  void log_message(std::string_view text) override {
    std::lock_guard lock(seen_.mutex);
    seen_.log.emplace_back(text);
  }

 private:
  Seen& seen_;
  double timeout_;
};

// A listener on an ephemeral loopback port serving each connection with a
// ProbeHandler on its own thread.
// The whole-request deadline a ProbeServer gives each connection, its head
// `head_seconds` after the accept (none for 0).
struct ProbeLimits {
  double head_seconds = 0;
  double body_min_rate = 0;
};

class ProbeServer {
 public:
  explicit ProbeServer(double timeout = 5.0, ProbeLimits limits = {})
      : listener_("127.0.0.1", 0), timeout_(timeout) {
    thread_ = std::thread([this, limits] {
      while (!stop_) {
        auto accepted = listener_.accept(0.05);
        if (!accepted) continue;
        if (limits.head_seconds > 0) {
          accepted->first.set_request_deadline(
              {.head = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(limits.head_seconds)),
               .body_min_rate = limits.body_min_rate});
        }
        ProbeHandler handler(accepted->first, accepted->second, seen_, timeout_);
        try {
          handler.serve();
        } catch (const std::system_error&) {
          // a peer that reset the connection
        }
        accepted->first.shutdown_and_close();
      }
    });
  }
  ~ProbeServer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  std::vector<std::string> log() {
    std::lock_guard lock(seen_.mutex);
    return seen_.log;
  }

 private:
  Listener listener_;
  double timeout_;
  Seen seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

inline std::string body_of(const std::string& reply) {
  std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? reply : reply.substr(end + 4);
}


}  // namespace tby::httpd::testing
