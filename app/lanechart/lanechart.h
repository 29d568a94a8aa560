// The API's route table and matcher: 128 routes numbered 2 to 129, each with
// one method and one path pattern, and for the writing routes the body keys
// they accept and the optional fields that must be a single word.
//
// Thread-safe: the tables are immutable once built; every function is free of
// shared mutable state.
//
// Path pattern: segments separated by "/", beginning with "/api/". A segment
// written "{name}" is a placeholder (only "{id}" occurs, at most once per
// pattern); any other segment is literal. Matching:
//   - every trailing "/" of the path is dropped ("" and "/" stay "/");
//     nothing else is normalised: no percent-decoding, no case folding, no
//     collapsing of "//" or ".";
//   - the method must equal the row's exactly ("get", "HEAD", "PATCH" match
//     nothing);
//   - pattern and path must have the same number of segments, empty ones
//     included; a literal equals its segment exactly; a placeholder binds a
//     segment that is non-empty and not itself wrapped in braces ("{" alone
//     binds, "{x}" does not), and the bound text is kept as received.
// No path matches two rows of one method, so the first matching row is the
// only one. A path matching only under other methods is a 405 for the front
// end, one matching under none a 404: see allowed_methods.
//
// Error codes: BadRequest "unknown_field" (check_body_keys) and the code of
// the route's one-word table (validate_optional_one_word_body).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/value.h"

namespace tby::lanechart {

inline constexpr int kFirstRoute = 2;
inline constexpr int kLastRoute = 129;

// The methods the front end probes to build its Allow list, in Allow order.
inline constexpr std::array<std::string_view, 5> kProbeMethods = {"GET", "POST", "PUT", "PATCH",
                                                                  "DELETE"};

// Point-in-time keys every body may carry besides its route's own keys.
inline constexpr std::array<std::string_view, 2> kPointInTimeKeys = {"as_of", "as_known_at"};

// Path parameters: placeholder name to the segment it bound.
using RouteParams = std::map<std::string, std::string>;

struct RouteMatch {
  int route_no;
  RouteParams params;  // {"id": segment} for a "{id}" pattern; empty for a literal one
};

// The route of this exact method and path with its parameters, or nullopt
// (see the top of this file). Never throws but std::bad_alloc.
std::optional<RouteMatch> match_route(std::string_view method, std::string_view path);

// The probe methods, in kProbeMethods order, under which `path` has a route.
// Empty: the path is unknown (404); not empty but without the request's
// method: 405 with these methods (and OPTIONS) as Allow. Static views.
std::vector<std::string_view> allowed_methods(std::string_view path);

// Body key names; the views point into static data.
using KeySet = std::set<std::string_view, std::less<>>;

// The keys route `route_no` accepts in its body, or null when the route has
// no key list: every GET route, route 84 (raw document bytes) and any number
// that is no route. An empty set (routes 5, 56, 65, 121) is present: only the
// point-in-time keys pass. The set is shared and lives for the process.
const KeySet* allowed_body_keys(int route_no) noexcept;

// Refuses a body key that is neither in the route's key set nor a
// point-in-time key (exact, case-sensitive). Does nothing when the route has
// no key list or `body` is not a map.
// Throws: BadRequest "unknown_field" (the key is not named).
void check_body_keys(int route_no, const Value& body);

// One optional body field that must be a single word, with its error code.
struct OneWordField {
  std::string_view field;
  std::string_view code;
};

// The route's optional one-word fields in check order (18 routes have some);
// empty for every other number. Static views.
std::span<const OneWordField> optional_one_word_fields(int route_no) noexcept;

// For each listed field present in `body`, in check order: the value must be a
// non-empty text without whitespace (the system's 29 code points; U+200B and
// U+FEFF are not whitespace). Null, numbers, booleans, lists and maps fail.
// Nothing is trimmed or changed. Does nothing when `body` is not a map.
// Throws: BadRequest with the code of the first failing field.
void validate_optional_one_word_body(int route_no, const Value& body);

// True when `text` is exactly `prefix` + "-" + four or more ASCII digits
// ("STF-0001", "STF-10000"; not "STF-001", "STF-0001\n" or "stf-0001").
bool is_entity_id(std::string_view text, std::string_view prefix) noexcept;

namespace detail {

// One row of the route table. body_keys: the key names separated by single
// spaces, "" for an empty set, nullopt for no key list. one_word:
// "field=code" items separated by spaces, in check order.
struct RouteRow {
  int route_no;
  std::string_view method;
  std::string_view pattern;
  std::optional<std::string_view> body_keys;
  std::string_view one_word = {};
};

// The 128 rows in ascending route order; static data.
std::span<const RouteRow> route_patterns() noexcept;

// The parameters binding `path` to `pattern` (see the top of this file), or
// nullopt when they differ. The path is taken as given (not cleaned).
std::optional<RouteParams> match_segments(std::string_view pattern, std::string_view path);

}  // namespace detail
}  // namespace tby::lanechart
