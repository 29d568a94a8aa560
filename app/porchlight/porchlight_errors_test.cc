#include "app/porchlight/porchlight_errors.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace tby::porchlight {
namespace {

TEST(HttpError, MessageDefaultsToTheCodeAndHeadersAreCopied) {
  ExtraHeaders headers = {{"Retry-After", "1"}};
  HttpError e(429, "rate_limited", {}, headers);
  headers.front().second = "99";
  EXPECT_EQ(e.message(), "rate_limited");
  EXPECT_STREQ(e.what(), "rate_limited");
  ASSERT_EQ(e.extra_headers().size(), 1u);
  EXPECT_EQ(e.extra_headers().front().second, "1");
  EXPECT_EQ(HttpError(404, "route_not_found", "no such route").message(), "no such route");
}

TEST(MapException, EveryKindToItsStatusAndCode) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"bad request", std::make_exception_ptr(BadRequest("unknown_field")), 400, "unknown_field"},
      {"not found", std::make_exception_ptr(NotFound("child_not_found")), 404, "child_not_found"},
      {"not found without code", std::make_exception_ptr(NotFound("")), 404, "not_found"},
      {"document never uploaded", std::make_exception_ptr(NotFound("doc_bytes_not_uploaded")), 404,
       "doc_bytes_not_uploaded"},
      {"store conflict", std::make_exception_ptr(StoreConflict("conflict")), 409, "conflict"},
      {"duplicate key", std::make_exception_ptr(StoreConflict("duplicate_pk")), 409,
       "duplicate_pk"},
      {"conflict without code", std::make_exception_ptr(StoreConflict("")), 409, "conflict"},
      {"guardian denied", std::make_exception_ptr(PermissionDenied("guardian_access_denied")), 403,
       "guardian_access_denied"},
      {"missing corp", std::make_exception_ptr(PermissionDenied("missing_corp")), 403,
       "missing_corp"},
      {"missing role permission", std::make_exception_ptr(PermissionDenied("missing_role")), 403,
       "missing_role"},
      {"invalid role permission", std::make_exception_ptr(PermissionDenied("invalid_role")), 403,
       "invalid_role"},
      {"insufficient role", std::make_exception_ptr(PermissionDenied("insufficient_role")), 403,
       "insufficient_role"},
      {"other permission code", std::make_exception_ptr(PermissionDenied("corp_locked")), 403,
       "insufficient_role"},
      {"permission without code", std::make_exception_ptr(PermissionDenied("")), 403,
       "insufficient_role"},
      {"missing role value", std::make_exception_ptr(InvalidValue("missing_role")), 403,
       "missing_role"},
      {"invalid role value", std::make_exception_ptr(InvalidValue("invalid_role")), 403,
       "invalid_role"},
      {"invalid limit", std::make_exception_ptr(InvalidValue("invalid_limit")), 400,
       "invalid_limit"},
      {"value without code", std::make_exception_ptr(InvalidValue("")), 400, "invalid_request"},
      {"wrong type hides its code", std::make_exception_ptr(WrongType("not_a_map")), 400,
       "invalid_request"},
      {"tables unreachable", std::make_exception_ptr(StoreUnavailable("sim_unavailable")), 503,
       "sim_unavailable"},
      {"objects unreachable", std::make_exception_ptr(StoreUnavailable("blob_unavailable")), 503,
       "blob_unavailable"},
      {"runtime blob code", std::make_exception_ptr(RuntimeFailure("blob_unavailable")), 503,
       "blob_unavailable"},
      {"document bytes missing", std::make_exception_ptr(RuntimeFailure("doc_bytes_missing")), 502,
       "doc_bytes_missing"},
      {"document bytes corrupt", std::make_exception_ptr(RuntimeFailure("doc_bytes_corrupt")), 502,
       "doc_bytes_corrupt"},
      {"other runtime code", std::make_exception_ptr(RuntimeFailure("kms_down")), 500,
       "internal_error"},
      {"unavailable with another code", std::make_exception_ptr(StoreUnavailable("x")), 500,
       "internal_error"},
      {"runtime without code", std::make_exception_ptr(RuntimeFailure("")), 500, "internal_error"},
      {"plain app error", std::make_exception_ptr(AppError("odd")), 500, "internal_error"},
      {"standard exception", std::make_exception_ptr(std::out_of_range("secret text")), 500,
       "internal_error"},
      {"not an exception", std::make_exception_ptr(42), 500, "internal_error"},
      {"null pointer", nullptr, 500, "internal_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpError e = map_exception(c.error);
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.code);
    EXPECT_TRUE(e.extra_headers().empty());
  }
}

TEST(MapException, HttpErrorComesBackUnchanged) {
  HttpError raised(429, "rate_limited", "slow down", {{"Retry-After", "1"}});
  HttpError e = map_exception(std::make_exception_ptr(raised));
  EXPECT_EQ(e.status(), 429);
  EXPECT_EQ(e.code(), "rate_limited");
  EXPECT_EQ(e.message(), "slow down");
  EXPECT_EQ(e.extra_headers(), (ExtraHeaders{{"Retry-After", "1"}}));
}

}  // namespace
}  // namespace tby::porchlight
