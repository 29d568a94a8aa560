#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/billing/billing.h"
#include "app/billing/billing_test_support.h"
#include "app/lanewise/lanewise.h"
#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise {
namespace {

using billing::testing_support::kCorp;
using billing::testing_support::outcome;

// The adapter's own decisions, reached through dispatch without the front
// end (whose preconditions would answer some of them first).
class BillingRoutesTest : public billing::testing_support::BillingStoreTest {
 protected:
  DispatchResult call(int route_no, const Value& body = Value::object(), const std::string& id = "",
                      const std::string& role = "owner", const QueryMap& qs = {}) {
    PathParams params;
    if (!id.empty()) params["id"] = id;
    return dispatch(route_no, params, qs, body, role, kCorp, headers);
  }
  Value value_of(int route_no, const Value& body = Value::object(), const std::string& id = "",
                 const std::string& role = "owner", const QueryMap& qs = {}) {
    return std::get<Value>(call(route_no, body, id, role, qs).value);
  }
  std::int64_t total_of(int route_no, const QueryMap& qs) {
    return std::get<ListResult>(call(route_no, Value::object(), "", "viewer", qs).value).total;
  }
  Headers headers;
};

TEST_F(BillingRoutesTest, PlanDefaultsOfTheRoute) {
  const Value made = value_of(lanechart::kRouteCreateTuitionPlan,
                              {{"name", "Infant"},
                               {"age_band", "infant"},
                               {"schedule_pattern", "full_time"},
                               {"monthly_rate_cents", 1000}},
                              "", "director");
  EXPECT_EQ(made["sibling_discount_bps"], 0);
  EXPECT_EQ(made["late_fee_cents_per_min"], 100);
  EXPECT_EQ(made["late_grace_mins"], 5);
  EXPECT_EQ(audit_entries(kCorp).back()["actor_role"], "director");
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteCreateTuitionPlan,
                   {{"name", "Infant"}, {"age_band", "infant"}, {"schedule_pattern", "full_time"}});
            }),
            "value:invalid_tuition_plan")
      << "an absent rate is no value";
  EXPECT_EQ(total_of(lanechart::kRouteListTuitionPlans, {{"age_band", {"infant"}}}), 1);
  EXPECT_EQ(total_of(lanechart::kRouteListTuitionPlans, {{"age_band", {"toddler"}}}), 0);
}

TEST_F(BillingRoutesTest, InvoiceRoutes) {
  family();
  const std::string plan_id = plan(10000, 0, 0, 0);
  const Value before = footprint();
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteGenerateInvoice, {{"child_id", "CHD-0001"},
                                                      {"plan_id", plan_id},
                                                      {"period", "2026-03"},
                                                      {"payer_splits", nullptr}});
            }),
            "bad:invalid_invoice");
  EXPECT_EQ(footprint(), before);
  const Value made =
      value_of(lanechart::kRouteGenerateInvoice,
               {{"child_id", "CHD-0001"}, {"plan_id", plan_id}, {"period", "2026-03"}});
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["guardian_id"], "GUARD-0001") << "the first payer pays all";
  EXPECT_EQ(made[0]["total_cents"], 10000);

  EXPECT_EQ(value_of(lanechart::kRouteGetInvoice, Value::object(), "INV-0001")["invoice_id"],
            "INV-0001");
  EXPECT_EQ(outcome([&] { call(lanechart::kRouteGetInvoice, Value::object(), "INV-0002"); }),
            "not_found:invoice_not_found");
  EXPECT_EQ(total_of(lanechart::kRouteListInvoices, {{"balance_cents", {"10000"}}}), 1);
  EXPECT_EQ(total_of(lanechart::kRouteListInvoices, {{"guardian_id", {"GUARD-0002"}}}), 0);
  EXPECT_EQ(
      total_of(lanechart::kRouteListInvoices, {{"status", {"open"}}, {"period", {"2026-03"}}}), 1);
}

TEST_F(BillingRoutesTest, PaymentBodyIdMayOnlyRepeatThePath) {
  family();
  const std::string plan_id = plan(10000, 0, 0, 0);
  value_of(lanechart::kRouteGenerateInvoice,
           {{"child_id", "CHD-0001"}, {"plan_id", plan_id}, {"period", "2026-03"}});
  struct Case {
    const char* name;
    Value body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"other invoice", {{"amount_cents", 100}, {"invoice_id", "INV-0002"}}, "bad:invalid_payment"},
      {"malformed id", {{"amount_cents", 100}, {"invoice_id", "INV-01"}}, "value:invalid_payment"},
      {"same invoice", {{"amount_cents", 100}, {"invoice_id", "INV-0001"}}, "ok"},
      {"no body id", {{"amount_cents", 100}}, "ok"},
      {"no amount", Value::object(), "value:invalid_payment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { call(lanechart::kRouteRecordPayment, c.body, "INV-0001"); }),
              c.expected);
  }
  EXPECT_EQ(raw_row(billing::PAYMENTS_TABLE, kCorp, "PAY-0002")["method"], "ach");
  value_of(lanechart::kRouteIssueCreditMemo, {{"amount_cents", 50}, {"reason", "sorry"}},
           "INV-0001");
  EXPECT_EQ(total_of(lanechart::kRouteListPayments, {{"method", {"ach"}}}), 3);
  EXPECT_EQ(
      total_of(lanechart::kRouteListPayments, {{"invoice_id", {"INV-0001"}}, {"method", {"card"}}}),
      0);
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteListPayments, Value::object(), "", "viewer",
                   {{"invoice_id", {"INV-0404"}}});
            }),
            "not_found:invoice_not_found");
}

TEST_F(BillingRoutesTest, SubsidyAndClaimRoutes) {
  put_child("CHD-0001");
  // No default dates: an absent date is refused.
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteRegisterSubsidy, {{"child_id", "CHD-0001"},
                                                      {"agency_name", "County"},
                                                      {"voucher_no", "V-1"},
                                                      {"authorized_daily_rate_cents", 100},
                                                      {"monthly_cap_cents", 1000},
                                                      {"valid_to", "2026-12-31"}});
            }),
            "value:invalid_subsidy");
  EXPECT_EQ(rows_of(billing::SUBSIDIES_TABLE, kCorp).size(), 0u);
  const Value sub = value_of(lanechart::kRouteRegisterSubsidy,
                             {{"child_id", "CHD-0001"},
                              {"agency_name", "Big County"},
                              {"voucher_no", "V-1"},
                              {"authorized_daily_rate_cents", 100},
                              {"monthly_cap_cents", 1000},
                              {"valid_from", "2026-01-01"},
                              {"valid_to", "2027-12-31"}},
                             "", "viewer");
  EXPECT_EQ(sub["max_monthly_absences"], 5);
  EXPECT_EQ(total_of(lanechart::kRouteListSubsidies, {{"agency_name", {"county"}}}), 1);
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteListSubsidies, Value::object(), "", "viewer",
                   {{"child_id", {"CHD-0404"}}});
            }),
            "not_found:child_not_found");

  const Value claim = value_of(lanechart::kRouteGenerateSubsidyClaim,
                               {{"subsidy_id", "SUB-0001"}, {"period", "2027-02"}});
  EXPECT_EQ(claim["excused_absence_days"], 0);
  EXPECT_EQ(value_of(lanechart::kRouteTransitionSubsidyClaim, {{"to_status", "submitted"}},
                     "CLM-0001")["status"],
            "submitted");
  EXPECT_EQ(
      outcome([&] { call(lanechart::kRouteTransitionSubsidyClaim, Value::object(), "CLM-0001"); }),
      "value:invalid_claim");
  EXPECT_EQ(total_of(lanechart::kRouteListSubsidyClaims, {{"status", {"submitted"}}}), 1);
  EXPECT_EQ(total_of(lanechart::kRouteListSubsidyClaims, {{"period", {"2027-03"}}}), 0);
}

TEST_F(BillingRoutesTest, OtherNumbersAreUnknownRoutes) {
  for (int route_no : {89, 103, 15}) {
    SCOPED_TRACE(route_no);
    const PathParams params;
    const QueryMap qs;
    const Value body = Value::object();
    const RouteRequest r{route_no, params, qs, body, "owner", kCorp, "", "", nullptr};
    EXPECT_EQ(outcome([&] { detail::dispatch_billing(r); }), "value:unknown_route");
  }
}

}  // namespace
}  // namespace tby::lanewise
