// The in-memory part of the child list: opening three fields and building
// the masked view of each of 200 stored records, without the store query.
// It times the module's own view builder, so it lives beside the module.
#include <benchmark/benchmark.h>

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

constexpr int kChildren = 200;
constexpr const char* kCorp = "alpha-corp";

// The stored records of kChildren children of kCorp, registered once.
const std::vector<Value>& stored_rows() {
  static const std::vector<Value> rows = [] {
    ::unsetenv("ALLOWED_CORPS");
    tby::testing::Nimbrel::shared().reset();
    cloudhold::store.reset_cache();
    for (int n = 0; n < kChildren; ++n) {
      children::register_child(kCorp, fmt::format("First{}", n), fmt::format("Last{}", n),
                               "2023-05-17", {.medical_notes = "none"});
    }
    return cloudhold::query_corp("children", kCorp);
  }();
  return rows;
}

void BM_OpenAndView200(benchmark::State& state) {
  const std::vector<Value>& rows = stored_rows();
  const std::string now = tby::rowshape::utc_now();
  const tby::bench::DdbCalls before = tby::bench::ddb_calls();
  for (auto _ : state) {
    for (const Value& row : rows) {
      benchmark::DoNotOptimize(children::detail::view_of(kCorp, row, now, "owner"));
    }
  }
  tby::bench::report_calls(state, before, static_cast<double>(state.iterations()));
  state.counters["children"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_OpenAndView200)->Unit(benchmark::kMillisecond);

}  // namespace
