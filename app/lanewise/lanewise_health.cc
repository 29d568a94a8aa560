// The adapter of the health routes.
#include <array>

#include "app/health/health.h"
#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise::detail {
namespace {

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
  return health::register_allergy(r.corp_id, body_or(r.body, "child_id", ""),
                                  body_or(r.body, "allergen", ""), body_or(r.body, "severity", ""),
                                  body_or(r.body, "reaction_plan", ""),
                                  {.epipen_required = body_or(r.body, "epipen_required", false),
                                   .epipen_expires_at = body_or(r.body, "epipen_expires_at", ""),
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
  return health::record_immunization(r.corp_id, body_or(r.body, "child_id", ""),
                                     body_or(r.body, "vaccine_code", ""),
                                     {.dose_no = body_or(r.body, "dose_no", 1),
                                      .administered_date = body_or(r.body, "administered_date", ""),
                                      .exemption_kind = body_or(r.body, "exemption_kind", "none"),
                                      .grace_expires_at = body_or(r.body, "grace_expires_at", ""),
                                      .as_of = r.as_of,
                                      .as_known_at = r.as_known_at,
                                      .actor_role = r.role});
}

RouteValue list_medication_authorizations(const RouteRequest& r) {
  return scope_page(health::list_medication_authorizations(r.corp_id, child_list(r)), r.qs,
                    {.exact = {{"child_id", "child_id"}}, .known_at = r.as_known_at});
}

RouteValue authorize_medication(const RouteRequest& r) {
  return health::authorize_medication(
      r.corp_id, body_or(r.body, "child_id", ""), body_or(r.body, "med_name", ""),
      body_or(r.body, "dosage", ""), body_or(r.body, "route", ""),
      body_or(r.body, "min_interval_hours", nullptr), body_or(r.body, "max_daily_doses", nullptr),
      {.requires_witness = body_or(r.body, "requires_witness", true),
       .expires_at = body_or(r.body, "expires_at", ""),
       .guardian_id = body_or(r.body, "guardian_id", ""),
       .prescriber_name = body_or(r.body, "prescriber_name", ""),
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
  return health::administer_medication(r.corp_id, body_or(r.body, "med_auth_id", ""),
                                       body_or(r.body, "administering_staff_id", ""),
                                       {.witness_staff_id = body_or(r.body, "witness_staff_id", ""),
                                        .dose_given = body_or(r.body, "dose_given", ""),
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
  return health::report_incident(
      r.corp_id, body_or(r.body, "child_id", ""), body_or(r.body, "incident_kind", ""),
      body_or(r.body, "summary", ""), body_or(r.body, "action_taken", ""),
      {.other_child_id = body_or(r.body, "other_child_id", ""),
       .temp_tenths_f = body_or(r.body, "temp_tenths_f", 0),
       .room_id = body_or(r.body, "room_id", ""),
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
  return health::acknowledge_incident(r.corp_id, path_id(r), body_or(r.body, "guardian_id", ""),
                                      change(r));
}

RouteValue close_incident(const RouteRequest& r) {
  return health::close_incident(r.corp_id, path_id(r), body_or(r.body, "resolution_note", ""),
                                change(r));
}

RouteValue reopen_incident(const RouteRequest& r) {
  return health::reopen_incident(r.corp_id, path_id(r), body_or(r.body, "reason", ""), change(r));
}

RouteValue clear_medical_exclusion(const RouteRequest& r) {
  return health::clear_medical_exclusion(r.corp_id, path_id(r), body_or(r.body, "reason", ""),
                                         change(r));
}

constexpr std::array<RouteEntry, 15> kRoutes = {{
    {lanechart::kRouteListAllergies, list_allergies},
    {lanechart::kRouteRegisterAllergy, register_allergy},
    {lanechart::kRouteListImmunizations, list_immunizations},
    {lanechart::kRouteRecordImmunization, record_immunization},
    {lanechart::kRouteListMedicationAuthorizations, list_medication_authorizations},
    {lanechart::kRouteAuthorizeMedication, authorize_medication},
    {lanechart::kRouteListMarLogs, list_mar_logs},
    {lanechart::kRouteAdministerMedication, administer_medication},
    {lanechart::kRouteListIncidents, list_incidents},
    {lanechart::kRouteReportIncident, report_incident},
    {lanechart::kRouteGetIncident, get_incident},
    {lanechart::kRouteAcknowledgeIncident, acknowledge_incident},
    {lanechart::kRouteCloseIncident, close_incident},
    {lanechart::kRouteReopenIncident, reopen_incident},
    {lanechart::kRouteClearMedicalExclusion, clear_medical_exclusion},
}};

}  // namespace

RouteValue dispatch_health(const RouteRequest& r) { return run_route(kRoutes, r); }

}  // namespace tby::lanewise::detail
