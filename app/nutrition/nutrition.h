// Nutrition and kitchen safety: menus, the kitchen headcount, meals served
// and the food-safety temperature log.
//
// Menu (table "menus", sk = menu_date "#" meal_type), rowshape::kMenuFields:
//   menu_id "MENU-" id, set at the first publish and kept; menu_date; meal_type
//   (one of MEAL_TYPES); items (one or more stripped, non-empty texts, joined
//   with "," at least 2 characters); allergen_tags (stripped, non-empty texts,
//   joined at most 200 characters, letter case as given); created_at (first
//   publish), updated_at (latest publish). A republish replaces items, tags
//   and updated_at and writes again even when nothing changed.
//
// Meal served (table "meals_served", sk = child_id "#" service_date "#"
// meal_type), rowshape::kMealServedFields: meal_id "MEAL-" id; child_id;
// service_date; meal_type; components (at least MIN_COMPONENTS of the meal
// type, joined at most 240 characters); substitution_applied (at most 120
// characters, "" for none); created_at. Written once, never changed.
//
// Temperature reading (table "haccp_logs", sk = haccp_id), kHaccpWrittenFields:
//   haccp_id "HACCP-" id; check_point (one of POINTS); unit_label (at most 80
//   characters); temp_tenths_f (integer -400..5000); out_of_range (see
//   out_of_range()); corrective_action (at most 240, required when out of
//   range); staff_id ("" or the id of a stored member, whatever its status);
//   created_at. The demo seed writes staff_id before corrective_action
//   (rowshape::kHaccpLogFields); readers go by name.
//
// Every record leaves without corp_id and sk, its fields in the declared
// order, unmasked. The headcount is a map of HEADCOUNT_FIELDS.
//
// Item lists (menu items, allergen tags, meal components) come as a list of
// values (each in its text form: 2 is "2", true "True", null "None"), as a
// comma-separated text, or as a text holding a JSON array of texts when the
// stripped text begins with "[" or "{" (never split after a failed read).
//
// Writes run in one store transaction of the corp with one audit entry,
// published as an event after the commit: "menu" "publish", "meal_served"
// "log", "haccp" "log". A refusal writes nothing: no record, no counter step,
// no audit entry. No operation checks the role beyond normalising it.
//
// Error codes: PermissionDenied "missing_corp", "missing_role",
// "invalid_role"; InvalidValue "invalid_as_of", "invalid_limit",
// "invalid_offset", "invalid_menu", "invalid_cacfp_components",
// "invalid_haccp", "corrective_action_required",
// "allergen_substitution_required", "duplicate_meal_service",
// "child_not_checked_in", "child_erased"; NotFound "child_not_found",
// "staff_not_found", "room_not_found", "menu_not_found"; the store's
// StoreUnavailable and StoreConflict.
//
// Thread-safe: no state of its own; writes serialise on the corp's lock.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rowshape/rowshape_records_nutrition.h"
#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::nutrition {

inline constexpr std::string_view MENUS_TABLE = "menus";
inline constexpr std::string_view MEALS_TABLE = "meals_served";
inline constexpr std::string_view HACCP_TABLE = "haccp_logs";

inline constexpr std::string_view MENU_PREFIX = "MENU";
inline constexpr std::string_view MEAL_PREFIX = "MEAL";
inline constexpr std::string_view HACCP_PREFIX = "HACCP";

inline constexpr std::array<std::string_view, 5> MEAL_TYPES = {"breakfast", "am_snack", "lunch",
                                                               "pm_snack", "supper"};

struct MinComponents {
  std::string_view meal_type;
  std::size_t minimum;
};
inline constexpr std::array<MinComponents, 5> MIN_COMPONENTS = {{
    {"am_snack", 2}, {"pm_snack", 2}, {"breakfast", 3}, {"lunch", 4}, {"supper", 4}}};

inline constexpr std::array<std::string_view, 4> POINTS = {"fridge", "freezer", "hot_hold",
                                                           "cooking"};

// The label a reading gets when the caller names none.
inline constexpr std::string_view DEFAULT_UNIT_LABEL = "Kitchen-Fridge-1";

// The order in which this module writes a reading.
inline constexpr std::array<std::string_view, 8> kHaccpWrittenFields = {
    "haccp_id",     "check_point",       "unit_label", "temp_tenths_f",
    "out_of_range", "corrective_action", "staff_id",   "created_at"};

inline constexpr std::array<std::string_view, 7> HEADCOUNT_FIELDS = {
    "room_id",        "menu_date",          "meal_type", "present_count",
    "standard_meals", "allergen_substitutions", "menu_found"};

inline constexpr std::string_view kInvalidMenu = "invalid_menu";
inline constexpr std::string_view kInvalidComponents = "invalid_cacfp_components";
inline constexpr std::string_view kInvalidHaccp = "invalid_haccp";
inline constexpr std::string_view kCorrectiveActionRequired = "corrective_action_required";
inline constexpr std::string_view kSubstitutionRequired = "allergen_substitution_required";
inline constexpr std::string_view kDuplicateMealService = "duplicate_meal_service";
inline constexpr std::string_view kChildNotCheckedIn = "child_not_checked_in";
inline constexpr std::string_view kChildErased = "child_erased";
inline constexpr std::string_view kChildNotFound = "child_not_found";
inline constexpr std::string_view kStaffNotFound = "staff_not_found";
inline constexpr std::string_view kRoomNotFound = "room_not_found";
inline constexpr std::string_view kMenuNotFound = "menu_not_found";

inline InvalidValue invalid(std::string_view code, std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(code), std::move(cause));
}
inline NotFound not_found(std::string_view code) { return NotFound(std::string(code)); }

// True when the reading is outside the safe range of its check point
// (fridge above 410, freezer above 0, hot_hold below 1350, cooking below 1650).
bool out_of_range(std::string_view check_point, std::int64_t temp_tenths_f);

// ---- Menus -----------------------------------------------------------------

// Body-fed values are Values checked by the operation (null: absent). Stamps
// are texts, "" for not given.
struct PublishOptions {
  Value allergen_tags = nullptr;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Creates the menu of the date and meal type, or replaces the items and tags
// of the one stored (keeping menu_id and created_at); returns it.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of"; "invalid_menu" (date, meal type, items, tags); the
// store's errors.
Value publish_menu(std::string_view corp_id, const Value& menu_date, const Value& meal_type,
                   const Value& items, const PublishOptions& opts = {});

struct MenuListOptions {
  std::string_view menu_date = {};  // exact; "" no filter
  std::string_view meal_type = {};  // exact; "" no filter
  Value limit = 200;                // null: no limit; else 1..500
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The menus created by the stamps, newest first by (created_at, menu_id);
// [] when a filter is white space only.
// Throws: "missing_corp"; "invalid_limit"; "invalid_offset"; "invalid_as_of";
// the store's errors.
std::vector<Value> list_menus(std::string_view corp_id, const MenuListOptions& opts = {});

// ---- Kitchen headcount -------------------------------------------------------

struct HeadcountOptions {
  Value room_id = "";    // "": the visible room with the smallest id
  Value menu_date = "";  // "": the date of the point in time
  Value meal_type = "";  // "": lunch
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The headcount of one meal in one room (see HEADCOUNT_FIELDS): the present
// attendance records, and one substitution per present child whose first
// allergy (in record-key order) matches a tag of the menu, lower-cased.
// Writes nothing.
// Throws, in this order: "missing_corp"; "invalid_as_of"; "invalid_menu"
// (date, meal type); "room_not_found" (a room id holding white space, a
// missing or not yet visible room); "menu_not_found" only when a date was
// given; the store's errors.
Value kitchen_headcount(std::string_view corp_id, const HeadcountOptions& opts = {});

// ---- Meals served -------------------------------------------------------------

struct MealOptions {
  Value components = nullptr;
  Value substitution_applied = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Logs one meal of a checked-in child. The menu and the child's allergies
// are read as stored, whatever the stamps, so that a back-dated log cannot
// skip a substitution the child needs; the check-in is judged at the stamps,
// and made again on the check-in record inside the writing transaction.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_cacfp_components" (child id); "child_not_found"; "child_erased";
// "invalid_as_of"; "invalid_cacfp_components" (date, meal type);
// "child_not_checked_in"; "invalid_cacfp_components" (components,
// substitution); "allergen_substitution_required"; "duplicate_meal_service";
// the store's errors.
Value log_meal_served(std::string_view corp_id, const Value& child_id, const Value& service_date,
                      const Value& meal_type, const MealOptions& opts = {});

struct MealListOptions {
  std::string_view child_id = {};      // exact; must name a child
  std::string_view service_date = {};  // exact
  std::string_view meal_type = {};     // exact
  Value limit = 200;
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The meals created by the stamps, newest first by (created_at, meal_id).
// Throws: "missing_corp"; "invalid_limit"; "invalid_offset";
// "child_not_found" (a non-blank child filter naming no child);
// "invalid_as_of"; the store's errors.
std::vector<Value> list_meals_served(std::string_view corp_id, const MealListOptions& opts = {});

// ---- Temperature log ------------------------------------------------------------

struct HaccpOptions {
  Value unit_label = DEFAULT_UNIT_LABEL;
  Value corrective_action = "";
  Value staff_id = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Logs one reading; every call adds a record.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of"; "invalid_haccp" (check point, temperature, label, action,
// staff id); "staff_not_found"; "corrective_action_required"; the store's
// errors.
Value log_haccp_temp(std::string_view corp_id, const Value& check_point,
                     const Value& temp_tenths_f, const HaccpOptions& opts = {});

struct HaccpListOptions {
  std::string_view check_point = {};  // exact
  std::string_view unit_label = {};   // exact
  Value limit = 200;
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The readings created by the stamps, newest first by (created_at, haccp_id).
// Throws: "missing_corp"; "invalid_limit"; "invalid_offset"; "invalid_as_of";
// the store's errors.
std::vector<Value> list_haccp_logs(std::string_view corp_id, const HaccpListOptions& opts = {});

}  // namespace tby::nutrition
