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

// Routes 66 to 80: allergies, immunizations, medication authorizations and
// doses, incidents and the clearing of a medical exclusion (health.h).
// Throws: InvalidValue "unknown_route" for any other number; the errors of
// the health operations and of scope_page unchanged.
RouteValue dispatch_health(const RouteRequest& r);

// Routes 81 to 83 and 86 to 89: documents, observations and screenings
// (learning.h); a JSON null in tagged_child_ids, media_doc_ids or score_json
// is BadRequest "invalid_document", "invalid_observation" or
// "invalid_screening" with nothing called.
// Throws: InvalidValue "unknown_route" for any other number (84 and 85
// included); the errors of the learning operations and of scope_page.
RouteValue dispatch_learning(const RouteRequest& r);

// The built-in adapter of the area, or null when the area has none.
const Adapter* builtin_adapter(Area area);

}  // namespace tby::lanewise::detail
