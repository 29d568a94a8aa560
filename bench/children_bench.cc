// The child list of a corp of 200 children against a real nimbrel: the whole
// list (one store query, three openings and one view per child), the openings
// and views alone, and registration. Each reports the DynamoDB calls it made
// per iteration, in all and by operation, from nimbrel's own counts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/children/children.h"
#include "app/children/children_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "bench/nimbrel_calls.h"
#include "tests/support/nimbrel_fixture.h"

namespace {

using tby::Value;
namespace children = tby::children;
namespace cloudhold = tby::cloudhold;
using tby::bench::DdbCalls;
using tby::bench::ddb_calls;

constexpr int kChildren = 200;
constexpr const char* kCorp = "alpha-corp";

tby::testing::Nimbrel& nimbrel() { return tby::testing::Nimbrel::shared(); }

// An empty store holding kChildren children of kCorp, made once.
void ensure_corp() {
  static const bool ready = [] {
    ::unsetenv("ALLOWED_CORPS");
    nimbrel().reset();
    cloudhold::store.reset_cache();
    for (int n = 0; n < kChildren; ++n) {
      children::register_child(kCorp, fmt::format("First{}", n), fmt::format("Last{}", n),
                               "2023-05-17", {.medical_notes = "none"});
    }
    return true;
  }();
  (void)ready;
}

// Calls per iteration.
void report_calls(benchmark::State& state, const DdbCalls& before) {
  tby::bench::report_calls(state, before, static_cast<double>(state.iterations()));
}

void BM_ListChildren200(benchmark::State& state) {
  ensure_corp();
  const DdbCalls before = ddb_calls();
  std::size_t listed = 0;
  for (auto _ : state) {
    std::vector<Value> views = children::list_children(kCorp, {.limit = nullptr});
    listed = views.size();
    benchmark::DoNotOptimize(views);
  }
  report_calls(state, before);
  state.counters["children"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListChildren200)->Unit(benchmark::kMillisecond);

// The in-memory part of the list: opening three fields and building the
// masked view of each of the 200 records, without the store query.
void BM_OpenAndView200(benchmark::State& state) {
  ensure_corp();
  const std::vector<Value> rows = cloudhold::query_corp("children", kCorp);
  const std::string now = tby::rowshape::utc_now();
  const DdbCalls before = ddb_calls();
  for (auto _ : state) {
    for (const Value& row : rows) {
      benchmark::DoNotOptimize(children::detail::view_of(kCorp, row, now, "owner"));
    }
  }
  report_calls(state, before);
  state.counters["children"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_OpenAndView200)->Unit(benchmark::kMillisecond);

void BM_RegisterNewChild(benchmark::State& state) {
  ensure_corp();
  static int next = 0;
  const DdbCalls before = ddb_calls();
  for (auto _ : state) {
    benchmark::DoNotOptimize(children::register_child(
        "beta-corp", fmt::format("New{}", next), "Child", "2024-02-29"));
    ++next;
  }
  report_calls(state, before);
}
BENCHMARK(BM_RegisterNewChild)->Unit(benchmark::kMillisecond);

}  // namespace
