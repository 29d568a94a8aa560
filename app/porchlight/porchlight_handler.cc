#include "app/porchlight/porchlight_handler.h"

#include <cxxabi.h>

#include <exception>
#include <string>
#include <vector>

#include "app/porchlight/porchlight_json.h"
#include "app/porchlight/porchlight_request.h"
#include "app/porchlight/porchlight_trust.h"
#include "platform/text/text.h"

namespace tby::porchlight {
namespace {

constexpr std::string_view kAllowNonApi = "GET, HEAD, OPTIONS";

constexpr std::string_view kMethods[] = {"GET",    "POST", "PUT",    "PATCH",
                                         "DELETE", "HEAD", "OPTIONS"};

ExtraHeaders allow_header() { return {{"Allow", std::string(kAllowNonApi)}}; }

}  // namespace

HttpError reply_error(const std::exception_ptr& error) noexcept {
  // A reply the server cannot encode is its own fault, whatever kind the
  // encoder raised.
  if (!error) return map_exception(error);
  try {
    std::rethrow_exception(error);
  } catch (const NonFiniteNumber&) {
    return HttpError(500, "internal_error");
  } catch (const UnencodableValue&) {
    return HttpError(500, "internal_error");
  } catch (...) {
    return map_exception(error);
  }
}

bool SpaHandler::handle_method(const std::string& method) {
  for (std::string_view known : kMethods) {
    if (method == known) {
      handle(known);
      return true;
    }
  }
  return false;
}

std::string SpaHandler::normalize_request_path(std::string_view raw_path) {
  return normalize_path(raw_path);
}

void SpaHandler::handle_health(std::string_view method) {
  if (method == "GET" || method == "HEAD") {
    Value body = Value::object();
    body["status"] = "ok";
    body["app"] = "Tallowby";
    body["engine"] = "nimbrel";
    send_json(200, body);
    return;
  }
  if (method == "OPTIONS") {
    send_headers(204, kJsonType, 0, allow_header());
    return;
  }
  throw HttpError(405, "method_not_allowed", {}, allow_header());
}

bool SpaHandler::handle_non_api(std::string_view method, std::string_view raw_path,
                                std::string_view norm_path) {
  if (method == "GET" || method == "HEAD") {
    if (serve_static(raw_path, norm_path)) return true;
    throw HttpError(404, "not_found");
  }
  if (method == "OPTIONS") {
    send_headers(204, kJsonType, 0, allow_header());
    return true;
  }
  return false;
}

void SpaHandler::handle(std::string_view method) {
  try {
    std::vector<std::string_view> codings = header_values("transfer-encoding");
    check_transfer_encoding(codings);
    RequestTarget target = split_target(path());
    const std::string raw_path = target.path.empty() ? "/" : target.path;
    const std::string norm_path = normalize_request_path(raw_path);
    const std::int64_t clen = check_content_length(norm_path);

    // Only a trusted proxy may say the client came in over TLS.
    const bool enforce = force_https_enabled();
    auto forwarded_https = [&] {
      if (!is_trusted_peer(address_string())) return false;
      const std::string* proto = header("X-Forwarded-Proto");
      return proto != nullptr && platform::text::lower(platform::text::strip(*proto)) == "https";
    };
    if (norm_path == "/health") {
      if (enforce && method != "GET" && !forwarded_https()) throw HttpError(426, "https_required");
      handle_health(method);
      return;
    }
    if (enforce && !(norm_path == "/" && method == "GET") && !forwarded_https()) {
      throw HttpError(426, "https_required");
    }
    if (!norm_path.starts_with("/api/")) {
      if (!handle_non_api(method, raw_path, norm_path)) throw HttpError(404, "not_found");
      return;
    }
    dispatch_api(method, norm_path, parse_query(target.query), clen);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const ClientGone&) {
    return;
  } catch (...) {
    HttpError e = reply_error(std::current_exception());
    send_err(e.status(), e.code(), e.message(), e.extra_headers());
  }
}

}  // namespace tby::porchlight
