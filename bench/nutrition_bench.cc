// The kitchen's reads and writes against a real nimbrel on ephemeral ports.
//
// A centre of 60 children in 3 rooms with `days` days of history written
// through the store: one finished attendance per child each day and today's
// 60 children checked in, five menus a day, one allergy per child, about 55
// meals and 11 readings a day (90 days: 5,400 attendance rows, 450 menus,
// 60 allergies, 5,000 meals, 1,000 readings). With presence 1 the centre
// also holds the presence rows attendance keeps for today's check-ins; with
// 0 it holds none yet (a corp attendance has not written to since), and
// who is checked in is read from the attendance records. Timed per call,
// p50 and p99, one client: the headcount, the meal log, the temperature log
// and the three lists; store calls per call come from nimbrel's own counts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/cloudhold/cloudhold.h"
#include "app/nutrition/nutrition.h"
#include "bench/bench_store.h"
#include "bench/nimbrel_calls.h"
#include "tests/support/nimbrel_fixture.h"

namespace {

using tby::Value;
namespace cloudhold = tby::cloudhold;
namespace rowshape = tby::rowshape;
namespace nutrition = tby::nutrition;
using Clock = std::chrono::steady_clock;
using tby::bench::Batch;
using tby::bench::DdbCalls;
using tby::bench::ddb_calls;
using tby::bench::percentile;
using tby::bench::report_calls;

constexpr int kRooms = 3;
constexpr int kChildren = 60;

void start_store() {
  static const bool ready = [] {
    ::setenv("ALLOWED_CORPS",
             "nutr-h30,nutr-h90,nutr-h365,nutr-h30-records,nutr-h90-records,nutr-h365-records", 1);
    tby::testing::Nimbrel::shared().reset();
    cloudhold::store.reset_cache();
    return true;
  }();
  (void)ready;
}

std::string room_of(int n) { return fmt::format("ROOM-{:04}", n % kRooms + 1); }
std::string child_of(int n) { return fmt::format("CHD-{:04}", n + 1); }

const std::string& centre(int days, bool presence) {
  static std::mutex mutex;
  static std::map<std::pair<int, bool>, std::string> made;
  std::lock_guard lock(mutex);
  if (auto it = made.find({days, presence}); it != made.end()) return it->second;
  start_store();
  const std::string corp = fmt::format("nutr-h{}{}", days, presence ? "" : "-records");
  const std::string today = rowshape::utc_now().substr(0, 10);
  const std::string old = "2020-01-01T00:00:00.000000Z";
  const int meals = 5000 * days / 90;
  const int readings = 1000 * days / 90;
  Batch batch(corp);
  for (int r = 0; r < kRooms; ++r) {
    batch.put("rooms", room_of(r),
              rowshape::make_row(rowshape::kRoomFields,
                                 {room_of(r), "Room", 0, 72, 24, 12, 0, false, old, old}));
  }
  for (int n = 0; n < kChildren; ++n) {
    batch.put("children", child_of(n),
              Value{{"child_id", child_of(n)}, {"erasure_status", "active"}, {"created_at", old}});
    batch.put("allergies", fmt::format("ALRG-{:04}", n + 1),
              rowshape::make_row(rowshape::kAllergyFields,
                                 {fmt::format("ALRG-{:04}", n + 1), child_of(n),
                                  n % 2 ? "milk" : "egg", "mild", "Swap", false, "", old, old}));
  }
  int attendance = 0;
  for (int d = days; d >= 0; --d) {
    const std::string day = rowshape::add_days(today, -d);
    const std::string stamp = day + "T07:30:00.000000Z";
    for (int n = 0; n < kChildren; ++n) {
      const std::string id = fmt::format("ATT-{:06}", ++attendance);
      const bool present = d == 0;
      batch.put("attendance", id,
                rowshape::make_row(rowshape::kAttendanceFields,
                                   {id, child_of(n), room_of(n), "GUARD-0001", "sealed", "hash",
                                    "bench-" + id, present ? "checked_in" : "checked_out", "GUARD-0001",
                                    present ? "" : "GUARD-0001", stamp,
                                    present ? "" : day + "T16:30:00.000000Z", stamp, stamp}));
      if (present && presence) {
        batch.put(rowshape::PRESENCE_TABLE, id,
                  rowshape::child_presence_row(child_of(n), room_of(n), stamp));
      }
    }
    for (std::string_view meal : nutrition::MEAL_TYPES) {
      const std::string key = day + "#" + std::string(meal);
      batch.put("menus", key,
                rowshape::make_row(rowshape::kMenuFields,
                                   {"MENU-x", day, meal, Value::array({"Soup", "Bread"}),
                                    Value::array({"sesame", "wheat"}), stamp, stamp}));
    }
  }
  for (int m = 0; m < meals; ++m) {
    const std::string day = rowshape::add_days(today, -1 - m / kChildren % days);
    const std::string meal(nutrition::MEAL_TYPES[static_cast<std::size_t>(m / kChildren / days % 5)]);
    const std::string key = child_of(m % kChildren) + "#" + day + "#" + meal;
    batch.put("meals_served", key,
              rowshape::make_row(rowshape::kMealServedFields,
                                 {fmt::format("MEAL-{:06}", m + 1), child_of(m % kChildren), day,
                                  meal, Value::array({"a", "b", "c", "d"}), "", day + "T12:00:00.000000Z"}));
  }
  for (int h = 0; h < readings; ++h) {
    const std::string id = fmt::format("HACCP-{:06}", h + 1);
    batch.put("haccp_logs", id,
              rowshape::make_row(nutrition::kHaccpWrittenFields,
                                 {id, "fridge", "Main Fridge", 380, false, "", "",
                                  rowshape::add_days(today, -1 - h % days) + "T09:00:00.000000Z"}));
  }
  if (presence) {
    batch.put(rowshape::PRESENCE_TABLE, std::string(rowshape::PRESENCE_COMPLETE_SK),
              rowshape::make_row(rowshape::kPresenceCompleteFields, {old}));
  }
  batch.flush();
  return made.emplace(std::pair{days, presence}, corp).first->second;
}

// Times `calls` runs of `fn(i)` and reports p50, p99 and store calls per call.
void timed(benchmark::State& state, int calls, const std::function<void(int)>& fn) {
  std::vector<double> took;
  const DdbCalls before = ddb_calls();
  for (auto _ : state) {
    for (int i = 0; i < calls; ++i) {
      const auto t0 = Clock::now();
      fn(i);
      took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  report_calls(state, before, static_cast<double>(took.size()));
  state.counters["p50_ms"] = percentile(took, 0.50);
  state.counters["p99_ms"] = percentile(took, 0.99);
  state.counters["per_s"] = static_cast<double>(took.size()) /
                            std::max(1e-9, std::accumulate(took.begin(), took.end(), 0.0) / 1000);
}

const std::string& centre_of(const benchmark::State& state) {
  return centre(static_cast<int>(state.range(0)), state.range(1) != 0);
}

void BM_Headcount(benchmark::State& state) {
  const std::string& corp = centre_of(state);
  const std::string today = rowshape::utc_now().substr(0, 10);
  timed(state, 200, [&](int i) {
    benchmark::DoNotOptimize(nutrition::kitchen_headcount(
        corp, {.room_id = room_of(i), .menu_date = today, .meal_type = "lunch"}));
  });
}

// Each call logs a meal not logged before: today's children, meal by meal.
void BM_MealLog(benchmark::State& state) {
  const std::string& corp = centre_of(state);
  const std::string today = rowshape::utc_now().substr(0, 10);
  static std::map<std::string, int> next;
  timed(state, 120, [&](int) {
    const int n = next[corp]++;
    const std::string meal(nutrition::MEAL_TYPES[static_cast<std::size_t>(n / kChildren % 5)]);
    nutrition::log_meal_served(corp, child_of(n % kChildren), today, meal,
                               {.components = Value::array({"a", "b", "c", "d"})});
  });
  state.counters["TransactWriteItems_expected"] = 1;
}

void BM_HaccpLog(benchmark::State& state) {
  const std::string& corp = centre(static_cast<int>(state.range(0)), true);
  timed(state, 200, [&](int i) { nutrition::log_haccp_temp(corp, "fridge", 370 + i % 40); });
}

void BM_Lists(benchmark::State& state) {
  const std::string& corp = centre(static_cast<int>(state.range(0)), true);
  const int which = static_cast<int>(state.range(1));
  timed(state, 20, [&](int) {
    if (which == 0) benchmark::DoNotOptimize(nutrition::list_menus(corp, {.limit = nullptr}));
    if (which == 1) benchmark::DoNotOptimize(nutrition::list_meals_served(corp, {.limit = nullptr}));
    if (which == 2) benchmark::DoNotOptimize(nutrition::list_haccp_logs(corp, {.limit = nullptr}));
  });
}

BENCHMARK(BM_Headcount)
    ->ArgNames({"days", "presence"})
    ->ArgsProduct({{30, 90, 365}, {1}})->Args({90, 0})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MealLog)
    ->ArgNames({"days", "presence"})
    ->ArgsProduct({{30, 90, 365}, {1}})->Args({90, 0})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HaccpLog)->ArgNames({"days"})->Arg(90)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lists)
    ->ArgNames({"days", "list"})  // list 0 menus, 1 meals, 2 readings
    ->Args({90, 0})->Args({90, 1})->Args({90, 2})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
