// The HTTP transport under every client: signs, sends, retries,
// and turns every failure into AwsError.
//
// Connections: each thread keeps one keep-alive connection per endpoint
// (scheme://host:port), so consecutive calls of a thread reuse it; https goes
// through libcurl, plain http through plain_http.h.
//
// Time-outs: connect `connect_timeout_ms`; a transfer that moves no byte for
// `read_timeout_ms` fails as timed out (over libcurl checked at least once a
// second, so it fires up to a second late). Attempts: at most `max_attempts`; the
// next one is made only after no reply, a time-out, a 5xx status or a
// throttling code, and is signed afresh (new X-Amz-Date). libcurl on its own
// resends a request once when a reused keep-alive connection closes before
// any reply byte (the server's idle close racing the send), and so does the
// plain connection; that resend is not counted as an attempt.
//
// Error replies: the code is the JSON `__type` after its last '#' (or the
// x-amzn-ErrorType header up to ':'), or the XML <Error><Code>, whether at the
// root or under <ErrorResponse>; the message is `message`/`Message`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/aws/clients.h"
#include "platform/aws/http.h"
#include "platform/aws/plain_http.h"

namespace tby::platform::aws {

// Thread-safe: immutable after construction; connection state is per thread.
class Transport {
 public:
  // `signing_name` is the credential scope's service ("dynamodb", "s3", ...).
  // Throws: std::invalid_argument when cfg.endpoint is not scheme://authority.
  Transport(ClientConfig cfg, std::string signing_name);

  // Sends `req` (its path and query already percent-encoded; Host and the
  // signature are added here) and returns a 2xx reply.
  // Throws: AwsError for a non-2xx reply (after retries when retryable), or
  // when no reply came (got_reply() false; timed_out() for a time-out).
  HttpResponse send(std::string_view operation, HttpRequest req) const;

  const ClientConfig& config() const noexcept { return cfg_; }
  const std::string& signing_name() const noexcept { return signing_name_; }

 private:
  ClientConfig cfg_;
  std::string signing_name_;
  std::string base_url_;  // scheme://authority
  std::string host_;      // authority, as the Host header
  std::optional<detail::PlainEndpoint> plain_;  // set: sent without libcurl
};

// True for the error codes AWS services use to say "slow down".
bool is_throttling_code(std::string_view code);

// The AwsError for a non-2xx reply (code, message and, for JSON bodies, the
// parsed body as details).
AwsError error_from_reply(std::string_view service, std::string_view operation,
                          const HttpResponse& reply);

// New TCP connections the calling thread's handles have opened so far; lets
// tests see keep-alive at work.
std::uint64_t thread_connection_count();

// Base64 of the MD5 of `data`, the Content-MD5 header value.
std::string content_md5(std::string_view data);

}  // namespace tby::platform::aws
