// The adapter of the room, waitlist, enrollment and requirement routes.
#include <array>

#include "app/cloudhold/cloudhold.h"
#include "app/enrollment/enrollment.h"
#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise::detail {
namespace {

namespace en = tby::enrollment;

RouteValue list_rooms(const RouteRequest& r) {
  return scope_page(
      en::list_rooms(r.corp_id, {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at}),
      r.qs,
      {.bool_fields = {{"allow_infant_mixing", "allow_infant_mixing"}}, .known_at = r.as_known_at});
}

RouteValue create_room(const RouteRequest& r) {
  return en::create_room(
      r.corp_id, body_or(r.body, "name", ""), body_or(r.body, "age_min_months", nullptr),
      body_or(r.body, "age_max_months", nullptr), body_or(r.body, "licensed_capacity", nullptr),
      body_or(r.body, "max_ratio_children_per_staff", nullptr),
      {.nap_ratio_children_per_staff = body_or(r.body, "nap_ratio_children_per_staff", 0),
       .allow_infant_mixing = body_or(r.body, "allow_infant_mixing", false),
       .as_of = r.as_of,
       .as_known_at = r.as_known_at,
       .actor_role = r.role});
}

RouteValue get_room(const RouteRequest& r) {
  return or_not_found(
      en::get_room(r.corp_id, path_id(r), {.as_of = r.as_of, .as_known_at = r.as_known_at}),
      en::kRoomNotFound);
}

// The room must exist now and at the forecast date (from the query alone)
// before the horizon is read; the page is the whole forecast.
RouteValue forecast(const RouteRequest& r) {
  const Value room = or_not_found(en::get_room(r.corp_id, path_id(r)), en::kRoomNotFound);
  const std::string as_of = require_as_of(r.qs);
  // The room at the forecast date: the record just read, seen at the stamps,
  // answers what a second read would.
  if (rowshape::visible_at({room}, as_of, r.as_known_at).empty()) {
    throw en::room_not_found();
  }
  const std::int64_t horizon = q_int(r.qs, "horizon_months", en::kInvalidForecast, 6);
  std::vector<Value> rows = en::forecast_room_capacity(
      r.corp_id, path_id(r), as_of, {.horizon_months = horizon, .as_known_at = r.as_known_at});
  const auto count = static_cast<std::int64_t>(rows.size());
  const std::int64_t limit = count > 0 ? count : cloudhold::get_default_list_limit();
  return ListResult{std::move(rows), count, limit, 0};
}

RouteValue list_waitlist(const RouteRequest& r) {
  return scope_page(
      en::list_waitlist(r.corp_id,
                        {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at}),
      r.qs,
      {.exact = {{"room_id", "room_id"}, {"priority_tier", "priority_tier"}, {"status", "status"}},
       .as_of = r.as_of,
       .known_at = r.as_known_at,
       .temporal = true});
}

RouteValue add_waitlist_entry(const RouteRequest& r) {
  return en::add_waitlist_entry(r.corp_id, body_or(r.body, "child_id", ""),
                                body_or(r.body, "room_id", ""),
                                {.priority_tier = body_or(r.body, "priority_tier", "standard"),
                                 .desired_start_date = body_or(r.body, "desired_start_date", ""),
                                 .as_of = r.as_of,
                                 .as_known_at = r.as_known_at,
                                 .actor_role = r.role});
}

en::WriteOptions write_options(const RouteRequest& r) {
  return {.as_of = r.as_of, .as_known_at = r.as_known_at, .actor_role = r.role};
}

RouteValue offer_waitlist_spot(const RouteRequest& r) {
  return en::offer_waitlist_spot(r.corp_id, path_id(r), body_or(r.body, "offer_expires_at", ""),
                                 write_options(r));
}

RouteValue respond_waitlist_offer(const RouteRequest& r) {
  return en::respond_waitlist_offer(r.corp_id, path_id(r), body_or(r.body, "decision", ""),
                                    write_options(r));
}

RouteValue list_enrollments(const RouteRequest& r) {
  return scope_page(
      en::list_enrollments(r.corp_id,
                           {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at}),
      r.qs, {.exact = {{"room_id", "room_id"}, {"status", "status"}}, .known_at = r.as_known_at});
}

RouteValue enroll_child(const RouteRequest& r) {
  return en::enroll_child(r.corp_id, body_or(r.body, "child_id", ""),
                          body_or(r.body, "room_id", ""),
                          {.schedule_pattern = body_or(r.body, "schedule_pattern", "full_time"),
                           .start_date = body_or(r.body, "start_date", ""),
                           .waitlist_id = body_or(r.body, "waitlist_id", ""),
                           .sibling_rank = body_or(r.body, "sibling_rank", 1),
                           .as_of = r.as_of,
                           .as_known_at = r.as_known_at,
                           .actor_role = r.role});
}

RouteValue get_enrollment(const RouteRequest& r) {
  return or_not_found(
      en::get_enrollment(r.corp_id, path_id(r), {.as_of = r.as_of, .as_known_at = r.as_known_at}),
      en::kEnrollmentNotFound);
}

RouteValue transition_enrollment(const RouteRequest& r) {
  return en::transition_enrollment(r.corp_id, path_id(r), body_or(r.body, "to_status", ""),
                                   {.reason = body_or(r.body, "reason", ""),
                                    .as_of = r.as_of,
                                    .as_known_at = r.as_known_at,
                                    .actor_role = r.role});
}

RouteValue list_requirements(const RouteRequest& r) {
  return scope_page(
      en::list_enrollment_requirements(
          r.corp_id, path_id(r),
          {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at}),
      r.qs, {.exact = {{"req_kind", "req_kind"}, {"status", "status"}}, .known_at = r.as_known_at});
}

RouteValue satisfy_requirement(const RouteRequest& r) {
  return en::satisfy_enrollment_requirement(r.corp_id, path_id(r),
                                            {.document_id = body_or(r.body, "document_id", ""),
                                             .as_of = r.as_of,
                                             .as_known_at = r.as_known_at,
                                             .actor_role = r.role});
}

RouteValue waive_requirement(const RouteRequest& r) {
  return en::waive_enrollment_requirement(r.corp_id, path_id(r), body_or(r.body, "reason", ""),
                                          write_options(r));
}

constexpr std::array<RouteEntry, 15> kRoutes = {{
    {lanechart::kRouteListRooms, list_rooms},
    {lanechart::kRouteCreateRoom, create_room},
    {lanechart::kRouteGetRoom, get_room},
    {lanechart::kRouteForecastRoomCapacity, forecast},
    {lanechart::kRouteListWaitlist, list_waitlist},
    {lanechart::kRouteAddWaitlistEntry, add_waitlist_entry},
    {lanechart::kRouteOfferWaitlistSpot, offer_waitlist_spot},
    {lanechart::kRouteRespondWaitlistOffer, respond_waitlist_offer},
    {lanechart::kRouteListEnrollments, list_enrollments},
    {lanechart::kRouteEnrollChild, enroll_child},
    {lanechart::kRouteGetEnrollment, get_enrollment},
    {lanechart::kRouteTransitionEnrollment, transition_enrollment},
    {lanechart::kRouteListEnrollmentRequirements, list_requirements},
    {lanechart::kRouteSatisfyEnrollmentRequirement, satisfy_requirement},
    {lanechart::kRouteWaiveEnrollmentRequirement, waive_requirement},
}};

}  // namespace

RouteValue dispatch_enrollment(const RouteRequest& r) { return run_route(kRoutes, r); }

}  // namespace tby::lanewise::detail
