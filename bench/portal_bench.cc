// The guardian portal against a real nimbrel holding the demo seed
// (alpha-corp): GUARD-0001's children and messages warm (the key verified
// before), the guardian's first request (scrypt again each run), and a
// refused unknown key. Each reports p50 and p99 in ms and the DynamoDB calls
// per run, from nimbrel's own counts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/portal/portal.h"
#include "bench/bench_store.h"
#include "bench/nimbrel_calls.h"
#include "tests/support/nimbrel_fixture.h"

namespace {

using tby::Value;
namespace cloudhold = tby::cloudhold;
namespace portal = tby::portal;

constexpr const char* kCorp = "alpha-corp";
constexpr const char* kKey = "key-111111111111111111111111";

void ensure_seed() {
  static const bool ready = [] {
    ::unsetenv("ALLOWED_CORPS");
    ::setenv("TBY_DEMO_GUARD_0001_ACCESS_KEY", kKey, 1);
    tby::testing::Nimbrel::shared().reset();
    cloudhold::store.reset_cache();
    cloudhold::seed_all();
    return true;
  }();
  (void)ready;
}

// Runs `call` once per iteration (`before` untimed first); p50 / p99 in ms
// and the DynamoDB calls per run.
void measure(benchmark::State& state, const std::function<void()>& before,
             const std::function<void()>& call) {
  ensure_seed();
  call();  // the store's start-up and, for the warm runs, the verified key
  std::vector<double> ms;
  const tby::bench::DdbCalls calls_before = tby::bench::ddb_calls();
  for (auto _ : state) {
    before();
    const auto start = std::chrono::steady_clock::now();
    call();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  tby::bench::report_calls(state, calls_before, static_cast<double>(ms.size()));
  state.counters["p50_ms"] = tby::bench::percentile(ms, 0.50);
  state.counters["p99_ms"] = tby::bench::percentile(ms, 0.99);
}

void nothing() {}

void BM_ChildrenWarm(benchmark::State& s) {
  measure(s, nothing, [] {
    benchmark::DoNotOptimize(portal::portal_children(kCorp, "GUARD-0001", {.access_key = kKey}));
  });
}

void BM_MessagesWarm(benchmark::State& s) {
  measure(s, nothing, [] {
    benchmark::DoNotOptimize(
        portal::portal_messages(kCorp, "GUARD-0001", "", {.access_key = kKey}));
  });
}

// The guardian's first request: the verified key forgotten before each run.
void BM_ChildrenFirstRequest(benchmark::State& s) {
  measure(s, portal::detail::reset_key_memory, [] {
    benchmark::DoNotOptimize(portal::portal_children(kCorp, "GUARD-0001", {.access_key = kKey}));
  });
}

void BM_UnknownKey(benchmark::State& s) {
  measure(s, nothing, [] {
    try {
      portal::portal_children(kCorp, "GUARD-0001", {.access_key = "key-000000000000000000000000"});
    } catch (const tby::PermissionDenied&) {
    }
  });
}

BENCHMARK(BM_ChildrenWarm)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MessagesWarm)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChildrenFirstRequest)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnknownKey)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
