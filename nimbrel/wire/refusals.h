// Internal to the wire layer: the protocol a request speaks, the parts of
// its signature it names, and the refusals AWS gives a request by protocol.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/core/api.h"
#include "nimbrel/wire/dispatch.h"
#include "nimbrel/wire/envelope.h"
#include "platform/aws/sigv4.h"

namespace nimbrel {

struct Dispatcher::Scope {
  std::optional<tby::platform::aws::AuthorizationParts> parts;
  const ServiceEntry* entry = nullptr;  // null: the service is unknown
  wire::Protocol protocol = wire::Protocol::kRest;
};

namespace wire {

inline constexpr const char* kInvalidTokenMessage =
    "The security token included in the request is invalid.";

struct AuthFailure {
  int status;
  const char* code;
};

// The status and code AWS answers for each refusal, by protocol.
AuthFailure missing_auth(Protocol p);
AuthFailure malformed_auth(Protocol p);
AuthFailure unknown_key(Protocol p);
AuthFailure bad_signature(Protocol p);

}  // namespace wire
}  // namespace nimbrel
