// Per-corp rate limiting: token buckets in process memory, a general one per
// corp and a smaller sensitive one for the paths that expose children,
// guardians and erasure requests. Guardian portal requests (paths under
// "/api/portal/") spend only a bucket of their own per corp, sized by the
// sensitive settings, so that portal traffic from anywhere never cuts the
// corp's staff off.
//
// Bucket key: (tenant, class), tenant = the corp id trimmed and lower-cased,
// class "gen", "sens" or "portal". State: (tokens, last clock reading). A new bucket
// starts full; every charge first refills by the elapsed time times the rate
// (capped at the capacity, a negative elapsed time used as it is), then takes
// one whole token or refuses, and stores the reading either way.
//
// Settings, read at every charged request: RATE_LIMIT_BURST (500, floor 1),
// RATE_LIMIT_RPS (100, floor 0.1), RATE_LIMIT_SENSITIVE_BURST (300, floor 1),
// RATE_LIMIT_SENSITIVE_RPS (50, floor 0.1). Unset or empty: the default. A
// decimal number (surrounding whitespace allowed): the larger of it and the
// floor. Anything else: the default, with one warning on "tallowby.spa" per
// distinct bad value of a variable.
//
// Error codes: HttpError 429 "rate_limited" with Retry-After "1".
//
// Thread-safe: one process-wide lock guards the buckets; the clock and the
// environment are read outside it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tby::porchlight {

// The path prefixes that also charge the sensitive bucket (plain prefixes).
inline constexpr std::string_view kSensitivePrefixes[] = {"/api/children", "/api/guardians",
                                                          "/api/erasure-requests"};
// The paths that charge the portal bucket alone.
inline constexpr std::string_view kPortalPrefix = "/api/portal/";

// Not thread-safe (a plain value): one bucket's key.
struct BucketKey {
  std::string tenant;
  std::string bucket_class;  // "gen", "sens" or "portal"
};

// Takes one token from the bucket (created full), with capacity `burst` and
// refill `rps` per second: true when taken, false when less than one whole
// token was left. The bucket's state is stored in both cases.
bool consume_token(const BucketKey& key, double burst, double rps);

// Charges the corp's portal bucket alone for a portal path; otherwise its
// general bucket and, for a sensitive path, its sensitive bucket; nothing at
// all for the path "/health".
// Throws: HttpError 429 "rate_limited" (Retry-After "1") when a bucket
// refuses; the general token stays spent when the sensitive bucket refuses.
void check_rate_limits(std::string_view path, std::string_view corp_id);

// The value of a rate setting (see the top). Never throws but bad_alloc.
double rate_setting(const char* name, double fallback, double floor);

namespace detail {
// Seconds of a monotonic clock (tests).
using RateClock = std::function<double()>;
// Replaces the clock (an empty function restores the steady clock). Set it
// only while no request is charged.
void set_rate_clock(RateClock clock);
// Forgets every bucket and the warnings given (tests).
void reset_rate_state();
// The stored tokens of a bucket, or nullopt when it was never charged.
std::optional<double> bucket_tokens(const BucketKey& key);
}  // namespace detail

}  // namespace tby::porchlight
