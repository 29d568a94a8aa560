// What the area adapters of this module share, for this module alone: the
// query and body readers, the list pipeline, the route table of an adapter,
// and the adapters the dispatch table points at.
//
// An adapter (lanewise_<area>.cc) turns one checked request into exactly one
// domain call and its result into the reply value:
//   - a table {route constant, named function} holds its routes; run_route
//     calls the entry of the request's route, and a number the table does
//     not hold (also one inside the area's range) is InvalidValue
//     "unknown_route" with nothing called;
//   - body values go to the operation unconverted (body_or); an absent key
//     gives the route's default;
//   - list operations are called without a limit and their rows go through
//     scope_page with the route's filters;
//   - a "not found" route turns an empty result into NotFound with the
//     route's code (or_not_found);
//   - nothing is caught: the operation's errors pass through unchanged.
//
// Thread-safe: everything here is free of state.
//
// Error codes of the readers: BadRequest "invalid_as_of", "missing_as_of",
// "invalid_limit", "invalid_offset", "invalid_request" and the callers'
// codes; InvalidValue "invalid_as_of" (parse_iso), "invalid_request" (integer
// filters), "unknown_route"; the errors of cloudhold::get_default_list_limit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lanewise/lanewise.h"

namespace tby::lanewise::detail {

// ---- the adapters ------------------------------------------------------------

// One route of an adapter: its constant (lanechart::kRoute...) and the
// function that carries it out.
using RouteFn = RouteValue (*)(const RouteRequest&);
struct RouteEntry {
  int route_no;
  RouteFn run;
};

// The result of the entry of r.route_no in `routes`.
// Throws: InvalidValue "unknown_route" when `routes` has no such entry; the
// entry's errors unchanged.
RouteValue run_route(std::span<const RouteEntry> routes, const RouteRequest& r);

// The area adapters, one per file lanewise_<area>.cc, each defined once its
// area is built and then named in the dispatch table (lanewise_dispatch.cc).
// Throws: as run_route.
RouteValue dispatch_families(const RouteRequest& r);                 // 2 .. 14
RouteValue dispatch_children(const RouteRequest& r);                 // 15 .. 18
RouteValue dispatch_enrollment(const RouteRequest& r);               // 19 .. 33
RouteValue dispatch_staff(const RouteRequest& r);                    // 34 .. 44
RouteValue dispatch_attendance_care(const RouteRequest& r);          // 45 .. 65
RouteValue dispatch_health(const RouteRequest& r);                   // 66 .. 80
RouteValue dispatch_learning(const RouteRequest& r);                 // 81 .. 89
RouteValue dispatch_billing(const RouteRequest& r);                  // 90 .. 102
RouteValue dispatch_nutrition(const RouteRequest& r);                // 103 .. 109
RouteValue dispatch_comms_compliance_portal(const RouteRequest& r);  // 110 .. 129

// The care half of dispatch_attendance_care: routes 57 .. 65
// (lanewise_care.cc).
std::span<const RouteEntry> care_routes();

// The thirds of dispatch_comms_compliance_portal, one file each: messages,
// the digest and the tallies (110 .. 112, 129; lanewise_comms.cc), compliance
// (113 .. 123; lanewise_compliance.cc) and the guardian portal (124 .. 128;
// lanewise_portal.cc).
std::span<const RouteEntry> comms_routes();
std::span<const RouteEntry> compliance_routes();
std::span<const RouteEntry> portal_routes();

// The guardian's access key of a portal request: the first X-Access-Key
// header (name in any letter case), trimmed; "" when there is none.
std::string extract_portal_key(const Headers& headers);

// ---- readers -----------------------------------------------------------------

// The path id ("" when the route has none); the matcher supplies it for
// every route with "{id}". The view lives as long as r.params.
std::string_view path_id(const RouteRequest& r);

// The body's value of `key` when the body is a map holding it (null
// included), unconverted and unchecked; otherwise `fallback`.
Value body_or(const Value& body, std::string_view key, Value fallback);

// `result` unless it is empty (null or an empty map).
// Throws: NotFound `code` for an empty result.
Value or_not_found(Value result, std::string_view code);

// The first text of `key`, or "" when absent. The view lives as long as qs.
std::string_view q1(const QueryMap& qs, std::string_view key);

// nullopt when `key` is absent; true / false for the first text, trimmed and
// lower-cased, being "true" / "false".
// Throws: BadRequest `code` for anything else, the empty text included.
std::optional<bool> q_bool_opt(const QueryMap& qs, std::string_view key,
                               std::string_view code = "invalid_request");

// (limit, offset) of a list page. An absent "limit" is
// cloudhold::get_default_list_limit(); an absent "offset" is 0. Present
// values are read untrimmed by rowshape::validate_limit / validate_offset.
// Throws: BadRequest "invalid_limit" / "invalid_offset" (cause kept) for a
// blank value or one the validators refuse; get_default_list_limit's errors.
std::pair<std::int64_t, std::int64_t> q_limit_offset(const QueryMap& qs);

// The integer of `key`: a first text of ASCII decimal digits only (untrimmed)
// by its value through validation::require_strict_int. Absent: `fallback`
// when given.
// Throws: BadRequest `code` (cause kept) when absent without fallback, blank,
// or not a digit run within the 64-bit range.
std::int64_t q_int(const QueryMap& qs, std::string_view key, std::string_view code,
                   std::optional<std::int64_t> fallback = std::nullopt);

// The digit run as an integer, or the text itself when it is not a run of
// ASCII digits within the 64-bit range (which require_strict_int refuses).
Value query_int_value(std::string_view text);

// The query's as_of, trimmed.
// Throws: BadRequest "missing_as_of" when absent or blank; InvalidValue
// "invalid_as_of" from parse_iso.
std::string require_as_of(const QueryMap& qs);

// The staff and invoice id patterns: the prefix, "-" and four or more ASCII
// digits, the whole text (lanechart::is_entity_id).
bool stf_id_re(std::string_view text);
bool inv_id_re(std::string_view text);

// Nothing when `body` lacks `field`; otherwise its value must pass
// validation::require_text with `code`, required, one_word and `pattern`,
// and the text must equal `expected`.
// Throws: InvalidValue `code` from require_text; BadRequest `code` when the
// text differs from `expected`.
void assert_optional_body_id(const Value& body, std::string_view field, std::string_view expected,
                             const std::function<bool(std::string_view)>& pattern,
                             std::string_view code);

// ---- the list pipeline -------------------------------------------------------

// One filter pair: a query key and the record field it filters on.
struct FilterPair {
  std::string_view key;
  std::string_view field;
};

struct ScopeOptions {
  std::vector<FilterPair> exact = {};        // text form equals the trimmed value
  std::vector<FilterPair> substr = {};       // lower-cased text form contains it
  std::vector<FilterPair> bool_fields = {};  // field's truth equals true/false
  std::vector<FilterPair> int_fields = {};   // field's integer equals the value
  std::string_view as_of = {};               // the request's stamps (as_of_from)
  std::string_view known_at = {};
  bool temporal = false;  // as_of bounds visibility too
};

// The text form a filter compares: text_form of the value, "" for an empty
// value (absent, null, "", 0, false, [], {}).
std::string filter_text(const Value* field);

// The integer an integer filter compares, or nullopt when the field has none
// (a text with other characters than ASCII digits, a list, a map, a
// non-finite float): empty values 0, true 1, floats cut toward zero, digit
// texts by their value.
std::optional<std::int64_t> filter_int(const Value* field);

// The records passing the filters, kinds in the order exact, substr,
// bool_fields, int_fields, each kind's pairs in order.
// Throws: BadRequest "invalid_request" for a boolean value other than
// true/false or a blank integer value; InvalidValue "invalid_request" from
// require_strict_int. An exact or substring value of white space only
// returns the empty list at once, before any later pair is read.
std::vector<Value> filter_by_specs(std::vector<Value> rows, const QueryMap& qs,
                                   const ScopeOptions& spec);

// The list pipeline: paging values, visibility (known-at bound, and the as-of
// bound when temporal), filters, the search "q", then the page. A search of
// white space only gives the empty page with total 0.
// Throws: the errors of q_limit_offset first, then rowshape::visible_at's
// InvalidValue "invalid_as_of", then filter_by_specs's.
ListResult scope_page(std::vector<Value> rows, const QueryMap& qs, const ScopeOptions& opts = {});

}  // namespace tby::lanewise::detail
