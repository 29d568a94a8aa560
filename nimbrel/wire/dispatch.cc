#include "nimbrel/wire/dispatch.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "nimbrel/control/control.h"
#include "nimbrel/wire/envelope.h"
#include "nimbrel/wire/refusals.h"
#include "nimbrel/wire/request_limits.h"
#include "platform/text/encoding.h"
#include "platform/value/value_read.h"

namespace nimbrel {

namespace aws = tby::platform::aws;
using wire::AuthFailure;
using wire::bad_signature;
using wire::kInvalidTokenMessage;
using wire::malformed_auth;
using wire::missing_auth;
using wire::Protocol;
using wire::unknown_key;

namespace {

constexpr const char* kMismatchMessage =
    "The request signature we calculated does not match the signature you provided. "
    "Check your AWS Secret Access Key and signing method. Consult the service documentation "
    "for details.";

// The items a JSON reply read (see stats_json in dispatch.h).
int64_t items_read(const Value& reply) {
  if (!reply.is_object()) return 0;
  if (auto it = reply.find("ScannedCount"); it != reply.end() && it->is_number_integer()) {
    return it->get<int64_t>();
  }
  if (reply.contains("Item")) return 1;
  auto responses = reply.find("Responses");
  if (responses == reply.end()) return 0;
  int64_t n = 0;
  if (responses->is_object()) {
    for (const auto& [table, items] : responses->items()) n += static_cast<int64_t>(items.size());
  } else if (responses->is_array()) {
    for (const Value& r : *responses) n += r.is_object() && r.contains("Item") ? 1 : 0;
  }
  return n;
}

// Whether the request declares a payload hash that its body does not have
// (S3 names that failure apart from a wrong signature).
bool payload_hash_differs(const HttpRequest& req) {
  auto declared = req.header("x-amz-content-sha256");
  return declared && declared->size() == 64 &&
         declared->find_first_not_of("0123456789abcdef") == std::string_view::npos &&
         *declared != aws::sha256_hex(req.body);
}

}  // namespace

Dispatcher::Dispatcher(const Registry& registry, Context& ctx, WireOptions options)
    : registry_(registry), ctx_(ctx), options_(std::move(options)) {}

void Dispatcher::add_server_stats(const ServerStats* stats) {
  std::lock_guard<std::mutex> lock(mu_);
  servers_.push_back(stats);
}

Value Dispatcher::stats_json() const {
  int64_t open = 0, accepted = 0, refused = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const ServerStats* s : servers_) {
      open += s->open_connections.load();
      accepted += s->connections_accepted.load();
      refused += s->connections_refused.load();
    }
  }
  Value out = Value::object();
  out["requests"] = handled_.load();
  out["open_connections"] = open;
  out["connections_accepted"] = accepted;
  out["connections_refused"] = refused;
  out["operations"] = counts_.to_json();
  out["items_read"] = items_read_.to_json();
  return out;
}

void Dispatcher::shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  wake_.notify_all();
}

Outcome Dispatcher::handle(const HttpRequest& req, const Peer& peer, const std::any& checked) {
  handled_.fetch_add(1);
  std::string request_id = wire::new_request_id();
  try {
    if (is_control_path(req.path)) return Outcome{handle_control(*this, req, peer)};
    return serve(req, peer, std::any_cast<Scope>(&checked), request_id);
  } catch (const std::exception& e) {
    std::cerr << "nimbrel: " << req.method << " " << req.path << " failed: " << e.what() << "\n";
    Outcome out;
    out.response.status = 500;
    out.response.headers.emplace_back("Content-Type", "application/json");
    out.response.body = R"({"message":"internal failure"})";
    return out;
  }
}

bool Dispatcher::apply_fault(std::string_view service, std::string_view operation, Outcome& out,
                             const std::function<HttpResponse(const ApiError&)>& error_reply) {
  std::optional<Fault> fault = faults_.take(service, operation);
  if (!fault) return true;
  switch (fault->action) {
    case Fault::Action::kError:
      out.response = error_reply(ApiError(fault->status, fault->code, fault->message,
                                          fault->status < 500));
      return false;
    case Fault::Action::kDrop:
      out.drop = true;
      return false;
    case Fault::Action::kDelay: {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait_for(lock, std::chrono::milliseconds(fault->delay_ms), [&] { return stopping_; });
      return true;
    }
  }
  return true;
}

// How one request's refusals and service errors are written: its protocol,
// its service's envelope, its request id, and whether it was a HEAD.
struct Dispatcher::Replies {
  Protocol protocol;
  const ServiceEntry* entry;
  std::string_view request_id;
  bool head;

  // A refusal before the service runs.
  Outcome refuse(int status, std::string code, std::string message) const {
    ApiError err(status, std::move(code), std::move(message), status < 500);
    return Outcome{wire::error_response(protocol, entry, err, request_id, true, head)};
  }
  Outcome refuse(AuthFailure f, std::string message) const {
    return refuse(f.status, f.code, std::move(message));
  }
  // A failure of the service itself.
  HttpResponse service_error(const ApiError& err) const {
    return wire::error_response(protocol, entry, err, request_id, false, head);
  }
};

std::optional<Outcome> Dispatcher::authenticate(const HttpRequest& req,
                                                const aws::AuthorizationParts& parts,
                                                const Replies& replies) const {
  const auto& creds = options_.credentials;
  aws::VerifyResult verdict =
      aws::verify_request(req, parts, [&](std::string_view key) -> std::optional<std::string> {
        if (key == creds.access_key_id) return creds.secret_access_key;
        return std::nullopt;
      });
  const Protocol protocol = replies.protocol;
  switch (verdict) {
    case aws::VerifyResult::kOk:
      return std::nullopt;
    case aws::VerifyResult::kMissing:
      return replies.refuse(missing_auth(protocol), "Request is missing Authentication Token");
    case aws::VerifyResult::kMalformed:
      return replies.refuse(malformed_auth(protocol), "The authorization header is malformed.");
    case aws::VerifyResult::kUnknownKey:
      return replies.refuse(unknown_key(protocol),
                            protocol == Protocol::kRest
                                ? "The AWS Access Key Id you provided does not exist in our "
                                  "records."
                                : kInvalidTokenMessage);
    case aws::VerifyResult::kMismatch:
      if (protocol == Protocol::kRest && payload_hash_differs(req)) {
        return replies.refuse(400, "XAmzContentSHA256Mismatch",
                              "The provided 'x-amz-content-sha256' header does not match what "
                              "was computed.");
      }
      return replies.refuse(bad_signature(protocol), kMismatchMessage);
  }
  return std::nullopt;
}

Outcome Dispatcher::serve(const HttpRequest& req, const Peer& peer, const Scope* checked,
                          std::string_view request_id) {
  // Requests handed over without the server's head check (the in-process
  // dispatch) must meet the same refusals here.
  std::optional<Scope> fresh;
  if (!checked) {
    fresh = scope_of(req, peer);
    if (auto refused = head_refusal(*fresh, req, request_id)) return Outcome{std::move(*refused)};
  } else if (auto skewed = skew_refusal(*checked, req, request_id)) {
    return Outcome{std::move(*skewed)};
  }
  const Scope& scope = checked ? *checked : *fresh;
  const Replies replies{scope.protocol, scope.entry, request_id, req.method == "HEAD"};
  if (auto refused = authenticate(req, *scope.parts, replies)) return std::move(*refused);

  Call call = make_call(req, scope.entry->name, scope.parts->region);
  try {
    switch (scope.protocol) {
      case Protocol::kJson: return serve_json(req, call, replies);
      case Protocol::kQuery: return serve_query(req, call, replies);
      case Protocol::kRest: return serve_rest(req, call, replies);
    }
  } catch (const ApiError& err) {
    return Outcome{replies.service_error(err)};
  } catch (const std::exception& e) {
    std::cerr << "nimbrel: " << scope.entry->name << " " << call.operation
              << " failed: " << e.what() << "\n";
    ApiError err(500, scope.protocol == Protocol::kRest ? "InternalError" : "InternalFailure",
                 "We encountered an internal error. Please try again.", false);
    return Outcome{replies.service_error(err)};
  }
  return Outcome{};
}

Outcome Dispatcher::serve_json(const HttpRequest& req, Call& call, const Replies& replies) {
  const ServiceEntry& entry = *replies.entry;
  const JsonService& js = *entry.json;
  std::string_view target = req.header("X-Amz-Target").value_or("");
  size_t dot = target.rfind('.');
  auto op = js.operations.end();
  if (dot != std::string_view::npos && target.substr(0, dot) == js.target_prefix) {
    op = js.operations.find(target.substr(dot + 1));
  }
  if (op == js.operations.end()) {
    return replies.refuse(400, "UnknownOperationException",
                          fmt::format("Unknown operation '{}'.", target));
  }
  if (wire::json_nests_deeper_than(req.body, wire::kMaxJsonDepth)) {
    wire::DepthRefusal deep = wire::too_deep(entry.name);
    return Outcome{
        replies.service_error(ApiError(400, std::string(deep.code), std::string(deep.message)))};
  }
  Value body = req.body.empty() ? Value::object() : tby::read_json(req.body);
  if (body.is_discarded() || !body.is_object()) {
    return replies.refuse(400, "SerializationException",
                          "The request body is not a well-formed JSON object.");
  }
  call.operation = op->first;
  call.json = std::move(body);
  Outcome out;
  if (!admit(entry.name, call.operation, out, replies)) return out;
  JsonReply reply = op->second(ctx_, call, call.json);
  const int64_t read = reply.json ? reply.items_read : items_read(reply.value);
  if (read > 0) items_read_.add(entry.name, call.operation, read);
  out.response = wire::json_response(js, std::move(reply), replies.request_id);
  return out;
}

Outcome Dispatcher::serve_query(const HttpRequest& req, Call& call, const Replies& replies) {
  const QueryService& qs = *replies.entry->query;
  call.form = call.query;
  if (req.method == "POST") {
    auto body_pairs = wire::decode_form(req.body);
    call.form.insert(call.form.end(), body_pairs.begin(), body_pairs.end());
  }
  const std::string* action = call.form_param("Action");
  if (!action || action->empty()) {
    return replies.refuse(400, "MissingAction", "The request must contain the parameter Action.");
  }
  auto op = qs.operations.find(*action);
  if (op == qs.operations.end()) {
    return replies.refuse(400, "InvalidAction",
                          fmt::format("The action {} is not valid for this endpoint.", *action));
  }
  call.operation = op->first;
  Outcome out;
  if (!admit(replies.entry->name, call.operation, out, replies)) return out;
  std::string inner = op->second(ctx_, call);
  out.response = wire::query_response(qs, call.operation, inner, replies.request_id);
  return out;
}

Outcome Dispatcher::serve_rest(const HttpRequest& req, Call& call, const Replies& replies) {
  const RestService& rs = *replies.entry->rest;
  std::string op = rs.operation_of ? rs.operation_of(call) : req.method;
  Outcome out;
  if (!admit(replies.entry->name, op, out, replies)) return out;
  out.response = rs.handler(ctx_, call);
  bool has_id = false;
  for (const auto& [name, value] : out.response.headers) {
    if (name == "x-amz-request-id") has_id = true;
  }
  if (!has_id) {
    out.response.headers.emplace_back("x-amz-request-id", std::string(replies.request_id));
  }
  return out;
}

bool Dispatcher::admit(std::string_view service, std::string_view operation, Outcome& out,
                       const Replies& replies) {
  counts_.add(service, operation);
  return apply_fault(service, operation, out,
                     [&](const ApiError& err) { return replies.service_error(err); });
}

Call make_call(const HttpRequest& req, std::string service, std::string region) {
  return Call{.http = req,
              .service = std::move(service),
              .region = std::move(region),
              .host = std::string(req.header("Host").value_or("")),
              .operation = {},
              .path = tby::platform::text::percent_decode(req.path),
              .query = wire::decode_form(req.query),
              .json = Value(),
              .form = {}};
}

HttpResponse dispatch(const Registry& registry, Context& ctx, const HttpRequest& req,
                      std::string_view peer_address) {
  Dispatcher dispatcher(registry, ctx);
  Outcome out = dispatcher.handle(req, Peer{std::string(peer_address), 0});
  if (out.drop) return HttpResponse{};
  return out.response;
}

}  // namespace nimbrel
