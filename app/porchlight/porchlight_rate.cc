#include "app/porchlight/porchlight_rate.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "app/porchlight/porchlight_errors.h"
#include "app/porchlight/porchlight_log.h"
#include "platform/text/text.h"

namespace tby::porchlight {
namespace {

namespace text = platform::text;

struct BucketState {
  double tokens;
  double last;
};

// The class is one of two fixed words, so "class:tenant" cannot collide.
std::string map_key(const BucketKey& key) { return key.bucket_class + ":" + key.tenant; }

std::mutex& rate_lock() {
  static std::mutex m;
  return m;
}
// Guarded by rate_lock().
std::unordered_map<std::string, BucketState>& buckets() {
  static std::unordered_map<std::string, BucketState> b;
  return b;
}

std::mutex& warned_lock() {
  static std::mutex m;
  return m;
}
// Guarded by warned_lock(): "NAME=value" of the bad settings already reported.
std::set<std::string>& warned() {
  static std::set<std::string> w;
  return w;
}

detail::RateClock& clock_override() {
  static detail::RateClock c;
  return c;
}

double now_seconds() {
  if (const auto& c = clock_override()) return c();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<double> parse_decimal(std::string_view raw) {
  std::string_view s = text::strip(raw);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // A well-formed number beyond a double still has a value: an infinity
    // or zero of its sign, as strtod gives it.
    return std::strtod(std::string(s).c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

HttpError rate_limited() { return HttpError(429, "rate_limited", {}, {{"Retry-After", "1"}}); }

}  // namespace

double rate_setting(const char* name, double fallback, double floor) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return std::max(floor, fallback);
  std::optional<double> parsed = parse_decimal(raw);
  if (!parsed) {
    // A typo in the deployment must not turn every request away; say so once.
    bool first = false;
    {
      std::lock_guard<std::mutex> g(warned_lock());
      first = warned().insert(fmt::format("{}={}", name, raw)).second;
    }
    if (first) {
      log_line(kSpaLogger, LogLevel::kWarning,
               fmt::format("{} is not a number; using the default {}", name, fallback));
    }
    return std::max(floor, fallback);
  }
  // NaN compares false both ways; std::max then keeps the floor.
  return std::max(floor, *parsed);
}

bool consume_token(const BucketKey& key, double burst, double rps) {
  const double now = now_seconds();
  const std::string k = map_key(key);
  std::lock_guard<std::mutex> g(rate_lock());
  auto it = buckets().try_emplace(k, BucketState{burst, now}).first;
  BucketState& st = it->second;
  double tokens = std::min(burst, st.tokens + (now - st.last) * rps);
  if (tokens < 1.0) {
    st = {tokens, now};
    return false;
  }
  st = {tokens - 1.0, now};
  return true;
}

void check_rate_limits(std::string_view path, std::string_view corp_id) {
  if (path == "/health") return;
  const std::string tenant = text::lower(text::strip(corp_id));
  if (path.starts_with(kPortalPrefix)) {
    // Anyone may knock on the portal; that traffic must not empty the
    // buckets the corp's staff depend on.
    const double pburst = rate_setting("RATE_LIMIT_SENSITIVE_BURST", 300, 1.0);
    const double prps = rate_setting("RATE_LIMIT_SENSITIVE_RPS", 50, 0.1);
    if (!consume_token({tenant, "portal"}, pburst, prps)) throw rate_limited();
    return;
  }
  const double burst = rate_setting("RATE_LIMIT_BURST", 500, 1.0);
  const double rps = rate_setting("RATE_LIMIT_RPS", 100, 0.1);
  if (!consume_token({tenant, "gen"}, burst, rps)) throw rate_limited();
  for (std::string_view prefix : kSensitivePrefixes) {
    if (path.substr(0, prefix.size()) != prefix) continue;
    const double sburst = rate_setting("RATE_LIMIT_SENSITIVE_BURST", 300, 1.0);
    const double srps = rate_setting("RATE_LIMIT_SENSITIVE_RPS", 50, 0.1);
    if (!consume_token({tenant, "sens"}, sburst, srps)) throw rate_limited();
    return;
  }
}

namespace detail {

void set_rate_clock(RateClock clock) { clock_override() = std::move(clock); }

void reset_rate_state() {
  {
    std::lock_guard<std::mutex> g(rate_lock());
    buckets().clear();
  }
  std::lock_guard<std::mutex> g(warned_lock());
  warned().clear();
}

std::optional<double> bucket_tokens(const BucketKey& key) {
  std::lock_guard<std::mutex> g(rate_lock());
  auto it = buckets().find(map_key(key));
  if (it == buckets().end()) return std::nullopt;
  return it->second.tokens;
}

}  // namespace detail
}  // namespace tby::porchlight
