#include "nimbrel/wire/dispatch.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "nimbrel/control/control.h"
#include "nimbrel/wire/envelope.h"

namespace nimbrel {

namespace aws = tby::platform::aws;
using wire::Protocol;

namespace {

constexpr const char* kMismatchMessage =
    "The request signature we calculated does not match the signature you provided. "
    "Check your AWS Secret Access Key and signing method. Consult the service documentation "
    "for details.";
constexpr const char* kInvalidTokenMessage = "The security token included in the request is invalid.";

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

bool has_form_body(const HttpRequest& req) {
  auto type = req.header("Content-Type");
  return type && type->substr(0, 33) == "application/x-www-form-urlencoded";
}

// The protocol a request to this service speaks.
Protocol protocol_for(const ServiceEntry& entry, const HttpRequest& req) {
  if (entry.json && req.header("X-Amz-Target")) return Protocol::kJson;
  if (entry.rest) return Protocol::kRest;
  if (entry.query) return Protocol::kQuery;
  return Protocol::kJson;
}

// For requests that name no service: the envelope their shape suggests.
Protocol guess_protocol(const HttpRequest& req) {
  if (req.header("X-Amz-Target")) return Protocol::kJson;
  if (has_form_body(req) || req.query.find("Action=") != std::string::npos) return Protocol::kQuery;
  return Protocol::kRest;
}

// "20150830T123600Z" -> seconds since the epoch.
std::optional<std::time_t> parse_amz_date(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  auto num = [&](size_t at, size_t len) {
    int n = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      n = n * 10 + (text[i] - '0');
    }
    return n;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  if (tm.tm_year < 0 || tm.tm_mon < 0 || tm.tm_mday < 0 || tm.tm_hour < 0 || tm.tm_min < 0 ||
      tm.tm_sec < 0) {
    return std::nullopt;
  }
  return timegm(&tm);
}

std::string format_amz_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(text, n);
}

// Whether the request declares a payload hash that its body does not have
// (S3 names that failure apart from a wrong signature).
bool payload_hash_differs(const HttpRequest& req) {
  auto declared = req.header("x-amz-content-sha256");
  return declared && declared->size() == 64 &&
         declared->find_first_not_of("0123456789abcdef") == std::string_view::npos &&
         *declared != aws::sha256_hex(req.body);
}

struct AuthFailure {
  int status;
  const char* code;
};

// The status and code AWS answers for each refusal, by protocol.
AuthFailure missing_auth(Protocol p) {
  switch (p) {
    case Protocol::kJson: return {400, "MissingAuthenticationTokenException"};
    case Protocol::kQuery: return {403, "MissingAuthenticationToken"};
    case Protocol::kRest: return {403, "AccessDenied"};
  }
  return {403, "AccessDenied"};
}
AuthFailure malformed_auth(Protocol p) {
  switch (p) {
    case Protocol::kJson: return {400, "IncompleteSignatureException"};
    case Protocol::kQuery: return {400, "IncompleteSignature"};
    case Protocol::kRest: return {400, "AuthorizationHeaderMalformed"};
  }
  return {400, "IncompleteSignature"};
}
AuthFailure unknown_key(Protocol p) {
  switch (p) {
    case Protocol::kJson: return {400, "UnrecognizedClientException"};
    case Protocol::kQuery: return {403, "InvalidClientTokenId"};
    case Protocol::kRest: return {403, "InvalidAccessKeyId"};
  }
  return {403, "InvalidClientTokenId"};
}
AuthFailure bad_signature(Protocol p) {
  if (p == Protocol::kJson) return {400, "InvalidSignatureException"};
  return {403, "SignatureDoesNotMatch"};
}

}  // namespace

Dispatcher::Dispatcher(const Registry& registry, Context& ctx, WireOptions options)
    : registry_(registry), ctx_(ctx), options_(std::move(options)) {}

void Dispatcher::add_server_stats(const ServerStats* stats) {
  std::lock_guard<std::mutex> lock(mu_);
  servers_.push_back(stats);
}

Value Dispatcher::stats_json() const {
  int64_t open = 0, accepted = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const ServerStats* s : servers_) {
      open += s->open_connections.load();
      accepted += s->connections_accepted.load();
    }
  }
  Value out = Value::object();
  out["requests"] = handled_.load();
  out["open_connections"] = open;
  out["connections_accepted"] = accepted;
  out["operations"] = counts_.to_json();
  out["items_read"] = items_read_.to_json();
  return out;
}

void Dispatcher::shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  wake_.notify_all();
}

Outcome Dispatcher::handle(const HttpRequest& req, const Peer& peer) {
  handled_.fetch_add(1);
  std::string request_id = wire::new_request_id();
  try {
    if (is_control_path(req.path)) return Outcome{handle_control(*this, req, peer)};
    return serve(req, peer, request_id);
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

Outcome Dispatcher::serve(const HttpRequest& req, const Peer& peer, std::string_view request_id) {
  const bool head = req.method == "HEAD";
  auto auth_header = req.header("Authorization");
  std::optional<aws::AuthorizationParts> parts;
  if (auth_header) parts = aws::parse_authorization(*auth_header);

  const ServiceEntry* entry = nullptr;
  if (parts) {
    entry = registry_.find(parts->service);
  } else if (auto target = req.header("X-Amz-Target")) {
    entry = registry_.find_by_target(*target);
  } else {
    for (const auto& e : registry_.all()) {
      if (e->default_port == peer.local_port) entry = e.get();
    }
  }
  const Protocol protocol = entry ? protocol_for(*entry, req) : guess_protocol(req);

  auto refuse = [&](int status, std::string code, std::string message) {
    ApiError err(status, std::move(code), std::move(message), status < 500);
    return Outcome{wire::error_response(protocol, entry, err, request_id, true, head)};
  };
  auto refuse_with = [&](AuthFailure f, std::string message) {
    return refuse(f.status, f.code, std::move(message));
  };

  if (!auth_header) {
    return refuse_with(missing_auth(protocol), protocol == Protocol::kRest
                                                   ? "Access Denied"
                                                   : "Request is missing Authentication Token");
  }
  if (!parts) {
    return refuse_with(malformed_auth(protocol),
                       "Authorization header requires 'Credential', 'SignedHeaders' and "
                       "'Signature' parameters of the AWS4-HMAC-SHA256 form.");
  }
  if (!entry) {
    return refuse(400, "UnknownServiceException",
                  fmt::format("This endpoint does not serve the service '{}'.", parts->service));
  }

  const auto& creds = options_.credentials;
  aws::VerifyResult verdict =
      aws::verify_request(req, [&](std::string_view key) -> std::optional<std::string> {
        if (key == creds.access_key_id) return creds.secret_access_key;
        return std::nullopt;
      });
  switch (verdict) {
    case aws::VerifyResult::kOk:
      break;
    case aws::VerifyResult::kMissing:
      return refuse_with(missing_auth(protocol), "Request is missing Authentication Token");
    case aws::VerifyResult::kMalformed:
      return refuse_with(malformed_auth(protocol), "The authorization header is malformed.");
    case aws::VerifyResult::kUnknownKey:
      return refuse_with(unknown_key(protocol),
                         protocol == Protocol::kRest
                             ? "The AWS Access Key Id you provided does not exist in our records."
                             : kInvalidTokenMessage);
    case aws::VerifyResult::kMismatch:
      if (protocol == Protocol::kRest && payload_hash_differs(req)) {
        return refuse(400, "XAmzContentSHA256Mismatch",
                      "The provided 'x-amz-content-sha256' header does not match what was "
                      "computed.");
      }
      return refuse_with(bad_signature(protocol), kMismatchMessage);
  }

  if (options_.max_clock_skew_s > 0) {
    auto amz_date = req.header("X-Amz-Date");
    std::optional<std::time_t> when = amz_date ? parse_amz_date(*amz_date) : std::nullopt;
    std::time_t now = std::time(nullptr);
    if (when && std::llabs(static_cast<long long>(now - *when)) > options_.max_clock_skew_s) {
      if (protocol == Protocol::kRest) {
        return refuse(403, "RequestTimeTooSkewed",
                      "The difference between the request time and the current time is too large.");
      }
      int minutes = options_.max_clock_skew_s / 60;
      std::string message =
          *when < now ? fmt::format("Signature expired: {} is now earlier than {} ({} - {} min.)",
                                    *amz_date, format_amz_date(now - options_.max_clock_skew_s),
                                    format_amz_date(now), minutes)
                      : fmt::format("Signature not yet current: {} is still later than {} ({} + "
                                    "{} min.)",
                                    *amz_date, format_amz_date(now + options_.max_clock_skew_s),
                                    format_amz_date(now), minutes);
      return refuse_with(bad_signature(protocol), std::move(message));
    }
  }

  Call call = make_call(req, entry->name, parts->region);

  auto service_error = [&](const ApiError& err) {
    return wire::error_response(protocol, entry, err, request_id, false, head);
  };

  Outcome out;
  try {
    switch (protocol) {
      case Protocol::kJson: {
        const JsonService& js = *entry->json;
        std::string_view target = req.header("X-Amz-Target").value_or("");
        size_t dot = target.rfind('.');
        auto op = js.operations.end();
        if (dot != std::string_view::npos && target.substr(0, dot) == js.target_prefix) {
          op = js.operations.find(target.substr(dot + 1));
        }
        if (op == js.operations.end()) {
          return refuse(400, "UnknownOperationException",
                        fmt::format("Unknown operation '{}'.", target));
        }
        Value body = req.body.empty() ? Value::object()
                                      : Value::parse(req.body, nullptr, /*allow_exceptions=*/false);
        if (body.is_discarded() || !body.is_object()) {
          return refuse(400, "SerializationException",
                        "The request body is not a well-formed JSON object.");
        }
        call.operation = op->first;
        call.json = std::move(body);
        counts_.add(entry->name, call.operation);
        if (!apply_fault(entry->name, call.operation, out, service_error)) return out;
        Value reply = op->second(ctx_, call, call.json);
        if (int64_t read = items_read(reply); read > 0) {
          items_read_.add(entry->name, call.operation, read);
        }
        out.response = wire::json_response(js, reply, request_id);
        return out;
      }
      case Protocol::kQuery: {
        const QueryService& qs = *entry->query;
        call.form = call.query;
        if (req.method == "POST") {
          auto body_pairs = wire::decode_form(req.body);
          call.form.insert(call.form.end(), body_pairs.begin(), body_pairs.end());
        }
        const std::string* action = call.form_param("Action");
        if (!action || action->empty()) {
          return refuse(400, "MissingAction", "The request must contain the parameter Action.");
        }
        auto op = qs.operations.find(*action);
        if (op == qs.operations.end()) {
          return refuse(400, "InvalidAction",
                        fmt::format("The action {} is not valid for this endpoint.", *action));
        }
        call.operation = op->first;
        counts_.add(entry->name, call.operation);
        if (!apply_fault(entry->name, call.operation, out, service_error)) return out;
        std::string inner = op->second(ctx_, call);
        out.response = wire::query_response(qs, call.operation, inner, request_id);
        return out;
      }
      case Protocol::kRest: {
        const RestService& rs = *entry->rest;
        std::string op = rs.operation_of ? rs.operation_of(call) : req.method;
        counts_.add(entry->name, op);
        if (!apply_fault(entry->name, op, out, service_error)) return out;
        out.response = rs.handler(ctx_, call);
        bool has_id = false;
        for (const auto& [name, value] : out.response.headers) {
          if (name == "x-amz-request-id") has_id = true;
        }
        if (!has_id) out.response.headers.emplace_back("x-amz-request-id", std::string(request_id));
        return out;
      }
    }
  } catch (const ApiError& err) {
    out.response = service_error(err);
    return out;
  } catch (const std::exception& e) {
    std::cerr << "nimbrel: " << entry->name << " " << call.operation << " failed: " << e.what()
              << "\n";
    ApiError err(500, protocol == Protocol::kRest ? "InternalError" : "InternalFailure",
                 "We encountered an internal error. Please try again.", false);
    out.response = service_error(err);
    return out;
  }
  return out;
}

Call make_call(const HttpRequest& req, std::string service, std::string region) {
  return Call{.http = req,
              .service = std::move(service),
              .region = std::move(region),
              .host = std::string(req.header("Host").value_or("")),
              .operation = {},
              .path = aws::uri_decode(req.path),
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
