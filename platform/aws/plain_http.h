// HTTP/1.1 without TLS over a keep-alive connection kept per thread and
// endpoint, for the plain-http endpoints (the local simulator, DynamoDB
// Local). One store call costs one send, then receives that do not block for
// up to half a millisecond, since such a peer most often answers within it,
// then a blocking one, whose receive time-out is the read time-out. A
// thread's connection to a peer that answers slower skips the polling, and so
// does a thread while another of the process awaits a reply too.
//
// Replies are framed by Content-Length, chunked transfer coding, or the
// connection's close; 1xx heads are skipped. A reused connection that closes
// before any reply byte (the server's idle close racing the send) is
// reopened and the request sent once more, as libcurl does.
//
// Thread-safe: all state is the calling thread's.
#pragma once

#include <string>

#include "platform/aws/http.h"

namespace tby::platform::aws::detail {

struct PlainEndpoint {
  std::string key;   // scheme://authority: the connection's name
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// Host and port of an "http://authority" URL (port 80 when none).
// Throws: std::invalid_argument when the authority has no host or a bad port.
PlainEndpoint plain_endpoint(const std::string& base_url);

struct PlainExchange {
  bool ok = false;  // a whole reply was read into `reply`
  bool timed_out = false;
  std::string error_text;
  HttpResponse reply;
  int connects = 0;  // connections opened for it
};

// Sends `req` (Host already set) and reads its reply. Never throws for a
// network failure: `ok` false says what went wrong.
PlainExchange plain_exchange(const PlainEndpoint& ep, const HttpRequest& req,
                             long connect_timeout_ms, long read_timeout_ms);

}  // namespace tby::platform::aws::detail
