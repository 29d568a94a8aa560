// The front end's error value and the mapping of every failure to one HTTP
// status and one snake_case code.
//
// Thread-safe: immutable values and a pure function.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace tby::porchlight {

// Header name and value pairs, in the order they are written.
using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

// An error the front end raises itself, with the status it answers.
class HttpError : public std::exception {
 public:
  // The message is the code when `message` is empty; the headers are copied.
  HttpError(int status, std::string code, std::string message = {},
            ExtraHeaders extra_headers = {}, std::exception_ptr cause = nullptr);

  int status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const ExtraHeaders& extra_headers() const noexcept { return extra_headers_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int status_;
  std::string code_;
  std::string message_;
  ExtraHeaders extra_headers_;
  std::exception_ptr cause_;
};

// The HttpError that answers `error`, by the first kind that matches:
//   HttpError         itself, unchanged
//   BadRequest        400, its code
//   NotFound          404, its code ("not_found" when empty)
//   StoreConflict     409, its code ("conflict" when empty)
//   PermissionDenied  403, its code when one of missing_corp, missing_role,
//                     invalid_role, insufficient_role, guardian_access_denied;
//                     else "insufficient_role"
//   InvalidValue      403 for "invalid_role" / "missing_role"; else 400, its
//                     code ("invalid_request" when empty)
//   WrongType         400 "invalid_request" (its code is not shown)
//   RuntimeFailure    503 for sim_unavailable / blob_unavailable, 502 for
//                     doc_bytes_missing / doc_bytes_corrupt, else 500
//                     "internal_error"
//   anything else     500 "internal_error" (a null pointer included)
// Every new error carries no message of its own and no extra headers.
// Never throws.
HttpError map_exception(const std::exception_ptr& error) noexcept;

}  // namespace tby::porchlight
