// The billing routes through the whole stack on the seeded demo corp: HTTP,
// the route table, the front end's preconditions, dispatch, the adapter, the
// billing module, the store and nimbrel. Each case runs in its own process
// on a freshly seeded corp, whose next ids are -0003.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/billing/billing.h"
#include "app/rowshape/rowshape.h"
#include "tests/support/seeded_api.h"

namespace tby {
namespace {

using testing::ApiReply;
using testing::error_code;
using testing::header_or;
using testing::kSeedCorp;

class BillingApiTest : public testing::SeededApiTest {
 protected:
  // "<status>" for a success, "<status> <code>" for an error.
  static std::string status_of(const ApiReply& reply) {
    if (reply.status < 400) return std::to_string(reply.status);
    return fmt::format("{} {}", reply.status, error_code(reply));
  }
  // The ids under `field` of a list reply, joined by ","; or its error.
  std::string listed(const std::string& target, const std::string& field) {
    const ApiReply reply = get(target, "viewer");
    if (reply.status != 200) return status_of(reply);
    std::string ids;
    for (const Value& row : reply.json())
      ids += (ids.empty() ? "" : ",") + row[field].get<std::string>();
    return ids;
  }
  static Value invoice_body(const char* child, const char* plan, const char* period) {
    return Value{{"child_id", child}, {"plan_id", plan}, {"period", period}};
  }
  // What billing writes for the corp: its rows, counters and audit entries.
  Value footprint() {
    Value out = Value::object();
    for (std::string_view table :
         {billing::PLANS_TABLE, billing::INVOICES_TABLE, billing::PAYMENTS_TABLE,
          billing::SUBSIDIES_TABLE, billing::CLAIMS_TABLE}) {
      out[std::string(table)] = store.rows(table, kSeedCorp);
    }
    for (std::string_view prefix :
         {billing::PLAN_PREFIX, billing::INVOICE_PREFIX, billing::PAYMENT_PREFIX,
          billing::SUBSIDY_PREFIX, billing::CLAIM_PREFIX}) {
      out[std::string(prefix)] = store.counter(kSeedCorp, prefix);
    }
    out["audit"] = store.audit_entries(kSeedCorp).size();
    return out;
  }
};

TEST_F(BillingApiTest, SeededListsAndFilters) {
  EXPECT_EQ(listed("/api/billing/plans", "plan_id"), "PLAN-0001,PLAN-0002");
  EXPECT_EQ(listed("/api/billing/plans?age_band=infant", "plan_id"), "PLAN-0001");
  EXPECT_EQ(listed("/api/invoices", "invoice_id"), "INV-0001,INV-0002");
  EXPECT_EQ(listed("/api/invoices?guardian_id=GUARD-0002", "invoice_id"), "INV-0002");
  EXPECT_EQ(listed("/api/invoices?balance_cents=125000", "invoice_id"), "INV-0001");
  EXPECT_EQ(listed("/api/payments?invoice_id=INV-0002", "payment_id"), "PAY-0002");
  EXPECT_EQ(listed("/api/payments?invoice_id=INV-0404", "payment_id"), "404 invoice_not_found");
  EXPECT_EQ(listed("/api/subsidies?agency_name=COUNTY", "subsidy_id"), "SUB-0002");
  EXPECT_EQ(listed("/api/subsidies?child_id=CHD-0404", "subsidy_id"), "404 child_not_found");
  EXPECT_EQ(listed("/api/subsidy-claims?status=submitted", "claim_id"), "CLM-0002");
  const ApiReply plans = get("/api/billing/plans", "viewer");
  EXPECT_EQ(header_or(plans, "X-Total-Count", ""), "2");
  const Value listed_plans = plans.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : listed_plans[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, std::vector<std::string>(rowshape::kTuitionPlanFields.begin(),
                                           rowshape::kTuitionPlanFields.end()));
  const ApiReply invoice = get("/api/invoices/INV-0001", "viewer");
  ASSERT_EQ(invoice.status, 200) << invoice.body;
  EXPECT_EQ(invoice.json()["balance_cents"], 125000);
  EXPECT_EQ(status_of(get("/api/invoices/INV-0001?as_of=2020-01-01T00:00:00Z", "viewer")),
            "404 invoice_not_found");
}

TEST_F(BillingApiTest, PlanAndSubsidyCreatesAnswer201) {
  const ApiReply plan = post("/api/billing/plans",
                             {{"name", "Toddler Half Day"},
                              {"age_band", "toddler"},
                              {"schedule_pattern", "morning_only"},
                              {"monthly_rate_cents", 80000}},
                             "director");
  ASSERT_EQ(plan.status, 201) << plan.body;
  EXPECT_EQ(plan.json()["plan_id"], "PLAN-0003");
  EXPECT_EQ(plan.json()["sibling_discount_bps"], 0);
  EXPECT_EQ(plan.json()["late_fee_cents_per_min"], 100);
  EXPECT_EQ(plan.json()["late_grace_mins"], 5);
  const ApiReply sub = post("/api/subsidies", {{"child_id", "CHD-0001"},
                                               {"agency_name", "County"},
                                               {"voucher_no", "V-1"},
                                               {"authorized_daily_rate_cents", 100},
                                               {"monthly_cap_cents", 1000},
                                               {"valid_from", "2027-01-01"},
                                               {"valid_to", "2027-12-31"}});
  ASSERT_EQ(sub.status, 201) << sub.body;
  EXPECT_EQ(sub.json()["subsidy_id"], "SUB-0003");
  EXPECT_EQ(store.audit_entries(kSeedCorp).back()["entity_type"], "subsidy");
}

TEST_F(BillingApiTest, InvoiceGenerationOnTheSeed) {
  const ApiReply replay = post("/api/invoices", invoice_body("CHD-0001", "PLAN-0001", "2026-01"));
  ASSERT_EQ(replay.status, 200) << replay.body;
  ASSERT_EQ(replay.json().size(), 1u);
  // As stored, members in the record's declared order.
  const Value stored = store.row("invoices", kSeedCorp, "INV-0001");
  const Value sent = replay.json()[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : sent.items()) {
    keys.push_back(key);
    EXPECT_EQ(tby::testing::unordered(value), tby::testing::unordered(stored[key])) << key;
  }
  EXPECT_EQ(keys, std::vector<std::string>(rowshape::kInvoiceFields.begin(),
                                           rowshape::kInvoiceFields.end()));
  Value late = invoice_body("CHD-0001", "PLAN-0001", "2026-01");
  late["late_minutes"] = 6;
  EXPECT_EQ(status_of(post("/api/invoices", late)), "400 invalid_invoice");

  Value march = invoice_body("CHD-0001", "PLAN-0001", "2026-03");
  march["late_minutes"] = 20;
  const ApiReply made = post("/api/invoices", march, "director");
  ASSERT_EQ(made.status, 201) << made.body;
  ASSERT_EQ(made.json().size(), 1u);
  const Value inv = made.json()[0];
  EXPECT_EQ(inv["invoice_id"], "INV-0003");
  EXPECT_EQ(inv["guardian_id"], "GUARD-0001");
  EXPECT_EQ(inv["tuition_cents"], 150000);
  EXPECT_EQ(inv["late_fee_cents"], 3000);

  Value april = invoice_body("CHD-0001", "PLAN-0001", "2026-04");
  april["late_minutes"] = 20;
  april["payer_splits"] = Value::array({Value{{"guardian_id", "GUARD-0001"}, {"percent", 50}},
                                        Value{{"guardian_id", "GUARD-0002"}, {"percent", 50}}});
  const ApiReply split = post("/api/invoices", april);
  ASSERT_EQ(split.status, 201) << split.body;
  ASSERT_EQ(split.json().size(), 2u);
  for (const Value& half : split.json()) {
    EXPECT_EQ(half["tuition_cents"], 75000);
    EXPECT_EQ(half["late_fee_cents"], 1500);
  }
  EXPECT_EQ(split.json()[1]["invoice_id"], "INV-0005");

  const ApiReply sibling = post("/api/invoices", invoice_body("CHD-0004", "PLAN-0002", "2026-03"));
  ASSERT_EQ(sibling.status, 201) << sibling.body;
  EXPECT_EQ(sibling.json()[0]["tuition_cents"], 114000);
  EXPECT_EQ(store.counter(kSeedCorp, "INV"), 6);
}

TEST_F(BillingApiTest, InvoiceRefusalsWriteNothing) {
  const Value before = footprint();
  const Value court = Value::array({Value{{"guardian_id", "GUARD-0003"}, {"percent", 100}}});
  Value court_body = invoice_body("CHD-0002", "PLAN-0001", "2026-03");
  court_body["payer_splits"] = court;
  Value no_custody = invoice_body("CHD-0003", "PLAN-0001", "2026-03");
  no_custody["payer_splits"] = court;
  Value null_splits = invoice_body("CHD-0001", "PLAN-0001", "2026-03");
  null_splits["payer_splits"] = nullptr;
  Value unknown = invoice_body("CHD-0001", "PLAN-0001", "2026-03");
  unknown["discount"] = 5;
  struct Case {
    const char* name;
    Value body;
    std::string role, expected;
  };
  const std::vector<Case> cases = {
      {"court order", court_body, "owner", "400 guardian_not_payer"},
      {"no custody", no_custody, "owner", "400 guardian_not_payer"},
      {"default payer, no custody", invoice_body("CHD-0003", "PLAN-0001", "2026-03"), "owner",
       "400 guardian_not_payer"},
      {"payer_splits null", null_splits, "owner", "400 invalid_invoice"},
      {"unknown key", unknown, "owner", "400 unknown_field"},
      {"missing child", invoice_body("CHD-0404", "PLAN-0001", "2026-13"), "owner",
       "404 child_not_found"},
      {"missing plan", invoice_body("CHD-0001", "PLAN-0404", "2026-03"), "owner",
       "404 tuition_plan_not_found"},
      {"period 2026-1", invoice_body("CHD-0001", "PLAN-0001", "2026-1"), "owner",
       "400 invalid_invoice"},
      {"child three digits", invoice_body("CHD-001", "PLAN-0001", "2026-03"), "owner",
       "400 invalid_invoice"},
      {"teacher", invoice_body("CHD-0001", "PLAN-0001", "2026-03"), "teacher",
       "403 insufficient_role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(post("/api/invoices", c.body, c.role)), c.expected);
  }
  EXPECT_EQ(footprint(), before);
}

TEST_F(BillingApiTest, PaymentsAndCreditMemos) {
  const Value before = footprint();
  struct Case {
    const char* name;
    std::string target;
    Value body;
    std::string expected;
  };
  const std::vector<Case> refusals = {
      {"a cent more",
       "/api/invoices/INV-0001/payments",
       {{"amount_cents", 125001}},
       "400 overpayment_rejected"},
      {"other body id",
       "/api/invoices/INV-0001/payments",
       {{"amount_cents", 100}, {"invoice_id", "INV-0002"}},
       "400 invalid_payment"},
      {"digit text",
       "/api/invoices/INV-0001/payments",
       {{"amount_cents", "100"}},
       "400 invalid_payment"},
      {"50.0", "/api/invoices/INV-0001/payments", {{"amount_cents", 50.0}}, "400 invalid_payment"},
      {"2^63",
       "/api/invoices/INV-0001/payments",
       {{"amount_cents", Value::parse("9223372036854775808")}},
       "400 invalid_payment"},
      {"missing invoice before the value",
       "/api/invoices/INV-0404/payments",
       {{"amount_cents", 0}},
       "404 invoice_not_found"},
      {"credit over balance",
       "/api/invoices/INV-0002/credit-memo",
       {{"amount_cents", 90001}, {"reason", "x"}},
       "400 invalid_credit"},
      {"credit missing invoice",
       "/api/invoices/INV-0404/credit-memo",
       {{"amount_cents", 0}},
       "404 invoice_not_found"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(post(c.target, c.body)), c.expected);
  }
  EXPECT_EQ(footprint(), before);

  const ApiReply paid = post("/api/invoices/INV-0001/payments",
                             {{"amount_cents", 125000}, {"invoice_id", "INV-0001"}});
  ASSERT_EQ(paid.status, 201) << paid.body;
  EXPECT_EQ(paid.json()["payment_id"], "PAY-0003");
  EXPECT_EQ(store.row("invoices", kSeedCorp, "INV-0001")["status"], "paid");
  const ApiReply credit = post("/api/invoices/INV-0002/credit-memo",
                               {{"amount_cents", 90000}, {"reason", "hardship"}}, "director");
  ASSERT_EQ(credit.status, 201) << credit.body;
  EXPECT_EQ(credit.json()["reference"], "CREDIT:PAY-0004");
  const Value inv2 = store.row("invoices", kSeedCorp, "INV-0002");
  EXPECT_EQ(inv2["status"], "credit_adjusted");
  EXPECT_EQ(inv2["balance_cents"], 0);
  EXPECT_EQ(listed("/api/payments?method=ach", "payment_id"),
            "PAY-0004,PAY-0003,PAY-0001,PAY-0002");
}

TEST_F(BillingApiTest, SubsidiesAndClaims) {
  const Value before = footprint();
  const ApiReply dateless = post("/api/subsidies", {{"child_id", "CHD-0001"},
                                                    {"agency_name", "County"},
                                                    {"voucher_no", "V-1"},
                                                    {"authorized_daily_rate_cents", 100},
                                                    {"monthly_cap_cents", 1000}});
  EXPECT_EQ(status_of(dateless), "400 invalid_subsidy");
  EXPECT_EQ(footprint(), before);

  const ApiReply same =
      post("/api/subsidy-claims",
           {{"subsidy_id", "SUB-0001"}, {"period", "2026-01"}, {"excused_absence_days", 1}});
  ASSERT_EQ(same.status, 200) << same.body;
  Value stored = store.row("subsidy_claims", kSeedCorp, "CLM-0001");
  EXPECT_EQ(same.json()["claim_cents"], stored["claim_cents"]);
  EXPECT_EQ(same.json()["updated_at"], stored["updated_at"]);
  EXPECT_EQ(status_of(post(
                "/api/subsidy-claims",
                {{"subsidy_id", "SUB-0001"}, {"period", "2026-01"}, {"excused_absence_days", 0}})),
            "400 invalid_claim");

  const ApiReply made = post(
      "/api/subsidy-claims",
      {{"subsidy_id", "SUB-0002"}, {"period", "2026-01"}, {"excused_absence_days", 7}}, "viewer");
  EXPECT_EQ(status_of(made), "403 insufficient_role");
  const ApiReply fresh =
      post("/api/subsidy-claims",
           {{"subsidy_id", "SUB-0002"}, {"period", "2026-01"}, {"excused_absence_days", 7}});
  ASSERT_EQ(fresh.status, 201) << fresh.body;
  EXPECT_EQ(fresh.json()["claim_id"], "CLM-0003");
  EXPECT_EQ(fresh.json()["attended_days"], 1);
  EXPECT_EQ(fresh.json()["counted_absences"], 4);
  EXPECT_EQ(fresh.json()["claim_cents"], 25000);

  EXPECT_EQ(status_of(post("/api/subsidy-claims/CLM-0404/transition", {{"to_status", 5}})),
            "404 claim_not_found");
  EXPECT_EQ(status_of(post("/api/subsidy-claims/CLM-0002/transition", {{"to_status", "approved"}})),
            "200");
  const ApiReply paid = post("/api/subsidy-claims/CLM-0002/transition",
                             {{"to_status", "paid"}, {"paid_cents", 60000}});
  ASSERT_EQ(paid.status, 200) << paid.body;
  EXPECT_EQ(paid.json()["paid_cents"], 60000);
  EXPECT_EQ(paid.json()["paid_at"], paid.json()["updated_at"]);
}

TEST_F(BillingApiTest, RoleTable) {
  const std::vector<std::string> everyone = {"owner",   "director", "lead_teacher",
                                             "teacher", "nurse",    "viewer"};
  struct Route {
    std::string method, target;
    bool all_roles;
  };
  const std::vector<Route> routes = {
      {"GET", "/api/billing/plans", true},
      {"POST", "/api/billing/plans", false},
      {"GET", "/api/invoices", true},
      {"POST", "/api/invoices", false},
      {"GET", "/api/invoices/INV-0001", true},
      {"GET", "/api/payments", true},
      {"POST", "/api/invoices/INV-0001/payments", false},
      {"POST", "/api/invoices/INV-0001/credit-memo", false},
      {"GET", "/api/subsidies", true},
      {"POST", "/api/subsidies", false},
      {"GET", "/api/subsidy-claims", true},
      {"POST", "/api/subsidy-claims", false},
      {"POST", "/api/subsidy-claims/CLM-0001/transition", false},
  };
  const Value before = footprint();
  for (const Route& route : routes) {
    for (const std::string& role : everyone) {
      SCOPED_TRACE(route.method + " " + route.target + " as " + role);
      // Empty bodies: an admitted role is refused on the values, never written.
      const ApiReply reply = route.method == "GET" ? get(route.target, role)
                                                   : post(route.target, Value::object(), role);
      const bool admitted = route.all_roles || role == "owner" || role == "director";
      if (admitted) {
        EXPECT_NE(reply.status, 403) << reply.body;
      } else {
        EXPECT_EQ(status_of(reply), "403 insufficient_role");
      }
    }
  }
  EXPECT_EQ(footprint(), before);
}

}  // namespace
}  // namespace tby
