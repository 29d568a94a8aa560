// The request dispatch core: the checked hand-over of a matched API request
// from the HTTP front end to the area adapter of its route range, and the
// point-in-time stamps of a request. The readers, the list pipeline and the
// adapters themselves are this module's own (lanewise_internal.h).
//
// Thread-safe: dispatch and as_of_from keep no state; the test seam's slots
// are guarded by their own mutex.
//
// Query map: each query name to its texts in query-string order, empty texts
// kept; a present name has at least one text and every reader takes the
// FIRST. Stamps (as_of, as_known_at): texts, "" for not given; a given stamp
// must pass rowshape::parse_iso and is passed on exactly as received.
//
// Range table of the hand-over (lanewise_dispatch.cc): a route goes to the
// first area whose upper bound it does not exceed: families 14, children 18,
// enrollment 33, staff 44, attendance and care 65, health 80, learning 89,
// billing 102, nutrition 109, and comms / compliance / portal / tallies for
// the rest (the only area that also receives the request headers). Numbers
// that no route serves through dispatch (below 2, above 129, and 84 and 85,
// the front end's own document-byte routes) and areas without an adapter yet
// end in InvalidValue "unknown_route" without reaching an adapter.
//
// Error codes: BadRequest "unknown_field", the one-word codes of the route
// table, "invalid_as_of"; InvalidValue "invalid_as_of" (parse_iso),
// "unknown_route"; the adapters' errors unchanged (the readers' codes are
// listed in lanewise_internal.h).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/lanechart/lanechart.h"
#include "app/rowshape/rowshape.h"
#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::lanewise {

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

// Thread-safe as a value. An adapter that a test puts in place of an area's.
using Adapter = std::function<RouteValue(const RouteRequest&)>;

// Test seam: until removed, requests of `area` go to `adapter` instead of the
// area's own adapter (or of none); an empty function removes it. Production
// code never calls this. Safe against concurrent dispatch, which uses the
// adapter it found when the request was handed over.
void set_adapter_for_testing(Area area, Adapter adapter);

}  // namespace tby::lanewise
