#include "app/rowshape/rowshape_paging.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <limits>

#include "app/rowshape/rowshape_vocab.h"
#include "platform/errors/errors.h"
#include "platform/text/encoding.h"
#include "platform/text/text.h"

namespace tby::rowshape {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// A text of ASCII digits only, at least one, saturating at the 64-bit maximum;
// nullopt for any other text.
std::optional<std::int64_t> read_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    v = v > (kInt64Max - d) / 10 ? kInt64Max : v * 10 + d;
  }
  return v;
}

// An integer Value as int64, saturating above the 64-bit maximum.
std::int64_t read_integer(const Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

// Integers and digit texts, or nullopt for every other value.
std::optional<std::int64_t> read_count(const Value& v) {
  if (v.is_boolean()) return std::nullopt;  // checked first: not a number here
  if (v.is_number_integer()) return read_integer(v);
  if (v.is_string()) return read_digits(v.get_ref<const std::string&>());
  return std::nullopt;
}

template <std::size_t N>
std::array<unsigned char, N> random_bytes() {
  std::array<unsigned char, N> bytes{};
  // A predictable key is worse than no key: refuse instead.
  if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1) {
    throw RuntimeFailure("random_unavailable");
  }
  return bytes;
}

template <std::size_t N>
std::string lower_hex(const std::array<unsigned char, N>& bytes) {
  return platform::text::encode_hex(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool var_set(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr && !platform::text::strip(value).empty();
}

}  // namespace

std::int64_t validate_limit(const Value& limit) {
  auto n = read_count(limit);
  if (!n || *n < 1 || *n > MAX_LIST_LIMIT) throw InvalidValue("invalid_limit");
  return *n;
}

std::optional<std::int64_t> resolve_limit(const Value& limit) {
  if (limit.is_null()) return std::nullopt;
  return validate_limit(limit);
}

std::int64_t validate_offset(const Value& offset) {
  if (offset.is_null() || (offset.is_string() && offset.get_ref<const std::string&>().empty())) {
    return 0;
  }
  auto n = read_count(offset);
  if (!n || *n < 0) throw InvalidValue("invalid_offset");
  return *n;
}

std::string offset_text(const ListResult& page) {
  return page.offset_beyond_range.empty() ? std::to_string(page.offset)
                                          : page.offset_beyond_range;
}

std::string offset_beyond_range(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return {};
  const std::string_view number = digits.substr(first);
  for (char c : number) {
    if (c < '0' || c > '9') return {};
  }
  constexpr std::string_view kMax = "9223372036854775807";
  const bool beyond = number.size() > kMax.size() || (number.size() == kMax.size() && number > kMax);
  return beyond ? std::string(number) : std::string();
}

namespace detail {
bool is_blank_text(std::string_view text) {
  return !text.empty() && platform::text::strip(text).empty();
}
}  // namespace detail

std::string new_id(std::string_view prefix, std::int64_t seq) {
  return fmt::format("{}-{:04d}", prefix, seq);
}

std::string new_access_key() { return "key-" + lower_hex(random_bytes<12>()); }

std::string new_party_ref() { return "pty-" + lower_hex(random_bytes<12>()); }

std::string new_subject_ref() {
  auto b = random_bytes<16>();
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = lower_hex(b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

bool service_endpoint_configured(std::string_view service) {
  for (std::string_view name : extended_env_vars(service)) {
    if (var_set(name)) return true;
  }
  for (std::string_view name : GATEWAY_ENV_VARS) {
    if (var_set(name)) return true;
  }
  return false;
}

}  // namespace tby::rowshape
