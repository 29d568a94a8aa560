// nimbrel's HTTP/1.1 server: listeners, keep-alive connections, request
// framing. It knows nothing of AWS; every request goes to one handler.
//
// Framing: a request head is at most 64 KB (larger: 431 and close); then
// the head check, when there is one, sees the head alone and either refuses
// the request (its reply is sent, the body is never read, the connection
// closes) or names the largest body it takes. The body comes with
// Content-Length or chunked Transfer-Encoding, at most the smaller of that
// and 64 MiB (larger: 413 and close); "Expect: 100-continue" is answered
// with "HTTP/1.1 100 Continue" after the head check, before the body is
// read. A malformed head or body is answered 400 and the connection closed.
// A connection closed after a refusal first reads and drops what the
// client is still sending (at most 1 s, 16 MiB), so that the close does
// not reset the connection under the reply.
//
// Connections: at most max_connections are open at once; one accepted
// beyond that is closed at once, unread. Replies always carry
// Content-Length (HEAD replies keep a Content-Length the handler set, and no
// body). Connections stay open until the peer closes them, sends
// "Connection: close" (or speaks HTTP/1.0 without keep-alive), stays idle for
// two minutes, or the server stops.
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/aws/http.h"

namespace nimbrel {

using tby::platform::aws::HttpRequest;
using tby::platform::aws::HttpResponse;

// What a handler answers: a reply, or nothing at all (the connection is
// closed without a reply, as a network fault would).
struct Outcome {
  HttpResponse response;
  bool drop = false;
};

// The far end of a connection and the port it came in on.
struct Peer {
  std::string address;  // numeric: "127.0.0.1", "::1"
  int local_port = 0;
};

// `checked` is what the head check learned of this request (empty without
// one), so that the handler need not work it out again.
using RequestHandler =
    std::function<Outcome(const HttpRequest&, const Peer&, const std::any& checked)>;

// The head check's answer: a refusal to send instead of reading the body,
// or the largest body the request may have and what it learned.
struct HeadVerdict {
  std::optional<HttpResponse> refusal;
  size_t max_body_bytes = SIZE_MAX;
  std::any checked;
};
// Sees a request whose body is empty and not yet read.
using HeadCheck = std::function<HeadVerdict(const HttpRequest& head, const Peer&)>;

struct ServerLimits {
  size_t max_head_bytes = 64 * 1024;
  size_t max_body_bytes = 64 * 1024 * 1024;
  int idle_timeout_ms = 120 * 1000;
  int read_timeout_ms = 30 * 1000;  // between bytes of a started request
  int max_connections = 256;
};

// Counters, read without locks by the control endpoint.
struct ServerStats {
  std::atomic<int64_t> connections_accepted{0};
  std::atomic<int64_t> connections_refused{0};  // beyond max_connections
  std::atomic<int64_t> open_connections{0};
  std::atomic<int64_t> requests{0};
};

// Thread-safe: listen() and start() from one thread before serving; stop()
// from any thread. One thread accepts on every listener; each connection
// gets a thread of its own.
class HttpServer {
 public:
  explicit HttpServer(RequestHandler handler, ServerLimits limits = {}, HeadCheck head_check = {});
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0: ephemeral) with SO_REUSEADDR and listens.
  // Returns the bound port. Throws: std::runtime_error when the host does not
  // resolve or the port cannot be bound.
  int listen(const std::string& host, int port);
  // Starts accepting on every listener.
  void start();
  // Closes the listeners, lets requests in flight finish and closes every
  // connection. Returns false when connections were still busy after
  // `wait_ms` (their threads then keep the shared state alive).
  bool stop(int wait_ms = 30000);

  const ServerStats& stats() const;

  struct State;  // shared with the connection threads

 private:
  std::shared_ptr<State> state_;
};

// The reason phrase of a status ("Not Found"); "Unknown" for others.
std::string_view reason_phrase(int status);

}  // namespace nimbrel
