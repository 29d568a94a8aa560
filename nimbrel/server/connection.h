// One accepted connection: reads framed requests and writes replies (framing
// as stated in http_server.h). Internal to the server.
#pragma once

#include <atomic>
#include <string>

#include "nimbrel/server/http_server.h"

namespace nimbrel::server {

enum class ReadStatus {
  kRequest,  // a whole request was read
  kClosed,   // the peer closed, timed out, or the server stops while idle
  kError,    // a framing error; `error_status` says which reply to send
  kRefused,  // the head check refused it; `refusal` is the reply
};

// Not thread-safe: owned by the connection's thread.
class Connection {
 public:
  Connection(int fd, const ServerLimits& limits, const std::atomic<bool>& stopping);

  // Reads the next request into `req`, its head first past `check` (when
  // set); `keep_alive` tells whether the connection may carry another one
  // after it.
  ReadStatus read_request(HttpRequest& req, bool& keep_alive, const HeadCheck& check,
                          const Peer& peer);
  int error_status() const { return error_status_; }
  HttpResponse& refusal() { return refusal_; }
  // What the head check learned of the request just read.
  const std::any& checked() const { return checked_; }
  // Half-closes, drops what the client still sends (see http_server.h),
  // then closes the descriptor.
  void linger_close();

  // Writes a whole reply; false when the peer is gone.
  bool write_response(const HttpResponse& resp, bool head_request, bool keep_alive);
  // Writes a short plain-text error reply and asks for the close.
  void write_error(int status);

 private:
  bool fill(bool idle);
  bool ensure(size_t n);
  ReadStatus read_line(std::string& line, size_t max);
  ReadStatus fail(int status);
  ReadStatus read_chunked(std::string& body, size_t max_body);
  bool send_all(const std::string& head, const std::string& body);

  int fd_;
  const ServerLimits& limits_;
  const std::atomic<bool>& stopping_;
  std::string buf_;
  size_t pos_ = 0;
  int error_status_ = 400;
  HttpResponse refusal_;
  std::any checked_;
};

}  // namespace nimbrel::server
