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

// The HttpError that answers `error` (see the mapping table in the .cc):
// an HttpError unchanged; BadRequest 400; NotFound 404; StoreConflict 409;
// PermissionDenied 403; InvalidValue 400/403; WrongType 400
// "invalid_request"; RuntimeFailure 503/502/500; anything else (a null
// pointer included) 500 "internal_error". Never throws.
HttpError map_exception(const std::exception_ptr& error) noexcept;

}  // namespace tby::porchlight
