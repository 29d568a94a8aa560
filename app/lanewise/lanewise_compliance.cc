// Compliance: activities, alerts, erasure, the binder and the audit log, routes 113 to 123.
#include <array>
#include <utility>

#include "app/compliance/compliance.h"
#include "app/lanewise/lanewise_internal.h"
#include "app/rowshape/rowshape.h"

namespace tby::lanewise::detail {
namespace {

compliance::ListOptions unlimited(const RouteRequest& r) {
  return {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at};
}

compliance::WriteOptions write_opts(const RouteRequest& r) {
  return {.as_of = r.as_of, .as_known_at = r.as_known_at, .actor_role = r.role};
}

// The operation's whole list, cut to the query's page: no visibility step
// or filter of the list pipeline, the total counting the whole list.
ListResult full_list_page(std::vector<Value> rows, const QueryMap& qs) {
  const auto [limit, offset] = q_limit_offset(qs);
  const auto total = static_cast<std::int64_t>(rows.size());
  return ListResult{rowshape::slice_page(std::move(rows), offset, limit), total, limit, offset,
                    rowshape::offset_beyond_range(q1(qs, "offset"))};
}

RouteValue list_activities(const RouteRequest& r) {
  return scope_page(compliance::list_activities(r.corp_id, {}, {}, unlimited(r)), r.qs,
                    {.exact = {{"kind", "kind"}, {"status", "status"}, {"staff_id", "staff_id"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

RouteValue due_activities(const RouteRequest& r) {
  const std::string as_of = require_as_of(r.qs);
  return full_list_page(compliance::due_activities(r.corp_id, as_of, r.as_known_at), r.qs);
}

RouteValue schedule_activity(const RouteRequest& r) {
  return compliance::schedule_activity(
      r.corp_id, body_or(r.body, "kind", ""), body_or(r.body, "summary", ""),
      body_or(r.body, "due_at", ""),
      {.child_id = body_or(r.body, "child_id", ""),
       .staff_id = body_or(r.body, "staff_id", ""),
       .enrollment_id = body_or(r.body, "enrollment_id", ""),
       .incident_id = body_or(r.body, "incident_id", ""),
       .as_of = r.as_of,
       .as_known_at = r.as_known_at,
       .actor_role = r.role});
}

RouteValue complete_activity(const RouteRequest& r) {
  return compliance::complete_activity(r.corp_id, path_id(r),
                                       body_or(r.body, "resolution_note", ""), write_opts(r));
}

RouteValue cancel_activity(const RouteRequest& r) {
  return compliance::cancel_activity(r.corp_id, path_id(r), body_or(r.body, "reason", ""),
                                     write_opts(r));
}

RouteValue compliance_alerts(const RouteRequest& r) {
  const std::string as_of = require_as_of(r.qs);
  const std::int64_t window = q_int(r.qs, "window_days", compliance::kInvalidAlertWindow, 60);
  return full_list_page(compliance::compliance_alerts(r.corp_id, as_of, window, r.as_known_at),
                        r.qs);
}

RouteValue list_erasure_requests(const RouteRequest& r) {
  return scope_page(compliance::list_erasure_requests(r.corp_id, {}, unlimited(r)), r.qs,
                    {.exact = {{"status", "status"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

RouteValue request_erasure(const RouteRequest& r) {
  return compliance::request_erasure(r.corp_id, body_or(r.body, "child_id", ""),
                                     body_or(r.body, "requested_by_guardian_id", ""),
                                     body_or(r.body, "reason", ""), write_opts(r));
}

RouteValue execute_erasure(const RouteRequest& r) {
  return compliance::execute_erasure(r.corp_id, path_id(r), write_opts(r));
}

RouteValue inspection_binder(const RouteRequest& r) {
  const std::string as_of = require_as_of(r.qs);
  return compliance::inspection_binder(r.corp_id, as_of, r.role, r.as_known_at);
}

RouteValue list_audit_logs(const RouteRequest& r) {
  return scope_page(
      compliance::list_audit_logs(r.corp_id, {},
                                  {.limit = nullptr,
                                   .actor_role = r.role,
                                   .as_of = r.as_of,
                                   .as_known_at = r.as_known_at}),
      r.qs,
      {.substr = {{"entity_type", "entity_type"}},
       .as_of = r.as_of,
       .known_at = r.as_known_at,
       .temporal = true});
}

constexpr std::array<RouteEntry, 11> kComplianceRoutes = {{
    {lanechart::kRouteListActivities, list_activities},
    {lanechart::kRouteDueActivities, due_activities},
    {lanechart::kRouteScheduleActivity, schedule_activity},
    {lanechart::kRouteCompleteActivity, complete_activity},
    {lanechart::kRouteCancelActivity, cancel_activity},
    {lanechart::kRouteComplianceAlerts, compliance_alerts},
    {lanechart::kRouteListErasureRequests, list_erasure_requests},
    {lanechart::kRouteRequestErasure, request_erasure},
    {lanechart::kRouteExecuteErasure, execute_erasure},
    {lanechart::kRouteInspectionBinder, inspection_binder},
    {lanechart::kRouteListAuditLogs, list_audit_logs},
}};

}  // namespace

std::span<const RouteEntry> compliance_routes() { return kComplianceRoutes; }

}  // namespace tby::lanewise::detail
