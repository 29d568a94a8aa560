// The adapter of the nutrition routes: menus, the kitchen headcount, meals
// served and the food-safety temperature log.
#include <array>

#include "app/lanewise/lanewise_internal.h"
#include "app/nutrition/nutrition.h"

namespace tby::lanewise::detail {
namespace {

// The label of a reading sent without one.
constexpr std::string_view kRouteUnitLabel = "Main Fridge";

RouteValue list_menus(const RouteRequest& r) {
  return scope_page(
      nutrition::list_menus(r.corp_id,
                            {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at}),
      r.qs,
      {.exact = {{"menu_date", "menu_date"}, {"meal_type", "meal_type"}},
       .known_at = r.as_known_at});
}

// A null tag list is refused here; a null item list reaches the operation.
RouteValue publish_menu(const RouteRequest& r) {
  const Value tags = body_or(r.body, "allergen_tags", nullptr);
  if (tags.is_null() && r.body.is_object() && r.body.contains("allergen_tags")) {
    throw BadRequest(std::string(nutrition::kInvalidMenu));
  }
  return nutrition::publish_menu(r.corp_id, body_or(r.body, "menu_date", ""),
                                 body_or(r.body, "meal_type", ""),
                                 body_or(r.body, "items", nullptr),
                                 {.allergen_tags = tags,
                                  .as_of = r.as_of,
                                  .as_known_at = r.as_known_at,
                                  .actor_role = r.role});
}

RouteValue kitchen_headcount(const RouteRequest& r) {
  return nutrition::kitchen_headcount(
      r.corp_id, {.room_id = q1(r.qs, "room_id"),
                  .menu_date = q1(r.qs, "menu_date"),
                  .meal_type = q1(r.qs, "meal_type"),
                  .as_of = r.as_of,
                  .as_known_at = r.as_known_at});
}

RouteValue list_meals(const RouteRequest& r) {
  return scope_page(nutrition::list_meals_served(r.corp_id, {.child_id = q1(r.qs, "child_id"),
                                                             .limit = nullptr,
                                                             .as_of = r.as_of,
                                                             .as_known_at = r.as_known_at}),
                    r.qs,
                    {.exact = {{"service_date", "service_date"}, {"meal_type", "meal_type"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

RouteValue log_meal(const RouteRequest& r) {
  return nutrition::log_meal_served(
      r.corp_id, body_or(r.body, "child_id", ""), body_or(r.body, "service_date", ""),
      body_or(r.body, "meal_type", ""),
      {.components = body_or(r.body, "components", nullptr),
       .substitution_applied = body_or(r.body, "substitution_applied", ""),
       .as_of = r.as_of,
       .as_known_at = r.as_known_at,
       .actor_role = r.role});
}

RouteValue list_haccp(const RouteRequest& r) {
  return scope_page(
      nutrition::list_haccp_logs(r.corp_id,
                                 {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at}),
      r.qs,
      {.exact = {{"check_point", "check_point"}, {"staff_id", "staff_id"}},
       .substr = {{"unit_label", "unit_label"}},
       .as_of = r.as_of,
       .known_at = r.as_known_at,
       .temporal = true});
}

RouteValue log_haccp(const RouteRequest& r) {
  return nutrition::log_haccp_temp(
      r.corp_id, body_or(r.body, "check_point", ""), body_or(r.body, "temp_tenths_f", nullptr),
      {.unit_label = body_or(r.body, "unit_label", kRouteUnitLabel),
       .corrective_action = body_or(r.body, "corrective_action", ""),
       .staff_id = body_or(r.body, "staff_id", ""),
       .as_of = r.as_of,
       .as_known_at = r.as_known_at,
       .actor_role = r.role});
}

constexpr std::array<RouteEntry, 7> kRoutes = {{
    {lanechart::kRouteListMenus, list_menus},
    {lanechart::kRoutePublishMenu, publish_menu},
    {lanechart::kRouteKitchenHeadcount, kitchen_headcount},
    {lanechart::kRouteListMealsServed, list_meals},
    {lanechart::kRouteLogMealServed, log_meal},
    {lanechart::kRouteListHaccpLogs, list_haccp},
    {lanechart::kRouteLogHaccpTemp, log_haccp},
}};

}  // namespace

RouteValue dispatch_nutrition(const RouteRequest& r) { return run_route(kRoutes, r); }

}  // namespace tby::lanewise::detail
