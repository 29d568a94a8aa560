// The adapter of the room, waitlist, enrollment and requirement routes.
#include <algorithm>
#include <array>

#include "app/cloudhold/cloudhold.h"
#include "app/enrollment/enrollment.h"
#include "app/lanewise/lanewise_adapters.h"

namespace tby::lanewise::detail {
namespace {

namespace en = tby::enrollment;

std::string_view path_id(const RouteRequest& r) {
  auto it = r.params.find("id");
  return it == r.params.end() ? std::string_view() : std::string_view(it->second);
}

Value found_or(Value record, std::string_view code) {
  if (record.is_null() || record.empty()) throw NotFound(std::string(code));
  return record;
}

RouteValue list_rooms(const RouteRequest& r) {
  return scope_page(en::list_rooms(r.corp_id, {.limit = nullptr, .as_of = r.as_of,
                                               .as_known_at = r.as_known_at}),
                    r.qs,
                    {.bool_fields = {{"allow_infant_mixing", "allow_infant_mixing"}},
                     .known_at = r.as_known_at});
}

RouteValue create_room(const RouteRequest& r) {
  return en::create_room(r.corp_id, s(r.body, "name"), i(r.body, "age_min_months", nullptr),
                         i(r.body, "age_max_months", nullptr),
                         i(r.body, "licensed_capacity", nullptr),
                         i(r.body, "max_ratio_children_per_staff", nullptr),
                         {.nap_ratio_children_per_staff = i(r.body, "nap_ratio_children_per_staff", 0),
                          .allow_infant_mixing = b(r.body, "allow_infant_mixing", false),
                          .as_of = r.as_of,
                          .as_known_at = r.as_known_at,
                          .actor_role = r.role});
}

RouteValue get_room(const RouteRequest& r) {
  return found_or(en::get_room(r.corp_id, path_id(r), {.as_of = r.as_of, .as_known_at = r.as_known_at}),
                  en::ROOM_NOT_FOUND);
}

// The room must exist now and at the forecast date (from the query alone)
// before the horizon is read; the page is the whole forecast.
RouteValue forecast(const RouteRequest& r) {
  const Value room = found_or(en::get_room(r.corp_id, path_id(r)), en::ROOM_NOT_FOUND);
  const std::string as_of = require_as_of(r.qs);
  // The room at the forecast date: the record just read, seen at the stamps,
  // answers what a second read would.
  if (rowshape::visible_at({room}, as_of, r.as_known_at).empty()) {
    throw NotFound(std::string(en::ROOM_NOT_FOUND));
  }
  const std::int64_t horizon = q_int(r.qs, "horizon_months", en::INVALID_FORECAST, 6);
  std::vector<Value> rows = en::forecast_room_capacity(
      r.corp_id, path_id(r), as_of, {.horizon_months = horizon, .as_known_at = r.as_known_at});
  const auto count = static_cast<std::int64_t>(rows.size());
  const std::int64_t limit = count > 0 ? count : cloudhold::get_default_list_limit();
  return ListResult{std::move(rows), count, limit, 0};
}

RouteValue list_waitlist(const RouteRequest& r) {
  return scope_page(en::list_waitlist(r.corp_id, {.limit = nullptr, .as_of = r.as_of,
                                                  .as_known_at = r.as_known_at}),
                    r.qs,
                    {.exact = {{"room_id", "room_id"},
                               {"priority_tier", "priority_tier"},
                               {"status", "status"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

RouteValue add_waitlist_entry(const RouteRequest& r) {
  return en::add_waitlist_entry(r.corp_id, s(r.body, "child_id"), s(r.body, "room_id"),
                                {.priority_tier = s(r.body, "priority_tier", "standard"),
                                 .desired_start_date = s(r.body, "desired_start_date", ""),
                                 .as_of = r.as_of,
                                 .as_known_at = r.as_known_at,
                                 .actor_role = r.role});
}

en::WriteOptions write_options(const RouteRequest& r) {
  return {.as_of = r.as_of, .as_known_at = r.as_known_at, .actor_role = r.role};
}

RouteValue offer_waitlist_spot(const RouteRequest& r) {
  return en::offer_waitlist_spot(r.corp_id, path_id(r), s(r.body, "offer_expires_at"),
                                 write_options(r));
}

RouteValue respond_waitlist_offer(const RouteRequest& r) {
  return en::respond_waitlist_offer(r.corp_id, path_id(r), s(r.body, "decision"),
                                    write_options(r));
}

RouteValue list_enrollments(const RouteRequest& r) {
  return scope_page(en::list_enrollments(r.corp_id, {.limit = nullptr, .as_of = r.as_of,
                                                     .as_known_at = r.as_known_at}),
                    r.qs,
                    {.exact = {{"room_id", "room_id"}, {"status", "status"}},
                     .known_at = r.as_known_at});
}

RouteValue enroll_child(const RouteRequest& r) {
  return en::enroll_child(r.corp_id, s(r.body, "child_id"), s(r.body, "room_id"),
                          {.schedule_pattern = s(r.body, "schedule_pattern", "full_time"),
                           .start_date = s(r.body, "start_date", ""),
                           .waitlist_id = s(r.body, "waitlist_id", ""),
                           .sibling_rank = i(r.body, "sibling_rank", 1),
                           .as_of = r.as_of,
                           .as_known_at = r.as_known_at,
                           .actor_role = r.role});
}

RouteValue get_enrollment(const RouteRequest& r) {
  return found_or(en::get_enrollment(r.corp_id, path_id(r),
                                     {.as_of = r.as_of, .as_known_at = r.as_known_at}),
                  en::ENROLLMENT_NOT_FOUND);
}

RouteValue transition_enrollment(const RouteRequest& r) {
  return en::transition_enrollment(r.corp_id, path_id(r), s(r.body, "to_status"),
                                   {.reason = s(r.body, "reason", ""),
                                    .as_of = r.as_of,
                                    .as_known_at = r.as_known_at,
                                    .actor_role = r.role});
}

RouteValue list_requirements(const RouteRequest& r) {
  return scope_page(en::list_enrollment_requirements(
                        r.corp_id, path_id(r),
                        {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at}),
                    r.qs,
                    {.exact = {{"req_kind", "req_kind"}, {"status", "status"}},
                     .known_at = r.as_known_at});
}

RouteValue satisfy_requirement(const RouteRequest& r) {
  return en::satisfy_enrollment_requirement(r.corp_id, path_id(r),
                                            {.document_id = s(r.body, "document_id", ""),
                                             .as_of = r.as_of,
                                             .as_known_at = r.as_known_at,
                                             .actor_role = r.role});
}

RouteValue waive_requirement(const RouteRequest& r) {
  return en::waive_enrollment_requirement(r.corp_id, path_id(r), s(r.body, "reason"),
                                          write_options(r));
}

struct Route {
  int route_no;
  RouteValue (*serve)(const RouteRequest&);
};

constexpr std::array<Route, 15> kRoutes = {{
    {19, list_rooms},
    {20, create_room},
    {21, get_room},
    {22, forecast},
    {23, list_waitlist},
    {24, add_waitlist_entry},
    {25, offer_waitlist_spot},
    {26, respond_waitlist_offer},
    {27, list_enrollments},
    {28, enroll_child},
    {29, get_enrollment},
    {30, transition_enrollment},
    {31, list_requirements},
    {32, satisfy_requirement},
    {33, waive_requirement},
}};

}  // namespace

RouteValue dispatch_enrollment(const RouteRequest& r) {
  auto it = std::find_if(kRoutes.begin(), kRoutes.end(),
                         [&](const Route& route) { return route.route_no == r.route_no; });
  if (it == kRoutes.end()) throw InvalidValue("unknown_route");
  return it->serve(r);
}

}  // namespace tby::lanewise::detail
