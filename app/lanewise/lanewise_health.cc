// The adapter of the health routes.
#include <array>

#include "app/health/health.h"
#include "app/lanewise/lanewise_adapters.h"

namespace tby::lanewise::detail {
namespace {

std::string_view path_id(const RouteRequest& r) {
  auto it = r.params.find("id");
  return it == r.params.end() ? std::string_view() : std::string_view(it->second);
}

health::ListOptions child_list(const RouteRequest& r) {
  return {.child_id = q1(r.qs, "child_id"),
          .limit = nullptr,
          .as_of = r.as_of,
          .as_known_at = r.as_known_at};
}

// Allergies, immunizations and authorizations are standing facts: their
// lists are bounded by as_known_at only.
RouteValue list_allergies(const RouteRequest& r) {
  return scope_page(
      health::list_allergies(r.corp_id, child_list(r)), r.qs,
      {.exact = {{"child_id", "child_id"}, {"severity", "severity"}}, .known_at = r.as_known_at});
}

RouteValue register_allergy(const RouteRequest& r) {
  return health::register_allergy(r.corp_id, s(r.body, "child_id"), s(r.body, "allergen"),
                                  s(r.body, "severity"), s(r.body, "reaction_plan"),
                                  {.epipen_required = b(r.body, "epipen_required", false),
                                   .epipen_expires_at = s(r.body, "epipen_expires_at", ""),
                                   .as_of = r.as_of,
                                   .as_known_at = r.as_known_at,
                                   .actor_role = r.role});
}

RouteValue list_immunizations(const RouteRequest& r) {
  return scope_page(health::list_immunizations(r.corp_id, child_list(r)), r.qs,
                    {.exact = {{"child_id", "child_id"}, {"exemption_kind", "exemption_kind"}},
                     .known_at = r.as_known_at});
}

RouteValue record_immunization(const RouteRequest& r) {
  return health::record_immunization(r.corp_id, s(r.body, "child_id"), s(r.body, "vaccine_code"),
                                     {.dose_no = i(r.body, "dose_no", 1),
                                      .administered_date = s(r.body, "administered_date", ""),
                                      .exemption_kind = s(r.body, "exemption_kind", "none"),
                                      .grace_expires_at = s(r.body, "grace_expires_at", ""),
                                      .as_of = r.as_of,
                                      .as_known_at = r.as_known_at,
                                      .actor_role = r.role});
}

RouteValue list_medication_authorizations(const RouteRequest& r) {
  return scope_page(health::list_medication_authorizations(r.corp_id, child_list(r)), r.qs,
                    {.exact = {{"child_id", "child_id"}}, .known_at = r.as_known_at});
}

RouteValue authorize_medication(const RouteRequest& r) {
  return health::authorize_medication(r.corp_id, s(r.body, "child_id"), s(r.body, "med_name"),
                                      s(r.body, "dosage"), s(r.body, "route"),
                                      i(r.body, "min_interval_hours", nullptr),
                                      i(r.body, "max_daily_doses", nullptr),
                                      {.requires_witness = b(r.body, "requires_witness", true),
                                       .expires_at = s(r.body, "expires_at", ""),
                                       .guardian_id = s(r.body, "guardian_id", ""),
                                       .prescriber_name = s(r.body, "prescriber_name", ""),
                                       .as_of = r.as_of,
                                       .as_known_at = r.as_known_at,
                                       .actor_role = r.role});
}

// The child narrows the log in the operation; the page filters by
// authorization.
RouteValue list_mar_logs(const RouteRequest& r) {
  return scope_page(health::list_mar_logs(r.corp_id, child_list(r)), r.qs,
                    {.exact = {{"med_auth_id", "med_auth_id"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

// The route takes no note; the log's note stays empty.
RouteValue administer_medication(const RouteRequest& r) {
  return health::administer_medication(r.corp_id, s(r.body, "med_auth_id"),
                                       s(r.body, "administering_staff_id"),
                                       {.witness_staff_id = s(r.body, "witness_staff_id", ""),
                                        .dose_given = s(r.body, "dose_given", ""),
                                        .note = "",
                                        .as_of = r.as_of,
                                        .as_known_at = r.as_known_at,
                                        .actor_role = r.role});
}

RouteValue list_incidents(const RouteRequest& r) {
  return scope_page(
      health::list_incidents(r.corp_id,
                             {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at}),
      r.qs,
      {.exact = {{"child_id", "child_id"},
                 {"incident_kind", "incident_kind"},
                 {"status", "status"}},
       .as_of = r.as_of,
       .known_at = r.as_known_at,
       .temporal = true});
}

RouteValue report_incident(const RouteRequest& r) {
  return health::report_incident(r.corp_id, s(r.body, "child_id"), s(r.body, "incident_kind"),
                                 s(r.body, "summary"), s(r.body, "action_taken"),
                                 {.other_child_id = s(r.body, "other_child_id", ""),
                                  .temp_tenths_f = i(r.body, "temp_tenths_f", 0),
                                  .room_id = s(r.body, "room_id", ""),
                                  .as_of = r.as_of,
                                  .as_known_at = r.as_known_at,
                                  .actor_role = r.role});
}

RouteValue get_incident(const RouteRequest& r) {
  Value incident =
      health::get_incident(r.corp_id, path_id(r), {.as_of = r.as_of, .as_known_at = r.as_known_at});
  if (incident.is_null() || incident.empty()) {
    throw NotFound(std::string(health::kIncidentNotFound));
  }
  return incident;
}

health::ChangeOptions change(const RouteRequest& r) {
  return {.as_of = r.as_of, .as_known_at = r.as_known_at, .actor_role = r.role};
}

RouteValue acknowledge_incident(const RouteRequest& r) {
  return health::acknowledge_incident(r.corp_id, path_id(r), s(r.body, "guardian_id"), change(r));
}

RouteValue close_incident(const RouteRequest& r) {
  return health::close_incident(r.corp_id, path_id(r), s(r.body, "resolution_note"), change(r));
}

RouteValue reopen_incident(const RouteRequest& r) {
  return health::reopen_incident(r.corp_id, path_id(r), s(r.body, "reason"), change(r));
}

RouteValue clear_medical_exclusion(const RouteRequest& r) {
  return health::clear_medical_exclusion(r.corp_id, path_id(r), s(r.body, "reason"), change(r));
}

struct Route {
  int route_no;
  RouteValue (*run)(const RouteRequest&);
};

constexpr std::array<Route, 15> kRoutes = {{
    {66, list_allergies},
    {67, register_allergy},
    {68, list_immunizations},
    {69, record_immunization},
    {70, list_medication_authorizations},
    {71, authorize_medication},
    {72, list_mar_logs},
    {73, administer_medication},
    {74, list_incidents},
    {75, report_incident},
    {76, get_incident},
    {77, acknowledge_incident},
    {78, close_incident},
    {79, reopen_incident},
    {80, clear_medical_exclusion},
}};

}  // namespace

RouteValue dispatch_health(const RouteRequest& r) {
  for (const Route& route : kRoutes) {
    if (route.route_no == r.route_no) return route.run(r);
  }
  throw InvalidValue("unknown_route");
}

}  // namespace tby::lanewise::detail
