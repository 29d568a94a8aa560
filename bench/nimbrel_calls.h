// The DynamoDB calls a benchmark makes, from the counts of the nimbrel the
// test fixture starts for the process (on ephemeral ports). Thread-compatible.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>

#include "platform/value/value.h"
#include "tests/support/nimbrel_fixture.h"

namespace tby::bench {

inline tby::testing::Nimbrel& nimbrel() { return tby::testing::Nimbrel::shared(); }

// The DynamoDB calls nimbrel has served so far, by operation.
using DdbCalls = std::map<std::string, std::int64_t>;
inline DdbCalls ddb_calls() {
  DdbCalls calls;
  Value ops = nimbrel().stats()["operations"];
  if (!ops.contains("dynamodb")) return calls;
  for (const auto& [op, n] : ops["dynamodb"].items()) calls[op] = n.get<std::int64_t>();
  return calls;
}

// Sets a counter per operation called since `before`, per iteration, and
// "ddb_calls" for them all.
inline void report_calls(benchmark::State& state, const DdbCalls& before) {
  const double runs = static_cast<double>(state.iterations());
  double total = 0;
  for (const auto& [op, n] : ddb_calls()) {
    auto it = before.find(op);
    const double made = static_cast<double>(n - (it == before.end() ? 0 : it->second)) / runs;
    if (made == 0) continue;
    state.counters[op] = made;
    total += made;
  }
  state.counters["ddb_calls"] = total;
}

}  // namespace tby::bench
