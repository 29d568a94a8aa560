// Billing against a real nimbrel on ephemeral ports.
//
// The bench corp holds 200 children (one paying guardian and one active
// enrollment each), 6,000 invoices (30 months of 200), 6,000 payments,
// 200 subsidies with 2,400 claims and 18,000 check-ins, with the look-up
// rows of the invoices and claims, written through the store 100 rows to a
// transaction. Two more corps hold 1,000 and 20,000
// invoices for the growth of generation, and eight small corps serve the
// payment clients that run side by side.
//
// Reported per call: p50 and p99 (milliseconds), the DynamoDB calls nimbrel
// served by operation, and for generation and claims the corp lock's hold
// as a prober sees it (the time try_lock on the corp's lock keeps failing
// while one call runs alone).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/billing/billing.h"
#include "app/cloudhold/cloudhold_internal.h"
#include "bench/bench_store.h"
#include "bench/nimbrel_calls.h"
#include "tests/support/nimbrel_fixture.h"

namespace {

using tby::Value;
namespace billing = tby::billing;
namespace cloudhold = tby::cloudhold;
namespace rowshape = tby::rowshape;
using Clock = std::chrono::steady_clock;
using tby::bench::Batch;
using tby::bench::ddb_calls;
using tby::bench::DdbCalls;
using tby::bench::percentile;
using tby::bench::report_calls;
using tby::bench::timed_hold;

constexpr int kChildren = 200;
constexpr int kPaymentCorps = 8;
constexpr const char* kStamp = "2024-01-01T00:00:00.000000Z";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void start_store() {
  static const bool ready = [] {
    std::string corps = "bill-1k,bill-6k,bill-20k";
    for (int i = 0; i < kPaymentCorps; ++i) corps += fmt::format(",bill-p{}", i);
    ::setenv("ALLOWED_CORPS", corps.c_str(), 1);
    tby::testing::Nimbrel::shared().reset();
    cloudhold::store.reset_cache();
    return true;
  }();
  (void)ready;
}

std::string child_of(int n) { return fmt::format("CHD-{:04}", n % kChildren + 1); }
std::string period_of(int month) {  // month 0 is 2020-01
  return fmt::format("{:04}-{:02}", 2020 + month / 12, month % 12 + 1);
}

// Advances the corp's counter past the ids written by hand.
void draw(const std::string& corp, std::string_view prefix, int n) {
  cloudhold::atomic(corp, [&] {
    for (int i = 0; i < n; ++i) cloudhold::next_seq(corp, prefix);
  });
}

// A corp of kChildren children with `invoices` invoices (and as many
// payments), and with_claims also 200 subsidies, their claims of 2020 and
// 18,000 check-ins in 2021-01..04.
void build_corp(const std::string& corp, int invoices, bool with_claims) {
  start_store();
  const std::string plan_id = billing::create_tuition_plan(corp, "Full Day", "infant", "full_time",
                                                           150000, {.as_of = kStamp})["plan_id"];
  Batch batch(corp);
  for (int n = 0; n < kChildren; ++n) {
    const std::string child = child_of(n);
    const std::string guardian = fmt::format("GUARD-{:04}", n + 1);
    batch.put("children", child,
              Value{{"child_id", child}, {"erasure_status", "active"}, {"created_at", kStamp}});
    batch.put("custody_links", fmt::format("CUST-{:04}", n + 1),
              Value{{"custody_id", fmt::format("CUST-{:04}", n + 1)},
                    {"child_id", child},
                    {"guardian_id", guardian},
                    {"financial_payer", true},
                    {"restriction_kind", "none"},
                    {"created_at", kStamp}});
    batch.put("enrollments", fmt::format("ENR-{:04}", n + 1),
              Value{{"enrollment_id", fmt::format("ENR-{:04}", n + 1)},
                    {"child_id", child},
                    {"sibling_rank", n % 3 + 1},
                    {"status", "active"},
                    {"created_at", kStamp}});
  }
  for (int i = 0; i < invoices; ++i) {
    const std::string id = rowshape::new_id("INV", i + 1);
    const std::string pay = rowshape::new_id("PAY", i + 1);
    const int n = i % kChildren;
    Value split =
        Value::array({Value{{"guardian_id", fmt::format("GUARD-{:04}", n + 1)}, {"percent", 100}}});
    batch.put("invoices", id,
              rowshape::make_row(rowshape::kInvoiceFields,
                                 {id, child_of(n), fmt::format("GUARD-{:04}", n + 1), plan_id,
                                  period_of(i / kChildren), split, 100, 0, 150000, 0, 150000, 100,
                                  0, 149900, "partial", kStamp, kStamp}));
    batch.put("billing_replays", rowshape::invoice_replay_sk(child_of(n), period_of(i / kChildren)),
              rowshape::billing_replay_row(Value::array({id}), kStamp));
    batch.put("payments", pay,
              rowshape::make_row(rowshape::kPaymentFields,
                                 {pay, id, "payment", 100, "ach", "", "", kStamp, kStamp}));
  }
  if (with_claims) {
    int checkin = 0;
    for (int n = 0; n < kChildren; ++n) {
      const std::string sub = rowshape::new_id("SUB", n + 1);
      batch.put("subsidies", sub,
                rowshape::make_row(rowshape::kSubsidyFields,
                                   {sub, child_of(n), "County", "V-1", 5000, 110000, 5,
                                    "2020-01-01", "2099-12-31", kStamp}));
      for (int m = 0; m < 12; ++m) {
        const std::string clm = rowshape::new_id("CLM", n * 12 + m + 1);
        batch.put("subsidy_claims", clm,
                  rowshape::make_row(rowshape::kSubsidyClaimFields,
                                     {clm, sub, child_of(n), period_of(m), 0, 0, 0, 0, 0, 0,
                                      "draft", "", kStamp, kStamp}));
        batch.put("billing_replays", rowshape::claim_replay_sk(sub, period_of(m)),
                  rowshape::billing_replay_row(Value::array({clm}), kStamp));
      }
      for (int d = 0; d < 90; ++d) {  // 18,000 in all
        const std::string att = fmt::format("ATT-{:06}", ++checkin);
        const std::string at =
            fmt::format("{}-{:02}T08:00:00.000000Z", period_of(12 + d / 28), d % 28 + 1);
        batch.put("attendance", att,
                  Value{{"attendance_id", att},
                        {"child_id", child_of(n)},
                        {"status", "checked_out"},
                        {"checked_in_at", at},
                        {"created_at", at}});
      }
    }
    batch.flush();
    draw(corp, "SUB", kChildren);
    draw(corp, "CLM", kChildren * 12);
  }
  batch.flush();
  draw(corp, "INV", invoices);
  draw(corp, "PAY", invoices);
}

const std::string& corp_with(int invoices) {
  static std::mutex mutex;
  static std::map<int, std::string> made;
  std::lock_guard lock(mutex);
  if (auto it = made.find(invoices); it != made.end()) return it->second;
  const std::string corp = invoices == 1000 ? "bill-1k" : invoices == 6000 ? "bill-6k" : "bill-20k";
  build_corp(corp, invoices, invoices == 6000);
  return made.emplace(invoices, corp).first->second;
}

// Times `call(k)` for k = 0, 1, ... one call at a time, with the lock hold
// and the store calls per call.
template <class F>
void timed_writes(benchmark::State& state, const std::string& corp, F&& call) {
  std::vector<double> took, holds;
  const DdbCalls before = ddb_calls();
  int calls = 0;
  for (auto _ : state) {
    const int k = calls++;
    const auto t0 = Clock::now();
    holds.push_back(timed_hold(corp, [&] { call(k); }));
    took.push_back(ms_since(t0));
  }
  report_calls(state, before, calls);
  state.counters["p50_ms"] = percentile(took, 0.50);
  state.counters["p99_ms"] = percentile(took, 0.99);
  state.counters["lock_hold_p50_ms"] = percentile(holds, 0.50);
  state.counters["lock_hold_p99_ms"] = percentile(holds, 0.99);
}

// A new period for each child in turn: every call generates.
void BM_GenerateInvoice(benchmark::State& state) {
  const std::string& corp = corp_with(static_cast<int>(state.range(0)));
  timed_writes(state, corp, [&](int k) {
    benchmark::DoNotOptimize(billing::generate_invoice(
        corp, child_of(k), "PLAN-0001", period_of(240 + k / kChildren), {.late_minutes = 20}));
  });
}
BENCHMARK(BM_GenerateInvoice)
    ->ArgName("invoices")
    ->Arg(1000)
    ->Arg(6000)
    ->Arg(20000)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Claims of months that have check-ins and no claim yet.
void BM_GenerateClaim(benchmark::State& state) {
  const std::string& corp = corp_with(6000);
  timed_writes(state, corp, [&](int k) {
    benchmark::DoNotOptimize(billing::generate_subsidy_claim(
        corp, rowshape::new_id("SUB", k % kChildren + 1), period_of(12 + k / kChildren),
        {.excused_absence_days = 2}));
  });
}
BENCHMARK(BM_GenerateClaim)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListInvoices(benchmark::State& state) {
  const std::string& corp = corp_with(6000);
  std::vector<double> took;
  std::size_t listed = 0;
  const DdbCalls before = ddb_calls();
  int calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<Value> rows = billing::list_invoices(corp, {}, {.limit = nullptr});
    took.push_back(ms_since(t0));
    listed = rows.size();
    benchmark::DoNotOptimize(rows);
    ++calls;
  }
  report_calls(state, before, calls);
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["p50_ms"] = percentile(took, 0.50);
  state.counters["p99_ms"] = percentile(took, 0.99);
}
BENCHMARK(BM_ListInvoices)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PaymentOnTheBenchCorp(benchmark::State& state) {
  const std::string& corp = corp_with(6000);
  std::vector<double> took;
  const DdbCalls before = ddb_calls();
  int calls = 0;
  for (auto _ : state) {
    const std::string invoice = rowshape::new_id("INV", calls % 6000 + 1);
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(billing::record_payment(corp, invoice, 1));
    took.push_back(ms_since(t0));
    ++calls;
  }
  report_calls(state, before, calls);
  state.counters["p50_ms"] = percentile(took, 0.50);
  state.counters["p99_ms"] = percentile(took, 0.99);
}
BENCHMARK(BM_PaymentOnTheBenchCorp)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// `clients` threads, each paying 1 cent at a time on its own corp.
void BM_PaymentClients(benchmark::State& state) {
  static const bool ready = [] {
    for (int i = 0; i < kPaymentCorps; ++i) build_corp(fmt::format("bill-p{}", i), 200, false);
    return true;
  }();
  (void)ready;
  const int clients = static_cast<int>(state.range(0));
  constexpr int kEach = 100;
  std::vector<double> took;
  std::mutex samples;
  double wall_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
      threads.emplace_back([&, t] {
        const std::string corp = fmt::format("bill-p{}", t);
        for (int n = 0; n < kEach; ++n) {
          const auto c0 = Clock::now();
          billing::record_payment(corp, rowshape::new_id("INV", n % 200 + 1), 1);
          const double ms = ms_since(c0);
          std::lock_guard lock(samples);
          took.push_back(ms);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    wall_ms = ms_since(t0);
  }
  state.counters["payments_per_s"] = clients * kEach / (wall_ms / 1000.0);
  state.counters["p50_ms"] = percentile(took, 0.50);
  state.counters["p99_ms"] = percentile(took, 0.99);
}
BENCHMARK(BM_PaymentClients)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
