// The adapter of the family routes: households, guardians, custody links,
// media consent and pickup passes.
#include <array>
#include <utility>

#include "app/households/households.h"
#include "app/lanechart/lanechart.h"
#include "app/lanewise/lanewise_adapters.h"
#include "app/validation/validation_checks.h"

namespace tby::lanewise::detail {
namespace {

namespace hh = tby::households;

std::string_view path_id(const RouteRequest& r) {
  auto it = r.params.find("id");
  return it == r.params.end() ? std::string_view() : std::string_view(it->second);
}

// An empty result is the route's not-found error.
Value found_or(Value result, std::string_view code) {
  if (result.is_null() || result.empty()) throw NotFound(std::string(code));
  return result;
}

RouteValue list_households(const RouteRequest& r) {
  return scope_page(
      hh::list_households(r.corp_id,
                          {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at}),
      r.qs,
      {.substr = {{"name", "name"}},
       .int_fields = {{"open_balance_cents", "open_balance_cents"}},
       .known_at = r.as_known_at});
}

RouteValue create_household(const RouteRequest& r) {
  return hh::create_household(r.corp_id, s(r.body, "name"),
                              {.street_address = s(r.body, "street_address", ""),
                               .as_of = r.as_of,
                               .as_known_at = r.as_known_at,
                               .actor_role = r.role});
}

RouteValue get_household(const RouteRequest& r) {
  return found_or(
      hh::get_household(r.corp_id, path_id(r), {.as_of = r.as_of, .as_known_at = r.as_known_at}),
      hh::HOUSEHOLD_NOT_FOUND);
}

RouteValue delete_household(const RouteRequest& r) {
  return hh::delete_household(
      r.corp_id, path_id(r),
      {.actor_role = r.role, .as_of = r.as_of, .as_known_at = r.as_known_at});
}

RouteValue list_guardians(const RouteRequest& r) {
  return scope_page(hh::list_guardians(r.corp_id, {.limit = nullptr,
                                                   .actor_role = r.role,
                                                   .as_of = r.as_of,
                                                   .as_known_at = r.as_known_at}),
                    r.qs, {.substr = {{"last_name", "last_name"}}, .known_at = r.as_known_at});
}

RouteValue register_guardian(const RouteRequest& r) {
  if (r.body.is_object() && r.body.contains("household_id")) {
    validation::require_text(r.body["household_id"], hh::INVALID_HOUSEHOLD,
                             {.required = true,
                              .one_word = true,
                              .pattern = [](std::string_view id) {
                                return lanechart::is_entity_id(id, hh::HOUSEHOLD_PREFIX);
                              }});
  }
  const Value first = s(r.body, "first_name");
  const Value last = s(r.body, "last_name");
  const Value email = s(r.body, "email");
  const Value pin = s(r.body, "pickup_pin");
  return hh::register_guardian(r.corp_id, first, last, email, pin,
                               {.phone = s(r.body, "phone", ""),
                                .household_id = s(r.body, "household_id", ""),
                                .as_of = r.as_of,
                                .as_known_at = r.as_known_at,
                                .actor_role = r.role});
}

RouteValue get_guardian(const RouteRequest& r) {
  return found_or(hh::get_guardian(r.corp_id, path_id(r),
                                   {.actor_role = r.role,
                                    .as_of = r.as_of,
                                    .as_known_at = r.as_known_at}),
                  hh::GUARDIAN_NOT_FOUND);
}

RouteValue list_child_guardians(const RouteRequest& r) {
  return scope_page(
      hh::list_child_guardians(r.corp_id, path_id(r),
                               {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at}),
      r.qs,
      {.exact = {{"restriction_kind", "restriction_kind"}, {"relationship", "relationship"}},
       .bool_fields = {{"media_publish", "media_publish"}, {"financial_payer", "financial_payer"}},
       .known_at = r.as_known_at});
}

RouteValue link_child_guardian(const RouteRequest& r) {
  const Value guardian = s(r.body, "guardian_id");
  const Value household = s(r.body, "household_id");
  return hh::link_child_guardian(
      r.corp_id, Value(path_id(r)), guardian, household,
      {.relationship = s(r.body, "relationship", "parent"),
       .legal_custody = b(r.body, "legal_custody", true),
       .pickup_right = b(r.body, "pickup_right", true),
       .medical_consent = b(r.body, "medical_consent", true),
       .education_view = b(r.body, "education_view", true),
       .media_publish = b(r.body, "media_publish", false),
       .financial_payer = b(r.body, "financial_payer", false),
       .restriction_kind = s(r.body, "restriction_kind", "none"),
       .restriction_expires_at = s(r.body, "restriction_expires_at", ""),
       .court_document_id = s(r.body, "court_document_id", ""),
       .actor_role = r.role,
       .as_of = r.as_of,
       .as_known_at = r.as_known_at});
}

RouteValue revoke_media_consent(const RouteRequest& r) {
  return hh::revoke_media_consent(r.corp_id, Value(path_id(r)), s(r.body, "guardian_id"),
                                  {.reason = s(r.body, "reason", "guardian_opt_out"),
                                   .as_of = r.as_of,
                                   .as_known_at = r.as_known_at,
                                   .actor_role = r.role});
}

RouteValue list_pickup_passes(const RouteRequest& r) {
  return scope_page(
      hh::list_pickup_passes(r.corp_id,
                             {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at}),
      r.qs,
      {.exact = {{"child_id", "child_id"}, {"status", "status"}},
       .as_of = r.as_of,
       .known_at = r.as_known_at,
       .temporal = true});
}

RouteValue issue_pickup_pass(const RouteRequest& r) {
  const Value child = s(r.body, "child_id");
  const Value issuer = s(r.body, "issued_by_guardian_id");
  const Value delegate = s(r.body, "delegate_name");
  const Value code = s(r.body, "pass_code");
  const Value expires = s(r.body, "expires_at");
  return hh::issue_pickup_pass(
      r.corp_id, child, issuer, delegate, code, expires,
      {.as_of = r.as_of, .as_known_at = r.as_known_at, .actor_role = r.role});
}

RouteValue revoke_pickup_pass(const RouteRequest& r) {
  return hh::revoke_pickup_pass(r.corp_id, path_id(r),
                                {.reason = s(r.body, "reason", "revoked_by_guardian"),
                                 .as_of = r.as_of,
                                 .as_known_at = r.as_known_at,
                                 .actor_role = r.role});
}

struct Route {
  int route_no;
  RouteValue (*call)(const RouteRequest&);
};

constexpr std::array<Route, 13> kRoutes = {{
    {2, list_households},       {3, create_household},     {4, get_household},
    {5, delete_household},      {6, list_guardians},       {7, register_guardian},
    {8, get_guardian},          {9, list_child_guardians}, {10, link_child_guardian},
    {11, revoke_media_consent}, {12, list_pickup_passes},  {13, issue_pickup_pass},
    {14, revoke_pickup_pass},
}};

}  // namespace

RouteValue dispatch_families(const RouteRequest& r) {
  for (const Route& route : kRoutes) {
    if (route.route_no == r.route_no) return route.call(r);
  }
  throw InvalidValue("unknown_route");
}

}  // namespace tby::lanewise::detail
