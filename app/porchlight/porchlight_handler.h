// The request handler of the front end: one object per accepted connection,
// answering exactly one request (every reply closes the connection).
//
// Thread-compatible: one handler on one worker thread; the process-wide
// state it touches (rate buckets, logger) guards itself.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lanewise/lanewise.h"
#include "app/porchlight/porchlight_errors.h"
#include "platform/httpd/httpd.h"
#include "platform/value/value.h"

namespace tby::porchlight {

using QueryMap = lanewise::QueryMap;
using PathParams = lanewise::PathParams;

inline constexpr std::string_view kServerVersion = "Tallowby/2.1.0";
inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

struct NamedValue {
  std::string_view name;
  std::string_view value;
};

// Written on every reply, the server's own 503 included, in this order.
inline constexpr NamedValue kSecurityHeaders[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; frame-ancestors 'none'"},
};

// The reason phrase of a reply status: httpd::status_phrase, but "" for 204.
// The view is static.
std::string_view status_text(int status) noexcept;

// The request headers as dispatch receives them: each name once, with the
// value of its first line, names compared without letter case (as
// authentication reads them) and kept as first written.
lanewise::Headers dispatch_headers(const std::vector<httpd::Header>& headers);

// The client's connection failed while its body was read (a reset): there
// is no one left to answer.
struct ClientGone : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The error reply of a failed request: 500 "internal_error" when the reply
// itself could not be encoded (NonFiniteNumber, UnencodableValue of
// platform/json), else map_exception(error). Never throws.
HttpError reply_error(const std::exception_ptr& error) noexcept;

class SpaHandler : public httpd::RequestHandler {
 public:
  using httpd::RequestHandler::RequestHandler;

  std::string server_version() const override { return std::string(kServerVersion); }
  std::string protocol_version() const override { return "HTTP/1.1"; }
  double timeout_seconds() const override { return 30.0; }
  // loggable_request_line of porchlight_request.h: no query values but the
  // paging and stamp readers'.
  std::string loggable_request_line() const override;

  // ---- replies (porchlight_reply.cc) ----
  // The complete head: status line, Server, Date, Content-Type,
  // Content-Length, Connection: close, the security headers, the
  // strict-transport header when FORCE_HTTPS is on, then `extra`.
  void send_headers(int status, std::string_view content_type, std::size_t length,
                    const ExtraHeaders& extra = {});
  // Head plus body (no body for HEAD); write failures end it quietly.
  void send_bytes(int status, std::string_view data, std::string_view ctype,
                  const ExtraHeaders& extra = {});
  // Encodes `payload` with platform::json::write and sends it as JSON.
  // Throws: NonFiniteNumber (an InvalidValue) for a NaN or an infinity,
  // UnencodableValue (a WrongType) for bytes, before anything is written.
  void send_json(int status, const Value& payload, const ExtraHeaders& extra = {});
  // The error body {"ok": false, "error": code, "code": code, "status":
  // status, "detail": scrub(message, or the code when it is empty)}.
  void send_err(int status, std::string_view code, std::string_view message = {},
                const ExtraHeaders& extra = {});

  // ---- bodies (porchlight_body.cc) ----
  // The declared length of this request (declared_length of
  // porchlight_request.h over its Content-Length lines; the upload cap for
  // an upload's method and path). Nothing of the body is read.
  // Throws: HttpError 400 "invalid_request" / 413 "payload_too_large".
  std::int64_t check_content_length(std::string_view norm_path);
  // Up to n body bytes (read_body of the facility).
  // Throws: HttpError 408 "request_timeout" when the body misses its
  // deadline or a read its time-out; ClientGone for a reset.
  std::string read_request_body(std::size_t n);
  // The JSON object of the body; an empty object for clen <= 0 (nothing
  // read). Reads exactly clen bytes.
  // Throws: HttpError 400 "invalid_request" when the stream ends before
  // clen bytes (nothing of it is used); HttpError 400 "invalid_json" (cause:
  // the JsonSyntaxError) for a refused text or a value that is not an
  // object; InvalidValue "invalid_json_number" for a NaN or an infinity;
  // read_request_body's errors.
  Value read_json_body(std::int64_t clen);
  // The upload's bytes, exactly clen of them.
  // Throws: InvalidValue "invalid_document" for clen <= 0 (nothing read) or
  // a stream that ends early; InvalidValue "document_too_large" above
  // kUploadMax, after draining at most kUploadPreReadCap bytes in pieces of
  // kDrainPiece; read_request_body's errors.
  std::string read_upload_bytes(std::int64_t clen);

  // ---- static files (porchlight_static.cc) ----
  // Sends the file resolve_static_file names (200, its content type, no
  // body for HEAD) and returns true; false, with nothing written, when the
  // path is not served.
  // Throws: RuntimeFailure "static_file_unreadable" (answered 500) when the
  // file cannot be opened or read.
  bool serve_static(std::string_view raw_path, std::string_view norm_path);

  // ---- API (porchlight_auth.cc, porchlight_pipeline.cc, porchlight_docs.cc,
  //      porchlight_tables.cc) ----
  // (corp id, role) of this request for `route_no`: resolve_auth of
  // porchlight_auth.h over its headers, trusted-header mode only for a
  // trusted peer.
  // Throws: HttpError 401 "unauthorized"; PermissionDenied "missing_corp",
  // "missing_role", "invalid_role", "insufficient_role".
  std::pair<std::string, std::string> resolve_auth_context(int route_no);
  // 200 or 201 for a result that is not a list page: check-in by its
  // duplicate flag, snapshot routes by a new key in the corp's table (by
  // the result's own key when that re-read fails: the write stands), the
  // minting creates 201, everything else 200. Throws nothing of the re-read.
  int status_for_mutation(int route_no, const lanewise::RouteValue& res,
                          const std::optional<std::set<std::string>>& snap,
                          std::string_view corp_id);
  // Throws: NotFound with the route's not-found code when the addressed
  // record is absent; the store's errors.
  void check_route_preconditions(int route_no, const PathParams& params,
                                 std::string_view corp_id);
  // Throws: StoreConflict "duplicate_pk" when the body names a taken
  // primary key of a create route; HttpError 400 "invalid_request" for any
  // other value of that member; the store's errors.
  void check_duplicate_pk(int route_no, std::string_view corp_id, const Value& body);
  // Answers routes 84 and 85 (document bytes) and returns true; false, with
  // nothing read or written, for every other route.
  // Throws: BadRequest / InvalidValue "invalid_as_of"; NotFound
  // "document_not_found"; the upload reader's and the learning module's
  // errors.
  bool handle_binary_doc_route(int route_no, std::string_view corp_id, const PathParams& params,
                               const QueryMap& qs, std::int64_t clen, std::string_view role);
  // Throws: HttpError 415 "unsupported_media_type" for a POST, PUT or PATCH
  // whose media type is not JSON when it has a body or names a type.
  void require_json_content_type(std::string_view method, std::int64_t clen);
  // Runs one /api/ request from route matching to its reply (exactly one
  // reply on success).
  // Throws: every error of its steps, unchanged, for handle()'s catch-all.
  void dispatch_api(std::string_view method, std::string_view norm_path, const QueryMap& qs,
                    std::int64_t clen);

  // ---- request rules (porchlight_handler.cc) ----
  // normalize_path of porchlight_request.h.
  // Throws: HttpError 404 "not_found"; HttpError 400 "invalid_request" for a
  // NUL byte, raw or "%00".
  static std::string normalize_request_path(std::string_view raw_path);
  // GET/HEAD: 200 with the health body; OPTIONS: 204 with Allow.
  // Throws: HttpError 405 "method_not_allowed" with Allow "GET, HEAD,
  // OPTIONS" for any other method.
  void handle_health(std::string_view method);
  // GET/HEAD: the static file (true); OPTIONS: 204 with Allow (true); any
  // other method: false, nothing written.
  // Throws: HttpError 404 "not_found" for a GET or HEAD of a path not served.
  bool handle_non_api(std::string_view method, std::string_view raw_path,
                      std::string_view norm_path);
  // The per-request routine: transfer coding, path, declared length,
  // /health, the HTTPS rule (X-Forwarded-Proto counts only from a trusted
  // peer), static files or dispatch_api. Every failure is answered through
  // reply_error and send_err, but ClientGone, which ends the request without
  // a reply; only a failure of send_err itself escapes.
  void handle(std::string_view method);

 protected:
  bool handle_method(const std::string& method) override;
  void send_error(int status, std::string_view message) override;
  void log_message(std::string_view text) override;
};

}  // namespace tby::porchlight
