#include "nimbrel/ops/service_util.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace nimbrel::svc {

namespace {
[[noreturn]] void wrong_type(std::string_view name, std::string_view what,
                             std::string_view error_code) {
  throw ApiError(400, std::string(error_code), fmt::format("Member '{}' must be {}.", name, what));
}
}  // namespace

const Value* member(const Value& request, std::string_view name) {
  if (!request.is_object()) return nullptr;
  auto it = request.find(name);
  if (it == request.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> optional_string(const Value& request, std::string_view name,
                                           std::string_view error_code) {
  const Value* v = member(request, name);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrong_type(name, "a string", error_code);
  return v->get<std::string>();
}

std::string required_string(const Value& request, std::string_view name,
                            std::string_view error_code) {
  auto v = optional_string(request, name, error_code);
  if (!v) {
    throw ApiError(400, std::string(error_code),
                   constraint_message("null", name, "Member must not be null"));
  }
  return *v;
}

std::optional<int64_t> optional_int(const Value& request, std::string_view name,
                                    std::string_view error_code) {
  const Value* v = member(request, name);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  wrong_type(name, "an integer", error_code);
}

std::optional<bool> optional_bool(const Value& request, std::string_view name,
                                  std::string_view error_code) {
  const Value* v = member(request, name);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrong_type(name, "a boolean", error_code);
  return v->get<bool>();
}

std::optional<std::vector<std::string>> optional_string_list(const Value& request,
                                                             std::string_view name,
                                                             std::string_view error_code) {
  const Value* v = member(request, name);
  if (!v) return std::nullopt;
  if (!v->is_array()) wrong_type(name, "a list of strings", error_code);
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) wrong_type(name, "a list of strings", error_code);
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::string> optional_blob(const Value& request, std::string_view name,
                                         std::string_view error_code) {
  auto text = optional_string(request, name, error_code);
  if (!text) return std::nullopt;
  auto bytes = decode_base64(*text);
  if (!bytes) wrong_type(name, "base64-encoded binary data", error_code);
  return bytes;
}

std::string constraint_message(std::string_view shown_value, std::string_view name,
                               std::string_view constraint) {
  return fmt::format(
      "1 validation error detected: Value {} at '{}' failed to satisfy "
      "constraint: {}",
      shown_value, name, constraint);
}

std::string md5_hex(std::string_view bytes) { return encode_hex(md5_bytes(bytes)); }

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

std::string new_uuid() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = encode_hex(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20));
}

bool looks_like_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

double epoch_seconds(int64_t millis) { return static_cast<double>(millis) / 1000.0; }

std::string iso8601(int64_t millis) {
  // Rounded down, so that a time before 1970 keeps a positive fraction.
  std::time_t secs =
      static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  int64_t frac = ((millis % 1000) + 1000) % 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool only_chars(std::string_view text, std::string_view extra) {
  for (char c : text) {
    if (!is_ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<int64_t> parse_int(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

}  // namespace nimbrel::svc
