// The adapter of the family routes: households, guardians, custody links,
// media consent and pickup passes.
#include <array>

#include "app/households/households.h"
#include "app/lanechart/lanechart.h"
#include "app/lanewise/lanewise_internal.h"
#include "app/validation/validation_checks.h"

namespace tby::lanewise::detail {
namespace {

namespace hh = tby::households;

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
  return hh::create_household(r.corp_id, body_or(r.body, "name", ""),
                              {.street_address = body_or(r.body, "street_address", ""),
                               .as_of = r.as_of,
                               .as_known_at = r.as_known_at,
                               .actor_role = r.role});
}

RouteValue get_household(const RouteRequest& r) {
  return or_not_found(
      hh::get_household(r.corp_id, path_id(r), {.as_of = r.as_of, .as_known_at = r.as_known_at}),
      hh::kHouseholdNotFound);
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

// A body household_id must have the id's form before anything is registered;
// the operation gets the value as given.
RouteValue register_guardian(const RouteRequest& r) {
  if (r.body.is_object() && r.body.contains("household_id")) {
    validation::require_text(r.body["household_id"], hh::kInvalidHousehold,
                             {.required = true,
                              .one_word = true,
                              .pattern = [](std::string_view id) {
                                return lanechart::is_entity_id(id, hh::HOUSEHOLD_PREFIX);
                              }});
  }
  return hh::register_guardian(r.corp_id, body_or(r.body, "first_name", ""),
                               body_or(r.body, "last_name", ""), body_or(r.body, "email", ""),
                               body_or(r.body, "pickup_pin", ""),
                               {.phone = body_or(r.body, "phone", ""),
                                .household_id = body_or(r.body, "household_id", ""),
                                .as_of = r.as_of,
                                .as_known_at = r.as_known_at,
                                .actor_role = r.role});
}

RouteValue get_guardian(const RouteRequest& r) {
  return or_not_found(
      hh::get_guardian(r.corp_id, path_id(r),
                       {.actor_role = r.role, .as_of = r.as_of, .as_known_at = r.as_known_at}),
      hh::kGuardianNotFound);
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
  return hh::link_child_guardian(
      r.corp_id, Value(path_id(r)), body_or(r.body, "guardian_id", ""),
      body_or(r.body, "household_id", ""),
      {.relationship = body_or(r.body, "relationship", "parent"),
       .legal_custody = body_or(r.body, "legal_custody", true),
       .pickup_right = body_or(r.body, "pickup_right", true),
       .medical_consent = body_or(r.body, "medical_consent", true),
       .education_view = body_or(r.body, "education_view", true),
       .media_publish = body_or(r.body, "media_publish", false),
       .financial_payer = body_or(r.body, "financial_payer", false),
       .restriction_kind = body_or(r.body, "restriction_kind", "none"),
       .restriction_expires_at = body_or(r.body, "restriction_expires_at", ""),
       .court_document_id = body_or(r.body, "court_document_id", ""),
       .actor_role = r.role,
       .as_of = r.as_of,
       .as_known_at = r.as_known_at});
}

RouteValue revoke_media_consent(const RouteRequest& r) {
  return hh::revoke_media_consent(r.corp_id, Value(path_id(r)), body_or(r.body, "guardian_id", ""),
                                  {.reason = body_or(r.body, "reason", "guardian_opt_out"),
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
  return hh::issue_pickup_pass(
      r.corp_id, body_or(r.body, "child_id", ""), body_or(r.body, "issued_by_guardian_id", ""),
      body_or(r.body, "delegate_name", ""), body_or(r.body, "pass_code", ""),
      body_or(r.body, "expires_at", ""),
      {.as_of = r.as_of, .as_known_at = r.as_known_at, .actor_role = r.role});
}

RouteValue revoke_pickup_pass(const RouteRequest& r) {
  return hh::revoke_pickup_pass(r.corp_id, path_id(r),
                                {.reason = body_or(r.body, "reason", "revoked_by_guardian"),
                                 .as_of = r.as_of,
                                 .as_known_at = r.as_known_at,
                                 .actor_role = r.role});
}

constexpr std::array<RouteEntry, 13> kRoutes = {{
    {lanechart::kRouteListHouseholds, list_households},
    {lanechart::kRouteCreateHousehold, create_household},
    {lanechart::kRouteGetHousehold, get_household},
    {lanechart::kRouteDeleteHousehold, delete_household},
    {lanechart::kRouteListGuardians, list_guardians},
    {lanechart::kRouteRegisterGuardian, register_guardian},
    {lanechart::kRouteGetGuardian, get_guardian},
    {lanechart::kRouteListChildGuardians, list_child_guardians},
    {lanechart::kRouteLinkChildGuardian, link_child_guardian},
    {lanechart::kRouteRevokeMediaConsent, revoke_media_consent},
    {lanechart::kRouteListPickupPasses, list_pickup_passes},
    {lanechart::kRouteIssuePickupPass, issue_pickup_pass},
    {lanechart::kRouteRevokePickupPass, revoke_pickup_pass},
}};

}  // namespace

RouteValue dispatch_families(const RouteRequest& r) { return run_route(kRoutes, r); }

}  // namespace tby::lanewise::detail
