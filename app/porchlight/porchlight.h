// The HTTP front end: the one server of the service. It accepts connections
// with a bounded pool, authenticates and rate-limits each API request, serves
// the health check and the static client, hands every API request to the
// dispatch core and answers with a JSON reply or error body. The host calls
// create_server and runs the accept loop; everything else of the module is
// internal.
//
// The bounded server of the front end: one listening socket, a pool of at
// most W worker threads fed through a slot counter of 2 x W, and a
// pre-built 503 reply for connections that find no slot.
//
// The saturation reply (raw_503, 446 bytes), every line ending in CR LF:
//   HTTP/1.1 503 Service Unavailable
//   Content-Type: application/json; charset=utf-8
//   Retry-After: 1
//   Connection: close
//   the five security headers of every reply, in their fixed order
//   Content-Length: 91
//   (empty line)
//   {"ok":false,"error":"server_busy","code":"server_busy","status":503,"detail":"server_busy"}
// It has no Date, Server or Strict-Transport-Security header. The reply to a
// client whose request head did not arrive in time (raw_408) has the same
// form: "HTTP/1.1 408 Request Timeout", no Retry-After, and the body
// {"ok":false,"error":"request_timeout","code":"request_timeout","status":408,"detail":"request_timeout"}.
//
// Admission (kHeadFirst, the front end's): an accepted connection waits on
// the accept thread, in a waiting room (platform/httpd/httpd_room.h), until
// its request head has arrived, and only then takes a slot; so a client that
// trickles its head (or sends nothing) holds neither a worker nor a slot. A
// head that has not arrived REQUEST_HEAD_TIMEOUT seconds after the accept is
// answered raw_408 and closed; when the room is full its longest-waiting
// guest gets raw_503. Every connection also carries the whole-request
// deadline into its handler: the head by that same time, and a body of n
// bytes n / kMinBodyBytesPerSecond seconds after it (a handler answers a
// late body 408). kAtOnce hands every connection over
// as soon as it is accepted (for handlers that speak no HTTP).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/httpd/httpd.h"

namespace tby::porchlight {

// How the accept thread hands connections over (see the top of this file).
enum class Admission { kHeadFirst, kAtOnce };

// Serves one accepted connection from start to end (the server closes it).
using HandlerFactory = std::function<void(httpd::Connection&, const httpd::PeerAddress&)>;

// Thread-safe as used: process_request and serve_until on one accept
// thread; server_close, free_slots, idle_workers and join_workers from any
// thread.
class BoundedThreadedHttpServer {
 public:
  // Binds (address reuse on) and listens on host:port, takes W =
  // max_workers() and the head time-out, and makes the pool and 2 x W
  // slots; no thread starts yet. `handler` defaults to the front end's
  // SpaHandler.
  // Throws: std::system_error when the bind or listen fails.
  BoundedThreadedHttpServer(std::string_view host, std::uint16_t port,
                            HandlerFactory handler = {},
                            Admission admission = Admission::kHeadFirst);
  // Closes the server if that has not happened, then waits for the workers.
  ~BoundedThreadedHttpServer();
  BoundedThreadedHttpServer(const BoundedThreadedHttpServer&) = delete;
  BoundedThreadedHttpServer& operator=(const BoundedThreadedHttpServer&) = delete;

  // The bound port (the ephemeral one for port 0).
  std::uint16_t port() const noexcept;
  int worker_count() const noexcept { return workers_; }
  // Slots not taken right now (2 x W when idle).
  int free_slots() const noexcept { return free_slots_.load(); }
  // Worker threads started and waiting for a connection right now.
  int idle_workers() const;

  // Hands the connection to the pool, or, with no slot free, the pool shut
  // down or no worker thread at all that can be started, writes raw_503 and
  // closes it. Never waits for a worker.
  void process_request(httpd::Connection conn, httpd::PeerAddress peer);

  // The accept loop: accepts with waits of at most `poll_seconds`, admits
  // each connection (see the top of this file) and calls process_request
  // for it once it may go on, until `stop` is set or the listening socket
  // is closed; then the guests still waiting are handed over as they are.
  // After an accept failure (such as running out of descriptors) it waits
  // 10 ms and goes on.
  void serve_until(const std::atomic<bool>& stop, double poll_seconds = 0.2);

  // The pool takes no more tasks (queued ones are still served), then the
  // listening socket closes. Returns at once. Idempotent.
  void server_close();

  // Waits until every worker thread has ended; call after server_close.
  void join_workers();
  // As join_workers, but gives up after `limit`: false when a worker was
  // still serving then (its threads are left running).
  bool join_workers_for(std::chrono::milliseconds limit);

 private:
  class Pool;

  void reject_saturated(httpd::Connection& conn);
  // Writes `reply` and closes; for the accept thread's own refusals.
  void refuse(httpd::Connection& conn, std::string_view reply);
  // Gives a newly accepted connection its whole-request deadline.
  void stamp_deadline(httpd::Connection& conn) const;
  void run_worker(httpd::Connection& conn, const httpd::PeerAddress& peer);
  void handle_error(const httpd::PeerAddress& peer, const std::exception_ptr& error) noexcept;
  bool take_slot() noexcept;
  void give_slot();

  httpd::Listener listener_;
  Admission admission_;
  int head_timeout_s_;
  int workers_;
  int max_slots_;
  std::atomic<int> free_slots_;
  HandlerFactory handler_;
  std::unique_ptr<Pool> pool_;
};

// Calls validation::install_log_scrubbing, then builds a listening server
// with the SpaHandler. Does not start the accept loop.
// Throws: std::system_error (bind, listen); the scrubbing's errors.
std::unique_ptr<BoundedThreadedHttpServer> create_server(std::string_view host = "127.0.0.1",
                                                         std::uint16_t port = 13805);

// Does nothing; kept for hosts that call it after server_close.
void shutdown_pool() noexcept;

}  // namespace tby::porchlight
