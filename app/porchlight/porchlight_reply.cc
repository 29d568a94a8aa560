#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/porchlight/porchlight_handler.h"
#include "app/porchlight/porchlight_json.h"
#include "app/porchlight/porchlight_log.h"
#include "app/porchlight/porchlight_request.h"
#include "app/validation/validation.h"

namespace tby::porchlight {
namespace {

constexpr std::string_view kStrictTransport = "max-age=31536000; includeSubDomains";

}  // namespace

std::string_view status_text(int status) noexcept {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

void SpaHandler::send_headers(int status, std::string_view content_type, std::size_t length,
                              const ExtraHeaders& extra) {
  close_connection = true;
  send_response(status, status_text(status));
  send_header("Content-Type", content_type);
  send_header("Content-Length", std::to_string(length));
  send_header("Connection", "close");
  for (const NamedValue& h : kSecurityHeaders) send_header(h.name, h.value);
  if (force_https_enabled()) send_header("Strict-Transport-Security", kStrictTransport);
  for (const auto& [name, value] : extra) send_header(name, value);
  end_headers();
}

void SpaHandler::send_bytes(int status, std::string_view data, std::string_view ctype,
                            const ExtraHeaders& extra) {
  try {
    send_headers(status, ctype, data.size(), extra);
    if (command().value_or("") != "HEAD") write(data);
  } catch (const std::system_error&) {
    // The peer is gone; the reply is already in the access log.
  }
}

void SpaHandler::send_json(int status, const Value& payload, const ExtraHeaders& extra) {
  std::string text = encode_reply_json(payload);
  send_bytes(status, text, kJsonType, extra);
}

void SpaHandler::send_err(int status, std::string_view code, std::string_view message,
                          const ExtraHeaders& extra) {
  Value body = Value::object();
  body["ok"] = false;
  body["error"] = code;
  body["code"] = code;
  body["status"] = status;
  body["detail"] = validation::scrub(message.empty() ? code : message);
  send_json(status, body, extra);
}

void SpaHandler::send_error(int status, std::string_view message) {
  // The facility's refusals are always full HTTP/1.1 replies.
  if (!request_version() || *request_version() == "HTTP/0.9") set_request_version("HTTP/1.1");
  if (!headers()) set_headers({});
  std::string_view code = status == 405   ? "method_not_allowed"
                          : status == 404 ? "not_found"
                          : status == 408 ? "request_timeout"
                                          : "invalid_request";
  send_err(status, code, message.empty() ? code : message);
}

std::string SpaHandler::loggable_request_line() const {
  return porchlight::loggable_request_line(requestline());
}

void SpaHandler::log_message(std::string_view text) {
  log_line(kHttpLogger, LogLevel::kInfo,
           fmt::format("{} {}", address_string(), validation::scrub(text)));
}

}  // namespace tby::porchlight
