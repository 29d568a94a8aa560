// The wire front of nimbrel: turns one HTTP request into a service call and
// its reply (or error) into the service's envelope (see envelope.h).
//
// Order of checks for a request:
//   1. /_nimbrel/... goes to the control endpoint (control/control.h), unsigned.
//   2. The Authorization header names the service in its credential scope.
//      Missing: 403 MissingAuthenticationToken (S3: AccessDenied; JSON
//      services: 400 MissingAuthenticationTokenException). Unparsable: 400
//      IncompleteSignature (S3: AuthorizationHeaderMalformed).
//   3. The service must be registered: else 400 UnknownServiceException.
//   4. What the head alone shows, so that it is checked before the body is
//      read (check_head): X-Amz-Date absent or of another day than the scope:
//      the malformed refusal of step 2. Unknown key: JSON 400
//      UnrecognizedClientException, query 403 InvalidClientTokenId, S3 403
//      InvalidAccessKeyId. SignedHeaders without "host": JSON 400
//      IncompleteSignatureException, query 400 IncompleteSignature ("'Host'
//      or ':authority' must be a 'SignedHeader' in the AWS Authorization."),
//      S3 403 AccessDenied ("There were headers present in the request which
//      were not signed", HeadersNotSigned host); a JSON request whose
//      X-Amz-Target is not signed: 400 IncompleteSignatureException. X-Amz-Date
//      more than `max_clock_skew_s` away from now: JSON 400
//      InvalidSignatureException, query 403 SignatureDoesNotMatch, S3 403
//      RequestTimeTooSkewed. A declared length above the service's cap
//      (wire/request_limits.h): S3 400 EntityTooLarge, others 413
//      RequestEntityTooLarge.
//   5. verify_request against the configured credentials. Wrong signature:
//      JSON 400 InvalidSignatureException, query and S3 403
//      SignatureDoesNotMatch (S3 whose declared x-amz-content-sha256 is not
//      the body's: 400 XAmzContentSHA256Mismatch).
//   6. The protocol: REST service -> its handler; X-Amz-Target and a JSON
//      service -> JSON (unknown target: 400 UnknownOperationException, body
//      nested deeper than kMaxJsonDepth: the service's refusal of
//      request_limits.h, checked before the body is parsed; not a JSON
//      object: 400 SerializationException); otherwise the query protocol (no
//      Action: 400 MissingAction, unknown: 400 InvalidAction).
//   7. The call is counted by (service, operation) and the fault switches are
//      consulted; then the handler runs. An ApiError becomes the envelope; any
//      other exception a 500 InternalFailure (S3: InternalError), logged.
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/control/faults.h"
#include "nimbrel/core/api.h"
#include "nimbrel/server/http_server.h"
#include "platform/aws/sigv4.h"

namespace nimbrel {

struct WireOptions {
  tby::platform::aws::Credentials credentials{"brisk", "brisk", ""};
  // Requests dated further than this from now are refused; 0 turns it off.
  int max_clock_skew_s = 15 * 60;
};

// Thread-safe: handle() runs on every connection thread at once.
class Dispatcher {
 public:
  Dispatcher(const Registry& registry, Context& ctx, WireOptions options = {});

  // Answers one request from `peer` (drop: close without a reply). Never
  // throws. `checked` is what check_head left in its verdict for this
  // request: steps 2 to 4 are then not done again, except step 4's
  // clock-skew check, since the clock moves on while the body comes.
  Outcome handle(const HttpRequest& req, const Peer& peer, const std::any& checked = {});
  // The server's check of a request's head, before its body is read: steps
  // 1 to 4 above, and the body cap of its service (control requests: a
  // small cap, nothing else). Never throws.
  HeadVerdict check_head(const HttpRequest& head, const Peer& peer);

  FaultTable& faults() { return faults_; }
  const OperationCounts& counts() const { return counts_; }
  const Registry& registry() const { return registry_; }
  Context& context() { return ctx_; }
  // Counters of a server whose requests come here, for GET /_nimbrel/stats.
  void add_server_stats(const ServerStats* stats);
  // {"requests", "open_connections", "connections_accepted",
  // "connections_refused", "operations", "items_read"}; items_read counts,
  // per JSON operation, the items its replies read: a Query's or Scan's
  // ScannedCount (what capacity is charged on, filtered items included), a
  // GetItem's Item, the items of BatchGetItem's and TransactGetItems's
  // Responses.
  Value stats_json() const;
  // Ends every pending delay fault at once (the server is stopping).
  void shutdown();

 private:
  struct Scope;  // the service, protocol and signature parts a request names
  Scope scope_of(const HttpRequest& req, const Peer& peer) const;
  // The refusal of steps 2 to 4, or nullopt. An empty `request_id`: a
  // refusal gets a fresh one.
  std::optional<HttpResponse> head_refusal(const Scope& scope, const HttpRequest& req,
                                           std::string_view request_id) const;
  // The clock-skew refusal of step 4 alone, or nullopt: the clock has moved
  // on while a checked head waited for its body.
  std::optional<HttpResponse> skew_refusal(const Scope& scope, const HttpRequest& req,
                                           std::string_view request_id) const;
  struct Replies;  // how the refusals and errors of one request are written
  // Steps 2 to 7 for a request that is not a control request (2 to 4 only
  // when `checked` is null, but for step 4's clock-skew check).
  Outcome serve(const HttpRequest& req, const Peer& peer, const Scope* checked,
                std::string_view request_id);
  // The refusal of step 5, or nullopt when the signature verifies; `parts`
  // is the request's parsed Authorization header.
  std::optional<Outcome> authenticate(const HttpRequest& req,
                                      const tby::platform::aws::AuthorizationParts& parts,
                                      const Replies& replies) const;
  // Steps 6 and 7 for each protocol; service failures propagate.
  Outcome serve_json(const HttpRequest& req, Call& call, const Replies& replies);
  Outcome serve_query(const HttpRequest& req, Call& call, const Replies& replies);
  Outcome serve_rest(const HttpRequest& req, Call& call, const Replies& replies);
  // Counts the call and applies the fault switches; true when it goes on.
  bool admit(std::string_view service, std::string_view operation, Outcome& out,
             const Replies& replies);
  // Applies the fault switches to a call; returns true when the call goes on.
  bool apply_fault(std::string_view service, std::string_view operation, Outcome& out,
                   const std::function<HttpResponse(const ApiError&)>& error_reply);

  const Registry& registry_;
  Context& ctx_;
  WireOptions options_;
  FaultTable faults_;
  OperationCounts counts_;
  OperationCounts items_read_;
  std::atomic<int64_t> handled_{0};
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;                    // guarded by mu_
  std::vector<const ServerStats*> servers_;  // guarded by mu_
};

// The Call for a request: service and region as given, host, decoded path and
// query pairs filled in; operation, json and form left empty.
Call make_call(const HttpRequest& req, std::string service, std::string region);

// Answers one request without sockets, as a fresh Dispatcher with the default
// options would (fault switches start empty). A dropped reply has status 0.
HttpResponse dispatch(const Registry& registry, Context& ctx, const HttpRequest& req,
                      std::string_view peer_address = "127.0.0.1");

}  // namespace nimbrel
