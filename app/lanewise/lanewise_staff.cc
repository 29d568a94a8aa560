// The adapter of the staff routes: staff records, clearances and
// eligibility, room briefings, and shifts.
#include <array>

#include "app/cloudhold/cloudhold.h"
#include "app/lanewise/lanewise_adapters.h"
#include "app/staff/staff.h"

namespace tby::lanewise::detail {
namespace {

std::string_view path_id(const RouteRequest& r) {
  auto it = r.params.find("id");
  return it == r.params.end() ? std::string_view() : std::string_view(it->second);
}

// A reply that is empty means the record is not there.
Value or_not_found(Value reply, std::string_view code) {
  if (reply.is_null() || reply.empty()) throw NotFound(std::string(code));
  return reply;
}

RouteValue list_staff(const RouteRequest& r) {
  std::vector<Value> rows =
      staff::list_staff(r.corp_id, {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at});
  return scope_page(std::move(rows), r.qs,
                    {.exact = {{"role_title", "role_title"}, {"status", "status"}},
                     .known_at = r.as_known_at});
}

RouteValue register_staff(const RouteRequest& r) {
  const Value full_name = s(r.body, "full_name");
  const Value role_title = s(r.body, "role_title");
  return staff::register_staff(r.corp_id, full_name, role_title,
                               {.home_room_id = s(r.body, "home_room_id"),
                                .linked_guardian_id = s(r.body, "linked_guardian_id"),
                                .as_of = r.as_of,
                                .as_known_at = r.as_known_at,
                                .actor_role = r.role});
}

RouteValue get_staff(const RouteRequest& r) {
  return or_not_found(
      staff::get_staff(r.corp_id, path_id(r), {.as_of = r.as_of, .as_known_at = r.as_known_at}),
      staff::STAFF_NOT_FOUND);
}

RouteValue set_staff_status(const RouteRequest& r) {
  return staff::set_staff_status(r.corp_id, path_id(r), s(r.body, "status"),
                                 {.reason = s(r.body, "reason"),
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
  assert_optional_body_id(r.body, "staff_id", path_id(r), stf_id_re, staff::INVALID_CLEARANCE);
  return staff::upsert_staff_clearance(
      r.corp_id, path_id(r), s(r.body, "clearance_kind"), s(r.body, "certificate_no"),
      s(r.body, "issued_at"), s(r.body, "expires_at"),
      {.actor_role = r.role, .as_of = r.as_of, .as_known_at = r.as_known_at});
}

RouteValue eligibility(const RouteRequest& r) {
  return staff::check_staff_eligibility(r.corp_id, path_id(r),
                                        {.as_of = r.as_of, .as_known_at = r.as_known_at});
}

// A room id that is missing or no text is answered here; which error depends
// on whether the member exists, as the store holds it now.
RouteValue acknowledge_briefing(const RouteRequest& r) {
  const Value room_id = s(r.body, "room_id", nullptr);
  const bool missing = !r.body.is_object() || !r.body.contains("room_id");
  if (missing || !room_id.is_string()) {
    if (cloudhold::get_item(staff::STAFF_TABLE, r.corp_id, path_id(r)).is_null()) {
      throw NotFound(std::string(staff::STAFF_NOT_FOUND));
    }
    if (missing) throw NotFound(std::string(staff::ROOM_NOT_FOUND));
    throw BadRequest(std::string(staff::INVALID_BRIEFING));
  }
  return staff::acknowledge_room_briefing(
      r.corp_id, path_id(r), room_id,
      {.as_of = r.as_of, .as_known_at = r.as_known_at, .actor_role = r.role});
}

RouteValue list_shifts(const RouteRequest& r) {
  const bool active_only = q_bool_opt(r.qs, "active_only").value_or(false);
  std::vector<Value> rows = staff::list_staff_shifts(
      r.corp_id, {.active_only = active_only, .limit = nullptr, .as_of = r.as_of,
                  .as_known_at = r.as_known_at});
  return scope_page(std::move(rows), r.qs,
                    {.exact = {{"room_id", "room_id"}, {"status", "status"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

RouteValue clock_in(const RouteRequest& r) {
  const Value staff_id = s(r.body, "staff_id");
  const Value room_id = s(r.body, "room_id");
  return staff::clock_in_staff(
      r.corp_id, staff_id, room_id,
      {.as_of = r.as_of, .as_known_at = r.as_known_at, .actor_role = r.role});
}

RouteValue clock_out(const RouteRequest& r) {
  return staff::clock_out_staff(r.corp_id, path_id(r),
                                {.emergency_override = b(r.body, "emergency_override", false),
                                 .reason = s(r.body, "reason"),
                                 .actor_role = r.role,
                                 .as_of = r.as_of,
                                 .as_known_at = r.as_known_at});
}

struct StaffRoute {
  int route_no;
  RouteValue (*serve)(const RouteRequest&);
};

constexpr std::array<StaffRoute, 11> kStaffRoutes = {{
    {34, list_staff},
    {35, register_staff},
    {36, get_staff},
    {37, set_staff_status},
    {38, list_clearances},
    {39, upsert_clearance},
    {40, eligibility},
    {41, acknowledge_briefing},
    {42, list_shifts},
    {43, clock_in},
    {44, clock_out},
}};

}  // namespace

RouteValue dispatch_staff(const RouteRequest& r) {
  for (const StaffRoute& route : kStaffRoutes) {
    if (route.route_no == r.route_no) return route.serve(r);
  }
  throw InvalidValue("unknown_route");
}

}  // namespace tby::lanewise::detail
