// Publishing and listing menus.
#include "app/cloudhold/cloudhold.h"
#include "app/nutrition/nutrition.h"
#include "app/nutrition/nutrition_internal.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/text/text.h"

namespace tby::nutrition {
namespace {

struct Accepted {
  std::string menu_date, meal_type;
  std::vector<std::string> items, tags;
};

Accepted check_values(const Value& menu_date, const Value& meal_type, const Value& items,
                      const Value& allergen_tags) {
  namespace text = platform::text;
  Accepted a;
  a.menu_date = detail::date_checked(menu_date, kInvalidMenu);
  a.meal_type = validation::require_enum(meal_type, MEAL_TYPES, kInvalidMenu);
  if (items.is_string() &&
      text::code_point_length(text::strip(items.get_ref<const std::string&>())) < 2) {
    throw invalid(kInvalidMenu);
  }
  a.items = detail::coerce_items_list(items, 1, kInvalidMenu);
  if (text::code_point_length(detail::joined(a.items)) < 2) throw invalid(kInvalidMenu);
  // A tag text is measured as given, before anything is stripped.
  if (allergen_tags.is_string() &&
      text::code_point_length(allergen_tags.get_ref<const std::string&>()) > 200) {
    throw invalid(kInvalidMenu);
  }
  if (!allergen_tags.is_null()) {
    a.tags = detail::coerce_items_list(allergen_tags, 0, kInvalidMenu, /*required=*/false);
  }
  if (text::code_point_length(detail::joined(a.tags)) > 200) throw invalid(kInvalidMenu);
  return a;
}

}  // namespace

Value publish_menu(std::string_view corp_id, const Value& menu_date, const Value& meal_type,
                   const Value& items, const PublishOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(menu_date, meal_type, items, opts.allergen_tags);
  const std::string key = a.menu_date + "#" + a.meal_type;

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    Value row = cloudhold::get_item(MENUS_TABLE, corp_id, key);
    if (row.is_null()) {
      const std::string menu_id =
          rowshape::new_id(MENU_PREFIX, cloudhold::next_seq(corp_id, MENU_PREFIX));
      row = rowshape::make_row(rowshape::kMenuFields,
                               {menu_id, a.menu_date, a.meal_type, detail::list_value(a.items),
                                detail::list_value(a.tags), now, now});
    } else {
      row["items"] = detail::list_value(a.items);
      row["allergen_tags"] = detail::list_value(a.tags);
      row["updated_at"] = now;
    }
    cloudhold::put_item(MENUS_TABLE, corp_id, key, row);
    cloudhold::append_audit(corp_id, "menu", detail::text_of(row, "menu_id"), role, "publish",
                            Value{{"key", key}}, now);
    return row;
  });
  return detail::wire_clean(record, rowshape::kMenuFields);
}

std::vector<Value> list_menus(std::string_view corp_id, const MenuListOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  if (rowshape::has_blank_filter(opts.menu_date, opts.meal_type)) return {};
  return detail::list_page(cloudhold::query_corp(MENUS_TABLE, corp_id),
                           {{"menu_date", opts.menu_date}, {"meal_type", opts.meal_type}},
                           "menu_id", rowshape::kMenuFields, limit, offset, opts.as_of,
                           opts.as_known_at);
}

}  // namespace tby::nutrition
