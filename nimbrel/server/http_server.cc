/*
 * Accepts TCP connections on one thread and serves each on a detached thread of its own. The
 * accept loop polls the listeners and the read end of a pipe; a connection thread then alternates
 * between reading a request, running the handler and writing the reply. All threads share one
 * reference-counted state, which holds the callbacks, limits, counters and stop flag. Listeners
 * must be bound before the accept thread starts, because it copies their descriptors once.
 * Stopping sets the flag, wakes the poll through the pipe, joins the acceptor and waits for the
 * count of live connection threads to reach zero.
 */
#include "nimbrel/server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "nimbrel/server/connection.h"
#include "platform/httpd/httpd.h"

namespace nimbrel {

struct HttpServer::State {
  RequestHandler handler;
  HeadCheck head_check;
  ServerLimits limits;
  ServerStats stats;
  std::atomic<bool> stopping{false};
  std::vector<int> listeners;
  // The acceptor polls wake[0]; stop() writes to wake[1]. Without it a poll with no timeout would
  // sleep through the stop flag.
  int wake[2] = {-1, -1};
  std::thread acceptor;
  std::mutex mu;
  std::condition_variable idle_cv;
  int live_threads = 0;  // guarded by mu
};

namespace {

// The buffer starts zeroed, so a family other than IPv4 and IPv6 gives an empty string.
std::string numeric_address(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  }
  return text;
}

// Asks the kernel for the local end of the socket, which also reveals the port chosen when port 0
// was bound. Returns 0 when the lookup fails or the family is not an IP one.
int port_of(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

void serve_connection(const std::shared_ptr<HttpServer::State>& state, int fd, Peer peer);

}  // namespace

HttpServer::HttpServer(RequestHandler handler, ServerLimits limits, HeadCheck head_check)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->head_check = std::move(head_check);
  state_->limits = limits;
  if (pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("cannot create a pipe");
  }
}

HttpServer::~HttpServer() {
  stop();
  for (int fd : state_->wake) {
    if (fd >= 0) ::close(fd);
  }
}

// Tries the resolved addresses in order and keeps the first that both binds and listens, so a name
// with several addresses yields one listener. Must run before start().
int HttpServer::listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    throw std::runtime_error(fmt::format("cannot resolve {}: {}", host, gai_strerror(rc)));
  }
  std::string last_error = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 256) == 0) {
      freeaddrinfo(found);
      state_->listeners.push_back(fd);
      return port_of(fd);
    }
    // The message is taken before the close, which may overwrite errno.
    last_error = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(found);
  throw std::runtime_error(fmt::format("cannot listen on {}:{}: {}", host, port, last_error));
}

void HttpServer::start() {
  auto state = state_;
  // The lambda holds its own reference to the state, so the loop does not depend on the HttpServer
  // object.
  state_->acceptor = std::thread([state] {
    std::vector<pollfd> fds;
    for (int fd : state->listeners) fds.push_back({fd, POLLIN, 0});
    fds.push_back({state->wake[0], POLLIN, 0});
    while (!state->stopping.load()) {
      int rc = ::poll(fds.data(), fds.size(), -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        std::cerr << "nimbrel: poll failed: " << std::strerror(errno) << "\n";
        return;
      }
      // The last entry is the wake pipe and is skipped: with two listeners there are three
      // entries, and i takes 0 and 1. The pipe's byte is never read, as the loop condition ends
      // the thread.
      for (size_t i = 0; i + 1 < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int fd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;  // the peer gave up, or out of descriptors for now
        // Each connection costs a thread: beyond the cap, none is started.
        if (state->stats.open_connections.load() >= state->limits.max_connections) {
          state->stats.connections_refused.fetch_add(1);
          ::close(fd);
          continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Peer peer{numeric_address(addr), port_of(fd)};
        {
          // Counted before the thread exists; otherwise stop() could see zero while a connection
          // was about to be served.
          std::lock_guard<std::mutex> lock(state->mu);
          ++state->live_threads;
        }
        state->stats.connections_accepted.fetch_add(1);
        state->stats.open_connections.fetch_add(1);
        try {
          // The thread gets its own copy of the shared pointer, which keeps the state alive even
          // if stop() gives up waiting.
          std::thread(serve_connection, state, fd, std::move(peer)).detach();
        } catch (const std::system_error&) {
          ::close(fd);
          // No thread will run to undo the counts, so they are rolled back here.
          state->stats.open_connections.fetch_sub(1);
          std::lock_guard<std::mutex> lock(state->mu);
          --state->live_threads;
        }
      }
    }
  });
}

bool HttpServer::stop(int wait_ms) {
  // The flag is set before the byte is written, so the woken acceptor finds it set. A later call,
  // such as the destructor's after an explicit stop(), skips the write and finds no listeners left
  // to close.
  if (state_->stopping.exchange(true)) {
    if (state_->acceptor.joinable()) state_->acceptor.join();
  } else {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(state_->wake[1], &byte, 1);
    if (state_->acceptor.joinable()) state_->acceptor.join();
  }
  for (int fd : state_->listeners) ::close(fd);
  state_->listeners.clear();
  std::unique_lock<std::mutex> lock(state_->mu);
  // Returns at once when no thread is live; otherwise the result is whether the count reached zero
  // in time.
  return state_->idle_cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                  [&] { return state_->live_threads == 0; });
}

const ServerStats& HttpServer::stats() const { return state_->stats; }

namespace {

// Owns the descriptor and closes it once, by linger_close() or directly. A refused or malformed
// request lingers, since the client may still be sending.
void serve_connection(const std::shared_ptr<HttpServer::State>& state, int fd, Peer peer) {
  {
    server::Connection conn(fd, state->limits, state->stopping);
    HttpRequest req;
    bool keep_alive = true;
    bool linger = false;
    while (keep_alive && !state->stopping.load()) {
      server::ReadStatus status = conn.read_request(req, keep_alive, state->head_check, peer);
      if (status == server::ReadStatus::kClosed) break;
      if (status == server::ReadStatus::kError) {
        conn.write_error(conn.error_status());
        linger = true;
        break;
      }
      if (status == server::ReadStatus::kRefused) {
        state->stats.requests.fetch_add(1);
        conn.write_response(conn.refusal(), req.method == "HEAD", false);
        linger = true;
        break;
      }
      state->stats.requests.fetch_add(1);
      Outcome out;
      try {
        out = state->handler(req, peer, conn.checked());
      } catch (const std::exception& e) {
        // The handler is meant to answer every failure itself.
        std::cerr << "nimbrel: unhandled failure: " << e.what() << "\n";
        out.response.status = 500;
        out.response.body.clear();
      }
      if (out.drop) break;
      // Checked again because the server may have begun stopping while the handler ran; the reply
      // then announces the close.
      if (state->stopping.load()) keep_alive = false;
      if (!conn.write_response(out.response, req.method == "HEAD", keep_alive)) break;
    }
    if (linger) {
      conn.linger_close();
    } else {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
  // Lowered after the close and before live_threads, so a stop() that returns true also leaves
  // open_connections at zero.
  state->stats.open_connections.fetch_sub(1);
  std::lock_guard<std::mutex> lock(state->mu);
  if (--state->live_threads == 0) state->idle_cv.notify_all();
}

}  // namespace

std::string_view reason_phrase(int status) {
  const std::string_view phrase = tby::httpd::status_phrase(status);
  return phrase.empty() ? "Unknown" : phrase;
}

}  // namespace nimbrel
