// The request handler of the front end: one object per accepted connection,
// answering exactly one request (every reply closes the connection).
//
// Thread-compatible: one handler on one worker thread; the process-wide
// state it touches (rate buckets, logger) guards itself.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/lanewise/lanewise.h"
#include "app/porchlight/porchlight_errors.h"
#include "platform/httpd/httpd.h"
#include "platform/value/value.h"

namespace tby::porchlight {

using QueryMap = lanewise::QueryMap;
using PathParams = lanewise::PathParams;

inline constexpr std::string_view kServerVersion = "Tallowby/2.1.0";
inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// The reason phrase of a reply status; "" for 204 and every status outside
// the table of 21 (200, 201, 400, 401, 403, 404, 405, 408, 409, 411, 413,
// 414, 415, 426, 429, 431, 500, 501, 502, 503, 505). The view is static.
std::string_view status_text(int status) noexcept;

// The error reply of a failed request: 500 "internal_error" when the reply
// itself could not be encoded (NonFiniteNumber, UnencodableValue of
// porchlight_json.h), else map_exception(error). Never throws.
HttpError reply_error(const std::exception_ptr& error) noexcept;

class SpaHandler : public httpd::RequestHandler {
 public:
  using httpd::RequestHandler::RequestHandler;

  std::string server_version() const override { return std::string(kServerVersion); }
  std::string protocol_version() const override { return "HTTP/1.1"; }
  double timeout_seconds() const override { return 30.0; }

  // ---- replies (porchlight_reply.cc) ----
  // The complete head: status line, Server, Date, Content-Type,
  // Content-Length, Connection: close, the security headers, the
  // strict-transport header when FORCE_HTTPS is on, then `extra`.
  void send_headers(int status, std::string_view content_type, std::size_t length,
                    const ExtraHeaders& extra = {});
  // Head plus body (no body for HEAD); write failures end it quietly.
  void send_bytes(int status, std::string_view data, std::string_view ctype,
                  const ExtraHeaders& extra = {});
  // Encodes `payload` (ASCII JSON, ", " and ": ") and sends it as JSON.
  // Throws: InvalidValue for a non-finite number, WrongType for a value
  // with no JSON form, before anything is written.
  void send_json(int status, const Value& payload, const ExtraHeaders& extra = {});
  // The five-key JSON error body.
  void send_err(int status, std::string_view code, std::string_view message = {},
                const ExtraHeaders& extra = {});

  // ---- bodies (porchlight_body.cc) ----
  // Throws: HttpError 400 "invalid_request" / 413 "payload_too_large".
  std::int64_t check_content_length(std::string_view norm_path);
  // Throws: HttpError 400 "invalid_json"; validate_json_finite's errors.
  Value read_json_body(std::int64_t clen);
  // Throws: InvalidValue "invalid_document" / "document_too_large".
  std::string read_upload_bytes(std::int64_t clen);

  // ---- static files (porchlight_static.cc) ----
  bool serve_static(std::string_view raw_path, std::string_view norm_path);

  // ---- API (porchlight_auth.cc, porchlight_pipeline.cc, porchlight_docs.cc,
  //      porchlight_tables.cc) ----
  std::pair<std::string, std::string> resolve_auth_context(int route_no);
  int status_for_mutation(int route_no, const lanewise::RouteValue& res,
                          const std::optional<std::set<std::string>>& snap,
                          std::string_view corp_id);
  void check_route_preconditions(int route_no, const PathParams& params,
                                 std::string_view corp_id);
  void check_duplicate_pk(int route_no, std::string_view corp_id, const Value& body);
  bool handle_binary_doc_route(int route_no, std::string_view corp_id, const PathParams& params,
                               const QueryMap& qs, std::int64_t clen, std::string_view role);
  void require_json_content_type(std::string_view method, std::int64_t clen);
  void dispatch_api(std::string_view method, std::string_view norm_path, const QueryMap& qs,
                    std::int64_t clen);

  // ---- request rules (porchlight_handler.cc) ----
  // Throws: HttpError 404 "not_found".
  static std::string normalize_request_path(std::string_view raw_path);
  void handle_health(std::string_view method);
  bool handle_non_api(std::string_view method, std::string_view raw_path,
                      std::string_view norm_path);
  // The per-request routine with its catch-all.
  void handle(std::string_view method);

 protected:
  bool handle_method(const std::string& method) override;
  void send_error(int status, std::string_view message) override;
  void log_message(std::string_view text) override;
};

}  // namespace tby::porchlight
