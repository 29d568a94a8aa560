// Checks and clean-ups of values that leave the service's hands: the
// scrubber of the maps that are hashed, stored and published (audit details,
// domain event messages) here, and the single-value checks, masking and the
// log scrubber in validation_checks.h, which this header includes.
//
// Thread-safe: every function is pure.
//
// Scrubbed map: a new map, keys in the order given, in which
//   - every key and text is well-formed UTF-8 (an ill-formed run of bytes
//     becomes U+FFFD),
//   - bytes become their text form (b'...'),
//   - a value whose key names a secret (below) becomes kSecretMask, whatever
//     it held, at any depth of nested maps and lists,
//   - a map or list nested deeper than kMaxScrubDepth becomes kTooDeep,
// so that the sorted JSON writer accepts every result. Scrubbing a scrubbed
// map gives the same map again.
//
// A key names a secret when one of its words is pin, password, passwd,
// passcode, secret or token (or their plurals), or a word is accesskey, or
// two of its words in a row are access and key, pass and code, or wrapped and
// key (the second also as a plural). Words are the runs of ASCII letters and
// digits, also split where a lower-case letter or digit is followed by an
// upper-case one, compared without letter case: guardian_pin, pickup_pin,
// pass_code, pass_code_hash, access_key_hash, apiToken, X-Access-Key,
// wrapped_keys and client_secret name secrets; pinned, spin_speed,
// access_level, key_count, passport, vaccine_code and bypass_code do not.
//
// Error codes: WrongType "not_a_map" when the value to scrub is not a map.
#pragma once

#include <string_view>

#include "app/validation/validation_checks.h"
#include "platform/value/value.h"

namespace tby::validation {

// What a secret value is replaced by.
inline constexpr std::string_view kSecretMask = "***";
// What a container nested too deep is replaced by.
inline constexpr std::string_view kTooDeep = "[too deep]";
// Levels of nested maps and lists kept, the scrubbed map itself being level 1.
inline constexpr int kMaxScrubDepth = 64;

// True when the key names a secret (see the top of this file).
bool is_secret_key(std::string_view key);

// The scrubbed copy of `fields` (see the top of this file); the argument is
// not changed. An empty map gives an empty map.
// Throws: WrongType "not_a_map" when `fields` is not a map (null included).
Value scrub_dict(const Value& fields);

}  // namespace tby::validation
