// The nutrition module's records: menus, meals served and food-safety
// temperature readings. Each list is the record's fields in stored order,
// after the key fields corp_id and sk; every writer (the module and the demo
// seed) builds its rows from it with make_row, and readers may rely on the
// order.
//
// Thread-safe: constants.
#pragma once

#include <array>
#include <string_view>

namespace tby::rowshape {

// Table "menus", prefix "MENU", sk = menu_date "#" meal_type.
inline constexpr std::array<std::string_view, 7> kMenuFields = {
    "menu_id", "menu_date", "meal_type", "items", "allergen_tags", "created_at", "updated_at"};

// Table "meals_served", prefix "MEAL", sk = child_id "#" service_date "#"
// meal_type; no updated_at.
inline constexpr std::array<std::string_view, 7> kMealServedFields = {
    "meal_id",   "child_id", "service_date", "meal_type", "components", "substitution_applied",
    "created_at"};

// Table "haccp_logs", prefix "HACCP"; no updated_at.
inline constexpr std::array<std::string_view, 8> kHaccpLogFields = {
    "haccp_id",     "check_point", "unit_label",        "temp_tenths_f",
    "out_of_range", "staff_id",    "corrective_action", "created_at"};

}  // namespace tby::rowshape
