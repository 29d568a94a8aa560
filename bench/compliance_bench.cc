// Compliance against a real nimbrel on ephemeral ports.
//
// The bench corp holds 200 children, 10 rooms, 30 staff with their
// clearances and shifts, 2,000 documents, 18,000 check-ins and 20,000 audit
// entries (the chain written by the store), rows written 100 to a
// transaction. A second corp grows its chain to 100,000 entries for the
// chain check's growth.
//
// Reported per call: p50 and p99 (milliseconds) and the DynamoDB calls
// nimbrel served by operation; for the feed the ratio reports apart from
// its table reads; for the erasure of a child with 200 documents the time
// the corp's lock is held (a prober's failed try_lock), KMS signing
// included.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/attendance/attendance.h"
#include "app/cloudhold/cloudhold.h"
#include "app/compliance/compliance.h"
#include "bench/bench_store.h"
#include "bench/nimbrel_calls.h"
#include "tests/support/nimbrel_fixture.h"

namespace {

using tby::Value;
namespace cloudhold = tby::cloudhold;
namespace compliance = tby::compliance;
namespace rowshape = tby::rowshape;
using Clock = std::chrono::steady_clock;
using tby::bench::Batch;
using tby::bench::ddb_calls;
using tby::bench::percentile;
using tby::bench::report_calls;

constexpr const char* kCorp = "comp-bench";
constexpr const char* kBigChain = "comp-100k";
constexpr const char* kStamp = "2024-01-01T00:00:00.000000Z";
constexpr const char* kAt = "2024-06-01T09:00:00Z";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void append_entries(const std::string& corp, int count) {
  for (int done = 0; done < count; done += 100) {
    cloudhold::atomic(corp, [&] {
      for (int i = done; i < std::min(count, done + 100); ++i) {
        cloudhold::append_audit(corp, "child", fmt::format("CHD-{:04}", i % 200 + 1), "owner",
                                "update", Value{{"n", i}}, kStamp);
      }
    });
  }
}

void build_corp() {
  static const bool built = [] {
    ::setenv("ALLOWED_CORPS", fmt::format("{},{}", kCorp, kBigChain).c_str(), 1);
    tby::testing::Nimbrel::shared().reset();
    cloudhold::store.reset_cache();
    Batch batch(kCorp);
    for (int r = 1; r <= 10; ++r) {
      const std::string id = fmt::format("ROOM-{:04}", r);
      batch.put("rooms", id, Value{{"room_id", id}, {"name", id}, {"capacity", 20},
                                   {"age_band", "preschool"}, {"created_at", kStamp}});
    }
    for (int s = 1; s <= 30; ++s) {
      const std::string id = fmt::format("STF-{:04}", s);
      batch.put("staff", id, Value{{"staff_id", id}, {"status", "active"},
                                   {"home_room_id", fmt::format("ROOM-{:04}", s % 10 + 1)},
                                   {"created_at", kStamp}});
      for (const char* kind : {"background_check", "cpr_first_aid"}) {
        const std::string cred = fmt::format("CRED-{:04}{}", s, kind[0]);
        batch.put("staff_clearances", cred,
                  Value{{"clearance_id", cred}, {"staff_id", id}, {"clearance_kind", kind},
                        {"expires_at", "2025-06-01"}, {"created_at", kStamp}});
      }
    }
    for (int c = 1; c <= 200; ++c) {
      const std::string id = fmt::format("CHD-{:04}", c);
      batch.put("children", id, Value{{"child_id", id}, {"dob", ""}, {"subject_ref", "S-" + id},
                                      {"erasure_status", c == 1 ? "restricted" : "active"},
                                      {"created_at", kStamp}});
    }
    for (int d = 1; d <= 2000; ++d) {
      const std::string id = fmt::format("DOC-{:04}", d);
      const std::string child = d <= 200 ? "CHD-0001" : fmt::format("CHD-{:04}", d % 199 + 2);
      batch.put("documents", id,
                rowshape::make_row(rowshape::kDocumentFields,
                                   {id, child, "Report", "medical", "staff",
                                    Value{"CHD-0001"}, "", "", "application/pdf", false, "",
                                    0, kStamp, kStamp}));
    }
    for (int a = 1; a <= 18000; ++a) {
      const std::string id = fmt::format("ATT-{:05}", a);
      batch.put("attendance", id,
                Value{{"attendance_id", id}, {"child_id", fmt::format("CHD-{:04}", a % 200 + 1)},
                      {"room_id", fmt::format("ROOM-{:04}", a % 10 + 1)}, {"status", "checked_out"},
                      {"checked_in_at", kStamp}, {"created_at", kStamp}});
    }
    batch.put("erasure_requests", "ERAS-0001",
              rowshape::make_row(rowshape::kErasureRequestFields,
                                 {"ERAS-0001", "CHD-0001", "S-CHD-0001", "GUARD-0001", "Erase",
                                  "pending_review", Value::array(), "", kStamp, kStamp}));
    batch.flush();
    append_entries(kCorp, 20000);
    return true;
  }();
  (void)built;
}

void BM_ChainStatus(benchmark::State& state) {
  build_corp();
  std::vector<double> took;
  const auto before = ddb_calls();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const compliance::ChainStatus status = compliance::audit_chain_status(kCorp);
    took.push_back(ms_since(t0));
    if (!status.valid) state.SkipWithError("chain invalid");
  }
  report_calls(state, before, static_cast<double>(took.size()));
  state.counters["p50_ms"] = percentile(took, 0.50);
  state.counters["p99_ms"] = percentile(took, 0.99);
}
BENCHMARK(BM_ChainStatus)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChainStatusAt100k(benchmark::State& state) {
  build_corp();
  static const bool grown = [] {
    append_entries(kBigChain, 100000);
    return true;
  }();
  (void)grown;
  std::vector<double> took;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(compliance::audit_chain_status(kBigChain));
    took.push_back(ms_since(t0));
  }
  state.counters["p50_ms"] = percentile(took, 0.50);
}
BENCHMARK(BM_ChainStatusAt100k)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The feed's nine table reads and its ten ratio reports, timed apart.
void BM_AlertFeed(benchmark::State& state) {
  build_corp();
  std::vector<double> took, ratios;
  const auto before = ddb_calls();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(compliance::compliance_alerts(kCorp, kAt));
    took.push_back(ms_since(t0));
    const auto t1 = Clock::now();
    for (int r = 1; r <= 10; ++r) {
      benchmark::DoNotOptimize(tby::attendance::room_ratio_status(
          kCorp, fmt::format("ROOM-{:04}", r), {.as_of = kAt}));
    }
    ratios.push_back(ms_since(t1));
  }
  report_calls(state, before, static_cast<double>(took.size()));
  state.counters["p50_ms"] = percentile(took, 0.50);
  state.counters["p99_ms"] = percentile(took, 0.99);
  state.counters["ratios_p50_ms"] = percentile(ratios, 0.50);
  state.counters["reads_p50_ms"] = percentile(took, 0.50) - percentile(ratios, 0.50);
}
BENCHMARK(BM_AlertFeed)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Binder(benchmark::State& state) {
  build_corp();
  std::vector<double> took;
  const auto before = ddb_calls();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(compliance::inspection_binder(kCorp, kAt));
    took.push_back(ms_since(t0));
  }
  report_calls(state, before, static_cast<double>(took.size()));
  state.counters["p50_ms"] = percentile(took, 0.50);
  state.counters["p99_ms"] = percentile(took, 0.99);
}
BENCHMARK(BM_Binder)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScheduleActivity(benchmark::State& state) {
  build_corp();
  std::vector<double> took;
  const auto before = ddb_calls();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    compliance::schedule_activity(kCorp, "follow_up", "Check the gate", "2024-07-01T",
                                  {.child_id = "CHD-0002", .staff_id = "STF-0002"});
    took.push_back(ms_since(t0));
  }
  report_calls(state, before, static_cast<double>(took.size()));
  state.counters["p50_ms"] = percentile(took, 0.50);
  state.counters["p99_ms"] = percentile(took, 0.99);
}
BENCHMARK(BM_ScheduleActivity)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// One erasure of a child with 200 own documents (and 1,800 others tagging
// it); the lock hold as a prober on another thread sees it.
void BM_ErasureOf200Documents(benchmark::State& state) {
  build_corp();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    state.counters["lock_hold_ms"] = tby::bench::timed_hold(kCorp, [] {
      compliance::execute_erasure(kCorp, "ERAS-0001", {.as_of = kAt});
    });
    state.counters["call_ms"] = ms_since(t0);
  }
}
BENCHMARK(BM_ErasureOf200Documents)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
