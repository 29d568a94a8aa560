// The adapter of the attendance and care area (routes 45 to 65): the
// attendance routes' table first, then the care routes (lanewise_care.cc).
#include <array>

#include "app/attendance/attendance.h"
#include "app/enrollment/enrollment.h"
#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise::detail {
namespace {

// ---- attendance: check-in and check-out, transfers, the ratio of a room,
// emergency musters (routes 45 .. 56) ----------------------------------------


RouteValue list_attendance(const RouteRequest& r) {
  std::vector<Value> rows = attendance::list_attendance(
      r.corp_id,
      {.limit = nullptr, .actor_role = r.role, .as_of = r.as_of, .as_known_at = r.as_known_at});
  return scope_page(std::move(rows), r.qs,
                    {.exact = {{"room_id", "room_id"}, {"status", "status"}, {"child_id", "child_id"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

RouteValue check_in(const RouteRequest& r) {
  return attendance::check_in_child(r.corp_id, body_or(r.body, "child_id", ""),
                                    body_or(r.body, "room_id", ""),
                                    {.guardian_id = body_or(r.body, "guardian_id", ""),
                                     .pickup_pin = body_or(r.body, "pickup_pin", ""),
                                     .pass_code = body_or(r.body, "pass_code", ""),
                                     .client_event_id = body_or(r.body, "client_event_id", ""),
                                     .actor_staff_id = body_or(r.body, "actor_staff_id", ""),
                                     .as_of = r.as_of,
                                     .as_known_at = r.as_known_at,
                                     .actor_role = r.role});
}

RouteValue check_out(const RouteRequest& r) {
  return attendance::check_out_child(r.corp_id, path_id(r),
                                     {.guardian_id = body_or(r.body, "guardian_id", ""),
                                      .pickup_pin = body_or(r.body, "pickup_pin", ""),
                                      .pass_code = body_or(r.body, "pass_code", ""),
                                      .client_event_id = body_or(r.body, "client_event_id", ""),
                                      .actor_staff_id = body_or(r.body, "actor_staff_id", ""),
                                      .as_of = r.as_of,
                                      .as_known_at = r.as_known_at,
                                      .actor_role = r.role});
}

RouteValue list_transfers(const RouteRequest& r) {
  std::vector<Value> rows = attendance::list_room_transfers(
      r.corp_id, {.room_id = q1(r.qs, "room_id"),
                  .limit = nullptr,
                  .as_of = r.as_of,
                  .as_known_at = r.as_known_at});
  return scope_page(std::move(rows), r.qs,
                    {.exact = {{"from_room_id", "from_room_id"}, {"status", "status"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

// The route names no acting member of staff.
RouteValue initiate_transfer(const RouteRequest& r) {
  return attendance::initiate_room_transfer(
      r.corp_id, body_or(r.body, "child_id", ""), body_or(r.body, "from_room_id", ""),
      body_or(r.body, "to_room_id", ""),
      {.reason = body_or(r.body, "reason", std::string(attendance::DEFAULT_TRANSFER_REASON)),
       .actor_staff_id = "",
       .as_of = r.as_of,
       .as_known_at = r.as_known_at,
       .actor_role = r.role});
}

RouteValue accept_transfer(const RouteRequest& r) {
  return attendance::accept_room_transfer(
      r.corp_id, path_id(r), body_or(r.body, "accepting_staff_id", ""),
      {.as_of = r.as_of, .as_known_at = r.as_known_at, .actor_role = r.role});
}

RouteValue cancel_transfer(const RouteRequest& r) {
  return attendance::cancel_room_transfer(
      r.corp_id, path_id(r),
      {.reason = body_or(r.body, "reason", std::string(attendance::DEFAULT_CANCEL_REASON)),
       .as_of = r.as_of,
       .as_known_at = r.as_known_at,
       .actor_role = r.role});
}

// The room is looked up before the nap flag is read.
RouteValue room_ratio(const RouteRequest& r) {
  or_not_found(enrollment::get_room(r.corp_id, path_id(r),
                                   {.as_of = r.as_of, .as_known_at = r.as_known_at}),
               attendance::kRoomNotFound);
  const bool nap = q_bool_opt(r.qs, "is_nap_mode").value_or(false);
  return attendance::room_ratio_status(
      r.corp_id, path_id(r), {.is_nap_mode = nap, .as_of = r.as_of, .as_known_at = r.as_known_at});
}

RouteValue list_musters(const RouteRequest& r) {
  std::vector<Value> rows = attendance::list_emergency_musters(
      r.corp_id, {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at});
  return scope_page(std::move(rows), r.qs,
                    {.exact = {{"status", "status"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

RouteValue start_muster(const RouteRequest& r) {
  return attendance::start_emergency_muster(
      r.corp_id, body_or(r.body, "reason", ""),
      {.as_of = r.as_of, .as_known_at = r.as_known_at, .actor_role = r.role});
}

RouteValue mark_muster(const RouteRequest& r) {
  return attendance::mark_muster_status(
      r.corp_id, path_id(r), body_or(r.body, "subject_kind", ""),
      body_or(r.body, "subject_id", ""), body_or(r.body, "status", ""),
      {.guardian_id = body_or(r.body, "guardian_id", ""),
       .pickup_pin = body_or(r.body, "pickup_pin", ""),
       .as_of = r.as_of,
       .as_known_at = r.as_known_at,
       .actor_role = r.role});
}

RouteValue close_muster(const RouteRequest& r) {
  return attendance::close_emergency_muster(
      r.corp_id, path_id(r), {.as_of = r.as_of, .as_known_at = r.as_known_at, .actor_role = r.role});
}

// Routes 45 to 56; a number missing here is "unknown_route".
constexpr std::array<RouteEntry, 12> kAttendanceRoutes = {{
    {lanechart::kRouteListAttendance, list_attendance},
    {lanechart::kRouteCheckInChild, check_in},
    {lanechart::kRouteCheckOutChild, check_out},
    {lanechart::kRouteListRoomTransfers, list_transfers},
    {lanechart::kRouteInitiateRoomTransfer, initiate_transfer},
    {lanechart::kRouteAcceptRoomTransfer, accept_transfer},
    {lanechart::kRouteCancelRoomTransfer, cancel_transfer},
    {lanechart::kRouteRoomRatioStatus, room_ratio},
    {lanechart::kRouteListEmergencyMusters, list_musters},
    {lanechart::kRouteStartEmergencyMuster, start_muster},
    {lanechart::kRouteMarkMusterStatus, mark_muster},
    {lanechart::kRouteCloseEmergencyMuster, close_muster},
}};

}  // namespace

RouteValue dispatch_attendance_care(const RouteRequest& r) {
  if (r.route_no <= lanechart::kRouteCloseEmergencyMuster) return run_route(kAttendanceRoutes, r);
  return run_route(care_routes(), r);
}

}  // namespace tby::lanewise::detail
