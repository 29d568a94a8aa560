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

// Routes 34 to 44: staff list (a page filtered by exact role_title and
// status), registration, one member (not found "staff_not_found"), status,
// clearance list (exact clearance_kind, substring certificate_no), upsert
// (a body staff_id must repeat the path id: "invalid_clearance" as the
// validation error when malformed, as BadRequest when another), eligibility,
// briefing (a missing room_id is "room_not_found", one that is no text
// BadRequest "invalid_briefing", each "staff_not_found" first when the
// member is not stored), shift list (temporal page, exact room_id and status,
// query active_only true/false), clock-in and clock-out.
// Throws: InvalidValue "unknown_route" for any other number; BadRequest
// "invalid_request" for a malformed active_only; the errors of the staff
// operations, of scope_page and of the store unchanged.
RouteValue dispatch_staff(const RouteRequest& r);

// The built-in adapter of the area, or null when the area has none.
const Adapter* builtin_adapter(Area area);

}  // namespace tby::lanewise::detail
