// The care routes of the attendance and care area: care events, breast-milk
// bottles and sleep episodes. Every route makes one care call; the lists
// leave all filtering by the query to the list pipeline.
#include <array>

#include "app/care/care.h"
#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise::detail {
namespace {

RouteValue list_care_events(const RouteRequest& r) {
  return scope_page(
      care::list_care_events(r.corp_id,
                             {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at}),
      r.qs,
      {.exact = {{"child_id", "child_id"}, {"care_kind", "care_kind"}},
       .as_of = r.as_of,
       .known_at = r.as_known_at,
       .temporal = true});
}

RouteValue log_care_event(const RouteRequest& r) {
  return care::log_care_event(r.corp_id, body_or(r.body, "child_id", ""),
                              body_or(r.body, "care_kind", ""),
                              {.details = body_or(r.body, "details", ""),
                               .quantity_ml = body_or(r.body, "quantity_ml", 0),
                               .room_id = body_or(r.body, "room_id", ""),
                               .as_of = r.as_of,
                               .as_known_at = r.as_known_at,
                               .actor_role = r.role});
}

RouteValue list_breastmilk(const RouteRequest& r) {
  return scope_page(
      care::list_breastmilk(r.corp_id,
                            {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at}),
      r.qs,
      {.exact = {{"child_id", "child_id"}, {"storage_mode", "storage_mode"}},
       .as_of = r.as_of,
       .known_at = r.as_known_at,
       .temporal = true});
}

// Without volume_ml the operation refuses the bottle rather than store a
// default volume.
RouteValue receive_breastmilk(const RouteRequest& r) {
  return care::receive_breastmilk(
      r.corp_id, body_or(r.body, "child_id", ""), body_or(r.body, "volume_ml", nullptr),
      body_or(r.body, "storage_mode", ""), body_or(r.body, "pumped_at", ""),
      {.received_by_staff_id = body_or(r.body, "received_by_staff_id", ""),
       .as_of = r.as_of,
       .as_known_at = r.as_known_at,
       .actor_role = r.role});
}

// A serve names its action: without one it is refused. The route takes no
// staff field, so the bottle is left without a staff id.
RouteValue serve_breastmilk(const RouteRequest& r) {
  return care::serve_breastmilk(r.corp_id, path_id(r), body_or(r.body, "child_id", ""),
                                {.action = body_or(r.body, "action", ""),
                                 .staff_id = "",
                                 .as_of = r.as_of,
                                 .as_known_at = r.as_known_at,
                                 .actor_role = r.role});
}

RouteValue list_sleep_episodes(const RouteRequest& r) {
  return scope_page(
      care::list_sleep_episodes(r.corp_id,
                                {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at}),
      r.qs,
      {.exact = {{"child_id", "child_id"}, {"room_id", "room_id"}, {"position", "position"}},
       .as_of = r.as_of,
       .known_at = r.as_known_at,
       .temporal = true});
}

// The route takes no staff field: episodes started here carry none.
RouteValue start_sleep_episode(const RouteRequest& r) {
  return care::start_sleep_episode(r.corp_id, body_or(r.body, "child_id", ""),
                                   body_or(r.body, "room_id", ""),
                                   {.position = body_or(r.body, "position", "back"),
                                    .staff_id = "",
                                    .as_of = r.as_of,
                                    .as_known_at = r.as_known_at,
                                    .actor_role = r.role});
}

RouteValue log_sleep_check(const RouteRequest& r) {
  return care::log_sleep_check(r.corp_id, path_id(r),
                               {.breathing_normal = body_or(r.body, "breathing_normal", true),
                                .position_ok = body_or(r.body, "position_ok", true),
                                .staff_id = body_or(r.body, "staff_id", ""),
                                .check_ts = body_or(r.body, "check_ts", ""),
                                .as_of = r.as_of,
                                .as_known_at = r.as_known_at,
                                .actor_role = r.role});
}

RouteValue end_sleep_episode(const RouteRequest& r) {
  return care::end_sleep_episode(
      r.corp_id, path_id(r),
      {.as_of = r.as_of, .as_known_at = r.as_known_at, .actor_role = r.role});
}

constexpr std::array<RouteEntry, 9> kCareRoutes = {{
    {lanechart::kRouteListCareEvents, list_care_events},
    {lanechart::kRouteLogCareEvent, log_care_event},
    {lanechart::kRouteListBreastmilk, list_breastmilk},
    {lanechart::kRouteReceiveBreastmilk, receive_breastmilk},
    {lanechart::kRouteServeBreastmilk, serve_breastmilk},
    {lanechart::kRouteListSleepEpisodes, list_sleep_episodes},
    {lanechart::kRouteStartSleepEpisode, start_sleep_episode},
    {lanechart::kRouteLogSleepCheck, log_sleep_check},
    {lanechart::kRouteEndSleepEpisode, end_sleep_episode},
}};

}  // namespace

std::span<const RouteEntry> care_routes() { return kCareRoutes; }

}  // namespace tby::lanewise::detail
