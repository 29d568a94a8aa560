// The meals-served log: one record per child, service date and meal type.
#include <algorithm>

#include "app/attendance/attendance.h"
#include "app/cloudhold/cloudhold.h"
#include "app/lanechart/lanechart.h"
#include "app/nutrition/nutrition.h"
#include "app/nutrition/nutrition_internal.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/text/text.h"

namespace tby::nutrition {
namespace {

constexpr std::size_t kMaxComponentsText = 240;
constexpr std::size_t kMaxSubstitution = 120;

std::size_t minimum_of(std::string_view meal_type) {
  for (const MinComponents& m : MIN_COMPONENTS) {
    if (m.meal_type == meal_type) return m.minimum;
  }
  return 0;
}

bool is_child_id(std::string_view text) { return lanechart::is_entity_id(text, "CHD"); }

constexpr cloudhold::ReadOptions kConsistent{.consistent = true};

// The child's stored record, which must exist and not be shredded.
void check_child(std::string_view corp_id, const std::string& child_id) {
  const Value child =
      cloudhold::get_item(detail::CHILDREN_TABLE, corp_id, child_id, kConsistent);
  if (child.is_null()) throw not_found(kChildNotFound);
  if (detail::text_of(child, "erasure_status") == "crypto_shredded") throw invalid(kChildErased);
}

// The child's open check-ins visible at the stamps, whatever their day;
// at least one.
std::vector<Value> check_checked_in(std::string_view corp_id, const std::string& child_id,
                                    std::string_view as_of, std::string_view as_known_at) {
  std::vector<Value> open = rowshape::visible_at(
      attendance::checked_in(corp_id, {.child_id = child_id, .consistent = true}), as_of,
      as_known_at);
  if (open.empty()) throw invalid(kChildNotCheckedIn);
  return open;
}

// The test again inside the writing transaction, on the check-in records
// themselves: a check-out committed since the first look refuses the log.
void recheck_checked_in(std::string_view corp_id, const std::string& child_id,
                        const std::vector<Value>& open, std::string_view as_of,
                        std::string_view as_known_at) {
  for (const Value& seen : open) {
    const Value now_open =
        attendance::open_check_in(corp_id, detail::text_of(seen, "attendance_id"), child_id);
    if (!now_open.is_null() && detail::visible(now_open, as_of, as_known_at)) return;
  }
  throw invalid(kChildNotCheckedIn);
}

// A substitution must be stated when a tag of the stored menu matches one
// of the child's allergies. Both are read as stored, not at the stamps: a
// back-dated log must not miss an allergy or a tag recorded since.
void check_allergens(std::string_view corp_id, const std::string& child_id,
                     const std::string& menu_key, const std::string& substitution) {
  if (!substitution.empty()) return;
  const Value menu = cloudhold::get_item(MENUS_TABLE, corp_id, menu_key, kConsistent);
  if (menu.is_null()) return;
  const std::vector<std::string> tags = detail::lowered_tags(menu);
  if (tags.empty()) return;
  const std::vector<Value> allergies =
      cloudhold::query_corp(detail::ALLERGIES_TABLE, corp_id,
                            {.where = {{"child_id", child_id}},
                             .fields = {"allergen"},
                             .consistent = true});
  for (const Value& allergy : allergies) {
    const std::string allergen = platform::text::lower(detail::text_of(allergy, "allergen"));
    if (std::find(tags.begin(), tags.end(), allergen) != tags.end()) {
      throw invalid(kSubstitutionRequired);
    }
  }
}

struct Accepted {
  std::vector<std::string> components;
  std::string substitution;
};

Accepted check_values(const Value& components, const std::string& meal_type,
                      const Value& substitution) {
  namespace text = platform::text;
  if (components.is_string() &&
      text::code_point_length(components.get_ref<const std::string&>()) > kMaxComponentsText) {
    throw invalid(kInvalidComponents);
  }
  Accepted a;
  a.components = detail::coerce_items_list(components, minimum_of(meal_type), kInvalidComponents);
  if (text::code_point_length(detail::joined(a.components)) > kMaxComponentsText) {
    throw invalid(kInvalidComponents);
  }
  a.substitution =
      validation::require_text(substitution, kInvalidComponents, {.max_len = kMaxSubstitution});
  return a;
}

}  // namespace

Value log_meal_served(std::string_view corp_id, const Value& child_id, const Value& service_date,
                      const Value& meal_type, const MealOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string child = validation::require_text(
      child_id, kInvalidComponents, {.required = true, .one_word = true, .pattern = is_child_id});
  // The child is looked up before the stamps are read.
  check_child(corp_id, child);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const std::string date = detail::date_checked(service_date, kInvalidComponents);
  const std::string mtype = validation::require_enum(meal_type, MEAL_TYPES, kInvalidComponents);
  const std::vector<Value> open = check_checked_in(corp_id, child, opts.as_of, opts.as_known_at);
  const Accepted a = check_values(opts.components, mtype, opts.substitution_applied);
  const std::string menu_key = date + "#" + mtype;
  const std::string key = child + "#" + menu_key;
  check_allergens(corp_id, child, menu_key, a.substitution);
  if (!cloudhold::get_item(MEALS_TABLE, corp_id, key, kConsistent).is_null()) {
    throw invalid(kDuplicateMealService);
  }

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    recheck_checked_in(corp_id, child, open, opts.as_of, opts.as_known_at);
    const std::string meal_id =
        rowshape::new_id(MEAL_PREFIX, cloudhold::next_seq(corp_id, MEAL_PREFIX));
    const Value row = rowshape::make_row(
        rowshape::kMealServedFields,
        {meal_id, child, date, mtype, detail::list_value(a.components), a.substitution, now});
    // A log that got past the pre-check beside this one finds the key taken.
    if (!cloudhold::put_if_absent(MEALS_TABLE, corp_id, key, row)) {
      throw invalid(kDuplicateMealService);
    }
    cloudhold::append_audit(corp_id, "meal_served", meal_id, role, "log", Value{{"key", key}},
                            now);
    return row;
  });
  return detail::wire_clean(record, rowshape::kMealServedFields);
}

std::vector<Value> list_meals_served(std::string_view corp_id, const MealListOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  if (rowshape::has_blank_filter(opts.child_id, opts.service_date, opts.meal_type)) return {};
  if (!opts.child_id.empty() &&
      cloudhold::get_item(detail::CHILDREN_TABLE, corp_id, opts.child_id).is_null()) {
    throw not_found(kChildNotFound);
  }
  return detail::list_page(cloudhold::query_corp(MEALS_TABLE, corp_id),
                           {{"child_id", opts.child_id},
                            {"service_date", opts.service_date},
                            {"meal_type", opts.meal_type}},
                           "meal_id", rowshape::kMealServedFields, limit, offset, opts.as_of,
                           opts.as_known_at);
}

}  // namespace tby::nutrition
