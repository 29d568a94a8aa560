// Route matching and body-key checks, the two table look-ups of every API
// request. Besides time per call, each benchmark reports the heap allocations
// per call ("allocs") and how many of them the result does not account for
// ("extra_allocs"): a match result owns one map node for a "{id}" route and
// nothing for a literal one; a key check returns nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "app/lanechart/lanechart.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// GCC pairs the replaced operators wrongly after inlining; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tby::Value;
namespace lanechart = tby::lanechart;

struct Probe {
  std::string method;
  std::string path;
  bool has_param;
};

// One request per route: the pattern with "{id}" bound to a typical id.
std::vector<Probe> all_route_probes() {
  std::vector<Probe> probes;
  for (const lanechart::RouteRow& row : lanechart::route_patterns()) {
    std::string path(row.pattern);
    const auto brace = path.find("{id}");
    if (brace != std::string::npos) path.replace(brace, 4, "CHD-0042");
    probes.push_back({std::string(row.method), path, brace != std::string::npos});
  }
  return probes;
}

void report_allocations(benchmark::State& state, long allocations, long expected) {
  const double calls = static_cast<double>(state.iterations());
  state.counters["allocs"] = static_cast<double>(allocations) / calls;
  state.counters["extra_allocs"] = static_cast<double>(allocations - expected) / calls;
}

// Each iteration matches one route, cycling through all 128.
void BM_MatchRoute(benchmark::State& state) {
  const std::vector<Probe> probes = all_route_probes();
  if (probes.size() != 128) state.SkipWithError("the table does not hold 128 routes");
  std::size_t next = 0;
  long expected = 0;
  const long before = g_allocations.load();
  for (auto _ : state) {
    const Probe& p = probes[next];
    auto match = lanechart::match_route(p.method, p.path);
    benchmark::DoNotOptimize(match);
    if (!match) state.SkipWithError("a route did not match its own path");
    expected += p.has_param ? 1 : 0;
    next = next + 1 == probes.size() ? 0 : next + 1;
  }
  report_allocations(state, g_allocations.load() - before, expected);
}
BENCHMARK(BM_MatchRoute);

// A path of no route under a known prefix: the worst case, every row tried.
void BM_MatchRouteMiss(benchmark::State& state) {
  const long before = g_allocations.load();
  for (auto _ : state) {
    auto match = lanechart::match_route("GET", "/api/children/CHD-0042/nothing-here");
    benchmark::DoNotOptimize(match);
  }
  report_allocations(state, g_allocations.load() - before, 0);
}
BENCHMARK(BM_MatchRouteMiss);

// The key check of the child registration body (six keys and a stamp).
void BM_CheckBodyKeys(benchmark::State& state) {
  const Value body = {{"first_name", "Ada"},   {"last_name", "Example"},
                      {"dob", "2022-01-02"},   {"gestational_weeks", 39},
                      {"medical_notes", ""},   {"primary_language", "en"},
                      {"as_of", "2026-01-01T00:00:00Z"}};
  const long before = g_allocations.load();
  for (auto _ : state) {
    lanechart::check_body_keys(16, body);
    lanechart::validate_optional_one_word_body(16, body);
    benchmark::ClobberMemory();
  }
  report_allocations(state, g_allocations.load() - before, 0);
}
BENCHMARK(BM_CheckBodyKeys);

}  // namespace
