#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/billing/billing.h"
#include "app/billing/billing_test_support.h"

namespace tby::billing {
namespace {

using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;

TEST(StatusRule, FirstRuleThatHoldsDecides) {
  struct Case {
    std::int64_t paid, credited, total;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, "paid"},        {0, 0, 100, "open"},
      {40, 0, 100, "partial"},  {20, 20, 100, "credit_adjusted"},
      {30, 20, 100, "partial"}, {100, 100, 100, "paid"},
      {100, 60, 100, "paid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.paid << "/" << c.credited << "/" << c.total);
    EXPECT_EQ(status_for(c.paid, c.credited, c.total), c.expected);
  }
}

class LedgerTest : public testing_support::BillingStoreTest {
 protected:
  // An invoice of `total` cents for CHD-0001's only payer; returns its id.
  std::string invoice(std::int64_t total, const std::string& period = "2026-02") {
    if (raw_row("children", kCorp, "CHD-0001").is_null()) {
      put_child("CHD-0001");
      put_custody("CUST-0001", "CHD-0001", "GUARD-0001", true);
    }
    const std::string plan_id = plan(total, 0, 0, 0);
    return generate_invoice(kCorp, "CHD-0001", plan_id, period)[0]["invoice_id"].get<std::string>();
  }
  // After every entry: balance = total - paid, 0 <= credited <= paid <= total.
  void expect_invariants(const std::string& invoice_id) {
    const Value row = raw_row(INVOICES_TABLE, kCorp, invoice_id);
    const std::int64_t total = row["total_cents"], paid = row["paid_cents"],
                       credited = row["credited_cents"];
    EXPECT_EQ(row["balance_cents"].get<std::int64_t>(), total - paid);
    EXPECT_LE(0, credited);
    EXPECT_LE(credited, paid);
    EXPECT_LE(paid, total);
  }
};

TEST_F(LedgerTest, EntriesMoveTheInvoiceThroughItsStatuses) {
  struct Step {
    const char* kind;  // "pay" or "credit"
    std::int64_t amount;
    std::string expected_status;  // or the refusal
    std::int64_t balance;
  };
  struct Case {
    const char* name;
    std::int64_t total;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"exact balance pays",
       100000,
       {{"pay", 100000, "paid", 0},
        {"pay", 1, "value:overpayment_rejected", 0},
        {"credit", 1, "value:invalid_credit", 0}}},
      {"payment then credit",
       100000,
       {{"pay", 40000, "partial", 60000},
        {"credit", 60000, "credit_adjusted", 0},
        {"pay", 1, "value:overpayment_rejected", 0}}},
      {"credit, then payments",
       100000,
       {{"credit", 20000, "credit_adjusted", 80000},
        {"pay", 10000, "partial", 70000},
        {"pay", 70000, "paid", 0}}},
      {"credit of the whole balance", 5000, {{"credit", 5000, "credit_adjusted", 0}}},
      {"a cent over",
       5000,
       {{"pay", 5001, "value:overpayment_rejected", 5000},
        {"credit", 5001, "value:invalid_credit", 5000},
        {"pay", 4999, "partial", 1}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = invoice(c.total, "2026-0" + std::to_string(1 + n++));
    for (const Step& s : c.steps) {
      SCOPED_TRACE(::testing::Message() << s.kind << " " << s.amount);
      const std::string result = outcome([&] {
        if (std::string_view(s.kind) == "pay") {
          record_payment(kCorp, id, s.amount);
        } else {
          issue_credit_memo(kCorp, id, s.amount, "goodwill");
        }
      });
      const Value row = raw_row(INVOICES_TABLE, kCorp, id);
      if (result == "ok") {
        EXPECT_EQ(row["status"], s.expected_status);
      } else {
        EXPECT_EQ(result, s.expected_status);
      }
      EXPECT_EQ(row["balance_cents"], s.balance);
      expect_invariants(id);
    }
  }
  // A 0-cent invoice stays open and takes no entry.
  const std::string zero = invoice(1, "2026-09");
  Value row = raw_row(INVOICES_TABLE, kCorp, zero);
  row["total_cents"] = 0;
  row["balance_cents"] = 0;
  raw_put(INVOICES_TABLE, row);
  EXPECT_EQ(outcome([&] { record_payment(kCorp, zero, 1); }), "value:overpayment_rejected");
  EXPECT_EQ(outcome([&] { issue_credit_memo(kCorp, zero, 1, "x"); }), "value:invalid_credit");
  EXPECT_EQ(raw_row(INVOICES_TABLE, kCorp, zero)["status"], "open");
}

TEST_F(LedgerTest, EntriesAreStoredWithTheirAuditAndShareOneCounter) {
  const std::string id = invoice(100000);
  const Value first = record_payment(kCorp, id, 1000,
                                     {.method = "card",
                                      .reference = "R-1",
                                      .as_of = "2020-01-01T00:00:00Z",
                                      .actor_role = "viewer"});
  EXPECT_EQ(keys_of(first), names(rowshape::kPaymentFields));
  EXPECT_EQ(first, (Value{{"payment_id", "PAY-0001"},
                          {"invoice_id", id},
                          {"entry_type", "payment"},
                          {"amount_cents", 1000},
                          {"method", "card"},
                          {"reference", "R-1"},
                          {"reason", ""},
                          {"paid_at", "2020-01-01T00:00:00.000000Z"},
                          {"created_at", "2020-01-01T00:00:00.000000Z"}}));
  record_payment(kCorp, id, 1000);
  const Value memo = issue_credit_memo(kCorp, id, 500, "billing error", {.actor_role = "director"});
  EXPECT_EQ(memo["payment_id"], "PAY-0003");
  EXPECT_EQ(memo["entry_type"], "credit_memo");
  EXPECT_EQ(memo["method"], "ach");
  EXPECT_EQ(memo["reference"], "CREDIT:PAY-0003");
  EXPECT_EQ(memo["reason"], "billing error");
  EXPECT_EQ(raw_row(PAYMENTS_TABLE, kCorp, "PAY-0003")["reference"], "CREDIT:PAY-0003");

  const std::vector<Value> audit = audit_entries(kCorp);
  const Value& pay = audit[audit.size() - 3];
  EXPECT_EQ(pay["entity_type"], "payment");
  EXPECT_EQ(pay["entity_id"], "PAY-0001");
  EXPECT_EQ(pay["actor_role"], "viewer");
  EXPECT_EQ(pay["action"], "record");
  EXPECT_EQ(Value::parse(pay["details"].get<std::string>()),
            (Value{{"amount_cents", 1000}, {"invoice_id", id}}));
  EXPECT_EQ(audit.back()["entity_type"], "billing");
  EXPECT_EQ(audit.back()["entity_id"], id);
  EXPECT_EQ(audit.back()["action"], "credit_memo_issued");
  EXPECT_EQ(events.back().event_type, "billing.credit_memo_issued");
  expect_invariants(id);
}

TEST_F(LedgerTest, RefusalsWriteNothing) {
  const std::string id = invoice(100000);
  const Value before = footprint();
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  const std::string long_ref(121, 'r');
  const std::string long_reason(241, 'r');
  const std::vector<Case> cases = {
      {"amount 0", [&] { record_payment(kCorp, id, 0); }, "value:invalid_payment"},
      {"amount -1", [&] { record_payment(kCorp, id, -1); }, "value:invalid_payment"},
      {"amount above bound", [&] { record_payment(kCorp, id, 10000001); }, "value:invalid_payment"},
      {"amount 50.0", [&] { record_payment(kCorp, id, 50.0); }, "value:invalid_payment"},
      {"amount 1e2", [&] { record_payment(kCorp, id, Value::parse("1e2")); },
       "value:invalid_payment"},
      {"amount digit text", [&] { record_payment(kCorp, id, "100"); }, "value:invalid_payment"},
      {"amount true", [&] { record_payment(kCorp, id, true); }, "value:invalid_payment"},
      {"amount null", [&] { record_payment(kCorp, id, nullptr); }, "value:invalid_payment"},
      {"amount 2^63", [&] { record_payment(kCorp, id, Value::parse("9223372036854775808")); },
       "value:invalid_payment"},
      {"amount 2^64", [&] { record_payment(kCorp, id, Value::parse("18446744073709551616")); },
       "value:invalid_payment"},
      {"amount 10^30",
       [&] { record_payment(kCorp, id, Value::parse("1000000000000000000000000000000")); },
       "value:invalid_payment"},
      {"method wire", [&] { record_payment(kCorp, id, 5, {.method = "wire"}); },
       "value:invalid_payment"},
      {"reference 121", [&] { record_payment(kCorp, id, 5, {.reference = long_ref}); },
       "value:invalid_payment"},
      {"bad amount before missing invoice", [&] { record_payment(kCorp, "INV-0999", 0); },
       "value:invalid_payment"},
      {"missing invoice", [&] { record_payment(kCorp, "INV-0999", 5); },
       "not_found:invoice_not_found"},
      {"overpayment", [&] { record_payment(kCorp, id, 100001); }, "value:overpayment_rejected"},
      {"bad as_of", [&] { record_payment(kCorp, id, 5, {.as_of = "2026-13-01"}); },
       "value:invalid_as_of"},
      {"teacher credit, bad values",
       [&] { issue_credit_memo(kCorp, id, 0, "", {.actor_role = "teacher"}); },
       "permission:insufficient_role"},
      {"credit empty reason", [&] { issue_credit_memo(kCorp, id, 5, ""); }, "value:invalid_credit"},
      {"credit reason 241", [&] { issue_credit_memo(kCorp, id, 5, long_reason); },
       "value:invalid_credit"},
      {"credit amount 0", [&] { issue_credit_memo(kCorp, id, 0, "x"); }, "value:invalid_credit"},
      {"credit above balance", [&] { issue_credit_memo(kCorp, id, 100001, "x"); },
       "value:invalid_credit"},
      {"credit missing invoice", [&] { issue_credit_memo(kCorp, "INV-0999", 5, "x"); },
       "not_found:invoice_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.call), c.expected);
  }
  EXPECT_EQ(footprint(), before);
  // The bounds themselves pass, and the counter goes on from where it was.
  EXPECT_EQ(record_payment(kCorp, id, 1)["payment_id"], "PAY-0001");
}

// Of two payments that fit only one at a time, one is refused.
TEST_F(LedgerTest, RacingPaymentsCannotOverpay) {
  const std::string id = invoice(10000);
  std::vector<std::string> results(2);
  std::thread a([&] { results[0] = outcome([&] { record_payment(kCorp, id, 6000); }); });
  std::thread b([&] { results[1] = outcome([&] { record_payment(kCorp, id, 6000); }); });
  a.join();
  b.join();
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "value:overpayment_rejected"}));
  EXPECT_EQ(raw_row(INVOICES_TABLE, kCorp, id)["paid_cents"], 6000);
  EXPECT_EQ(rows_of(PAYMENTS_TABLE, kCorp).size(), 1u);
}

// With reads answering from before the latest write, no payment is lost:
// each one reads the invoice as the one before left it.
TEST_F(LedgerTest, StaleReadsLoseNoPayment) {
  TBY_NIMBREL_ONLY();
  const std::string id = invoice(10000);
  tby::testing::set_switches(nimbrel, Value{{"stale_reads", true}});
  for (int i = 0; i < 4; ++i) record_payment(kCorp, id, 1000);
  EXPECT_EQ(outcome([&] { record_payment(kCorp, id, 6001); }), "value:overpayment_rejected");
  tby::testing::set_switches(nimbrel, Value{{"stale_reads", false}});
  EXPECT_EQ(raw_row(INVOICES_TABLE, kCorp, id)["paid_cents"], 4000);
  EXPECT_EQ(raw_row(INVOICES_TABLE, kCorp, id)["balance_cents"], 6000);
  EXPECT_EQ(rows_of(PAYMENTS_TABLE, kCorp).size(), 4u);
}

TEST_F(LedgerTest, StoredAmountsPassOneReader) {
  const std::string id = invoice(10000);
  struct Case {
    const char* name;
    Value paid;
  };
  const std::vector<Case> cases = {
      {"float", 10.5},
      {"text", "10"},
      {"boolean", true},
      {"past int64", Value::parse("9223372036854775808")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value row = raw_row(INVOICES_TABLE, kCorp, id);
    row["paid_cents"] = c.paid;
    raw_put(INVOICES_TABLE, row);
    EXPECT_EQ(outcome([&] { record_payment(kCorp, id, 1); }), "value:invalid_number");
  }
  Value row = raw_row(INVOICES_TABLE, kCorp, id);
  row["paid_cents"] = std::numeric_limits<std::int64_t>::max();
  raw_put(INVOICES_TABLE, row);
  EXPECT_EQ(outcome([&] { record_payment(kCorp, id, 1); }), "value:invalid_number");
}

}  // namespace
}  // namespace tby::billing
