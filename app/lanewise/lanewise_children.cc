// The adapter of the child routes.
#include "app/children/children.h"
#include "app/lanewise/lanewise_adapters.h"

namespace tby::lanewise::detail {
namespace {

// The path id; the matcher supplies it for every route with "{id}".
std::string_view path_id(const RouteRequest& r) {
  auto it = r.params.find("id");
  return it == r.params.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

RouteValue dispatch_children(const RouteRequest& r) {
  if (r.route_no == 15) {
    std::vector<Value> rows = children::list_children(
        r.corp_id, {.limit = nullptr, .actor_role = r.role, .as_of = r.as_of,
                    .as_known_at = r.as_known_at});
    return scope_page(std::move(rows), r.qs,
                      {.exact = {{"erasure_status", "erasure_status"}},
                       .substr = {{"last_name", "last_name"}},
                       .bool_fields = {{"legal_hold", "legal_hold"}},
                       .as_of = r.as_of,
                       .known_at = r.as_known_at,
                       .temporal = true});
  }
  if (r.route_no == 16) {
    const Value first = s(r.body, "first_name");
    const Value last = s(r.body, "last_name");
    const Value dob = s(r.body, "dob");
    return children::register_child(
        r.corp_id, first, last, dob,
        {.gestational_weeks = i(r.body, "gestational_weeks", 40),
         .primary_language = s(r.body, "primary_language", "en"),
         .medical_notes = s(r.body, "medical_notes", ""),
         .as_of = r.as_of,
         .as_known_at = r.as_known_at,
         .actor_role = r.role});
  }
  if (r.route_no == 17) {
    Value child = children::get_child(
        r.corp_id, path_id(r), {.actor_role = r.role, .as_of = r.as_of, .as_known_at = r.as_known_at});
    if (child.is_null() || child.empty()) throw NotFound("child_not_found");
    return child;
  }
  if (r.route_no == 18) {
    const Value hold = b(r.body, "legal_hold", false);
    return children::set_child_legal_hold(
        r.corp_id, path_id(r), hold,
        {.reason = s(r.body, "reason", ""),
         .actor_role = r.role,
         .as_of = r.as_of,
         .as_known_at = r.as_known_at});
  }
  throw InvalidValue("unknown_route");
}

const Adapter* builtin_adapter(Area area) {
  static const Adapter children_adapter = dispatch_children;
  static const Adapter health_adapter = dispatch_health;
  static const Adapter learning_adapter = dispatch_learning;
  switch (area) {
    case Area::kChildren:
      return &children_adapter;
    case Area::kHealth:
      return &health_adapter;
    case Area::kLearning:
      return &learning_adapter;
    default:
      return nullptr;
  }
}

}  // namespace tby::lanewise::detail
