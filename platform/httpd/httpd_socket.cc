// Sockets of the server facility: connection I/O with time limits and the
// listening socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/httpd/httpd.h"

namespace tby::httpd {
namespace {

std::system_error os_error(int err, const char* what) {
  return std::system_error(err, std::generic_category(), what);
}

// Socket time-outs surface as EAGAIN; callers see them as timed_out.
[[noreturn]] void throw_io_error(int err, const char* what) {
  if (err == EAGAIN || err == EWOULDBLOCK) {
    throw std::system_error(std::make_error_code(std::errc::timed_out), what);
  }
  throw os_error(err, what);
}

}  // namespace

// ---- Connection -------------------------------------------------------------

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : fd_(other.fd_), timeout_(other.timeout_), deadline_(other.deadline_) {
  other.fd_ = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    timeout_ = other.timeout_;
    deadline_ = other.deadline_;
    other.fd_ = -1;
  }
  return *this;
}

void Connection::set_timeout(double seconds) {
  timeout_ = seconds > 0 ? seconds : 0;
  if (fd_ < 0) return;
  timeval tv{};
  if (timeout_ > 0) {
    double whole = std::floor(timeout_);
    tv.tv_sec = static_cast<time_t>(whole);
    tv.tv_usec = static_cast<suseconds_t>((timeout_ - whole) * 1e6);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  }
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::size_t Connection::receive(char* buf, std::size_t max,
                                std::optional<Clock::time_point> until) {
  if (until) {
    // The socket's own time-out still bounds each wait; the deadline bounds
    // them all together. Bytes that have already arrived are never late:
    // the client is not to blame for a server that came to them late.
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      long long wait_ms = std::max<long long>(left.count(), 0);
      if (timeout_ > 0) wait_ms = std::min<long long>(wait_ms, std::llround(timeout_ * 1000));
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
      if (ready > 0) break;
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw_io_error(errno, "poll");
      }
      if (wait_ms >= left.count()) {
        throw std::system_error(std::make_error_code(std::errc::timed_out), "request deadline");
      }
      throw std::system_error(std::make_error_code(std::errc::timed_out), "recv");
    }
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf, max, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    throw_io_error(errno, "recv");
  }
}

std::string Connection::read_some(std::size_t max) {
  std::string out(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    std::size_t n = receive(out.data() + got, max - got);
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

void Connection::send_all(std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    throw_io_error(errno, "send");
  }
}

void Connection::shutdown_and_close(bool drain_pending) noexcept {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  if (drain_pending) {
    // Request bytes left unread make close() send a reset, which can destroy
    // the reply before the peer reads it; take what has already arrived.
    char sink[16384];
    for (int rounds = 0; rounds < 64; ++rounds) {
      ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
    }
  }
  close();
}

void Connection::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// ---- Listener ---------------------------------------------------------------

Listener::Listener(std::string_view host, std::uint16_t port, bool reuse_address, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host_text.empty() ? nullptr : host_text.c_str(), port_text.c_str(),
                         &hints, &found);
  if (rc != 0) {
    throw std::system_error(std::make_error_code(std::errc::address_not_available),
                            fmt::format("cannot resolve {}: {}", host_text, gai_strerror(rc)));
  }
  int last_error = EADDRNOTAVAIL;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int one = 1;
    if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, backlog) == 0) break;
    last_error = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw os_error(last_error, "bind/listen");

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  if (bound.ss_family == AF_INET6) {
    port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  } else {
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    int err = errno;
    ::close(fd);
    throw os_error(err, "eventfd");
  }
  fd_ = fd;
}

Listener::~Listener() {
  close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

namespace {

PeerAddress peer_of(const sockaddr_storage& addr) {
  PeerAddress peer;
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
    peer.port = ntohs(a6->sin6_port);
  } else if (addr.ss_family == AF_INET) {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
    peer.port = ntohs(a4->sin_port);
  }
  peer.host = text;
  return peer;
}

}  // namespace

std::optional<std::pair<Connection, PeerAddress>> Listener::accept(double wait_seconds,
                                                                  int also_wake) {
  int fd;
  {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return std::nullopt;
    fd = fd_;
  }
  pollfd fds[3] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {also_wake, POLLIN, 0}};
  int wait_ms = wait_seconds <= 0 ? 0 : static_cast<int>(std::ceil(wait_seconds * 1000));
  int ready = ::poll(fds, also_wake >= 0 ? 3 : 2, wait_ms);
  if (ready <= 0) return std::nullopt;  // time-up or EINTR
  if (fds[1].revents != 0) return std::nullopt;
  if ((fds[0].revents & POLLIN) == 0) return std::nullopt;

  std::lock_guard lock(mutex_);
  if (fd_ < 0) return std::nullopt;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int conn = ::accept4(fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  if (conn < 0) {
    switch (errno) {
      case EAGAIN:
#if EAGAIN != EWOULDBLOCK
      case EWOULDBLOCK:
#endif
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        return std::nullopt;
      default:
        // Descriptor and memory limits land here too: the connection stays
        // queued and the socket readable, so the caller must back off.
        throw os_error(errno, "accept");
    }
  }
  // Heads and bodies go out as separate writes; do not let Nagle hold the body.
  int one = 1;
  ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_pair(Connection(conn), peer_of(addr));
}

void Listener::close() noexcept {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  // A poll still holds the socket open past close(); shutdown stops the
  // listening at once, so the port refuses from here on.
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool Listener::is_closed() const noexcept {
  std::lock_guard lock(mutex_);
  return fd_ < 0;
}

}  // namespace tby::httpd
