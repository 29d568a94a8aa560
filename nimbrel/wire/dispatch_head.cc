// The checks a request's head allows before its body is read.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "nimbrel/control/control.h"
#include "nimbrel/wire/dispatch.h"
#include "nimbrel/wire/envelope.h"
#include "nimbrel/wire/refusals.h"
#include "nimbrel/wire/request_limits.h"

namespace nimbrel {

namespace aws = tby::platform::aws;
using wire::AuthFailure;
using wire::kInvalidTokenMessage;
using wire::Protocol;

namespace wire {

// The four mappings from here down give each refusal its status and code per protocol. The switch
// has no default, so a compiler that warns about unhandled enumerators points here when a protocol
// is added. The return after it only serves a value outside the enumerators.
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
// Query and REST share one answer here. skew_refusal also takes its JSON and query codes from this
// function, so a change alters the replies for stale dates as well as for wrong signatures.
AuthFailure bad_signature(Protocol p) {
  if (p == Protocol::kJson) return {400, "InvalidSignatureException"};
  return {403, "SignatureDoesNotMatch"};
}

}  // namespace wire

namespace {

using wire::bad_signature;
using wire::malformed_auth;
using wire::missing_auth;
using wire::unknown_key;

// 33 is the length of the media type itself, so a suffix such as "; charset=utf-8" does not
// matter. The comparison is case-sensitive.
bool has_form_body(const HttpRequest& req) {
  auto type = req.header("Content-Type");
  return type && type->substr(0, 33) == "application/x-www-form-urlencoded";
}

// The protocol a request to this service speaks.
Protocol protocol_for(const ServiceEntry& entry, const HttpRequest& req) {
  // The target header decides only for a service that has a JSON side, so one that speaks JSON and
  // query is told apart by it. A JSON-only service called without the header reaches the last
  // return and is still refused in JSON.
  if (entry.json && req.header("X-Amz-Target")) return Protocol::kJson;
  if (entry.rest) return Protocol::kRest;
  if (entry.query) return Protocol::kQuery;
  return Protocol::kJson;
}

// For requests that name no service: the envelope their shape suggests.
Protocol guess_protocol(const HttpRequest& req) {
  // The guess only shapes a refusal: scope_of uses it when no entry was found, and head_refusal
  // lets no such request pass.
  if (req.header("X-Amz-Target")) return Protocol::kJson;
  if (has_form_body(req) || req.query.find("Action=") != std::string::npos) return Protocol::kQuery;
  return Protocol::kRest;
}

// "20150830T123600Z" -> seconds since the epoch. Fields out of range carry
// over as timegm would have them (month 13 is January of the next year, day
// 0 the last of the month before), without its time-zone work.
std::optional<std::time_t> parse_amz_date(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  // Reads `len` digits at `at`; -1 marks a character that is not a digit, which the sign test
  // below turns into nullopt. Month is made zero-based, so a month of "00" becomes -1 and is
  // rejected too.
  auto num = [&](size_t at, size_t len) {
    int n = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      n = n * 10 + (text[i] - '0');
    }
    return n;
  };
  const int year = num(0, 4), month = num(4, 2) - 1, day = num(6, 2);
  const int hour = num(9, 2), minute = num(11, 2), second = num(13, 2);
  if (year - 1900 < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return std::nullopt;
  }
  namespace chr = std::chrono;
  // Only the first of the month goes through the calendar; the day is added as a plain count,
  // which is what lets it carry over. For 20150830T123600Z the first of August is day 16648, plus
  // 30 - 1 is 16677, and 16677 * 86400 + 45360 gives 1440938160. Month 13 is held as 12, so 12 /
  // 12 adds a year and 12 % 12 + 1 is January.
  const chr::sys_days first{chr::year{year + month / 12} / chr::month{static_cast<unsigned>(month % 12 + 1)} /
                            chr::day{1}};
  const auto days = first.time_since_epoch().count() + day - 1;
  return static_cast<std::time_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

// The inverse of parse_amz_date for ordinary dates, used in the skew messages. gmtime_r fills a
// local struct, which matters because requests are answered on several threads at once.
std::string format_amz_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(text, n);
}

}  // namespace

// Finds the service by the credential scope, else by the target header, else by the port. The last
// two only serve requests whose Authorization is missing or does not parse: head_refusal turns
// those away, but the refusal should wear the envelope of the service that was probably meant. A
// parsed scope is final, even if the target names another service.
Dispatcher::Scope Dispatcher::scope_of(const HttpRequest& req, const Peer& peer) const {
  Scope s;
  if (auto auth_header = req.header("Authorization")) s.parts = aws::parse_authorization(*auth_header);
  if (s.parts) {
    s.entry = registry_.find(s.parts->service);
  } else if (auto target = req.header("X-Amz-Target")) {
    s.entry = registry_.find_by_target(*target);
  } else {
    // The loop does not stop at a match, so the last of several entries with this port would win.
    // The pointer is borrowed from the registry, which must outlive the Scope.
    for (const auto& e : registry_.all()) {
      if (e->default_port == peer.local_port) s.entry = e.get();
    }
  }
  s.protocol = s.entry ? protocol_for(*s.entry, req) : guess_protocol(req);
  return s;
}

namespace {

// An exact comparison, so callers pass the name in lower case, as SigV4 lists signed headers.
bool signs(const aws::AuthorizationParts& parts, std::string_view header) {
  return std::find(parts.signed_headers.begin(), parts.signed_headers.end(), header) !=
         parts.signed_headers.end();
}

// A refusal of the head, under the request's id or a fresh one when it has
// none yet.
HttpResponse refusal(Protocol protocol, const ServiceEntry* entry, const HttpRequest& req,
                     const ApiError& err, std::string_view request_id) {
  // The new id lives in a local because error_response is handed a view in the other case; the
  // local lasts until the reply is built.
  const std::string fresh = request_id.empty() ? wire::new_request_id() : std::string();
  return wire::error_response(protocol, entry, err, request_id.empty() ? fresh : request_id, true,
                              req.method == "HEAD");
}

}  // namespace

std::optional<HttpResponse> Dispatcher::head_refusal(const Scope& s, const HttpRequest& req,
                                                     std::string_view request_id) const {
  // A status below 500 marks the error as the sender's fault. The default `extra` is null, not an
  // object, so err.extra is then left as it was.
  auto refuse = [&](int status, std::string code, std::string message, Value extra = {}) {
    ApiError err(status, std::move(code), std::move(message), status < 500);
    if (extra.is_object()) err.extra = std::move(extra);
    return refusal(s.protocol, s.entry, req, err, request_id);
  };
  auto refuse_with = [&](AuthFailure f, std::string message) {
    return refuse(f.status, f.code, std::move(message));
  };

  // This must come before the test of s.parts: a missing header also leaves the parts empty and
  // would otherwise be reported as malformed.
  if (!req.header("Authorization")) {
    return refuse_with(missing_auth(s.protocol), s.protocol == Protocol::kRest
                                                     ? "Access Denied"
                                                     : "Request is missing Authentication Token");
  }
  if (!s.parts) {
    return refuse_with(malformed_auth(s.protocol),
                       "Authorization header requires 'Credential', 'SignedHeaders' and "
                       "'Signature' parameters of the AWS4-HMAC-SHA256 form.");
  }
  // Past this point both s.parts and s.entry are set, and the checks below dereference them
  // freely.
  if (!s.entry) {
    return refuse(400, "UnknownServiceException",
                  fmt::format("This endpoint does not serve the service '{}'.", s.parts->service));
  }
  auto amz_date = req.header("X-Amz-Date");
  if (!amz_date || amz_date->size() != 16 || amz_date->substr(0, 8) != s.parts->date) {
    return refuse_with(malformed_auth(s.protocol), "The authorization header is malformed.");
  }
  if (s.parts->access_key_id != options_.credentials.access_key_id) {
    return refuse_with(unknown_key(s.protocol),
                       s.protocol == Protocol::kRest
                           ? "The AWS Access Key Id you provided does not exist in our records."
                           : kInvalidTokenMessage);
  }
  // Unsigned, these could be moved to another endpoint or operation and the
  // signature would still hold.
  if (!signs(*s.parts, "host")) {
    if (s.protocol == Protocol::kRest) {
      return refuse(403, "AccessDenied", "There were headers present in the request which were not signed",
                    Value{{"HeadersNotSigned", "host"}});
    }
    return refuse_with(malformed_auth(s.protocol),
                       "'Host' or ':authority' must be a 'SignedHeader' in the AWS Authorization.");
  }
  if (s.protocol == Protocol::kJson && req.header("X-Amz-Target") && !signs(*s.parts, "x-amz-target")) {
    return refuse_with(malformed_auth(s.protocol),
                       "'X-Amz-Target' must be a 'SignedHeader' in the AWS Authorization.");
  }
  // Reached only with a known key and the needed headers signed, so those refusals take precedence
  // over a stale date.
  if (auto skewed = skew_refusal(s, req, request_id)) return skewed;
  // The declared length, when there is one, against the service's cap.
  if (auto length = req.header("Content-Length")) {
    std::size_t cap = wire::max_body_bytes(s.entry->name);
    // At most 19 digits keeps the value under 2^64, so std::stoull cannot throw for being out of
    // range.
    bool digits = !length->empty() && length->size() <= 19 &&
                  length->find_first_not_of("0123456789") == std::string_view::npos;
    if (digits && std::stoull(std::string(*length)) > cap) {
      if (s.protocol == Protocol::kRest) {
        return refuse(400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size",
                      Value{{"MaxSizeAllowed", std::to_string(cap)}});
      }
      return refuse(413, "RequestEntityTooLarge",
                    fmt::format("The request is larger than {} bytes.", cap));
    }
  }
  return std::nullopt;
}

std::optional<HttpResponse> Dispatcher::skew_refusal(const Scope& s, const HttpRequest& req,
                                                     std::string_view request_id) const {
  if (options_.max_clock_skew_s <= 0) return std::nullopt;
  const std::string_view amz_date = req.header("X-Amz-Date").value_or("");
  std::optional<std::time_t> when = parse_amz_date(amz_date);
  std::time_t now = std::time(nullptr);
  // llabs covers both directions. With the default of 900 seconds, a date exactly 900 away passes
  // and one 901 away is refused.
  if (!when || std::llabs(static_cast<long long>(now - *when)) <= options_.max_clock_skew_s) {
    return std::nullopt;
  }
  AuthFailure f{403, "RequestTimeTooSkewed"};
  std::string message = "The difference between the request time and the current time is too large.";
  if (s.protocol != Protocol::kRest) {
    f = bad_signature(s.protocol);
    // Whole minutes, so 900 seconds reads as 15 and 90 would read as 1. At 12:36:00 a request
    // dated 12:20:00 is told that it is earlier than 12:21:00, shown as 12:36:00 - 15 min.
    int minutes = options_.max_clock_skew_s / 60;
    message =
        *when < now ? fmt::format("Signature expired: {} is now earlier than {} ({} - {} min.)",
                                  amz_date, format_amz_date(now - options_.max_clock_skew_s),
                                  format_amz_date(now), minutes)
                    : fmt::format("Signature not yet current: {} is still later than {} ({} + "
                                  "{} min.)",
                                  amz_date, format_amz_date(now + options_.max_clock_skew_s),
                                  format_amz_date(now), minutes);
  }
  return refusal(s.protocol, s.entry, req, ApiError(f.status, f.code, std::move(message), true),
                 request_id);
}

HeadVerdict Dispatcher::check_head(const HttpRequest& head, const Peer& peer) {
  // The verdict carries no Scope here, since a control request names no service and is not signed.
  if (is_control_path(head.path)) return {std::nullopt, wire::kControlBodyBytes, {}};
  try {
    Scope s = scope_of(head, peer);
    // The request id is only made when there is a refusal to carry it.
    if (auto refused = head_refusal(s, head, {})) {
      return {std::move(refused), 0, {}};
    }
    // s.entry cannot be null: head_refusal refuses a request without one. The Scope travels in the
    // verdict and comes back to handle() as `checked`, which spares a second lookup.
    const size_t cap = wire::max_body_bytes(s.entry->name);
    return {std::nullopt, cap, std::move(s)};
  } catch (const std::exception& e) {
    std::cerr << "nimbrel: head check of " << head.path << " failed: " << e.what() << "\n";
    // The reply has no envelope: the Scope that would choose one belongs to the try block and may
    // never have been built.
    HttpResponse failed;
    failed.status = 500;
    return {std::move(failed), 0, {}};
  }
}

}  // namespace nimbrel
