// The error kinds every module raises. Thread-safe: immutable values.
//
// Every failure is an exception derived from AppError. An error carries exactly
// one snake_case code (the text the front end puts in its reply) and, when it
// wraps a lower-level failure, that failure as its cause. Only the HTTP front
// end maps kinds to statuses.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tby {

class AppError : public std::exception {
 public:
  explicit AppError(std::string code, std::exception_ptr cause = nullptr)
      : code_(std::move(code)), cause_(std::move(cause)) {}

  // The snake_case code; valid as long as the error lives.
  const std::string& code() const noexcept { return code_; }
  // The wrapped lower-level failure, or null.
  const std::exception_ptr& cause() const noexcept { return cause_; }
  const char* what() const noexcept override { return code_.c_str(); }

 private:
  std::string code_;
  std::exception_ptr cause_;
};

// A value of the request or of a stored record is not acceptable.
class InvalidValue : public AppError { using AppError::AppError; };
// The addressed record does not exist (or belongs to another corp).
class NotFound : public AppError { using AppError::AppError; };
// The caller's corp or role may not do this.
class PermissionDenied : public AppError { using AppError::AppError; };
// A value has the wrong kind (text where a map is needed, and so on).
class WrongType : public AppError { using AppError::AppError; };
// The system could not complete the operation.
class RuntimeFailure : public AppError { using AppError::AppError; };
// A conditional write or a transaction of the store failed ("conflict").
class StoreConflict : public RuntimeFailure { using RuntimeFailure::RuntimeFailure; };
// A backing service is unreachable ("sim_unavailable", "blob_unavailable").
class StoreUnavailable : public RuntimeFailure { using RuntimeFailure::RuntimeFailure; };
// The request's shape is wrong; raised by the dispatch core.
class BadRequest : public AppError { using AppError::AppError; };

}  // namespace tby
