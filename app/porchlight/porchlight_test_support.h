// Test support for the front end: an in-process server on an ephemeral
// loopback port and raw-socket clients that read every reply to its end.
//
// Reply parsing (HttpReply): the status line "HTTP/x.y <status> <reason>"
// (the reason may be empty), header lines "Name: value" up to the empty
// line, then the body up to the end of the stream. A reply without a status
// line (an HTTP/0.9 answer, or nothing at all) parses as status 0 with the
// whole text as its body.
//
// Thread-safe: every helper is independent; a TestServer is used from the
// thread that made it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "app/porchlight/porchlight_log.h"
#include "app/porchlight/porchlight_server.h"
#include "app/validation/validation.h"
#include "platform/text/encoding.h"
#include "platform/text/text.h"
#include "platform/value/value.h"
#include "tests/support/nimbrel_fixture.h"

namespace tby::porchlight::testing {

// The five security header lines of every reply, in their order, as the
// pre-built replies write them.
#define TBY_SECURITY_HEADER_LINES                                                          \
  "Cache-Control: no-store\r\n"                                                           \
  "X-Content-Type-Options: nosniff\r\n"                                                   \
  "X-Frame-Options: DENY\r\n"                                                             \
  "Referrer-Policy: no-referrer\r\n"                                                      \
  "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; "   \
  "frame-ancestors 'none'\r\n"

struct TestServerOptions {
  // Start the shared nimbrel first, so that the store's endpoint variables
  // point at it before any client exists.
  bool nimbrel = true;
  // Serves each connection instead of the SpaHandler when set.
  HandlerFactory handler = {};
  // How connections are handed over; unset: head first for the SpaHandler,
  // at once for `handler`, which may speak no HTTP.
  std::optional<Admission> admission = std::nullopt;
};

// Collects the front end's log lines while it lives: of `logger` and
// `level` only, when given. The sink is cleared when it ends, so a failed
// assertion cannot leave it pointing at a finished test. Thread-safe.
class LogCapture {
 public:
  explicit LogCapture(std::optional<std::string_view> logger = std::nullopt,
                      std::optional<LogLevel> level = std::nullopt) {
    set_log_sink([this, logger, level](std::string_view name, LogLevel lvl,
                                       std::string_view text) {
      if ((logger && name != *logger) || (level && lvl != *level)) return;
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~LogCapture() { set_log_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Not thread-safe. create_server on 127.0.0.1, port 0, with its accept loop
// on a thread of its own; the destructor stops the loop, closes the server
// and waits for its workers.
class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {}) {
    if (options.nimbrel) tby::testing::Nimbrel::shared();
    if (options.handler) {
      validation::install_log_scrubbing();
      server_ = std::make_unique<BoundedThreadedHttpServer>(
          "127.0.0.1", 0, std::move(options.handler),
          options.admission.value_or(Admission::kAtOnce));
    } else {
      server_ = create_server("127.0.0.1", 0);
    }
    loop_ = std::thread([this] { server_->serve_until(stop_, 0.05); });
  }
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return server_->port(); }
  BoundedThreadedHttpServer& server() { return *server_; }

  // Ends the accept loop, closes the server and waits for queued
  // connections to be served. Idempotent.
  void stop() {
    if (!server_) return;
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    server_->server_close();
    shutdown_pool();
    server_->join_workers();
    server_.reset();
  }

 private:
  std::atomic<bool> stop_{false};
  std::unique_ptr<BoundedThreadedHttpServer> server_;
  std::thread loop_;
};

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

// ---- request and token helpers of the HTTP tests -----------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

// The corp that `as` speaks for.
inline constexpr const char* kTestCorp = "alpha-corp";

// The trusted-proxy identity headers (X-Corp-Id kTestCorp, X-Role `role`),
// then `more`.
inline Headers as(const std::string& role, Headers more = {}) {
  Headers h{{"X-Corp-Id", kTestCorp}, {"X-Role", role}};
  h.insert(h.end(), more.begin(), more.end());
  return h;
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

// Unpadded URL-safe base64, the alphabet of token segments.
inline std::string b64u(std::string_view bytes) {
  return platform::text::encode_base64(
      bytes, {.alphabet = platform::text::Base64Alphabet::kUrlSafe, .padded = false});
}

// The raw HMAC-SHA256 of `data` under `key`, computed with OpenSSL.
inline std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// A signed compact token of the two JSON texts exactly as given (so
// duplicates and NaN survive).
inline std::string signed_token(std::string_view header_json, std::string_view payload_json,
                                std::string_view secret) {
  const std::string input = b64u(header_json) + "." + b64u(payload_json);
  return input + "." + b64u(hmac_sha256(secret, input));
}

}  // namespace tby::porchlight::testing
