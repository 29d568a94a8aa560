#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/billing/billing.h"
#include "app/billing/billing_test_support.h"

namespace tby::billing {
namespace {

using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;

class ReadsTest : public testing_support::BillingStoreTest {
 protected:
  void SetUp() override {
    BillingStoreTest::SetUp();
    family("CHD-0001");
    put_child("CHD-0002");
    put_custody("CUST-0003", "CHD-0002", "GUARD-0003", true);
    const std::string plan_id = plan(10000, 0, 0, 0);
    // INV-0001 GUARD-0001 and INV-0002 GUARD-0002 (CHD-0001, 2026-01, same stamp),
    // INV-0003 GUARD-0003 (CHD-0002, 2026-02, later).
    generate_invoice(kCorp, "CHD-0001", plan_id, "2026-01",
                     {.payer_splits = R"([{"guardian_id":"GUARD-0001","percent":50},
                                          {"guardian_id":"GUARD-0002","percent":50}])",
                      .as_of = "2026-01-31T00:00:00Z"});
    generate_invoice(kCorp, "CHD-0002", plan_id, "2026-02", {.as_of = "2026-02-28T00:00:00Z"});
    record_payment(kCorp, "INV-0001", 5000, {.method = "cash", .as_of = "2026-02-01T00:00:00Z"});
    record_payment(kCorp, "INV-0003", 2500, {.as_of = "2026-03-01T00:00:00Z"});
    issue_credit_memo(kCorp, "INV-0002", 100, "rounding", {.as_of = "2026-03-02T00:00:00Z"});
  }
};

TEST_F(ReadsTest, GetInvoiceAtAPointInTime) {
  const Value inv = get_invoice(kCorp, "INV-0001");
  EXPECT_EQ(keys_of(inv), names(rowshape::kInvoiceFields));
  EXPECT_EQ(inv["status"], "paid");
  EXPECT_EQ(get_invoice(kCorp, "INV-0003", {.as_of = "2026-02-01T00:00:00Z"}), Value::object());
  EXPECT_EQ(get_invoice(kCorp, "INV-0009"), Value::object());
  EXPECT_EQ(get_invoice(kCorp, "INV-0009", {.as_of = "bad"}), Value::object());
  EXPECT_EQ(outcome([&] { get_invoice(kCorp, "INV-0001", {.as_of = "bad"}); }),
            "value:invalid_as_of");
}

TEST_F(ReadsTest, InvoiceListFilters) {
  Value undated = raw_row(INVOICES_TABLE, kCorp, "INV-0003");
  undated["sk"] = undated["invoice_id"] = "INV-0004";
  undated.erase("created_at");
  undated.erase("balance_cents");
  raw_put(INVOICES_TABLE, undated);
  struct Case {
    const char* name;
    InvoiceFilters f;
    ListOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"all: newest first, equal stamps by greater id, undated last",
       {},
       {},
       "INV-0003,INV-0002,INV-0001,INV-0004"},
      {"guardian", {.guardian_id = "GUARD-0002"}, {}, "INV-0002"},
      {"child and period", {.child_id = "CHD-0001", .period = "2026-01"}, {}, "INV-0002,INV-0001"},
      {"status", {.status = "credit_adjusted"}, {}, "INV-0002"},
      {"status in capitals", {.status = "PAID"}, {}, ""},
      {"balance 0 includes no balance", {.balance_cents = 0}, {}, "INV-0001,INV-0004"},
      {"balance 4900", {.balance_cents = 4900}, {}, "INV-0002"},
      {"blank guardian wins over a bad balance",
       {.guardian_id = " ", .balance_cents = "x"},
       {},
       ""},
      {"as_of", {}, {.as_of = "2026-02-01T00:00:00Z"}, "INV-0002,INV-0001,INV-0004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(list_invoices(kCorp, c.f, c.opts), "invoice_id"), c.expected);
  }
  struct Refusal {
    const char* name;
    InvoiceFilters f;
    ListOptions opts;
    std::string expected;
  };
  const std::vector<Refusal> refusals = {
      {"balance above bound", {.balance_cents = 10000001}, {}, "value:invalid_invoice"},
      {"balance below bound", {.balance_cents = -10000001}, {}, "value:invalid_invoice"},
      {"balance text", {.balance_cents = "0"}, {}, "value:invalid_invoice"},
      {"bad stamp before a bad balance",
       {.balance_cents = "x"},
       {.as_of = "x"},
       "value:invalid_as_of"},
      {"bad limit", {}, {.limit = 0}, "value:invalid_limit"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { list_invoices(kCorp, c.f, c.opts); }), c.expected);
  }
}

TEST_F(ReadsTest, LedgerListFilters) {
  struct Case {
    const char* name;
    std::string invoice_id, method;
    ListOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"all", "", "", {}, "PAY-0003,PAY-0002,PAY-0001"},
      {"ach includes the credit memo", "", "ach", {}, "PAY-0003,PAY-0002"},
      {"wire", "", "wire", {}, ""},
      {"one invoice", "INV-0001", "", {}, "PAY-0001"},
      {"invoice without entries", "INV-0004", "", {}, ""},
      {"blank method", "INV-0009", " ", {}, ""},
      {"as_of", "", "", {.as_of = "2026-02-15T00:00:00Z"}, "PAY-0001"},
      {"offset past the end", "", "", {.offset = 3}, ""},
  };
  Value empty = raw_row(INVOICES_TABLE, kCorp, "INV-0003");
  empty["sk"] = empty["invoice_id"] = "INV-0004";
  raw_put(INVOICES_TABLE, empty);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(list_payments(kCorp, c.invoice_id, c.method, c.opts), "payment_id"),
              c.expected);
  }
  EXPECT_EQ(outcome([&] { list_payments(kCorp, "INV-0009"); }), "not_found:invoice_not_found");
  EXPECT_EQ(outcome([&] { list_payments(kCorp, "INV-0009", "", {.as_of = "x"}); }),
            "not_found:invoice_not_found");
  EXPECT_EQ(keys_of(list_payments(kCorp).front()), names(rowshape::kPaymentFields));
}

}  // namespace
}  // namespace tby::billing
