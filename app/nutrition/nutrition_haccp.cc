// The food-safety temperature log.
#include "app/cloudhold/cloudhold.h"
#include "app/lanechart/lanechart.h"
#include "app/nutrition/nutrition.h"
#include "app/nutrition/nutrition_internal.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::nutrition {
namespace {

struct Accepted {
  std::string check_point;
  std::int64_t temp = 0;
  std::string unit_label, corrective_action, staff_id;
};

bool is_staff_id(std::string_view text) { return lanechart::is_entity_id(text, "STF"); }

Accepted check_values(const Value& check_point, const Value& temp_tenths_f,
                      const HaccpOptions& opts) {
  Accepted a;
  a.check_point = validation::require_enum(check_point, POINTS, kInvalidHaccp);
  a.temp = validation::require_strict_int(temp_tenths_f, kInvalidHaccp, -400, 5000);
  a.unit_label = validation::require_text(opts.unit_label, kInvalidHaccp, {.max_len = 80});
  a.corrective_action =
      validation::require_text(opts.corrective_action, kInvalidHaccp, {.max_len = 240});
  a.staff_id = validation::require_text(
      opts.staff_id, kInvalidHaccp, {.one_word = true, .max_len = 20, .pattern = is_staff_id});
  return a;
}

}  // namespace

Value log_haccp_temp(std::string_view corp_id, const Value& check_point,
                     const Value& temp_tenths_f, const HaccpOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(check_point, temp_tenths_f, opts);
  // Only the member's presence counts, not its status.
  if (!a.staff_id.empty() && cloudhold::get_item(detail::STAFF_TABLE, corp_id, a.staff_id,
                                                 {.consistent = true})
                                 .is_null()) {
    throw not_found(kStaffNotFound);
  }
  const bool outside = out_of_range(a.check_point, a.temp);
  if (outside && a.corrective_action.empty()) throw invalid(kCorrectiveActionRequired);

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    const std::string haccp_id =
        rowshape::new_id(HACCP_PREFIX, cloudhold::next_seq(corp_id, HACCP_PREFIX));
    const Value row =
        rowshape::make_row(kHaccpWrittenFields, {haccp_id, a.check_point, a.unit_label, a.temp,
                                                 outside, a.corrective_action, a.staff_id, now});
    cloudhold::put_item(HACCP_TABLE, corp_id, haccp_id, row);
    cloudhold::append_audit(corp_id, "haccp", haccp_id, role, "log",
                            Value{{"check_point", a.check_point}}, now);
    return row;
  });
  return detail::wire_clean(record, kHaccpWrittenFields);
}

std::vector<Value> list_haccp_logs(std::string_view corp_id, const HaccpListOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  if (rowshape::has_blank_filter(opts.check_point, opts.unit_label)) return {};
  return detail::list_page(cloudhold::query_corp(HACCP_TABLE, corp_id),
                           {{"check_point", opts.check_point}, {"unit_label", opts.unit_label}},
                           "haccp_id", kHaccpWrittenFields, limit, offset, opts.as_of,
                           opts.as_known_at);
}

}  // namespace tby::nutrition
