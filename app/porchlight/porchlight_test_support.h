// Test support for the front end: an in-process server on an ephemeral
// loopback port, log capture and token helpers; the raw-socket client is
// tests/support/http_client.h.
//
// Thread-safe: every helper is independent; a TestServer is used from the
// thread that made it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/porchlight/porchlight_log.h"
#include "app/porchlight/porchlight_server.h"
#include "app/validation/validation.h"
#include "platform/crypto/crypto.h"
#include "platform/text/encoding.h"
#include "platform/text/text.h"
#include "platform/value/value.h"
#include "tests/support/http_client.h"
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

using tby::testing::connect_loopback;
using tby::testing::error_code;
using tby::testing::header_or;
using tby::testing::Headers;
using tby::testing::HttpReply;
using tby::testing::parse_reply;
using tby::testing::raw_exchange;
using tby::testing::read_to_eof;
using tby::testing::request;

// ---- request and token helpers of the HTTP tests -----------------------------

// The corp that `as` speaks for.
inline constexpr const char* kTestCorp = "alpha-corp";

// The trusted-proxy identity headers (X-Corp-Id kTestCorp, X-Role `role`),
// then `more`.
inline Headers as(const std::string& role, Headers more = {}) {
  Headers h{{"X-Corp-Id", kTestCorp}, {"X-Role", role}};
  h.insert(h.end(), more.begin(), more.end());
  return h;
}

// Unpadded URL-safe base64, the alphabet of token segments.
inline std::string b64u(std::string_view bytes) {
  return platform::text::encode_base64(
      bytes, {.alphabet = platform::text::Base64Alphabet::kUrlSafe, .padded = false});
}

using platform::crypto::hmac_sha256;

// A signed compact token of the two JSON texts exactly as given (so
// duplicates and NaN survive).
inline std::string signed_token(std::string_view header_json, std::string_view payload_json,
                                std::string_view secret) {
  const std::string input = b64u(header_json) + "." + b64u(payload_json);
  return input + "." + b64u(hmac_sha256(secret, input));
}

}  // namespace tby::porchlight::testing
