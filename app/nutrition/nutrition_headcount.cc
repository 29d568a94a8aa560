// The kitchen headcount of one meal in one room.
#include <algorithm>
#include <map>
#include <set>

#include "app/attendance/attendance.h"
#include "app/cloudhold/cloudhold.h"
#include "app/nutrition/nutrition.h"
#include "app/nutrition/nutrition_internal.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::nutrition {
namespace {

// The room given, checked; else the visible room with the smallest id as
// text; "" when the corp has none.
std::string resolve_room(std::string_view corp_id, const Value& room_id, std::string_view as_of,
                         std::string_view as_known_at) {
  const std::string given = room_id.is_string() ? room_id.get<std::string>() : std::string();
  if (!given.empty()) {
    if (platform::text::contains_space(given)) throw not_found(kRoomNotFound);
    const Value room = cloudhold::get_item(detail::ROOMS_TABLE, corp_id, given);
    if (room.is_null() || !detail::visible(room, as_of, as_known_at)) {
      throw not_found(kRoomNotFound);
    }
    return given;
  }
  std::vector<Value> rooms = rowshape::visible_at(
      cloudhold::query_corp(detail::ROOMS_TABLE, corp_id, {.fields = {"room_id", "created_at"}}),
      as_of, as_known_at);
  std::string first;
  bool found = false;
  for (const Value& room : rooms) {
    const std::string id = detail::text_of(room, "room_id");
    if (!found || id < first) first = id;
    found = true;
  }
  return first;
}

// One substitution per present child, from its first allergy (in record-key
// order) whose allergen, lower-cased, is a tag.
Value substitutions(std::string_view corp_id, const std::vector<Value>& present,
                    const std::vector<std::string>& tags, std::string_view as_of,
                    std::string_view as_known_at) {
  const std::vector<Value> allergies = rowshape::visible_at(
      cloudhold::query_corp(detail::ALLERGIES_TABLE, corp_id,
                            {.fields = {"child_id", "allergen", "severity", "reaction_plan",
                                        "created_at"}}),
      as_of, as_known_at);
  // The first matching allergy of each child, found in one pass.
  std::map<std::string, const Value*, std::less<>> first_match;
  for (const Value& allergy : allergies) {
    const std::string child = detail::text_of(allergy, "child_id");
    if (first_match.contains(child)) continue;
    const std::string allergen = platform::text::lower(detail::text_of(allergy, "allergen"));
    if (std::find(tags.begin(), tags.end(), allergen) != tags.end()) first_match[child] = &allergy;
  }
  Value out = Value::array();
  std::set<std::string, std::less<>> flagged;
  for (const Value& record : present) {
    const std::string child = detail::text_of(record, "child_id");
    const auto it = first_match.find(child);
    if (it == first_match.end() || !flagged.insert(child).second) continue;
    const Value& allergy = *it->second;
    out.push_back(Value{{"child_id", child},
                        {"allergen", allergy.value("allergen", Value())},
                        {"severity", allergy.value("severity", Value())},
                        {"reaction_plan", allergy.value("reaction_plan", Value())}});
  }
  return out;
}

}  // namespace

Value kitchen_headcount(std::string_view corp_id, const HeadcountOptions& opts) {
  tenants::check_corp(corp_id);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const bool explicit_menu = truthy(opts.menu_date);
  const std::string menu_date = explicit_menu ? detail::date_checked(opts.menu_date, kInvalidMenu)
                                              : now.substr(0, 10);
  const std::string meal_type = truthy(opts.meal_type)
                                    ? validation::require_enum(opts.meal_type, MEAL_TYPES,
                                                               kInvalidMenu)
                                    : std::string("lunch");
  const std::string room_id = resolve_room(corp_id, opts.room_id, opts.as_of, opts.as_known_at);

  Value menu = cloudhold::get_item(MENUS_TABLE, corp_id, menu_date + "#" + meal_type);
  if (!menu.is_null() && !detail::visible(menu, opts.as_of, opts.as_known_at)) menu = nullptr;
  if (menu.is_null() && explicit_menu) throw not_found(kMenuNotFound);

  // Who is checked in now, whatever the stamps; the stamps hide check-ins
  // made after them.
  const std::vector<Value> present = rowshape::visible_at(
      attendance::checked_in(corp_id, {.room_id = room_id}), opts.as_of, opts.as_known_at);

  const std::int64_t count = static_cast<std::int64_t>(present.size());
  // Without a tag no allergy can match, so the allergies are not read.
  const std::vector<std::string> tags =
      menu.is_null() ? std::vector<std::string>{} : detail::lowered_tags(menu);
  const Value subs = tags.empty() || present.empty()
                         ? Value::array()
                         : substitutions(corp_id, present, tags, opts.as_of, opts.as_known_at);
  return rowshape::make_row(HEADCOUNT_FIELDS,
                            {room_id, menu_date, meal_type, count,
                             count - static_cast<std::int64_t>(subs.size()), subs,
                             !menu.is_null()});
}

}  // namespace tby::nutrition
