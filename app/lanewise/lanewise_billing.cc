// The adapter of the billing routes: tuition plans, invoices, the ledger,
// subsidies and subsidy claims.
#include <array>

#include "app/billing/billing.h"
#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise::detail {
namespace {

billing::ListOptions unlimited(const RouteRequest& r) {
  return {.limit = nullptr, .as_of = r.as_of, .as_known_at = r.as_known_at};
}

RouteValue list_plans(const RouteRequest& r) {
  return scope_page(billing::list_tuition_plans(r.corp_id, {}, unlimited(r)), r.qs,
                    {.exact = {{"age_band", "age_band"}}, .known_at = r.as_known_at});
}

// Over the API a plan without the keys has no sibling discount and a fee of
// 100 cents a minute.
RouteValue create_plan(const RouteRequest& r) {
  return billing::create_tuition_plan(
      r.corp_id, body_or(r.body, "name", ""), body_or(r.body, "age_band", ""),
      body_or(r.body, "schedule_pattern", ""), body_or(r.body, "monthly_rate_cents", nullptr),
      {.sibling_discount_bps = body_or(r.body, "sibling_discount_bps", 0),
       .late_fee_cents_per_min = body_or(r.body, "late_fee_cents_per_min", 100),
       .late_grace_mins = body_or(r.body, "late_grace_mins", 5),
       .as_of = r.as_of,
       .as_known_at = r.as_known_at,
       .actor_role = r.role});
}

RouteValue list_invoices(const RouteRequest& r) {
  return scope_page(
      billing::list_invoices(r.corp_id, {.guardian_id = q1(r.qs, "guardian_id")}, unlimited(r)),
      r.qs,
      {.exact = {{"child_id", "child_id"}, {"period", "period"}, {"status", "status"}},
       .int_fields = {{"balance_cents", "balance_cents"}},
       .as_of = r.as_of,
       .known_at = r.as_known_at,
       .temporal = true});
}

RouteValue generate_invoice(const RouteRequest& r) {
  const Value payer_splits = body_or(r.body, "payer_splits", nullptr);
  if (r.body.is_object() && r.body.contains("payer_splits") && payer_splits.is_null()) {
    throw BadRequest(std::string(billing::kInvalidInvoice));
  }
  std::vector<Value> rows =
      billing::generate_invoice(r.corp_id, body_or(r.body, "child_id", ""),
                                body_or(r.body, "plan_id", ""), body_or(r.body, "period", ""),
                                {.payer_splits = payer_splits,
                                 .late_minutes = body_or(r.body, "late_minutes", 0),
                                 .as_of = r.as_of,
                                 .as_known_at = r.as_known_at,
                                 .actor_role = r.role});
  Value list = Value::array();
  for (Value& row : rows) list.push_back(std::move(row));
  return list;
}

RouteValue get_invoice(const RouteRequest& r) {
  return or_not_found(
      billing::get_invoice(r.corp_id, path_id(r), {.as_of = r.as_of, .as_known_at = r.as_known_at}),
      billing::kInvoiceNotFound);
}

RouteValue list_payments(const RouteRequest& r) {
  return scope_page(billing::list_payments(r.corp_id, q1(r.qs, "invoice_id"), {}, unlimited(r)),
                    r.qs,
                    {.exact = {{"method", "method"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

// The payment is always booked on the path's invoice; a body invoice_id may
// only repeat it.
RouteValue record_payment(const RouteRequest& r) {
  assert_optional_body_id(r.body, "invoice_id", path_id(r), inv_id_re, billing::kInvalidPayment);
  return billing::record_payment(r.corp_id, path_id(r), body_or(r.body, "amount_cents", nullptr),
                                 {.method = body_or(r.body, "method", "ach"),
                                  .reference = body_or(r.body, "reference", ""),
                                  .as_of = r.as_of,
                                  .as_known_at = r.as_known_at,
                                  .actor_role = r.role});
}

RouteValue issue_credit_memo(const RouteRequest& r) {
  return billing::issue_credit_memo(
      r.corp_id, path_id(r), body_or(r.body, "amount_cents", nullptr),
      body_or(r.body, "reason", ""),
      {.actor_role = r.role, .as_of = r.as_of, .as_known_at = r.as_known_at});
}

RouteValue list_subsidies(const RouteRequest& r) {
  return scope_page(billing::list_subsidies(r.corp_id, q1(r.qs, "child_id"), {}, unlimited(r)),
                    r.qs, {.substr = {{"agency_name", "agency_name"}}, .known_at = r.as_known_at});
}

// No default validity: an absent date is refused by the operation rather
// than taking a fixed year that would expire every later subsidy at birth.
RouteValue register_subsidy(const RouteRequest& r) {
  return billing::register_subsidy(
      r.corp_id, body_or(r.body, "child_id", ""), body_or(r.body, "agency_name", ""),
      body_or(r.body, "voucher_no", ""), body_or(r.body, "authorized_daily_rate_cents", nullptr),
      body_or(r.body, "monthly_cap_cents", nullptr),
      {.max_monthly_absences = body_or(r.body, "max_monthly_absences", 5),
       .valid_from = body_or(r.body, "valid_from", ""),
       .valid_to = body_or(r.body, "valid_to", ""),
       .as_of = r.as_of,
       .as_known_at = r.as_known_at,
       .actor_role = r.role});
}

RouteValue list_claims(const RouteRequest& r) {
  return scope_page(billing::list_subsidy_claims(r.corp_id, {}, {}, unlimited(r)), r.qs,
                    {.exact = {{"period", "period"}, {"status", "status"}},
                     .as_of = r.as_of,
                     .known_at = r.as_known_at,
                     .temporal = true});
}

RouteValue generate_claim(const RouteRequest& r) {
  return billing::generate_subsidy_claim(
      r.corp_id, body_or(r.body, "subsidy_id", ""), body_or(r.body, "period", ""),
      {.excused_absence_days = body_or(r.body, "excused_absence_days", 0),
       .as_of = r.as_of,
       .as_known_at = r.as_known_at,
       .actor_role = r.role});
}

RouteValue transition_claim(const RouteRequest& r) {
  return billing::transition_subsidy_claim(r.corp_id, path_id(r), body_or(r.body, "to_status", ""),
                                           {.paid_cents = body_or(r.body, "paid_cents", 0),
                                            .as_of = r.as_of,
                                            .as_known_at = r.as_known_at,
                                            .actor_role = r.role});
}

constexpr std::array<RouteEntry, 13> kRoutes = {{
    {lanechart::kRouteListTuitionPlans, list_plans},
    {lanechart::kRouteCreateTuitionPlan, create_plan},
    {lanechart::kRouteListInvoices, list_invoices},
    {lanechart::kRouteGenerateInvoice, generate_invoice},
    {lanechart::kRouteGetInvoice, get_invoice},
    {lanechart::kRouteListPayments, list_payments},
    {lanechart::kRouteRecordPayment, record_payment},
    {lanechart::kRouteIssueCreditMemo, issue_credit_memo},
    {lanechart::kRouteListSubsidies, list_subsidies},
    {lanechart::kRouteRegisterSubsidy, register_subsidy},
    {lanechart::kRouteListSubsidyClaims, list_claims},
    {lanechart::kRouteGenerateSubsidyClaim, generate_claim},
    {lanechart::kRouteTransitionSubsidyClaim, transition_claim},
}};

}  // namespace

RouteValue dispatch_billing(const RouteRequest& r) { return run_route(kRoutes, r); }

}  // namespace tby::lanewise::detail
