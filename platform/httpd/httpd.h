// The HTTP/1.1 server facility: a listening TCP socket, connection sockets
// with per-operation time limits, and a request handler base that reads one
// request line and header block, calls the entry point of the method and
// offers the reply-writing primitives (status line, header lines, body).
//
// Wire behaviour of the handler base (serve):
// - The request line is read up to its LF; a line of more than 65536 bytes
//   (its LF included) ends in send_error(414, "") with no command and no
//   version. An empty read (peer closed) ends the connection silently.
// - The line (CR LF / LF stripped, bytes kept as received, one byte one
//   Latin-1 character) is split at runs of ASCII white space. No words:
//   nothing is answered. Three or more words: the last is the version,
//   which must be "HTTP/" + digits "." digits (each part 1 to 10 ASCII
//   digits), else send_error(400, "Bad request version (...)"); a version of
//   2.0 or above gives send_error(505, "Invalid HTTP version (...)"). Two
//   words: version "HTTP/0.9", and a method other than GET gives
//   send_error(400, "Bad HTTP/0.9 request type (...)"). One word or more
//   than three give send_error(400, "Bad request syntax (...)"). The target
//   is kept exactly as sent ("//x" is not reduced).
// - Header lines follow until an empty line (CR LF, LF or end of stream); a
//   line of more than 65536 bytes gives send_error(431, "Line too long");
//   more than 100 lines, the empty line that ends the block counted, give
//   send_error(431, "Too many headers"). A line that starts with a blank or
//   tab (an obsolete folded continuation) gives send_error(400, "Folded
//   header line"), and one with white space before its colon
//   send_error(400, "White space before the colon") (RFC 9112: a
//   recipient must not guess where such a field ends); a line without a
//   colon is skipped. Names are kept as sent, values trimmed of surrounding
//   blanks, tabs, CR and LF.
// - "Expect: 100-continue" (any letter case) on a request of HTTP/1.1 or
//   later writes "HTTP/1.1 100 Continue\r\n\r\n" before the entry point runs.
// - The method token (case-sensitive) goes to handle_method; false (no entry
//   point) gives send_error(501, "Unsupported method (...)").
// - Whole-request deadline (Connection::set_request_deadline, set by the
//   server at accept): the head must have arrived by `head`, and a body of
//   n bytes by `head` + n / body_min_rate seconds. Bytes already in the
//   socket are never late (a server that comes to them late is not the
//   client's fault). Each read also waits at most timeout_seconds(). A head
//   that misses its time gets send_error(408, "Request timed out"); a body
//   read that misses it throws timed_out to the entry point. A time-out on a write ends the connection: log_message
//   receives "Request timed out: ..." and nothing more is written.
// - Replies to an HTTP/0.9 request are their body alone: send_response,
//   send_header and end_headers queue nothing (the log line is still made).
//
// Thread-compatible: a handler serves one connection on one thread; the
// listener's accept is meant for one accept thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tby::httpd {

using Clock = std::chrono::steady_clock;

// The client's (address, port); the address in numeric text form.
struct PeerAddress {
  std::string host;
  std::uint16_t port = 0;
};

// How long one whole request may take (see the top of this file). The
// default limits nothing beyond the per-read time-out.
struct RequestDeadline {
  std::optional<Clock::time_point> head;  // the head must have arrived by then
  double body_min_rate = 0;  // bytes per second after `head`; 0: no body deadline
};

// Thread-compatible. An owned connection socket. Reads and writes wait at
// most the time limit set with set_timeout (none by default).
class Connection {
 public:
  explicit Connection(int fd) noexcept : fd_(fd) {}
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }

  // The time limit of every later read and write, in seconds (0 or less:
  // none). A socket that refuses the option keeps waiting without a limit.
  void set_timeout(double seconds);

  const RequestDeadline& request_deadline() const noexcept { return deadline_; }
  void set_request_deadline(RequestDeadline deadline) { deadline_ = deadline; }

  // Exactly `max` bytes, fewer only when the stream has ended; "" at its end.
  // Throws: std::system_error (errc::timed_out on the time limit; the OS
  // error otherwise).
  std::string read_some(std::size_t max);
  // Writes every byte. Throws: std::system_error as read_some.
  void send_all(std::string_view data);
  // Shuts the socket down for writing (errors ignored), then closes it.
  // With `drain_pending`, request bytes that have already arrived are read
  // and dropped first (without waiting), so that the close does not reset
  // the connection under a reply the peer has not read yet.
  void shutdown_and_close(bool drain_pending = true) noexcept;
  void close() noexcept;

 private:
  // One receive of at most `max` bytes; 0 at the end of the stream. With
  // `until`, waits no later than that (then timed_out).
  std::size_t receive(char* buf, std::size_t max,
                      std::optional<Clock::time_point> until = std::nullopt);

  friend class RequestHandler;
  int fd_ = -1;
  double timeout_ = 0;
  RequestDeadline deadline_;
};

// Thread-safe for accept from one thread and close from another. A
// listening TCP socket.
class Listener {
 public:
  // Creates the socket (IPv4 or IPv6 by the numeric or resolved host), sets
  // SO_REUSEADDR when `reuse_address`, binds and listens.
  // Throws: std::system_error: errc::address_in_use (port taken),
  // errc::address_not_available (a host that does not resolve or is not
  // local), errc::permission_denied (a privileged port).
  Listener(std::string_view host, std::uint16_t port, bool reuse_address = true,
           int backlog = 1024);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound port (the ephemeral one when 0 was asked for).
  std::uint16_t port() const noexcept { return port_; }

  // The next connection (blocking, TCP_NODELAY set), or nullopt when none
  // arrived within `wait_seconds`, a signal interrupted the wait, the
  // listener was closed, or `also_wake` (a descriptor the caller watches,
  // -1 for none) became readable first.
  // Throws: std::system_error for every accept failure but EINTR,
  // ECONNABORTED, EPROTO and EAGAIN (those give nullopt); the descriptor and
  // memory limits (EMFILE, ENFILE, ENOBUFS, ENOMEM) throw, because the
  // pending connection keeps the socket readable and a retry at once spins.
  std::optional<std::pair<Connection, PeerAddress>> accept(double wait_seconds,
                                                          int also_wake = -1);

  // Closes the listening socket and wakes a waiting accept; later accepts
  // give nullopt. Idempotent.
  void close() noexcept;
  bool is_closed() const noexcept;

 private:
  // mutex_ guards fd_ against a close during accept4.
  mutable std::mutex mutex_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
};

struct Header {
  std::string name;   // as sent
  std::string value;  // as sent, surrounding blanks trimmed
};

// One line of a header block (line end included or not), as the handler
// base reads it (see the top of this file).
struct HeaderLine {
  enum class Kind {
    kField,               // name and value set
    kEnd,                 // the empty line that ends the block
    kFolded,              // begins with a blank or tab: refused
    kSpaceBeforeColon,    // white space in the name: refused
    kNoColon,             // skipped
  };
  Kind kind = Kind::kNoColon;
  Header field;
};
HeaderLine parse_header_line(std::string_view line);

// Whether `bytes`, the start of what a client sent, already hold everything
// the handler base reads before its entry point runs: an empty first line,
// a request line it refuses or takes for HTTP/0.9, a request line longer
// than its limit, or a request line of HTTP/1.x and the header block to its
// empty line. False while more is needed. Never throws.
bool request_head_complete(std::string_view bytes) noexcept;

// The first header named `name` (ASCII letters in either case), or nullptr.
// The pointer stays valid as long as `headers` is not changed.
const Header* find_header(const std::vector<Header>& headers, std::string_view name);

// Thread-compatible. The request handler base: derive, override the hooks,
// construct on one accepted connection and call serve() once.
class RequestHandler {
 public:
  RequestHandler(Connection& conn, PeerAddress peer);
  virtual ~RequestHandler() = default;
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // Reads one request and answers it through the hooks (see the top of this
  // file); returns when the exchange is over. Time-outs are logged and end
  // the exchange quietly; other failures of the hooks propagate.
  void serve();

  // ---- request state, valid once parsed ----
  // The method token; nullopt before the request line is understood.
  const std::optional<std::string>& command() const noexcept { return command_; }
  // The request target as sent (second word of the request line).
  const std::string& path() const noexcept { return path_; }
  // nullopt until parsed, "HTTP/0.9" for a version-less request line.
  const std::optional<std::string>& request_version() const noexcept { return request_version_; }
  void set_request_version(std::string v) { request_version_ = std::move(v); }
  // The request line as received, without its line end.
  const std::string& requestline() const noexcept { return requestline_; }
  // nullopt until the header block was read.
  const std::optional<std::vector<Header>>& headers() const noexcept { return headers_; }
  void set_headers(std::vector<Header> h) { headers_ = std::move(h); }
  // The first value of `name` (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
  // Every value of `name` (case-insensitive) in order.
  std::vector<std::string_view> header_values(std::string_view name) const;
  const PeerAddress& peer() const noexcept { return peer_; }
  // The client's address text.
  const std::string& address_string() const noexcept { return peer_.host; }
  Connection& connection() noexcept { return conn_; }

  bool close_connection = true;

  // ---- reply primitives ----
  // Logs the reply ("\"<loggable_request_line()>\" <status> -" through
  // log_message),
  // then queues the status line (unless HTTP/0.9) and the Server and Date
  // headers.
  void send_response(int status, std::string_view reason);
  // Queues one header line (unless HTTP/0.9); "Connection: close" sets
  // close_connection.
  void send_header(std::string_view name, std::string_view value);
  // Queues the empty line (unless HTTP/0.9) and writes the queued head.
  // Throws: std::system_error on a failed write.
  void end_headers();
  // Writes body bytes. Throws: std::system_error on a failed write.
  void write(std::string_view data);
  // Up to `n` body bytes (what the head's read already buffered first),
  // fewer only when the stream ends first. The body's deadline is reckoned
  // from the length given to expect_body (else from `n` at the first call).
  // Throws: std::system_error (errc::timed_out on the time limit or the
  // body deadline, a reset).
  std::string read_body(std::size_t n);
  // The declared length of this request's body, for its deadline.
  void expect_body(std::size_t length) noexcept { expected_body_ = length; }

  // The request line as the access log shows it; the base shows it as
  // received.
  virtual std::string loggable_request_line() const { return requestline_; }
  // The Server header's value: server_version() + " " + a runtime token.
  virtual std::string server_version() const { return "httpd/1.0"; }
  virtual std::string protocol_version() const { return "HTTP/1.1"; }
  // The read/write time limit of the connection, in seconds.
  virtual double timeout_seconds() const { return 30.0; }

 protected:
  // Runs the entry point of `method`; false when there is none.
  virtual bool handle_method(const std::string& method) = 0;
  // The facility's own error replies (see the top of this file); `message`
  // is empty when the facility has none. The base writes the status line,
  // Server, Date, a text/plain "<status> <message or reason>\n" body and
  // Connection: close (the body left out for HEAD, 204 and 304); derived
  // handlers replace it.
  virtual void send_error(int status, std::string_view message);
  // Receives every log event: the text with its arguments substituted. The
  // base writes "<address> - - [<date>] <text>" to stderr.
  virtual void log_message(std::string_view text);

 private:
  // False when the request was refused (the refusal has been written).
  bool parse_request(std::string_view raw_line);
  // The next line with its line end; nullopt at the end of the stream or
  // when the line exceeds `limit` bytes (then `too_long`).
  std::optional<std::string> read_line(std::size_t limit, bool& too_long);
  // One receive into read_buffer_ by the head's deadline; false at the end
  // of the stream.
  bool fill_buffer();
  // The body's deadline, fixed at the first body read.
  std::optional<Clock::time_point> body_deadline(std::size_t n);
  bool is_http09() const noexcept;

  Connection& conn_;
  PeerAddress peer_;
  std::optional<std::string> command_;
  std::string path_;
  std::optional<std::string> request_version_;
  std::string requestline_;
  std::optional<std::vector<Header>> headers_;
  std::string head_buffer_;
  std::string read_buffer_;
  bool peer_closed_ = false;
  std::size_t expected_body_ = 0;
  std::optional<Clock::time_point> body_deadline_;
};

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date();

}  // namespace tby::httpd
