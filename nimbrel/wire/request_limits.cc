#include "nimbrel/wire/request_limits.h"

#include <array>
#include <utility>

namespace nimbrel::wire {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// Three times the payload, and the rest of the request.
constexpr std::size_t encoded(std::size_t payload) { return 3 * payload + 64 * kKiB; }

constexpr std::array<std::pair<std::string_view, std::size_t>, 8> kBodyCaps = {{
    {"dynamodb", 16 * kMiB},
    {"s3", 5 * 1024 * kMiB},
    {"sqs", encoded(1 * kMiB)},
    {"sns", encoded(256 * kKiB)},
    {"events", encoded(256 * kKiB)},
    {"secretsmanager", encoded(64 * kKiB)},
    {"kms", encoded(32 * kKiB)},
    {"ssm", encoded(8 * kKiB)},
}};

}  // namespace

std::size_t max_body_bytes(std::string_view service) noexcept {
  for (const auto& [name, cap] : kBodyCaps) {
    if (name == service) return cap;
  }
  return 1 * kMiB;
}

bool json_nests_deeper_than(std::string_view text, std::size_t limit) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

DepthRefusal too_deep(std::string_view service) noexcept {
  if (service == "dynamodb") {
    return {"ValidationException", "Nesting Levels have exceeded supported limits"};
  }
  return {"SerializationException", "The request body nests too deeply."};
}

}  // namespace nimbrel::wire
