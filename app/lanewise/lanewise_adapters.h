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

// Routes 2 to 14: households (list filtered by name substring and integer
// open_balance_cents; one household, not found "household_not_found";
// creation; deletion), guardians (list by last_name substring; one guardian,
// not found "guardian_not_found"; registration after the body household_id,
// when present, passed the household id pattern), a child's custody links
// (list with exact restriction_kind and relationship and boolean
// media_publish and financial_payer; the link; media-consent revocation) and
// pickup passes (a temporal list by exact child_id and status; issue;
// revocation). Absent body values take the operations' defaults.
// Throws: InvalidValue "unknown_route" for any other number; InvalidValue
// "invalid_household" for route 7's body household_id; the errors of the
// households operations and of scope_page unchanged.
RouteValue dispatch_families(const RouteRequest& r);

// Routes 15 to 18: the child list (a temporal page filtered by last_name
// substring, exact erasure_status and boolean legal_hold), registration, one
// child (not found "child_not_found") and the legal hold (absent legal_hold
// clears it).
// Throws: InvalidValue "unknown_route" for any other number; the errors of
// the children operations and of scope_page unchanged.
RouteValue dispatch_children(const RouteRequest& r);

// The built-in adapter of the area, or null when the area has none.
const Adapter* builtin_adapter(Area area);

}  // namespace tby::lanewise::detail
