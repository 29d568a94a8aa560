// The request dispatch core: the values every API request passes through on
// its way from the HTTP front end to a domain operation (query and body
// readers, point-in-time stamps), the dispatch entry that checks a matched
// request and hands it to the area adapter of its route range, and the list
// pipeline that scopes, filters and pages list results.
//
// Thread-safe: the readers, the list pipeline and dispatch keep no state; the
// adapter table is guarded by its own mutex (see set_adapter).
//
// Query map: each query name to its texts in query-string order, empty texts
// kept; a present name has at least one text and every reader takes the
// FIRST. Stamps (as_of, as_known_at): texts, "" for not given; a given stamp
// must pass rowshape::parse_iso and is passed on exactly as received.
//
// Range table of the hand-over: a route goes to the first area whose upper
// bound it does not exceed: families 14, children 18, enrollment 33, staff
// 44, attendance and care 65, health 80, learning 89, billing 102, nutrition
// 109, and comms / compliance / portal / tallies for the rest (the only area
// that also receives the request headers). An area is served by the adapter
// registered for it (set_adapter), else by its built-in adapter (children,
// health, learning; lanewise_adapters.h). Numbers that no route serves
// through dispatch (below 2, above 129, and 84 and 85, the front end's own
// document-byte routes) and areas with neither end in InvalidValue
// "unknown_route" without reaching an adapter.
//
// Error codes: BadRequest "unknown_field", the one-word codes of the route
// table, "invalid_as_of", "missing_as_of", "invalid_limit", "invalid_offset",
// "invalid_request" and the callers' codes; InvalidValue "invalid_as_of"
// (parse_iso), "invalid_request" (integer filters), "unknown_route"; the
// errors of cloudhold::get_default_list_limit and of the adapters unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/lanechart/lanechart.h"
#include "app/rowshape/rowshape.h"
#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::lanewise {

using tby::BadRequest;
using ListResult = rowshape::ListResult;

using QueryMap = std::map<std::string, std::vector<std::string>, std::less<>>;
using PathParams = lanechart::RouteParams;
// Request headers, names as received.
using Headers = std::map<std::string, std::string, std::less<>>;

// What an adapter answers: a list page, or the domain operation's result.
using RouteValue = std::variant<Value, ListResult>;

struct DispatchResult {
  RouteValue value;   // the adapter's value, unchanged
  std::string as_of;  // the as_of handed to the adapter
};

// One checked request as an adapter receives it; the views stay valid for the
// adapter call.
struct RouteRequest {
  int route_no;
  const PathParams& params;
  const QueryMap& qs;
  const Value& body;
  std::string_view role;
  std::string_view corp_id;
  std::string_view as_of;
  std::string_view as_known_at;
  const Headers* headers;  // set only for Area::kCommsCompliancePortal
};

// Thread-safe as a value. An area adapter: one domain call per route.
using Adapter = std::function<RouteValue(const RouteRequest&)>;

enum class Area {
  kFamilies,
  kChildren,
  kEnrollment,
  kStaff,
  kAttendanceCare,
  kHealth,
  kLearning,
  kBilling,
  kNutrition,
  kCommsCompliancePortal,
};

// The area of the range table for `route_no` (any integer).
Area area_for_route(int route_no) noexcept;

// Registers the adapter of `area`, replacing any before it and taking the
// place of the area's built-in adapter; an empty function removes the
// registered one, so that the area falls back to its built-in adapter (or,
// without one, to "unknown_route"). Meant for start-up; safe against
// concurrent dispatch, which uses the adapter it found when the request was
// handed over.
void set_adapter(Area area, Adapter adapter);

// The checked hand-over of one matched API request, in this order: body keys
// (lanechart::check_body_keys), optional one-word fields
// (lanechart::validate_optional_one_word_body), stamps (as_of_from), then the
// adapter of the route's range. Nothing is caught.
// Throws: BadRequest "unknown_field" or a one-word code; the stamp errors of
// as_of_from; InvalidValue "unknown_route" (see the top of this file); the
// adapter's errors.
DispatchResult dispatch(int route_no, const PathParams& params, const QueryMap& qs,
                        const Value& body, std::string_view role, std::string_view corp_id,
                        const Headers& headers);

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
  bool temporal = false;                     // as_of bounds visibility too
};

namespace detail {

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

struct Stamps {
  std::string as_of;
  std::string as_known_at;
};

// The request's stamps: each the query's first text when not empty, else the
// body's value when it is text, else "". Every present candidate is checked,
// in the order query as_of, query as_known_at, body as_of, body as_known_at,
// the losing ones too. `body` may be any value; only a map holds keys.
// Throws: BadRequest "invalid_as_of" for a present candidate that is not text
// or is blank (a body null included); InvalidValue "invalid_as_of" from
// parse_iso for a text it refuses.
Stamps as_of_from(const QueryMap& qs, const Value& body);

// The query's as_of, trimmed.
// Throws: BadRequest "missing_as_of" when absent or blank; InvalidValue
// "invalid_as_of" from parse_iso.
std::string require_as_of(const QueryMap& qs);

// The body's value of `key` when the body is a map holding it (null
// included), unconverted and unchecked; otherwise `fallback`.
Value s(const Value& body, std::string_view key, Value fallback = "");
Value b(const Value& body, std::string_view key, Value fallback);
Value i(const Value& body, std::string_view key, Value fallback);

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

}  // namespace detail
}  // namespace tby::lanewise
