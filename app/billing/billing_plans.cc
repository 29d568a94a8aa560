// Tuition plans: creation and the list.
#include "app/billing/billing.h"
#include "app/billing/billing_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::billing {
namespace {

struct Accepted {
  std::string name, age_band, schedule_pattern;
  std::int64_t rate = 0, discount_bps = 0, fee_per_min = 0, grace_mins = 0;
};

Accepted check_values(const Value& name, const Value& age_band, const Value& schedule_pattern,
                      const Value& monthly_rate_cents, const PlanOptions& opts) {
  Accepted a;
  a.name = validation::require_text(name, kInvalidTuitionPlan,
                                    {.required = true, .min_len = 2, .max_len = 120});
  a.age_band = validation::require_enum(age_band, AGE_BANDS, kInvalidTuitionPlan);
  a.schedule_pattern = validation::require_enum(schedule_pattern, SCHEDULES, kInvalidTuitionPlan);
  a.rate = validation::require_strict_int(monthly_rate_cents, kInvalidTuitionPlan, 1, 10000000);
  a.discount_bps =
      validation::require_strict_int(opts.sibling_discount_bps, kInvalidTuitionPlan, 0, 5000);
  a.fee_per_min =
      validation::require_strict_int(opts.late_fee_cents_per_min, kInvalidTuitionPlan, 0, 5000);
  a.grace_mins = validation::require_strict_int(opts.late_grace_mins, kInvalidTuitionPlan, 0, 60);
  return a;
}

}  // namespace

Value create_tuition_plan(std::string_view corp_id, const Value& name, const Value& age_band,
                          const Value& schedule_pattern, const Value& monthly_rate_cents,
                          const PlanOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::GOVERNANCE_ROLES.contains(role)) throw insufficient_role();
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(name, age_band, schedule_pattern, monthly_rate_cents, opts);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    const std::string plan_id =
        rowshape::new_id(PLAN_PREFIX, cloudhold::next_seq(corp_id, PLAN_PREFIX));
    Value record = rowshape::make_row(rowshape::kTuitionPlanFields,
                                      {plan_id, a.name, a.age_band, a.schedule_pattern, a.rate,
                                       a.discount_bps, a.fee_per_min, a.grace_mins, now, now});
    cloudhold::put_item(PLANS_TABLE, corp_id, plan_id, record);
    cloudhold::append_audit(corp_id, "tuition_plan", plan_id, role, "create",
                            Value{{"plan_id", plan_id}}, now);
    return record;
  });
  return detail::wire(row, rowshape::kTuitionPlanFields);
}

std::vector<Value> list_tuition_plans(std::string_view corp_id, std::string_view age_band,
                                      const ListOptions& opts) {
  const detail::Page page = detail::open_list(corp_id, opts.limit, opts.offset);
  if (rowshape::has_blank_filter(age_band)) return {};
  return detail::close_list(
      cloudhold::query_corp(PLANS_TABLE, corp_id), opts.as_of, opts.as_known_at,
      [&](const Value& row) {
        return age_band.empty() || detail::text_of(row, "age_band") == age_band;
      },
      "plan_id", rowshape::kTuitionPlanFields, page);
}

}  // namespace tby::billing
