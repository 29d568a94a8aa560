// Messages, the daily care digest and the dashboard tallies against a real
// nimbrel holding the demo seed (alpha-corp) and a bench corp (beta-corp,
// written through the store): 100 children, 150 guardians in 75 households,
// 30 days of history (3,000 attendance, 9,000 care events, 3,000 sleep
// episodes, 6,000 meals), 2,000 messages and 25,000 audit entries; and a
// third corp (zz-probe) with the same children over 90 days, for the
// digest's growth. Each benchmark reports p50 and p99 in ms and the
// DynamoDB calls per run, from nimbrel's own counts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/cloudhold/cloudhold.h"
#include "app/comms/comms.h"
#include "app/rowshape/rowshape.h"
#include "app/tallies/tallies.h"
#include "bench/bench_store.h"
#include "bench/nimbrel_calls.h"
#include "tests/support/nimbrel_fixture.h"

namespace {

using tby::Value;
namespace cloudhold = tby::cloudhold;
namespace comms = tby::comms;
namespace rowshape = tby::rowshape;
namespace tallies = tby::tallies;

constexpr const char* kSeed = "alpha-corp";
constexpr const char* kBench = "beta-corp";
constexpr const char* kLong = "zz-probe";
constexpr int kChildren = 100;
constexpr int kHouseholds = 75;
constexpr int kMessages = 2'000;
constexpr int kAuditEntries = 25'000;

tby::testing::Nimbrel& nimbrel() { return tby::testing::Nimbrel::shared(); }

std::string id(std::string_view prefix, int n) { return rowshape::new_id(prefix, n); }

// Day d (0-based) of the history, as a date.
std::string day_of(int d) { return rowshape::add_days("2026-01-01", d); }
std::string at(int d, int hour, int minute = 0) {
  return fmt::format("{}T{:02}:{:02}:00.000000Z", day_of(d), hour, minute);
}

void families(const char* corp) {
  tby::bench::Batch batch(corp);
  const std::string t0 = at(0, 6);
  for (int h = 0; h < kHouseholds; ++h) {
    batch.put("households", id("HH", h + 1),
              {{"household_id", id("HH", h + 1)}, {"name", "Home"}, {"created_at", t0}});
    for (int g = 2 * h; g < 2 * h + 2; ++g) {
      batch.put("guardians", id("GUARD", g + 1),
                {{"guardian_id", id("GUARD", g + 1)}, {"household_id", id("HH", h + 1)},
                 {"created_at", t0}});
    }
  }
  int link = 0;
  for (int c = 0; c < kChildren; ++c) {
    const int h = c % kHouseholds;
    batch.put("children", id("CHD", c + 1),
              {{"child_id", id("CHD", c + 1)}, {"erasure_status", "active"}, {"created_at", t0}});
    for (int g = 2 * h; g < 2 * h + 2; ++g) {
      ++link;
      batch.put("custody_links", id("CUST", link),
                {{"custody_id", id("CUST", link)}, {"child_id", id("CHD", c + 1)},
                 {"guardian_id", id("GUARD", g + 1)}, {"household_id", id("HH", h + 1)},
                 {"legal_custody", true}, {"education_view", true}, {"media_publish", true},
                 {"restriction_kind", "none"}, {"created_at", t0}});
    }
  }
}

// One attendance, three care events, one sleep episode and two meals a
// child a day.
void history(const char* corp, int days) {
  tby::bench::Batch batch(corp);
  int att = 0, care = 0, sleep = 0, meal = 0;
  for (int d = 0; d < days; ++d) {
    for (int c = 0; c < kChildren; ++c) {
      const std::string child = id("CHD", c + 1);
      batch.put("attendance", id("ATT", ++att),
                {{"attendance_id", id("ATT", att)}, {"child_id", child}, {"room_id", "ROOM-0001"},
                 {"pickup_pin", "enc:v2:sealed"}, {"pass_code_hash", "00ff"},
                 {"status", "checked_out"}, {"checked_in_at", at(d, 8)},
                 {"checked_out_at", at(d, 17)}, {"created_at", at(d, 8)}});
      for (int e = 0; e < 3; ++e) {
        batch.put("care_events", id("CARE", ++care),
                  {{"care_id", id("CARE", care)}, {"child_id", child}, {"care_kind", "bottle"},
                   {"quantity_ml", 120}, {"created_at", at(d, 9 + e)}});
      }
      batch.put("sleep_episodes", id("SLP", ++sleep),
                {{"episode_id", id("SLP", sleep)}, {"child_id", child}, {"status", "awake"},
                 {"created_at", at(d, 13)}});
      for (const char* meal_type : {"breakfast", "lunch"}) {
        batch.put("meals_served", child + "#" + day_of(d) + "#" + meal_type,
                  {{"meal_id", id("MEAL", ++meal)}, {"child_id", child},
                   {"service_date", day_of(d)}, {"meal_type", meal_type},
                   {"created_at", at(d, 12)}});
      }
    }
  }
}

void messages_and_audit(const char* corp) {
  tby::bench::Batch batch(corp);
  for (int m = 1; m <= kMessages; ++m) {
    batch.put("messages", id("MSG", m),
              rowshape::make_row(rowshape::kMessageFields,
                                 {id("MSG", m), id("CHD", 1 + m % kChildren),
                                  id("HH", 1 + (m % kChildren) % kHouseholds), "", "staff",
                                  "STF-0001", "Note of the day", at(m % 30, 15, m % 60)}));
  }
  for (int a = 1; a <= kAuditEntries; ++a) {
    batch.put("audit_logs", id("AUD", a),
              {{"audit_id", id("AUD", a)}, {"entity_type", "message"}, {"action", "send"},
               {"created_at", at(a % 30, 16)}});
  }
}

void ensure_corps() {
  static const bool ready = [] {
    ::unsetenv("ALLOWED_CORPS");
    nimbrel().reset();
    cloudhold::store.reset_cache();
    cloudhold::seed_all();
    families(kBench);
    history(kBench, 30);
    messages_and_audit(kBench);
    families(kLong);
    history(kLong, 90);
    return true;
  }();
  (void)ready;
}

// Runs `call` once per iteration; p50 / p99 in ms and the DynamoDB calls
// per run.
void measure(benchmark::State& state, const std::function<void()>& call) {
  ensure_corps();
  std::vector<double> ms;
  const tby::bench::DdbCalls before = tby::bench::ddb_calls();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    call();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  tby::bench::report_calls(state, before, static_cast<double>(ms.size()));
  state.counters["p50_ms"] = tby::bench::percentile(ms, 0.50);
  state.counters["p99_ms"] = tby::bench::percentile(ms, 0.99);
}

void BM_Tallies(benchmark::State& s, const char* corp) {
  measure(s, [&] { benchmark::DoNotOptimize(tallies::compute_tallies(corp)); });
}

// The floor of the tallies: the same 39 tables read whole, nothing else.
void BM_BareQueries(benchmark::State& s, const char* corp) {
  std::vector<std::string_view> tables;
  for (const tallies::TallySpec& spec : tallies::TALLY_SPECS) {
    if (std::find(tables.begin(), tables.end(), spec.table) == tables.end()) {
      tables.push_back(spec.table);
    }
  }
  measure(s, [&] {
    for (std::string_view table : tables) benchmark::DoNotOptimize(cloudhold::query_corp(table, corp));
  });
}

void BM_Send(benchmark::State& s, const char* corp) {
  measure(s, [&] {
    benchmark::DoNotOptimize(comms::send_message(corp, "CHD-0001", "HH-0001", "staff", "STF-0001",
                                                 "Slept well after lunch.", {.actor_role = "teacher"}));
  });
}

void BM_ListMessages(benchmark::State& s) {
  std::size_t rows = 0;
  measure(s, [&] { rows = comms::list_messages(kBench, {.limit = nullptr}).size(); });
  s.counters["rows"] = static_cast<double>(rows);
}

void BM_Digest(benchmark::State& s, const char* corp) {
  measure(s, [&] {
    benchmark::DoNotOptimize(
        comms::daily_care_digest(corp, "CHD-0042", {.service_date = day_of(20)}));
  });
}

BENCHMARK_CAPTURE(BM_Tallies, seed, kSeed)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_CAPTURE(BM_Tallies, bench_corp, kBench)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(BM_BareQueries, bench_corp, kBench)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_ListMessages)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK_CAPTURE(BM_Digest, days_30, kBench)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK_CAPTURE(BM_Digest, days_90, kLong)->Unit(benchmark::kMillisecond)->Iterations(100);
// Last: each send adds a message and an audit entry.
BENCHMARK_CAPTURE(BM_Send, seed, kSeed)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_CAPTURE(BM_Send, bench_corp, kBench)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
