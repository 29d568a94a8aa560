// What nimbrel takes of one request before a service sees it: the body size
// each service accepts and how deeply a JSON body may nest. Both are
// checked before the work they bound (the size from the head, before a
// byte of the body is read; the depth by a scan of the text, before it is
// parsed), so a client cannot make nimbrel hold a huge body or recurse
// without end.
//
// Body caps follow the real services: where AWS states a request size,
// that size (DynamoDB: 16 MiB, the largest BatchWriteItem; S3: 5 GiB, one
// PUT, held here by the server's in-memory ceiling of 64 MiB); elsewhere the
// largest payload a request may carry, three times over (a form-encoded or
// escaped body can triple it) plus 64 KiB for the rest of the request:
// SQS 1 MiB of messages, SNS 256 KiB of message, EventBridge 256 KiB of
// entries, Secrets Manager 64 KiB of secret, KMS a 32 KiB key policy, SSM an
// 8 KiB parameter value. A service not listed gets 1 MiB.
//
// JSON depth: DynamoDB nests attribute values at most 32 deep, and each
// level is two JSON levels (the {"M": ...} wrapper and the map); with the
// request's own levels above them (BatchWriteItem has six) no valid request
// nests deeper than 72. Deeper bodies are refused for every JSON service:
// DynamoDB with its ValidationException "Nesting Levels have exceeded
// supported limits", the others with SerializationException.
//
// Thread-safe: constant tables and pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace nimbrel::wire {

inline constexpr std::size_t kMaxJsonDepth = 72;
// Control requests carry a fault or nothing.
inline constexpr std::size_t kControlBodyBytes = 64 * 1024;

// The largest body `service` (a signing name) takes.
std::size_t max_body_bytes(std::string_view service) noexcept;

// True when the JSON text nests arrays and objects more than `limit` deep,
// counting brackets outside strings; the text need not be valid JSON.
bool json_nests_deeper_than(std::string_view text, std::size_t limit) noexcept;

// The error code and message of a too-deep JSON body for `service`.
struct DepthRefusal {
  std::string_view code;
  std::string_view message;
};
DepthRefusal too_deep(std::string_view service) noexcept;

}  // namespace nimbrel::wire
