// Small helpers shared by the KMS, Secrets Manager, SSM, SQS, SNS and
// EventBridge operations: reading request members, ids and clocks.
// Thread-safe: pure functions (random ones draw from OpenSSL).
//
// Member readers treat an absent member and a JSON null alike as "not given".
// A member of the wrong JSON type fails with the service's validation error
// (code `error_code`, status 400), so bad input never reaches storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/core/api.h"
#include "nimbrel/core/bytes.h"

namespace nimbrel::svc {

// A member's value, or nullptr when absent or null.
const Value* member(const Value& request, std::string_view name);

// String members. `required_string` throws ApiError(400, error_code) when the
// member is absent; both throw it when the member is not a string.
std::optional<std::string> optional_string(const Value& request, std::string_view name,
                                           std::string_view error_code = "ValidationException");
std::string required_string(const Value& request, std::string_view name,
                            std::string_view error_code = "ValidationException");
// An integer member (a JSON integer, or a float with no fraction). Throws
// ApiError(400, error_code) for another type.
std::optional<int64_t> optional_int(const Value& request, std::string_view name,
                                    std::string_view error_code = "ValidationException");
// A boolean member. Throws ApiError(400, error_code) for another type.
std::optional<bool> optional_bool(const Value& request, std::string_view name,
                                  std::string_view error_code = "ValidationException");
// A list of strings. Throws ApiError(400, error_code) when it is not one.
std::optional<std::vector<std::string>> optional_string_list(
    const Value& request, std::string_view name,
    std::string_view error_code = "ValidationException");
// A blob member: base64 text, decoded. Throws ApiError(400, error_code) when
// it is not a string or not valid base64.
std::optional<std::string> optional_blob(const Value& request, std::string_view name,
                                         std::string_view error_code = "ValidationException");

// The AWS JSON validation message for a member ("1 validation error detected:
// Value ... at 'name' failed to satisfy constraint: ...").
std::string constraint_message(std::string_view shown_value, std::string_view name,
                               std::string_view constraint);

// Lower-case hex of the MD5 digest (SQS's MD5OfMessageBody). Base64, hex and
// the other digests: nimbrel/core/bytes.h.
std::string md5_hex(std::string_view bytes);

// `n` bytes from the OpenSSL generator. Throws std::runtime_error if it fails.
std::string random_bytes(size_t n);
// A random (version 4) UUID, lower-case: "3f2c...-....".
std::string new_uuid();
// True when `text` has the 8-4-4-4-12 hex shape of a UUID.
bool looks_like_uuid(std::string_view text);

// Wall clock: milliseconds since the Unix epoch.
int64_t now_millis();
// The AWS JSON timestamp form: epoch seconds with millisecond fraction.
double epoch_seconds(int64_t millis);
// "2026-12-21T04:41:13.123Z" (UTC); times before 1970 too.
std::string iso8601(int64_t millis);

// ASCII-only predicates for names (never locale-dependent).
bool is_ascii_alnum(char c);
// True when every byte of `text` is an ASCII letter or digit, or one of `extra`.
bool only_chars(std::string_view text, std::string_view extra);

// Parses decimal digits with an optional leading '-'; nullopt otherwise or on
// overflow. Used for integers that arrive as form text.
std::optional<int64_t> parse_int(std::string_view text);

}  // namespace nimbrel::svc
