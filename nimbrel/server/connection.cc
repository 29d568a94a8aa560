#include "nimbrel/server/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "platform/text/encoding.h"
#include "platform/text/text.h"

namespace nimbrel::server {

namespace {

constexpr int kPollSliceMs = 200;
constexpr size_t kMaxChunkLine = 4096;

using tby::platform::text::iequals_ascii;

// A table, as every byte of every header name passes here.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_tchar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// Bytes a header value may not hold: controls but tab, and DEL.
constexpr std::array<bool, 256> kBadValueChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = c != '\t';
  table[0x7f] = true;
  return table;
}();

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists `token` (ASCII case ignored).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = trim_ows(value.substr(0, comma));
    if (iequals_ascii(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool parse_decimal(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

void append_decimal(std::string& out, uint64_t n) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// Written once a second per thread, not once a reply.
const std::string& http_date() {
  thread_local std::time_t shown = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != shown) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    shown = now;
  }
  return text;
}

// The request line and header lines of a head, without the blank line.
struct Head {
  std::string_view method, target;
  bool http10 = false;
};

// The headers are written over `headers` in place, so that a connection's
// requests reuse the texts of the one before.
bool parse_head(std::string_view text, Head& head, tby::platform::aws::HeaderList& headers) {
  size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) return false;
  if (version == "HTTP/1.0") {
    head.http10 = true;
  } else if (version != "HTTP/1.1") {
    return false;
  }
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  head.method = method;
  head.target = target;

  size_t used = 0;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view h = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || !is_token(h.substr(0, colon))) return false;
    std::string_view value = trim_ows(h.substr(colon + 1));
    for (char c : value) {
      if (kBadValueChars[static_cast<unsigned char>(c)]) return false;
    }
    if (used < headers.size()) {
      headers[used].first.assign(h.substr(0, colon));
      headers[used].second.assign(value);
    } else {
      headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
    }
    ++used;
  }
  headers.resize(used);
  return true;
}

// Splits a request target into path and query (absolute form reduced to its path).
bool split_target(std::string_view target, std::string& path, std::string& query) {
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    size_t start = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (!target.empty() && target.front() == '?') {
      path.assign("/");
      query.assign(target.substr(1));
      return true;
    }
  }
  if (target == "*") {
    path.assign("*");
    query.clear();
    return true;
  }
  if (target.front() != '/') return false;
  size_t q = target.find('?');
  path.assign(target.substr(0, q));
  if (q == std::string_view::npos) {
    query.clear();
  } else {
    query.assign(target.substr(q + 1));
  }
  return true;
}

}  // namespace

Connection::Connection(int fd, const ServerLimits& limits, const std::atomic<bool>& stopping)
    : fd_(fd), limits_(limits), stopping_(stopping) {
  // A read waits at most one slice, so that time-outs and the stop are seen;
  // one blocking recv per read costs less than a poll before each recv.
  timeval slice{kPollSliceMs / 1000, (kPollSliceMs % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
}

bool Connection::fill(bool idle) {
  int budget = idle ? limits_.idle_timeout_ms : limits_.read_timeout_ms;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget);
  for (;;) {
    if (idle && stopping_.load()) return false;
    char chunk[64 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

bool Connection::ensure(size_t n) {
  while (buf_.size() - pos_ < n) {
    if (!fill(false)) return false;
  }
  return true;
}

ReadStatus Connection::fail(int status) {
  error_status_ = status;
  return ReadStatus::kError;
}

ReadStatus Connection::read_line(std::string& line, size_t max) {
  size_t scanned = pos_;
  for (;;) {
    size_t at = buf_.find("\r\n", scanned);
    if (at != std::string::npos) {
      line.assign(buf_, pos_, at - pos_);
      pos_ = at + 2;
      return ReadStatus::kRequest;
    }
    if (buf_.size() - pos_ > max) return fail(400);
    scanned = buf_.size() > pos_ ? buf_.size() - 1 : pos_;
    if (!fill(false)) return fail(400);
  }
}

ReadStatus Connection::read_chunked(std::string& body, size_t max_body) {
  std::string line;
  for (;;) {
    if (read_line(line, kMaxChunkLine) != ReadStatus::kRequest) return ReadStatus::kError;
    uint64_t size = 0;
    size_t i = 0;
    for (; i < line.size() && tby::platform::text::hex_digit_value(line[i]) >= 0; ++i) {
      if (i >= 15) return fail(413);
      size = size * 16 + static_cast<uint64_t>(tby::platform::text::hex_digit_value(line[i]));
    }
    if (i == 0) return fail(400);
    std::string_view ext = trim_ows(std::string_view(line).substr(i));
    if (!ext.empty() && ext.front() != ';') return fail(400);
    if (size == 0) break;
    if (body.size() + size > max_body) return fail(413);
    if (!ensure(size + 2)) return fail(400);
    if (buf_.compare(pos_ + size, 2, "\r\n") != 0) return fail(400);
    body.append(buf_, pos_, size);
    pos_ += size + 2;
  }
  // Trailer fields up to the blank line; ignored.
  for (;;) {
    if (read_line(line, limits_.max_head_bytes) != ReadStatus::kRequest) return ReadStatus::kError;
    if (line.empty()) return ReadStatus::kRequest;
  }
}

ReadStatus Connection::read_request(HttpRequest& req, bool& keep_alive, const HeadCheck& check,
                                    const Peer& peer) {
  // Drop what earlier requests consumed.
  buf_.erase(0, pos_);
  pos_ = 0;
  // Tolerate blank lines before a request line.
  size_t head_end;
  size_t scanned = 0;
  for (;;) {
    while (buf_.size() - pos_ >= 2 && buf_.compare(pos_, 2, "\r\n") == 0) pos_ += 2;
    head_end = buf_.find("\r\n\r\n", std::max(scanned, pos_));
    if (head_end != std::string::npos) break;
    if (buf_.size() - pos_ > limits_.max_head_bytes) return fail(431);
    scanned = buf_.size() >= 3 ? buf_.size() - 3 : 0;
    if (!fill(buf_.size() == pos_)) {
      return buf_.size() == pos_ ? ReadStatus::kClosed : fail(400);
    }
  }
  if (head_end - pos_ > limits_.max_head_bytes) return fail(431);

  Head head;
  if (!parse_head(std::string_view(buf_).substr(pos_, head_end - pos_), head, req.headers)) {
    return fail(400);
  }
  req.method.assign(head.method);
  if (!split_target(head.target, req.path, req.query)) return fail(400);
  req.body.clear();
  pos_ = head_end + 4;

  bool chunked = false, has_length = false, expect_continue = false;
  bool conn_close = false, conn_keep = false;
  uint64_t length = 0;
  for (const auto& [name, value] : req.headers) {
    if (iequals_ascii(name, "content-length")) {
      uint64_t n;
      if (!parse_decimal(value, n) || (has_length && n != length)) return fail(400);
      has_length = true;
      length = n;
    } else if (iequals_ascii(name, "transfer-encoding")) {
      std::string_view v = value;
      size_t comma = v.rfind(',');
      std::string_view last = trim_ows(comma == std::string_view::npos ? v : v.substr(comma + 1));
      if (!iequals_ascii(last, "chunked")) return fail(400);
      chunked = true;
    } else if (iequals_ascii(name, "expect")) {
      expect_continue = iequals_ascii(value, "100-continue");
    } else if (iequals_ascii(name, "connection")) {
      conn_close = conn_close || has_token(value, "close");
      conn_keep = conn_keep || has_token(value, "keep-alive");
    }
  }
  if (chunked && has_length) return fail(400);
  keep_alive = head.http10 ? (conn_keep && !conn_close) : !conn_close;

  size_t max_body = limits_.max_body_bytes;
  checked_.reset();
  if (check) {
    HeadVerdict verdict = check(req, peer);
    if (verdict.refusal) {
      refusal_ = std::move(*verdict.refusal);
      keep_alive = false;
      return ReadStatus::kRefused;
    }
    max_body = std::min(max_body, verdict.max_body_bytes);
    checked_ = std::move(verdict.checked);
  }
  if (has_length && length > max_body) return fail(413);
  bool body_pending = chunked ? buf_.size() == pos_ : buf_.size() - pos_ < length;
  if (expect_continue && !head.http10 && body_pending) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!send_all(kContinue, std::string())) return ReadStatus::kClosed;
  }
  if (chunked) return read_chunked(req.body, max_body);
  if (length > 0) {
    if (!ensure(length)) return fail(400);
    req.body.assign(buf_, pos_, length);
    pos_ += length;
  }
  return ReadStatus::kRequest;
}

bool Connection::send_all(const std::string& head, const std::string& body) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  size_t count = body.empty() ? 1 : 2;
  iovec* iov = parts;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, limits_.read_timeout_ms) <= 0) return false;
        continue;
      }
      return false;
    }
    size_t sent = static_cast<size_t>(n);
    while (count > 0 && sent >= iov->iov_len) {
      sent -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
      iov->iov_len -= sent;
    }
  }
  return true;
}

bool Connection::write_response(const HttpResponse& resp, bool head_request, bool keep_alive) {
  int status = resp.status == 0 ? 200 : resp.status;
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  append_decimal(head, static_cast<uint64_t>(status));
  head += ' ';
  head += reason_phrase(status);
  head += "\r\n";
  bool no_body = head_request || status == 204 || status == 304 || (status >= 100 && status < 200);
  bool length_set = false;
  for (const auto& [name, value] : resp.headers) {
    if (iequals_ascii(name, "connection") || iequals_ascii(name, "transfer-encoding")) continue;
    if (iequals_ascii(name, "content-length")) {
      // Only a HEAD reply may state the length of a body it does not send.
      if (!head_request) continue;
      length_set = true;
    }
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!length_set && status != 204 && status != 304) {
    head += "Content-Length: ";
    append_decimal(head, resp.body.size());
    head += "\r\n";
  }
  head += "Date: ";
  head += http_date();
  head += "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  static const std::string kEmpty;
  return send_all(head, no_body ? kEmpty : resp.body);
}

void Connection::linger_close() {
  ::shutdown(fd_, SHUT_WR);
  constexpr size_t kMaxDrain = 16 * 1024 * 1024;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  size_t drained = 0;
  char sink[64 * 1024];
  while (drained < kMaxDrain) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(fd_);
  fd_ = -1;
}

void Connection::write_error(int status) {
  HttpResponse resp;
  resp.status = status;
  resp.headers.emplace_back("Content-Type", "text/plain");
  resp.body = fmt::format("{} {}\n", status, reason_phrase(status));
  write_response(resp, false, false);
}

}  // namespace nimbrel::server
