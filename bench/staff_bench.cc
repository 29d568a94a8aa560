// Shifts and the staff list against a real nimbrel on ephemeral ports.
//
// A centre of 15 staff, 5 rooms and 60 children, with `days` days of history
// written through the store (one completed shift per member and one finished
// attendance per child each day) and today's 60 children checked in, 12 per
// room. One member per room stays on duty; the others clock in to their home
// room and out again, so that every clock-out runs the whole guard (the
// open shifts of the room, its present children, one child record and one
// opening per child) and passes. Latencies are per call, p50 and p99, with
// 1 and 8 clients; store calls per call come from nimbrel's own counts.
//
// The staff list of a corp of 50 members (two clearances and two briefings
// each) reports its p50 and the store reads it makes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/cloudhold/cloudhold.h"
#include "app/staff/staff.h"
#include "bench/corp_batch.h"
#include "bench/nimbrel_calls.h"
#include "tests/support/nimbrel_fixture.h"

namespace {

using tby::Value;
namespace cloudhold = tby::cloudhold;
namespace rowshape = tby::rowshape;
namespace staff = tby::staff;
using Clock = std::chrono::steady_clock;
using tby::bench::Batch;
using tby::bench::DdbCalls;
using tby::bench::ddb_calls;
using tby::bench::percentile;
using tby::bench::report_calls;

constexpr int kStaff = 15;
constexpr int kRooms = 5;
constexpr int kChildren = 60;
constexpr int kListStaff = 50;
constexpr const char* kListCorp = "staff-list50";

tby::testing::Nimbrel& nimbrel() { return tby::testing::Nimbrel::shared(); }

void start_store() {
  static const bool ready = [] {
    ::setenv("ALLOWED_CORPS", "staff-h0,staff-h90,staff-h365,staff-list50", 1);
    nimbrel().reset();
    cloudhold::store.reset_cache();
    return true;
  }();
  (void)ready;
}

std::int64_t total_calls() {
  std::int64_t total = 0;
  for (const auto& [op, n] : ddb_calls()) total += n;
  return total;
}

std::string room_of(int n) { return fmt::format("ROOM-{:04}", n % kRooms + 1); }

// The corp of a centre with `days` days of history, made once per corp.
// Members 1..5 stay on duty in rooms 1..5; the others work in room n % 5.
struct Centre {
  std::string corp;
  std::vector<std::string> movers;  // members free to clock in
};

const Centre& centre(int days) {
  static std::mutex mutex;
  static std::map<int, Centre> made;
  std::lock_guard lock(mutex);
  if (auto it = made.find(days); it != made.end()) return it->second;
  start_store();
  Centre c{fmt::format("staff-h{}", days), {}};
  const std::string today = rowshape::utc_now().substr(0, 10);
  const std::string sealed_pin = cloudhold::encrypt_pii("4321", "pin");
  {
    Batch batch(c.corp);
    for (int r = 0; r < kRooms; ++r) {
      const std::string room = room_of(r);
      batch.put("rooms", room,
                Value{{"room_id", room}, {"name", "Room " + room}, {"age_min_months", 48},
                      {"age_max_months", 96}, {"capacity", 16},
                      {"max_ratio_children_per_staff", 12}, {"nap_ratio_children_per_staff", 0},
                      {"created_at", "2020-01-01T00:00:00.000000Z"}});
    }
    for (int n = 0; n < kChildren; ++n) {
      const std::string child = fmt::format("CHD-{:04}", n + 1);
      const std::string dob = rowshape::add_months(today, -(60 + n));
      batch.put("children", child,
                Value{{"child_id", child},
                      {"dob", cloudhold::encrypt_pii(
                                  dob, rowshape::sealed_field_aad(c.corp, "children", child, "dob"))},
                      {"erasure_status", "active"},
                      {"created_at", "2020-01-01T00:00:00.000000Z"}});
    }
    int attendance = 0;
    int shift = 0;
    for (int d = days; d >= 0; --d) {
      const std::string day = rowshape::add_days(today, -d);
      for (int n = 0; n < kChildren; ++n) {
        const std::string id = fmt::format("ATT-{:06}", ++attendance);
        const bool present = d == 0;
        batch.put("attendance", id,
                  Value{{"attendance_id", id},
                        {"child_id", fmt::format("CHD-{:04}", n + 1)},
                        {"room_id", room_of(n)},
                        {"guardian_id", fmt::format("GUARD-{:04}", n + 1)},
                        {"pickup_pin", sealed_pin},
                        {"pass_code_hash", std::string(64, 'a')},
                        {"client_event_id", "bench-" + id},
                        {"status", present ? "checked_in" : "checked_out"},
                        {"checked_in_at", day + "T07:30:00.000000Z"},
                        {"checked_out_at", present ? "" : day + "T16:30:00.000000Z"},
                        {"checked_out_by_guardian_id", present ? "" : "GUARD-0001"},
                        {"created_at", day + "T07:30:00.000000Z"},
                        {"updated_at", day + "T07:30:00.000000Z"}});
      }
      if (d == 0) break;
      for (int m = 0; m < kStaff; ++m) {
        const std::string id = fmt::format("SHIFT-{:06}", ++shift);
        const std::string in = day + "T08:00:00.000000Z";
        const std::string out = day + "T16:00:00.000000Z";
        batch.put("staff_shifts", id,
                  Value{{"shift_id", id}, {"staff_id", fmt::format("STF-{:04}", m + 1)},
                        {"room_id", room_of(m)}, {"status", "completed"},
                        {"clocked_in_at", in}, {"clocked_out_at", out},
                        {"override_used", false}, {"override_reason", ""},
                        {"created_at", in}, {"updated_at", out}});
      }
    }
    batch.flush();
    // The shift counter goes on from the history written by hand.
    cloudhold::atomic(c.corp, [&] {
      for (int n = 0; n < shift; ++n) cloudhold::next_seq(c.corp, "SHIFT");
    });
  }
  for (int m = 0; m < kStaff; ++m) {
    const std::string id =
        staff::register_staff(c.corp, fmt::format("Member {}", m + 1), "teacher",
                              {.home_room_id = room_of(m), .as_of = "2020-01-01T00:00:00Z"})["staff_id"];
    for (std::string_view kind : staff::REQUIRED) {
      staff::upsert_staff_clearance(c.corp, id, std::string(kind), "CERT-1", "2020-01-01",
                                    "2099-12-31", {.as_of = "2020-01-01T00:00:00Z"});
    }
    if (m < kRooms) {
      staff::clock_in_staff(c.corp, id, room_of(m));
    } else {
      c.movers.push_back(id);
    }
  }
  return made.emplace(days, std::move(c)).first->second;
}

// Each client clocks its own member in and out `cycles` times.
void BM_ClockInAndOut(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const Centre& c = centre(static_cast<int>(state.range(1)));
  const int cycles = clients == 1 ? 30 : 12;
  std::vector<double> ins, outs;
  std::mutex samples;
  const DdbCalls before = ddb_calls();
  std::int64_t last_total = total_calls();
  std::int64_t in_calls = 0;
  std::int64_t out_calls = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
      threads.emplace_back([&, t] {
        const std::string& member = c.movers.at(static_cast<std::size_t>(t));
        const std::string room = room_of(kRooms + t);
        for (int n = 0; n < cycles; ++n) {
          const auto t0 = Clock::now();
          const Value shift = staff::clock_in_staff(c.corp, member, room);
          const auto t1 = Clock::now();
          // One client alone: the calls of each operation, counted apart.
          const std::int64_t between = clients == 1 ? total_calls() : 0;
          const auto t2 = Clock::now();
          staff::clock_out_staff(c.corp, shift["shift_id"].get<std::string>());
          const auto t3 = Clock::now();
          std::lock_guard lock(samples);
          if (clients == 1) {
            in_calls += between - last_total;
            last_total = total_calls();
            out_calls += last_total - between;
          }
          ins.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          outs.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  report_calls(state, before, static_cast<double>(outs.size()) * 2);
  if (clients == 1) {
    state.counters["clock_in_calls"] = static_cast<double>(in_calls) / static_cast<double>(ins.size());
    state.counters["clock_out_calls"] =
        static_cast<double>(out_calls) / static_cast<double>(outs.size());
  }
  state.counters["clock_in_p50_ms"] = percentile(ins, 0.50);
  state.counters["clock_in_p99_ms"] = percentile(ins, 0.99);
  state.counters["clock_out_p50_ms"] = percentile(outs, 0.50);
  state.counters["clock_out_p99_ms"] = percentile(outs, 0.99);
}
BENCHMARK(BM_ClockInAndOut)
    ->ArgNames({"clients", "days"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 90})
    ->Args({8, 90})
    ->Args({1, 365})
    ->Args({8, 365})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void ensure_list_corp() {
  static const bool ready = [] {
    start_store();
    Batch batch(kListCorp);
    for (int r = 0; r < kRooms; ++r) {
      batch.put("rooms", room_of(r), Value{{"room_id", room_of(r)}, {"max_ratio_children_per_staff", 8}});
    }
    batch.flush();
    for (int m = 0; m < kListStaff; ++m) {
      const std::string id =
          staff::register_staff(kListCorp, fmt::format("Member {}", m + 1), "teacher",
                                {.home_room_id = room_of(m)})["staff_id"];
      for (std::string_view kind : staff::REQUIRED) {
        staff::upsert_staff_clearance(kListCorp, id, std::string(kind), "CERT-1", "2020-01-01",
                                      "2099-12-31");
      }
      staff::acknowledge_room_briefing(kListCorp, id, room_of(m + 1));
      staff::acknowledge_room_briefing(kListCorp, id, room_of(m + 2));
    }
    return true;
  }();
  (void)ready;
}

void BM_ListStaff50(benchmark::State& state) {
  ensure_list_corp();
  std::vector<double> took;
  std::size_t listed = 0;
  const DdbCalls before = ddb_calls();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<Value> views = staff::list_staff(kListCorp, {.limit = nullptr});
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    listed = views.size();
    benchmark::DoNotOptimize(views);
  }
  report_calls(state, before, static_cast<double>(state.iterations()));
  state.counters["members"] = static_cast<double>(listed);
  state.counters["p50_ms"] = percentile(took, 0.50);
  state.counters["p99_ms"] = percentile(took, 0.99);
}
BENCHMARK(BM_ListStaff50)->Unit(benchmark::kMillisecond);

}  // namespace
