// A raw-socket HTTP client for the HTTP tests: every request goes over a
// fresh loopback connection and every reply is read to its end.
//
// Reply parsing (HttpReply): the status line "HTTP/x.y <status> <reason>"
// (the reason may be empty), header lines "Name: value" up to the empty
// line, then the body up to the end of the stream. A reply without a status
// line (an HTTP/0.9 answer, or nothing at all) parses as status 0 with the
// whole text as its body.
//
// Thread-safe: every helper is independent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "platform/value/value.h"

namespace tby::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An open client socket to 127.0.0.1:port. Throws: std::runtime_error when
// the connection is refused.
inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    throw std::runtime_error(fmt::format("connect to port {} failed: errno {}", port, err));
  }
  return fd;
}

// Everything the peer sends until it closes, or until `limit` has passed
// (then what arrived so far). A reset ends the read like a close.
inline std::string read_to_eof(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends `bytes` whole (a reset while sending is ignored), half-closes when
// asked, and reads the reply to its end within `limit`.
inline std::string raw_exchange(std::uint16_t port, std::string_view bytes, bool half_close = true,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  int fd = connect_loopback(port);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string reply = read_to_eof(fd, limit);
  ::close(fd);
  return reply;
}

struct HttpReply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  std::string raw;  // the whole reply

  // The first value of `name` (any letter case), or nullptr.
  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (platform::text::iequals_ascii(n, name)) return &v;
    }
    return nullptr;
  }
  // Every header name in order.
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
  }
  // The body parsed as JSON. Throws: nlohmann::json::parse_error.
  Value json() const { return Value::parse(body); }
};

// See the top of this file.
inline HttpReply parse_reply(std::string raw) {
  HttpReply reply;
  reply.raw = raw;
  std::size_t head_end = raw.find("\r\n\r\n");
  std::size_t line_end = raw.find("\r\n");
  if (raw.rfind("HTTP/", 0) != 0 || head_end == std::string::npos) {
    reply.body = raw;
    return reply;
  }
  std::string_view status_line(raw.data(), line_end);
  std::size_t sp1 = status_line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : status_line.find(' ', sp1 + 1);
  std::string_view code = status_line.substr(sp1 + 1, sp2 == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : sp2 - sp1 - 1);
  int status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') {
      status = 0;
      break;
    }
    status = status * 10 + (c - '0');
  }
  reply.status = status;
  if (sp2 != std::string_view::npos) reply.reason = std::string(status_line.substr(sp2 + 1));
  std::size_t pos = line_end + 2;
  while (pos < head_end + 2) {
    std::size_t eol = raw.find("\r\n", pos);
    std::string_view line(raw.data() + pos, eol - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pos = eol + 2;
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// One request over a fresh connection: the request line "METHOD target
// HTTP/1.1", a Host header, `headers` in order, and a Content-Length for a
// non-empty body or a POST, PUT or PATCH unless `headers` already has a
// Content-Length or Transfer-Encoding; then the body.
inline HttpReply request(std::uint16_t port, std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string_view body = {}) {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, port);
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    if (platform::text::iequals_ascii(name, "content-length") ||
        platform::text::iequals_ascii(name, "transfer-encoding")) {
      has_length = true;
    }
    text += fmt::format("{}: {}\r\n", name, value);
  }
  bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
  if (!has_length && (!body.empty() || body_method)) {
    text += fmt::format("Content-Length: {}\r\n", body.size());
  }
  text += "\r\n";
  text.append(body);
  return parse_reply(raw_exchange(port, text));
}

// The "code" member of the JSON body; "(no code)" without one, "(not json)"
// for a body that does not parse.
inline std::string error_code(const HttpReply& r) {
  try {
    return r.json().value("code", "(no code)");
  } catch (const std::exception&) {
    return "(not json)";
  }
}

// The first value of header `name`, or `fallback`.
inline std::string header_or(const HttpReply& r, std::string_view name,
                             const char* fallback = "(none)") {
  const std::string* v = r.header(name);
  return v ? *v : fallback;
}

}  // namespace tby::testing
