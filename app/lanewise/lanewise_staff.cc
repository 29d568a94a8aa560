// The adapter of the staff routes: staff records, clearances and
// eligibility, room briefings, and shifts.
#include <array>

#include "app/cloudhold/cloudhold.h"
#include "app/lanewise/lanewise_internal.h"
#include "app/staff/staff.h"

namespace tby::lanewise::detail {
namespace {

RouteValue list_staff(const RouteRequest& r) {
  std::vector<Value> rows = staff::list_staff(
      r.corp_id, {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at});
  return scope_page(
      std::move(rows), r.qs,
      {.exact = {{"role_title", "role_title"}, {"status", "status"}}, .known_at = r.as_known_at});
}

RouteValue register_staff(const RouteRequest& r) {
  const Value full_name = body_or(r.body, "full_name", "");
  const Value role_title = body_or(r.body, "role_title", "");
  return staff::register_staff(r.corp_id, full_name, role_title,
                               {.home_room_id = body_or(r.body, "home_room_id", ""),
                                .linked_guardian_id = body_or(r.body, "linked_guardian_id", ""),
                                .as_of = r.as_of,
                                .as_known_at = r.as_known_at,
                                .actor_role = r.role});
}

RouteValue get_staff(const RouteRequest& r) {
  return or_not_found(
      staff::get_staff(r.corp_id, path_id(r), {.as_of = r.as_of, .as_known_at = r.as_known_at}),
      staff::kStaffNotFound);
}

RouteValue set_staff_status(const RouteRequest& r) {
  return staff::set_staff_status(r.corp_id, path_id(r), body_or(r.body, "status", ""),
                                 {.reason = body_or(r.body, "reason", ""),
                                  .actor_role = r.role,
                                  .as_of = r.as_of,
                                  .as_known_at = r.as_known_at});
}

RouteValue list_clearances(const RouteRequest& r) {
  std::vector<Value> rows = staff::list_staff_clearances(
      r.corp_id, path_id(r), {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at});
  return scope_page(std::move(rows), r.qs,
                    {.exact = {{"clearance_kind", "clearance_kind"}},
                     .substr = {{"certificate_no", "certificate_no"}},
                     .known_at = r.as_known_at});
}

// The clearance always belongs to the path's member; a body staff_id may
// only repeat it.
RouteValue upsert_clearance(const RouteRequest& r) {
  assert_optional_body_id(r.body, "staff_id", path_id(r), stf_id_re, staff::kInvalidClearance);
  return staff::upsert_staff_clearance(
      r.corp_id, path_id(r), body_or(r.body, "clearance_kind", ""),
      body_or(r.body, "certificate_no", ""), body_or(r.body, "issued_at", ""),
      body_or(r.body, "expires_at", ""),
      {.actor_role = r.role, .as_of = r.as_of, .as_known_at = r.as_known_at});
}

RouteValue eligibility(const RouteRequest& r) {
  return staff::check_staff_eligibility(r.corp_id, path_id(r),
                                        {.as_of = r.as_of, .as_known_at = r.as_known_at});
}

// A room id that is missing or no text is answered here; which error depends
// on whether the member exists, as the store holds it now.
RouteValue acknowledge_briefing(const RouteRequest& r) {
  const Value room_id = body_or(r.body, "room_id", nullptr);
  const bool missing = !r.body.is_object() || !r.body.contains("room_id");
  if (missing || !room_id.is_string()) {
    if (cloudhold::get_item(staff::STAFF_TABLE, r.corp_id, path_id(r)).is_null()) {
      throw NotFound(std::string(staff::kStaffNotFound));
    }
    if (missing) throw NotFound(std::string(staff::kRoomNotFound));
    throw BadRequest(std::string(staff::kInvalidBriefing));
  }
  return staff::acknowledge_room_briefing(
      r.corp_id, path_id(r), room_id,
      {.as_of = r.as_of, .as_known_at = r.as_known_at, .actor_role = r.role});
}

RouteValue list_shifts(const RouteRequest& r) {
  const bool active_only = q_bool_opt(r.qs, "active_only").value_or(false);
  std::vector<Value> rows = staff::list_staff_shifts(r.corp_id, {.active_only = active_only,
                                                                 .limit = nullptr,
                                                                 .as_of = r.as_of,
                                                                 .as_known_at = r.as_known_at});
  return scope_page(std::move(rows), r.qs,
                    {.exact = {{"room_id", "room_id"}, {"status", "status"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

RouteValue clock_in(const RouteRequest& r) {
  const Value staff_id = body_or(r.body, "staff_id", "");
  const Value room_id = body_or(r.body, "room_id", "");
  return staff::clock_in_staff(
      r.corp_id, staff_id, room_id,
      {.as_of = r.as_of, .as_known_at = r.as_known_at, .actor_role = r.role});
}

RouteValue clock_out(const RouteRequest& r) {
  return staff::clock_out_staff(r.corp_id, path_id(r),
                                {.emergency_override = body_or(r.body, "emergency_override", false),
                                 .reason = body_or(r.body, "reason", ""),
                                 .actor_role = r.role,
                                 .as_of = r.as_of,
                                 .as_known_at = r.as_known_at});
}

constexpr std::array<RouteEntry, 11> kRoutes = {{
    {lanechart::kRouteListStaff, list_staff},
    {lanechart::kRouteRegisterStaff, register_staff},
    {lanechart::kRouteGetStaff, get_staff},
    {lanechart::kRouteSetStaffStatus, set_staff_status},
    {lanechart::kRouteListStaffClearances, list_clearances},
    {lanechart::kRouteUpsertStaffClearance, upsert_clearance},
    {lanechart::kRouteCheckStaffEligibility, eligibility},
    {lanechart::kRouteAcknowledgeRoomBriefing, acknowledge_briefing},
    {lanechart::kRouteListStaffShifts, list_shifts},
    {lanechart::kRouteClockInStaff, clock_in},
    {lanechart::kRouteClockOutStaff, clock_out},
}};

}  // namespace

RouteValue dispatch_staff(const RouteRequest& r) { return run_route(kRoutes, r); }

}  // namespace tby::lanewise::detail
