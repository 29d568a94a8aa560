#include "platform/aws/plain_http.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "platform/text/text.h"

namespace tby::platform::aws::detail {
namespace {

// A reply head larger than this is refused rather than buffered on.
constexpr std::size_t kMaxHead = 64 * 1024;
// A reply body larger than this is refused, whatever its framing says: a
// length near 2^64 would overflow the arithmetic below and never arrive.
constexpr std::uint64_t kMaxBody = std::uint64_t{1} << 30;
constexpr std::size_t kReadChunk = 16 * 1024;

// A local peer answers in a few hundred microseconds, and waking a thread
// that blocked for its reply costs a good part of that again (more on a
// virtual machine whose idle CPUs halt). So a reply is first awaited by
// polling the socket for up to kPollFor, and only then by blocking. A reply
// whose first bytes took longer makes its endpoint's next replies on this
// thread be awaited without polling: one at first, twice as many after each
// further slow one (up to kMaxSkip), and one again once a reply comes in
// time. And a thread polls only while no other thread of the process awaits
// a reply: more of them waiting means a busy process, whose cores polling
// would take from the threads with work to do. So neither a slow peer nor a
// busy process turns the polling into spent cores.
constexpr auto kPollFor = std::chrono::microseconds(500);
constexpr int kMaxSkip = 64;

using Clock = std::chrono::steady_clock;

// The threads of this process awaiting a reply, the polling one among them.
std::atomic<int> g_awaiting{0};

class Awaiting {
 public:
  Awaiting() { g_awaiting.fetch_add(1, std::memory_order_relaxed); }
  ~Awaiting() { g_awaiting.fetch_sub(1, std::memory_order_relaxed); }
  Awaiting(const Awaiting&) = delete;
  Awaiting& operator=(const Awaiting&) = delete;
};

struct Connection {
  int fd = -1;
  long read_timeout_ms = -1;  // the one set on the socket
  // The peer's pace, kept when the socket is dropped: it outlives it.
  int skip_polls = 0;  // replies still to await without polling
  int skip_next = 1;   // how many to skip after the next slow one
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { drop(); }
  void drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    read_timeout_ms = -1;
  }
  // Until when the reply to a request sent at `sent_at` is polled for.
  Clock::time_point poll_until(Clock::time_point sent_at) const {
    return skip_polls == 0 ? sent_at + kPollFor : sent_at;
  }
  // Counts a reply whose first bytes came `delay` after its request.
  void count_reply(Clock::duration delay) {
    if (skip_polls > 0) {
      --skip_polls;
    } else if (delay > kPollFor) {
      skip_polls = skip_next;
      skip_next = std::min(2 * skip_next, kMaxSkip);
    } else {
      skip_next = 1;
    }
  }
};

Connection& connection_for(const std::string& key) {
  thread_local std::unordered_map<std::string, Connection> by_endpoint;
  return by_endpoint[key];
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated header value holds `token`, in any case.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    if (tby::platform::text::iequals_ascii(trim_blanks(item), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

void set_timeout(int fd, int option, long ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

enum class Fail { kNone, kTimedOut, kError };

// A non-blocking connect bounded by `timeout_ms`, over each address of the
// host in turn; the socket is left blocking, with TCP_NODELAY.
int open_socket(const PlainEndpoint& ep, long timeout_ms, Fail& fail, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(ep.host.c_str(), ep.port.c_str(), &hints, &found); rc != 0) {
    fail = Fail::kError;
    error = "could not resolve host " + ep.host + ": " + gai_strerror(rc);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int fd = -1;
  fail = Fail::kError;
  error = "failed to connect to " + ep.host + " port " + ep.port;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) continue;
    int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{s, POLLOUT, 0};
      int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready == 0) {
        ::close(s);
        fail = Fail::kTimedOut;
        error = "connection timed out after " + std::to_string(timeout_ms) + " ms";
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (ready < 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) rc = -1;
      else rc = 0;
    }
    if (rc != 0) {
      ::close(s);
      continue;
    }
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd = s;
  }
  ::freeaddrinfo(found);
  if (fd >= 0) fail = Fail::kNone;
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string request_bytes(const HttpRequest& req) {
  std::string out;
  out.reserve(256 + req.body.size());
  out.append(req.method).append(" ").append(req.path);
  if (!req.query.empty()) out.append("?").append(req.query);
  out.append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : req.headers) out.append(name).append(": ").append(value).append("\r\n");
  const bool bodied = req.sends_body();
  if (bodied && !req.header("content-length")) {
    out.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  }
  out.append("\r\n");
  if (bodied) out.append(req.body);
  return out;
}

// Reads one reply off a blocking socket whose receive time-out is the read
// time-out, so that every wait for bytes is bounded by it. Until `poll_until`
// a wait polls instead of blocking, while no other thread awaits a reply.
class ReplyReader {
 public:
  enum class Status { kDone, kClosedEarly, kTimedOut, kError };

  ReplyReader(int fd, bool head_request, Clock::time_point poll_until)
      : fd_(fd), head_request_(head_request), poll_until_(poll_until) {}

  Status read(HttpResponse& reply, bool& keep_alive, std::string& error) {
    std::size_t head_end = 0;
    bool http10 = false;
    for (;;) {  // 1xx heads come before the reply's own
      while ((head_end = buf_.find("\r\n\r\n", pos_)) == std::string::npos) {
        if (buf_.size() - pos_ > kMaxHead) return fail("reply head too large", error);
        if (Status s = more(); s != Status::kDone) return early(s, error);
      }
      if (!parse_head(std::string_view(buf_).substr(pos_, head_end - pos_), reply, http10)) {
        return fail("malformed reply head", error);
      }
      pos_ = head_end + 4;
      if (reply.status >= 200) break;
    }
    keep_alive = !http10;
    if (auto c = reply.header("connection")) {
      if (has_token(*c, "close")) keep_alive = false;
      if (http10 && has_token(*c, "keep-alive")) keep_alive = true;
    }
    Status s = Status::kDone;
    if (head_request_ || reply.status == 204 || reply.status == 304) {
      // no body
    } else if (auto te = reply.header("transfer-encoding"); te && has_token(*te, "chunked")) {
      s = read_chunked(reply.body, error);
    } else if (auto cl = reply.header("content-length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (ec != std::errc() || end != cl->data() + cl->size() || n > kMaxBody) {
        return fail("bad Content-Length", error);
      }
      s = need(static_cast<std::size_t>(n), error);
      if (s == Status::kDone) reply.body.assign(buf_, pos_, static_cast<std::size_t>(n));
      pos_ += static_cast<std::size_t>(n);
    } else {
      keep_alive = false;
      for (;;) {
        Status m = more();
        if (m == Status::kClosedEarly) break;
        if (m != Status::kDone) return early(m, error);
      }
      reply.body.assign(buf_, pos_);
      pos_ = buf_.size();
    }
    if (s != Status::kDone) return s;
    // Bytes past the reply belong to nothing we sent.
    if (pos_ != buf_.size()) keep_alive = false;
    return Status::kDone;
  }

  bool got_bytes() const { return !buf_.empty(); }
  Clock::time_point first_bytes_at() const { return first_bytes_at_; }

 private:
  Status more() {
    // Received on the stack and appended, so no read zero-fills or grows
    // the buffer by a whole chunk for the few bytes it gets.
    char chunk[kReadChunk];
    ssize_t n = poll_for_bytes(chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // none yet: block
      do {
        n = ::recv(fd_, chunk, sizeof chunk, 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n > 0) {
      if (buf_.empty()) first_bytes_at_ = Clock::now();
      buf_.append(chunk, static_cast<std::size_t>(n));
      return Status::kDone;
    }
    if (n == 0) return Status::kClosedEarly;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::kTimedOut;
    if (errno == ECONNRESET) return Status::kClosedEarly;
    errno_text_ = std::strerror(errno);
    return Status::kError;
  }

  // Receives up to `size` bytes without blocking until bytes come or the
  // polling ends: -1 with EAGAIN when it ended with none.
  ssize_t poll_for_bytes(char* into, std::size_t size) {
    if (Clock::now() < poll_until_) {
      while (g_awaiting.load(std::memory_order_relaxed) <= 1) {
        ssize_t n = ::recv(fd_, into, size, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
        if (Clock::now() >= poll_until_) break;
      }
    }
    errno = EAGAIN;
    return -1;
  }

  // Until `n` bytes from pos_ are buffered.
  Status need(std::size_t n, std::string& error) {
    while (buf_.size() - pos_ < n) {
      if (Status s = more(); s != Status::kDone) return early(s, error);
    }
    return Status::kDone;
  }

  Status read_chunked(std::string& body, std::string& error) {
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n", pos_)) == std::string::npos) {
        if (buf_.size() - pos_ > kMaxHead) return fail("chunk line too long", error);
        if (Status s = more(); s != Status::kDone) return early(s, error);
      }
      std::string_view line = std::string_view(buf_).substr(pos_, eol - pos_);
      line = line.substr(0, line.find(';'));
      line = trim_blanks(line);
      std::uint64_t size = 0;
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
      if (line.empty() || ec != std::errc() || end != line.data() + line.size() ||
          size > kMaxBody - body.size()) {
        return fail("bad chunk size", error);
      }
      pos_ = eol + 2;
      if (size == 0) break;
      if (Status s = need(static_cast<std::size_t>(size) + 2, error); s != Status::kDone) return s;
      body.append(buf_, pos_, static_cast<std::size_t>(size));
      pos_ += static_cast<std::size_t>(size) + 2;
    }
    // Trailer lines, up to the empty one.
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n", pos_)) == std::string::npos) {
        if (buf_.size() - pos_ > kMaxHead) return fail("trailer too long", error);
        if (Status s = more(); s != Status::kDone) return early(s, error);
      }
      bool last = eol == pos_;
      pos_ = eol + 2;
      if (last) return Status::kDone;
    }
  }

  static bool parse_head(std::string_view head, HttpResponse& reply, bool& http10) {
    std::size_t eol = head.find("\r\n");
    std::string_view status_line = head.substr(0, eol);
    // "HTTP/1.1 200 Reason"
    if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/" || status_line[8] != ' ') {
      return false;
    }
    http10 = status_line.substr(5, 3) == "1.0";
    int status = 0;
    auto [end, ec] = std::from_chars(status_line.data() + 9, status_line.data() + 12, status);
    if (ec != std::errc() || end != status_line.data() + 12 || status < 100) return false;
    reply.status = status;
    reply.headers.clear();
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return false;
      reply.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim_blanks(line.substr(colon + 1))));
    }
    return true;
  }

  Status early(Status s, std::string& error) {
    if (s == Status::kClosedEarly) error = "connection closed before the whole reply";
    else if (s == Status::kError) error = "receive failed: " + errno_text_;
    return s;
  }
  static Status fail(const char* what, std::string& error) {
    error = what;
    return Status::kError;
  }

  int fd_;
  bool head_request_;
  Clock::time_point poll_until_;
  Clock::time_point first_bytes_at_ = Clock::time_point::max();
  std::string buf_;
  std::size_t pos_ = 0;
  std::string errno_text_;
};

}  // namespace

PlainEndpoint plain_endpoint(const std::string& base_url) {
  std::size_t sep = base_url.find("://");
  std::string_view authority = std::string_view(base_url).substr(sep == std::string::npos ? 0 : sep + 3);
  PlainEndpoint ep{base_url, "", "80"};
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("bad IPv6 host: " + base_url);
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw std::invalid_argument("bad authority: " + base_url);
      port = rest.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) throw std::invalid_argument("endpoint has no host: " + base_url);
  if (!port.empty()) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535) {
      throw std::invalid_argument("endpoint has a bad port: " + base_url);
    }
    ep.port = std::string(port);
  }
  ep.host = std::string(host);
  return ep;
}

PlainExchange plain_exchange(const PlainEndpoint& ep, const HttpRequest& req,
                             long connect_timeout_ms, long read_timeout_ms) {
  PlainExchange out;
  Connection& conn = connection_for(ep.key);
  const std::string bytes = request_bytes(req);
  for (;;) {
    const bool reused = conn.fd >= 0;
    if (!reused) {
      Fail fail = Fail::kNone;
      conn.fd = open_socket(ep, connect_timeout_ms, fail, out.error_text);
      if (conn.fd < 0) {
        out.timed_out = fail == Fail::kTimedOut;
        return out;
      }
      ++out.connects;
    }
    if (conn.read_timeout_ms != read_timeout_ms) {
      set_timeout(conn.fd, SO_RCVTIMEO, read_timeout_ms);
      set_timeout(conn.fd, SO_SNDTIMEO, read_timeout_ms);
      conn.read_timeout_ms = read_timeout_ms;
    }
    if (!send_all(conn.fd, bytes)) {
      const int err = errno;
      const bool timed_out = err == EAGAIN || err == EWOULDBLOCK;
      conn.drop();
      if (reused && !timed_out) continue;
      out.timed_out = timed_out;
      out.error_text = timed_out ? "send timed out" : std::string("send failed: ") + std::strerror(err);
      return out;
    }
    const Clock::time_point sent_at = Clock::now();
    ReplyReader reader(conn.fd, req.method == "HEAD", conn.poll_until(sent_at));
    bool keep_alive = false;
    ReplyReader::Status s;
    {
      Awaiting awaiting;
      s = reader.read(out.reply, keep_alive, out.error_text);
    }
    if (s == ReplyReader::Status::kDone) {
      conn.count_reply(reader.first_bytes_at() - sent_at);
      if (!keep_alive) conn.drop();
      out.ok = true;
      return out;
    }
    conn.drop();
    if (s == ReplyReader::Status::kClosedEarly && reused && !reader.got_bytes()) {
      out.error_text.clear();
      continue;  // the server closed the idle connection as we sent: once more, fresh
    }
    out.reply = HttpResponse{};
    if (s == ReplyReader::Status::kTimedOut) {
      out.timed_out = true;
      out.error_text = "no data for " + std::to_string(read_timeout_ms) + " ms";
    }
    return out;
  }
}

}  // namespace tby::platform::aws::detail
