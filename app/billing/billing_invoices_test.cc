#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/billing/billing.h"
#include "app/billing/billing_test_support.h"
#include "tests/support/store_rows.h"

namespace tby::billing {
namespace {

using testing_support::kCorp;
using testing_support::ids_of;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;
using tby::testing::StoreRows;

Value split(const std::string& guardian, int percent) {
  return Value{{"guardian_id", guardian}, {"percent", percent}};
}

class InvoicesTest : public testing_support::BillingStoreTest {};

TEST_F(InvoicesTest, SplitGenerationWritesOneInvoicePerGuardianAndOneAuditEntry) {
  family();
  put_enrollment("ENR-0001", "CHD-0001", 2, "active", testing_support::kT0);
  const std::string plan_id = plan(120001, 1000, 200, 5);
  const std::vector<Value> made = generate_invoice(
      kCorp, "CHD-0001", plan_id, "2026-03",
      {.payer_splits = Value::array({split("GUARD-0002", 50), split("GUARD-0001", 50)}),
       .late_minutes = 20,
       .as_of = "2026-03-31T18:00:00Z",
       .actor_role = "viewer"});
  ASSERT_EQ(made.size(), 2u);
  // 120001 less 12000 (rank 2) is 108001: the odd cent goes to the lower id.
  // The late fee, 15 minutes at 200, is split on its own.
  const struct {
    const char* id;
    const char* guardian;
    int tuition, fee;
  } want[] = {{"INV-0001", "GUARD-0001", 54001, 1500}, {"INV-0002", "GUARD-0002", 54000, 1500}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].id);
    const Value& inv = made[i];
    EXPECT_EQ(keys_of(inv), names(rowshape::kInvoiceFields));
    EXPECT_EQ(inv["invoice_id"], want[i].id);
    EXPECT_EQ(inv["guardian_id"], want[i].guardian);
    EXPECT_EQ(inv["payer_splits"],
              Value::array({split("GUARD-0002", 50), split("GUARD-0001", 50)}));
    EXPECT_EQ(inv["split_percent"], 50);
    EXPECT_EQ(inv["late_minutes"], 20);
    EXPECT_EQ(inv["tuition_cents"], want[i].tuition);
    EXPECT_EQ(inv["late_fee_cents"], want[i].fee);
    EXPECT_EQ(inv["total_cents"], want[i].tuition + want[i].fee);
    EXPECT_EQ(inv["balance_cents"], want[i].tuition + want[i].fee);
    EXPECT_EQ(inv["paid_cents"], 0);
    EXPECT_EQ(inv["status"], "open");
    EXPECT_EQ(inv["created_at"], "2026-03-31T18:00:00.000000Z");
    EXPECT_EQ(raw_row(INVOICES_TABLE, kCorp, want[i].id)["total_cents"], inv["total_cents"]);
  }
  const std::vector<Value> audit = audit_entries(kCorp);
  ASSERT_EQ(audit.size(), 2u);  // the plan's and the generation's
  EXPECT_EQ(audit[1]["entity_type"], "invoice");
  EXPECT_EQ(audit[1]["entity_id"], "INV-0001");
  EXPECT_EQ(audit[1]["actor_role"], "viewer");
  EXPECT_EQ(audit[1]["action"], "create");
  EXPECT_EQ(events.back().event_type, "invoice.create");
}

TEST_F(InvoicesTest, AmountsByRankDiscountAndLateMinutes) {
  struct Case {
    const char* name;
    std::vector<std::tuple<const char*, int, const char*, const char*>> enrollments;
    int late;
    std::int64_t tuition, fee;
  };
  // Plan: 120000 a month, 1000 bps, 200 cents a minute after 5 minutes.
  const std::vector<Case> cases = {
      {"no enrollment", {}, 0, 120000, 0},
      {"pending and on leave only",
       {{"ENR-0001", 3, "pending", "2026-01-02T00:00:00Z"},
        {"ENR-0002", 2, "on_leave", "2026-01-03T00:00:00Z"}},
       0,
       120000,
       0},
      {"active rank 3 as rank 2",
       {{"ENR-0001", 3, "active", "2026-01-02T00:00:00Z"}},
       0,
       108000,
       0},
      {"newest active decides",
       {{"ENR-0001", 2, "active", "2026-01-02T00:00:00Z"},
        {"ENR-0002", 1, "active", "2026-01-03T00:00:00Z"}},
       0,
       120000,
       0},
      {"equal stamps: greater id",
       {{"ENR-0001", 1, "active", "2026-01-02T00:00:00Z"},
        {"ENR-0002", 2, "active", "2026-01-02T00:00:00Z"}},
       0,
       108000,
       0},
      {"unreadable stamp sorts last",
       {{"ENR-0001", 1, "active", "2026-01-02T00:00:00Z"}, {"ENR-0009", 2, "active", "soon"}},
       0,
       120000,
       0},
      {"late within grace", {}, 5, 120000, 0},
      {"one minute past grace", {}, 6, 120000, 200},
      {"a day late", {}, 1440, 120000, 1435 * 200},
  };
  const std::string plan_id = plan(120000, 1000, 200, 5);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string child = "CHD-00" + std::to_string(10 + n++);
    put_child(child);
    put_custody("CUST-" + child.substr(4), child, "GUARD-0001", true);
    for (const auto& [id, rank, status, at] : c.enrollments) {
      put_enrollment(std::string(id) + child, child, rank, status, at);
    }
    const std::vector<Value> made =
        generate_invoice(kCorp, child, plan_id, "2026-02", {.late_minutes = c.late});
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]["tuition_cents"], c.tuition);
    EXPECT_EQ(made[0]["late_fee_cents"], c.fee);
    EXPECT_EQ(made[0]["payer_splits"], Value::array({split("GUARD-0001", 100)}));
  }
}

TEST_F(InvoicesTest, RefusalsInStepOrderWriteNothing) {
  family();
  put_child("CHD-0003");
  put_custody("CUST-0009", "CHD-0003", "GUARD-0003", true, "court_order");
  const std::string plan_id = plan();
  const Value before = footprint();
  struct Case {
    const char* name;
    Value child, plan, period;
    GenerateOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"bad role",
       "CHD-0001",
       plan_id,
       "2026-03",
       {.actor_role = "Owner"},
       "permission:invalid_role"},
      {"bad as_of", "CHD-0001", plan_id, "2026-03", {.as_of = "yesterday"}, "value:invalid_as_of"},
      {"bad as_known_at",
       "CHD-0001",
       plan_id,
       "2026-03",
       {.as_known_at = "2026-02-30"},
       "value:invalid_as_of"},
      {"child three digits", "CHD-001", plan_id, "2026-03", {}, "value:invalid_invoice"},
      {"child trailing line feed", "CHD-0001\n", plan_id, "2026-03", {}, "value:invalid_invoice"},
      {"child inner space", "CHD- 0001", plan_id, "2026-03", {}, "value:invalid_invoice"},
      {"child empty", "", plan_id, "2026-03", {}, "value:invalid_invoice"},
      {"child not text", 1, plan_id, "2026-03", {}, "value:invalid_invoice"},
      {"plan three digits", "CHD-0001", "PLAN-001", "2026-03", {}, "value:invalid_invoice"},
      {"child five digits, missing, bad period",
       "CHD-00001",
       plan_id,
       "2026-13",
       {},
       "not_found:child_not_found"},
      {"plan missing, bad split",
       "CHD-0001",
       "PLAN-0009",
       "2026-03",
       {.payer_splits = 5},
       "not_found:tuition_plan_not_found"},
      {"period 2026-00", "CHD-0001", plan_id, "2026-00", {}, "value:invalid_invoice"},
      {"period 2026-13", "CHD-0001", plan_id, "2026-13", {}, "value:invalid_invoice"},
      {"period 2026-1", "CHD-0001", plan_id, "2026-1", {}, "value:invalid_invoice"},
      {"period trailing blank", "CHD-0001", plan_id, "2026-03 ", {}, "value:invalid_invoice"},
      {"period a number", "CHD-0001", plan_id, 202603, {}, "value:invalid_invoice"},
      {"period a date", "CHD-0001", plan_id, "2026-03-01", {}, "value:invalid_invoice"},
      {"late -1", "CHD-0001", plan_id, "2026-03", {.late_minutes = -1}, "value:invalid_invoice"},
      {"late 1441",
       "CHD-0001",
       plan_id,
       "2026-03",
       {.late_minutes = 1441},
       "value:invalid_invoice"},
      {"late 6.0", "CHD-0001", plan_id, "2026-03", {.late_minutes = 6.0}, "value:invalid_invoice"},
      {"late digit text",
       "CHD-0001",
       plan_id,
       "2026-03",
       {.late_minutes = "6"},
       "value:invalid_invoice"},
      {"late true",
       "CHD-0001",
       plan_id,
       "2026-03",
       {.late_minutes = true},
       "value:invalid_invoice"},
      {"split 60/30",
       "CHD-0001",
       plan_id,
       "2026-03",
       {.payer_splits = Value::array({split("GUARD-0001", 60), split("GUARD-0002", 30)})},
       "value:invalid_split_allocation"},
      {"court order", "CHD-0003", plan_id, "2026-03", {}, "value:guardian_not_payer"},
      {"not a payer",
       "CHD-0001",
       plan_id,
       "2026-03",
       {.payer_splits = Value::array({split("GUARD-0003", 100)})},
       "value:guardian_not_payer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { generate_invoice(kCorp, c.child, c.plan, c.period, c.opts); }),
              c.expected);
  }
  EXPECT_EQ(footprint(), before);
}

TEST_F(InvoicesTest, ReplaysReturnTheStoredInvoicesAndMismatchesAreRefused) {
  family();
  const std::string plan_id = plan(120000, 1000, 200, 5);
  const std::string other_plan = plan(120000, 1000, 200, 5);
  const Value splits = Value::array({split("GUARD-0001", 50), split("GUARD-0002", 50)});
  const std::vector<Value> first = generate_invoice(
      kCorp, "CHD-0001", plan_id, "2026-03",
      {.payer_splits = splits, .late_minutes = 3, .as_of = "2026-03-20T00:00:00Z"});
  record_payment(kCorp, "INV-0001", 1000);
  const Value before = footprint();
  // The store promises no member order, nested maps included.
  tby::testing::scramble_replies(nimbrel);
  // Same totals: late minutes inside the grace, splits as text, an as_of
  // before the invoices were made.
  const std::vector<Value> again = generate_invoice(
      kCorp, "CHD-0001", plan_id, "2026-03",
      {.payer_splits = splits.dump(), .late_minutes = 5, .as_of = "2026-01-01T00:00:00Z"});
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0]["invoice_id"], "INV-0001");
  EXPECT_EQ(again[0]["paid_cents"], 1000);  // as stored now
  EXPECT_EQ(again[0]["late_minutes"], 3);
  // The replay is read back, and goes out in the declared order, splits too.
  EXPECT_EQ(again[1].dump(), first[1].dump());
  EXPECT_EQ(footprint(), before);

  struct Case {
    const char* name;
    std::string plan;
    GenerateOptions opts;
  };
  const std::vector<Case> cases = {
      {"another total", plan_id, {.payer_splits = splits, .late_minutes = 6}},
      {"another plan", other_plan, {.payer_splits = splits}},
      {"other guardians", plan_id, {}},
      {"other shares",
       plan_id,
       {.payer_splits = Value::array({split("GUARD-0001", 40), split("GUARD-0002", 60)})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { generate_invoice(kCorp, "CHD-0001", c.plan, "2026-03", c.opts); }),
              "value:invalid_invoice");
  }
  EXPECT_EQ(footprint(), before);
}

// The look-up row of (child, period) names the generation and commits with
// it; a replay finds the set through it alone.
TEST_F(InvoicesTest, TheLookUpRowCommitsWithTheGeneration) {
  TBY_NIMBREL_ONLY();
  family();
  put_child("CHD-0002");
  put_custody("CUST-0003", "CHD-0002", "GUARD-0003", true);
  const std::string plan_id = plan();
  const Value splits = Value::array({split("GUARD-0002", 50), split("GUARD-0001", 50)});
  const Value before = footprint();
  nimbrel.add_fault(tby::testing::server_fault("dynamodb", "TransactWriteItems"));
  EXPECT_EQ(outcome([&] {
              generate_invoice(kCorp, "CHD-0001", plan_id, "2026-03", {.payer_splits = splits});
            }),
            "unavailable:sim_unavailable");
  nimbrel.clear_faults();
  EXPECT_EQ(footprint(), before) << "no invoice and no look-up row";

  generate_invoice(kCorp, "CHD-0001", plan_id, "2026-03",
                   {.payer_splits = splits, .as_of = "2026-03-02T00:00:00Z"});
  const Value replay = raw_row(REPLAYS_TABLE, kCorp, "INV#CHD-0001#2026-03");
  EXPECT_EQ(replay["record_ids"], Value::array({"INV-0001", "INV-0002"}));
  EXPECT_EQ(replay["created_at"], "2026-03-02T00:00:00.000000Z");

  // Another child in the period and the child in another period are new sets.
  EXPECT_EQ(ids_of(generate_invoice(kCorp, "CHD-0002", plan_id, "2026-03"), "invoice_id"),
            "INV-0003");
  EXPECT_EQ(ids_of(generate_invoice(kCorp, "CHD-0001", plan_id, "2026-04"), "invoice_id"),
            "INV-0004");
  EXPECT_EQ(
      ids_of(generate_invoice(kCorp, "CHD-0001", plan_id, "2026-03", {.payer_splits = splits}),
             "invoice_id"),
      "INV-0001,INV-0002");
  EXPECT_EQ(stored_seq(kCorp, "INV"), 4);

  // Once the invoices it names are gone, the period is generated anew.
  raw_delete(INVOICES_TABLE, kCorp, "INV-0001");
  raw_delete(INVOICES_TABLE, kCorp, "INV-0002");
  EXPECT_EQ(ids_of(generate_invoice(kCorp, "CHD-0001", plan_id, "2026-03"), "invoice_id"),
            "INV-0005");
  EXPECT_EQ(raw_row(REPLAYS_TABLE, kCorp, "INV#CHD-0001#2026-03")["record_ids"],
            Value::array({"INV-0005"}));
}

TEST_F(InvoicesTest, EdgeGenerations) {
  put_child("CHD-0001", "crypto_shredded");
  put_custody("CUST-0001", "CHD-0001", "GUARD-0001", true);
  put_custody("CUST-0002", "CHD-0001", "GUARD-0002", true);
  const std::string penny = plan(1, 0, 0, 0);
  const std::vector<Value> made = generate_invoice(
      kCorp, "CHD-0001", penny, "0000-12",
      {.payer_splits = Value::array({split("GUARD-0002", 50), split("GUARD-0001", 50)})});
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]["total_cents"], 1);
  EXPECT_EQ(made[1]["total_cents"], 0);
  EXPECT_EQ(made[1]["balance_cents"], 0);
  EXPECT_EQ(made[1]["status"], "open");

  // Ids are ordered as text: INV-10000 comes before INV-9999.
  store_rows.put("tby_sequences", Value{{"corp_id", kCorp}, {"sk", "INV"}, {"n", 9998}});
  const std::vector<Value> wide = generate_invoice(
      kCorp, "CHD-0001", penny, "2026-04",
      {.payer_splits = Value::array({split("GUARD-0001", 50), split("GUARD-0002", 50)})});
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[0]["invoice_id"], "INV-10000");
  EXPECT_EQ(wide[0]["guardian_id"], "GUARD-0002");
  EXPECT_EQ(wide[1]["invoice_id"], "INV-9999");
}

// Two equal generations at once: one invoice set and one audit entry.
TEST_F(InvoicesTest, RacingEqualGenerationsMakeOneSet) {
  family();
  const std::string plan_id = plan();
  const std::size_t audit_before = audit_entries(kCorp).size();
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = outcome([&] {
        generate_invoice(kCorp, "CHD-0001", plan_id, "2026-05",
                         {.payer_splits = R"([{"guardian_id":"GUARD-0001","percent":70},
                                              {"guardian_id":"GUARD-0002","percent":30}])"});
      });
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "ok");
  EXPECT_EQ(rows_of(INVOICES_TABLE, kCorp).size(), 2u);
  EXPECT_EQ(stored_seq(kCorp, "INV"), 2);
  EXPECT_EQ(audit_entries(kCorp).size(), audit_before + 1);
}

// Reads that answer from before the latest write do not make a replay
// write a second set.
TEST_F(InvoicesTest, StaleReadsDoNotDoubleAGeneration) {
  TBY_NIMBREL_ONLY();
  family();
  const std::string plan_id = plan();
  tby::testing::set_switches(nimbrel, Value{{"stale_reads", true}});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(generate_invoice(kCorp, "CHD-0001", plan_id, "2026-06")[0]["invoice_id"], "INV-0001");
  }
  tby::testing::set_switches(nimbrel, Value{{"stale_reads", false}});
  EXPECT_EQ(rows_of(INVOICES_TABLE, kCorp).size(), 1u);
  EXPECT_EQ(stored_seq(kCorp, "INV"), 1);
}

}  // namespace
}  // namespace tby::billing
