#include "app/porchlight/porchlight_errors.h"

#include <array>
#include <string_view>

namespace tby::porchlight {

HttpError::HttpError(int status, std::string code, std::string message,
                     ExtraHeaders extra_headers, std::exception_ptr cause)
    : status_(status),
      code_(std::move(code)),
      message_(message.empty() ? code_ : std::move(message)),
      extra_headers_(std::move(extra_headers)),
      cause_(std::move(cause)) {}

namespace {

constexpr std::array<std::string_view, 5> kPermissionCodes = {
    "missing_corp", "missing_role", "invalid_role", "insufficient_role",
    "guardian_access_denied"};

bool in(std::string_view code, std::initializer_list<std::string_view> codes) {
  for (std::string_view c : codes) {
    if (c == code) return true;
  }
  return false;
}

HttpError plain(int status, std::string code) { return HttpError(status, std::move(code)); }

HttpError map_app_error(const AppError& e) {
  const std::string& code = e.code();
  // Order matters: StoreConflict is a RuntimeFailure but answers 409.
  if (dynamic_cast<const BadRequest*>(&e)) return plain(400, code);
  if (dynamic_cast<const NotFound*>(&e)) return plain(404, code.empty() ? "not_found" : code);
  if (dynamic_cast<const StoreConflict*>(&e)) return plain(409, code.empty() ? "conflict" : code);
  if (dynamic_cast<const PermissionDenied*>(&e)) {
    for (std::string_view c : kPermissionCodes) {
      if (c == code) return plain(403, code);
    }
    return plain(403, "insufficient_role");
  }
  if (dynamic_cast<const InvalidValue*>(&e)) {
    if (in(code, {"invalid_role", "missing_role"})) return plain(403, code);
    return plain(400, code.empty() ? "invalid_request" : code);
  }
  if (dynamic_cast<const WrongType*>(&e)) return plain(400, "invalid_request");
  if (dynamic_cast<const RuntimeFailure*>(&e)) {
    if (in(code, {"sim_unavailable", "blob_unavailable"})) return plain(503, code);
    if (in(code, {"doc_bytes_missing", "doc_bytes_corrupt"})) return plain(502, code);
  }
  return plain(500, "internal_error");
}

}  // namespace

HttpError map_exception(const std::exception_ptr& error) noexcept {
  try {
    if (!error) return plain(500, "internal_error");
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    return e;
  } catch (const AppError& e) {
    return map_app_error(e);
  } catch (...) {
    return plain(500, "internal_error");
  }
}

}  // namespace tby::porchlight
