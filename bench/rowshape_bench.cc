// Record codec and sorted JSON writer on typical store payloads.
#include <benchmark/benchmark.h>

#include <string>

#include "app/rowshape/rowshape.h"

namespace {

using tby::Value;

// A child-like record of 20 fields with the usual mix of kinds.
Value record_of_20_fields() {
  return Value{
      {"corp_id", "corp-demo"},
      {"sk", "CHD-0042"},
      {"child_id", "CHD-0042"},
      {"first_name", "enc:v2:v1:q2x0Vb3mQ3sR7aXo9yZ1c0k5bTz8Yw=="},
      {"last_name", "enc:v2:v1:8f3Qk2LmN0pX4vR6tY9wZ1aB3cD5eF=="},
      {"date_of_birth", "2021-06-14"},
      {"room_id", "ROOM-0003"},
      {"household_id", "HH-0017"},
      {"age_months", 42},
      {"enrolled", true},
      {"legal_hold", false},
      {"erasure_status", nullptr},
      {"attendance_rate", 0.9375},
      {"tuition_cents", 125000},
      {"allergy_ids", Value::array({"ALRG-0001", "ALRG-0007"})},
      {"tags", Value::array({"nap-early", "bottle", "photo-ok"})},
      {"schedule", Value{{"mon", true}, {"tue", true}, {"wed", false}, {"thu", true}, {"fri", true}}},
      {"emergency", Value{{"name", "Ada Example"}, {"phone", "+1-555-0100"}, {"priority", 1}}},
      {"created_at", "2024-03-05T14:07:09.000123Z"},
      {"updated_at", "2024-03-06T08:00:00.000000Z"},
  };
}

// About 1 KB of sorted JSON: an audit-details-like map with nested parts.
Value map_of_1kb() {
  Value v = Value::object();
  for (int i = 0; i < 20; ++i) {
    v["field_" + std::to_string(19 - i)] = "value with some text " + std::to_string(i);
  }
  v["changes"] = Value{{"status", Value::array({"waitlisted", "enrolled"})},
                       {"room_id", Value::array({nullptr, "ROOM-0003"})},
                       {"rate", Value::array({0.5, 0.75})}};
  v["counts"] = Value::array({1, 2, 3, 5, 8, 13, 21, 34, 55, 89});
  v["note"] = "caf\xC3\xA9 \xF0\x9F\x98\x80 \"quoted\" line\nbreak";
  v["flags"] = Value{{"z", true}, {"a", false}, {"m", nullptr}};
  return v;
}

void BM_FromPlain20Fields(benchmark::State& state) {
  const Value record = record_of_20_fields();
  for (auto _ : state) benchmark::DoNotOptimize(tby::rowshape::from_plain(record));
}
BENCHMARK(BM_FromPlain20Fields);

void BM_ToPlain20Fields(benchmark::State& state) {
  const Value item = tby::rowshape::from_plain(record_of_20_fields());
  for (auto _ : state) benchmark::DoNotOptimize(tby::rowshape::to_plain(item));
}
BENCHMARK(BM_ToPlain20Fields);

void BM_SortedJsonSpaced1KB(benchmark::State& state) {
  const Value map = map_of_1kb();
  state.counters["bytes"] = static_cast<double>(tby::rowshape::sorted_json(map).size());
  for (auto _ : state) benchmark::DoNotOptimize(tby::rowshape::sorted_json(map));
}
BENCHMARK(BM_SortedJsonSpaced1KB);

void BM_SortedJsonCompact1KB(benchmark::State& state) {
  const Value map = map_of_1kb();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tby::rowshape::sorted_json(map, tby::rowshape::JsonLayout::kCompact));
  }
}
BENCHMARK(BM_SortedJsonCompact1KB);

}  // namespace
