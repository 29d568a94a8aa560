// The adapter of the child routes.
#include <array>

#include "app/children/children.h"
#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise::detail {
namespace {

RouteValue list_children(const RouteRequest& r) {
  std::vector<Value> rows = children::list_children(
      r.corp_id,
      {.limit = nullptr, .actor_role = r.role, .as_of = r.as_of, .as_known_at = r.as_known_at});
  return scope_page(std::move(rows), r.qs,
                    {.exact = {{"erasure_status", "erasure_status"}},
                     .substr = {{"last_name", "last_name"}},
                     .bool_fields = {{"legal_hold", "legal_hold"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

RouteValue register_child(const RouteRequest& r) {
  return children::register_child(r.corp_id, body_or(r.body, "first_name", ""),
                                  body_or(r.body, "last_name", ""), body_or(r.body, "dob", ""),
                                  {.gestational_weeks = body_or(r.body, "gestational_weeks", 40),
                                   .primary_language = body_or(r.body, "primary_language", "en"),
                                   .medical_notes = body_or(r.body, "medical_notes", ""),
                                   .as_of = r.as_of,
                                   .as_known_at = r.as_known_at,
                                   .actor_role = r.role});
}

RouteValue get_child(const RouteRequest& r) {
  return or_not_found(
      children::get_child(r.corp_id, path_id(r),
                          {.actor_role = r.role, .as_of = r.as_of, .as_known_at = r.as_known_at}),
      children::kChildNotFound);
}

// Without legal_hold the hold is cleared.
RouteValue set_child_legal_hold(const RouteRequest& r) {
  return children::set_child_legal_hold(r.corp_id, path_id(r), body_or(r.body, "legal_hold", false),
                                        {.reason = body_or(r.body, "reason", ""),
                                         .actor_role = r.role,
                                         .as_of = r.as_of,
                                         .as_known_at = r.as_known_at});
}

constexpr std::array<RouteEntry, 4> kRoutes = {{
    {lanechart::kRouteListChildren, list_children},
    {lanechart::kRouteRegisterChild, register_child},
    {lanechart::kRouteGetChild, get_child},
    {lanechart::kRouteSetChildLegalHold, set_child_legal_hold},
}};

}  // namespace

RouteValue dispatch_children(const RouteRequest& r) { return run_route(kRoutes, r); }

}  // namespace tby::lanewise::detail
