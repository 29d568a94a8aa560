// What the benchmarks against the shared nimbrel report beside their times:
// the DynamoDB calls nimbrel served, by operation, per unit of work, and
// the CPU time nimbrel spent on them.
// Thread-safe as nimbrel's control endpoint is.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/value/value.h"
#include "tests/support/nimbrel_fixture.h"

namespace tby::bench {

// The DynamoDB calls nimbrel has served so far, by operation.
using DdbCalls = std::map<std::string, std::int64_t>;
inline DdbCalls ddb_calls() {
  DdbCalls calls;
  Value ops = testing::Nimbrel::shared().stats()["operations"];
  if (!ops.contains("dynamodb")) return calls;
  for (const auto& [op, n] : ops["dynamodb"].items()) calls[op] = n.get<std::int64_t>();
  return calls;
}

// The items nimbrel's DynamoDB replies have read so far, all operations
// together (a Query's scanned items, a GetItem's item, ...).
inline std::int64_t ddb_items_read() {
  std::int64_t total = 0;
  Value items = testing::Nimbrel::shared().stats()["items_read"];
  if (!items.contains("dynamodb")) return 0;
  for (const auto& [op, n] : items["dynamodb"].items()) total += n.get<std::int64_t>();
  return total;
}

// The calls since `before` per unit of work, one counter per operation that
// moved and their sum as "ddb_calls".
inline void report_calls(benchmark::State& state, const DdbCalls& before, double units) {
  double total = 0;
  for (const auto& [op, n] : ddb_calls()) {
    auto it = before.find(op);
    const double made = static_cast<double>(n - (it == before.end() ? 0 : it->second)) / units;
    if (made == 0) continue;
    state.counters[op] = made;
    total += made;
  }
  state.counters["ddb_calls"] = total;
}

// CPU time the shared nimbrel's threads have used so far, in microseconds:
// the part of a call's cost the machine's other load does not inflate.
inline double nimbrel_cpu_us() {
  double ns = 0;
  const std::string tasks = "/proc/" + std::to_string(testing::Nimbrel::shared().pid()) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(entry.path() / "schedstat");
    double on_cpu = 0;
    if (in >> on_cpu) ns += on_cpu;
  }
  return ns / 1000.0;
}

}  // namespace tby::bench
