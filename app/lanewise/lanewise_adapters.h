// The area adapters built into dispatch. Each turns one checked request into
// exactly one domain call and its result into the reply value:
//   - it tests the route number against its own routes by equality, in the
//     order of its route list; a number it does not own (also one inside its
//     range) is InvalidValue "unknown_route" and nothing is called;
//   - body values go to the operation unconverted (detail::s / b / i); an
//     absent key gives the route's default;
//   - list operations are called without a limit and their rows go through
//     detail::scope_page with the route's filters;
//   - a "not found" route turns an empty result (null or an empty map) into
//     NotFound with the route's code;
//   - nothing is caught: the operation's errors pass through unchanged.
// Module-private: dispatch uses them when no adapter is registered for the
// area (set_adapter overrides one).
//
// Thread-safe: the adapters keep no state and take no lock.
#pragma once

#include "app/lanewise/lanewise.h"

namespace tby::lanewise::detail {

// Routes 15 to 18: the child list (a temporal page filtered by last_name
// substring, exact erasure_status and boolean legal_hold), registration, one
// child (not found "child_not_found") and the legal hold (absent legal_hold
// clears it).
// Throws: InvalidValue "unknown_route" for any other number; the errors of
// the children operations and of scope_page unchanged.
RouteValue dispatch_children(const RouteRequest& r);

// Routes 19 to 33: rooms (a page filtered by the boolean allow_infant_mixing;
// creation; one room, not found "room_not_found"), the capacity forecast
// (below), the waitlist (a temporal page filtered exactly by room_id,
// priority_tier and status, in waitlist order; entry, offer, response),
// enrollments (a page filtered exactly by room_id and status; enrolment; one
// enrollment, not found "enrollment_not_found"; transition) and requirements
// (an enrollment's page filtered exactly by req_kind and status; receipt;
// waiver). Absent body values get the operations' own defaults; the four room
// integers arrive as null.
// The forecast (22), in this order: the room must exist now, else NotFound
// "room_not_found"; the query's as_of (BadRequest "missing_as_of"); the room
// must be visible at that as_of and the request's as_known_at, else
// "room_not_found"; the query's horizon_months (default 6, BadRequest
// "invalid_forecast" when blank or not digits); then the operation. Its page
// holds every row: total and limit the number of rows, offset 0; the query's
// paging keys are not read.
// Throws: InvalidValue "unknown_route" for any other number; the errors of
// the enrollment operations and of scope_page unchanged.
RouteValue dispatch_enrollment(const RouteRequest& r);

// The built-in adapter of the area, or null when the area has none.
const Adapter* builtin_adapter(Area area);

}  // namespace tby::lanewise::detail
