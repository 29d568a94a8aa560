// The care log against a real nimbrel holding 90 days of a centre's history,
// written through the store: 60 children, 43,200 care events, 2,500 sleep
// episodes of 12 checks each and 1,000 bottles (and a second corp with the
// first 7 days of the same). Measured with 1 and 8 clients:
//   - a sleep start (its scan of the corp's episodes under the corp lock),
//     a sleep check, a bottle receipt and a serve: p50 and p99 in ms;
//   - route 57 filtered by one child, at 7 and at 90 days: p50, the bytes of
//     the partition it reads and of the child's own rows.
// Each write also reports the DynamoDB calls it makes, by operation, from
// nimbrel's own counts, and nimbrel's CPU time for it (measured one call at
// a time, apart from the timing).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/care/care.h"
#include "app/cloudhold/cloudhold.h"
#include "app/lanewise/lanewise.h"
#include "app/rowshape/rowshape.h"
#include "bench/nimbrel_calls.h"
#include "tests/support/nimbrel_fixture.h"

namespace {

using tby::Value;
namespace care = tby::care;
namespace cloudhold = tby::cloudhold;
namespace rowshape = tby::rowshape;
using Clock = std::chrono::steady_clock;
using tby::bench::ddb_calls;
using tby::bench::report_calls;

constexpr const char* kCorp90 = "alpha-corp";
constexpr const char* kCorp7 = "beta-corp";
constexpr int kChildren = 60;
constexpr int kDays90 = 90;
constexpr int kEventsPerChildDay = 8;     // 43,200 over 90 days
constexpr int kEpisodes90 = 2'500;
constexpr int kChecksPerEpisode = 12;
constexpr int kBottles90 = 1'000;
constexpr int kRowsPerCommit = 99;        // one TransactWriteItems each

tby::testing::Nimbrel& nimbrel() { return tby::testing::Nimbrel::shared(); }

std::string child_id(int n) { return fmt::format("CHD-{:04}", n + 1); }

std::string stamp_at(const std::string& day, int minute_of_day) {
  return fmt::format("{}T{:02}:{:02}:00.000000Z", day, minute_of_day / 60, minute_of_day % 60);
}

// Rows staged in blocks of kRowsPerCommit, each block one transaction.
class Loader {
 public:
  explicit Loader(std::string corp) : corp_(std::move(corp)) {}
  ~Loader() { flush(); }
  void put(std::string table, std::string sk, Value row) {
    rows_.push_back({std::move(table), std::move(sk), std::move(row)});
    if (rows_.size() == kRowsPerCommit) flush();
  }
  void flush() {
    if (rows_.empty()) return;
    cloudhold::atomic(corp_, [&] {
      for (const Row& r : rows_) cloudhold::put_item(r.table, corp_, r.sk, r.row);
    });
    rows_.clear();
  }

 private:
  struct Row {
    std::string table, sk;
    Value row;
  };
  std::string corp_;
  std::vector<Row> rows_;
};

void set_counter(const std::string& corp, const char* name, std::int64_t n) {
  cloudhold::put_item(rowshape::SEQUENCES_TABLE, corp, name, Value{{"n", n}});
}

// `days` days of history ending yesterday: children, rooms and staff, care
// events, awake episodes with their checks, served and stored bottles.
void load_history(const std::string& corp, int days) {
  const std::string today = rowshape::utc_now().substr(0, 10);
  Loader load(corp);
  for (int c = 0; c < kChildren; ++c) {
    const std::string id = child_id(c);
    // Half of them infants.
    const std::string dob = rowshape::add_months(today, c % 2 == 0 ? -8 : -30);
    load.put("children", id,
             {{"child_id", id},
              {"dob", cloudhold::encrypt_pii(dob, rowshape::sealed_field_aad(corp, "children", id, "dob"))},
              {"erasure_status", "active"},
              {"created_at", stamp_at(rowshape::add_days(today, -days - 1), 0)}});
  }
  for (const char* room : {"ROOM-0001", "ROOM-0002", "ROOM-0003"}) {
    load.put("rooms", room, {{"room_id", room}});
  }
  load.put("staff", "STF-0001", {{"staff_id", "STF-0001"}, {"status", "active"}});

  const int events = kChildren * kEventsPerChildDay * days;
  const int episodes = kEpisodes90 * days / kDays90;
  const int bottles = kBottles90 * days / kDays90;
  for (int e = 0; e < events; ++e) {
    const int day = e / (kChildren * kEventsPerChildDay);
    const std::string date = rowshape::add_days(today, day - days);
    const std::string id = rowshape::new_id("CARE", e + 1);
    load.put("care_events", id,
             rowshape::make_row(rowshape::kCareEventFields,
                                {id, child_id(e % kChildren), "ROOM-0001",
                                 care::kCareKinds[static_cast<std::size_t>(e) % care::kCareKinds.size()],
                                 "Routine note of the day", e % 200,
                                 stamp_at(date, 420 + (e % 600))}));
  }
  for (int s = 0; s < episodes; ++s) {
    const std::string date = rowshape::add_days(today, s * days / episodes - days);
    const std::string start = stamp_at(date, 720 + s % 60);
    Value checks = Value::array();
    std::string last = start;
    for (int k = 0; k < kChecksPerEpisode; ++k) {
      last = stamp_at(date, 720 + s % 60 + 5 * (k + 1));
      checks.push_back(rowshape::make_row(care::kSleepCheckFields, {last, true, true, "STF-0001"}));
    }
    const std::string id = rowshape::new_id("SLP", s + 1);
    load.put("sleep_episodes", id,
             rowshape::make_row(rowshape::kSleepEpisodeFields,
                                {id, child_id(s % kChildren), "ROOM-0001", "back", "awake", last,
                                 kChecksPerEpisode, checks, "STF-0001", last, start, last}));
  }
  for (int b = 0; b < bottles; ++b) {
    const std::string date = rowshape::add_days(today, b * days / bottles - days);
    const std::string pumped = stamp_at(date, 360);
    const std::string id = rowshape::new_id("MILK", b + 1);
    const bool served = b % 4 != 0;
    load.put("breastmilk", id,
             rowshape::make_row(care::kBottleFields,
                                {id, "BMK-" + id.substr(5), child_id(b % kChildren), 120, "frozen",
                                 pumped, care::expiry_of(pumped, "frozen"),
                                 served ? "served" : "stored", served ? stamp_at(date, 600) : "", "",
                                 "", stamp_at(date, 420), stamp_at(date, 600)}));
  }
  load.flush();
  set_counter(corp, "CARE", events);
  set_counter(corp, "SLP", episodes);
  set_counter(corp, "MILK", bottles);
}

// The JSON bytes of the rows of the corp's table that `q` keeps.
std::int64_t rows_bytes(const std::string& table, const std::string& corp,
                        const cloudhold::CorpQuery& q = {}) {
  std::int64_t bytes = 0;
  for (const Value& row : cloudhold::query_corp(table, corp, q)) {
    bytes += static_cast<std::int64_t>(rowshape::from_plain(row).dump().size());
  }
  return bytes;
}

void ensure_history() {
  static const bool ready = [] {
    ::unsetenv("ALLOWED_CORPS");
    nimbrel().reset();
    cloudhold::store.reset_cache();
    const auto t0 = Clock::now();
    load_history(kCorp90, kDays90);
    load_history(kCorp7, 7);
    fmt::print(stderr, "care_bench: history written through the store in {:.1f} s\n",
               std::chrono::duration<double>(Clock::now() - t0).count());
    return true;
  }();
  (void)ready;
}

// ---- latencies across the threads of one run ---------------------------------

// Thread-safe: guarded by its mutex. Collects every timed call of one
// benchmark run; the last thread to finish publishes p50 and p99.
class Latencies {
 public:
  void add(std::vector<double> ms) {
    std::lock_guard<std::mutex> lock(mu_);
    all_.insert(all_.end(), ms.begin(), ms.end());
  }
  // Called by every thread once it is done; the last one sets the counters.
  void finish(benchmark::State& state) {
    std::lock_guard<std::mutex> lock(mu_);
    if (++finished_ < state.threads()) return;
    std::sort(all_.begin(), all_.end());
    auto at = [&](double q) { return all_.empty() ? 0.0 : all_[static_cast<std::size_t>(q * (all_.size() - 1))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["calls"] = static_cast<double>(all_.size());
    all_.clear();
    finished_ = 0;
  }

 private:
  std::mutex mu_;
  std::vector<double> all_;
  int finished_ = 0;
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Runs `untimed` then times `timed` for each iteration.
void timed_loop(benchmark::State& state, Latencies& lat, const std::function<void(int)>& untimed,
                const std::function<void(int)>& timed) {
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    untimed(i);
    const auto t0 = Clock::now();
    timed(i);
    const double took = ms_since(t0);
    ms.push_back(took);
    state.SetIterationTime(took / 1000.0);
    ++i;
  }
  lat.add(std::move(ms));
  lat.finish(state);
}

// The children a thread works with: thread t of n takes every n-th.
std::string own_child(const benchmark::State& state, int i) {
  const int per_thread = kChildren / state.threads();
  return child_id(state.thread_index() + state.threads() * (i % per_thread));
}

// ---- the writes ---------------------------------------------------------------

void BM_SleepStart(benchmark::State& state) {
  ensure_history();
  static Latencies lat;
  std::string open;
  timed_loop(
      state, lat,
      [&](int) {
        if (!open.empty()) care::end_sleep_episode(kCorp90, open);
      },
      [&](int i) {
        open = care::start_sleep_episode(kCorp90, own_child(state, i), "ROOM-0001")["sleep_id"];
      });
  if (!open.empty()) care::end_sleep_episode(kCorp90, open);
}
BENCHMARK(BM_SleepStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8);

void BM_SleepCheck(benchmark::State& state) {
  ensure_history();
  static Latencies lat;
  std::string open;
  timed_loop(
      state, lat,
      [&](int i) {
        // A fresh episode every twelve checks, as a nap has.
        if (i % kChecksPerEpisode != 0) return;
        if (!open.empty()) care::end_sleep_episode(kCorp90, open);
        open = care::start_sleep_episode(kCorp90, own_child(state, i / kChecksPerEpisode),
                                         "ROOM-0002")["sleep_id"];
      },
      [&](int) { care::log_sleep_check(kCorp90, open, {.staff_id = "STF-0001"}); });
  if (!open.empty()) care::end_sleep_episode(kCorp90, open);
}
BENCHMARK(BM_SleepCheck)->UseManualTime()->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8);

const std::string& pumped_an_hour_ago() {
  static const std::string pumped = rowshape::format_canonical(
      rowshape::parse_iso(rowshape::utc_now()) - std::chrono::hours(1));
  return pumped;
}

void BM_ReceiveBottle(benchmark::State& state) {
  ensure_history();
  static Latencies lat;
  timed_loop(
      state, lat, [](int) {},
      [&](int i) {
        care::receive_breastmilk(kCorp90, own_child(state, i), 120, "refrigerated",
                                 pumped_an_hour_ago(), {.received_by_staff_id = "STF-0001"});
      });
}
BENCHMARK(BM_ReceiveBottle)->UseManualTime()->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8);

void BM_ServeBottle(benchmark::State& state) {
  ensure_history();
  static Latencies lat;
  std::string bottle, child;
  timed_loop(
      state, lat,
      [&](int i) {
        child = own_child(state, i);
        bottle = care::receive_breastmilk(kCorp90, child, 90, "fresh_room", pumped_an_hour_ago())
                     ["bottle_id"];
      },
      [&](int) { care::serve_breastmilk(kCorp90, bottle, child, {.action = "served"}); });
}
BENCHMARK(BM_ServeBottle)->UseManualTime()->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8);

// ---- store calls per write ----------------------------------------------------

// The DynamoDB calls of `op` alone, by operation, averaged over the runs.
void report_calls_of(benchmark::State& state, const std::function<void()>& prepare,
                     const std::function<void()>& op) {
  tby::bench::DdbCalls made;
  double cpu_us = 0;
  for (auto _ : state) {
    prepare();
    const tby::bench::DdbCalls before = ddb_calls();
    const double cpu_before = tby::bench::nimbrel_cpu_us();
    op();
    cpu_us += tby::bench::nimbrel_cpu_us() - cpu_before;
    for (const auto& [name, n] : ddb_calls()) {
      auto it = before.find(name);
      made[name] += n - (it == before.end() ? 0 : it->second);
    }
  }
  const double runs = static_cast<double>(state.iterations());
  // What the write costs nimbrel, apart from the machine's other load (the
  // stats calls around it included).
  state.counters["nimbrel_cpu_ms"] = cpu_us / 1000.0 / runs;
  double total = 0;
  for (const auto& [name, n] : made) {
    if (n == 0) continue;
    state.counters[name] = static_cast<double>(n) / runs;
    total += static_cast<double>(n) / runs;
  }
  state.counters["ddb_calls"] = total;
}

// One write measured for its calls: `prepare` runs outside the count.
struct CountedWrite {
  const char* name;
  std::function<void()> prepare, op;
};

void BM_CallsPerWrite(benchmark::State& state) {
  ensure_history();
  const std::string child = child_id(kChildren - 1);
  static std::string sleep_id, bottle;
  auto end_open = [] {
    if (sleep_id.empty()) return;
    care::end_sleep_episode(kCorp90, sleep_id);
    sleep_id.clear();
  };
  auto start = [&] { sleep_id = care::start_sleep_episode(kCorp90, child, "ROOM-0003")["sleep_id"]; };
  auto receive = [&] {
    bottle = care::receive_breastmilk(kCorp90, child, 60, "thawed", pumped_an_hour_ago())["bottle_id"];
  };
  const std::vector<CountedWrite> writes = {
      {"start", end_open, start},
      {"check", [&] { if (sleep_id.empty()) start(); }, [&] { care::log_sleep_check(kCorp90, sleep_id); }},
      {"end", [&] { if (sleep_id.empty()) start(); }, end_open},
      {"receive", [] {}, receive},
      {"serve", receive, [&] { care::serve_breastmilk(kCorp90, bottle, child); }},
  };
  const CountedWrite& w = writes[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(w.name);
  report_calls_of(state, w.prepare, w.op);
  end_open();
}
BENCHMARK(BM_CallsPerWrite)->DenseRange(0, 4)->Iterations(10)->Unit(benchmark::kMillisecond);

// The scan a start makes, apart: the whole episode partition, as it would
// travel unfiltered, against the read a start makes (one child's sleeping
// episodes, cut to sleep_id by the service).
void BM_EpisodeScan(benchmark::State& state) {
  ensure_history();
  const bool filtered = state.range(0) == 1;
  const cloudhold::CorpQuery open_of_child{
      .where = {{"child_id", child_id(0)}, {"status", "sleeping"}}, .fields = {"sleep_id"}};
  std::size_t rows = 0;
  const tby::bench::DdbCalls before = ddb_calls();
  for (auto _ : state) {
    rows = cloudhold::query_corp("sleep_episodes", kCorp90, filtered ? open_of_child
                                                                    : cloudhold::CorpQuery{})
               .size();
  }
  report_calls(state, before, static_cast<double>(state.iterations()));
  state.counters["rows"] = static_cast<double>(rows);
  state.SetLabel(filtered ? "filtered and cut by the service" : "whole partition");
}
BENCHMARK(BM_EpisodeScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- route 57 by one child ----------------------------------------------------

void BM_Route57OneChild(benchmark::State& state) {
  ensure_history();
  const char* corp = state.range(0) == 7 ? kCorp7 : kCorp90;
  static Latencies lat;
  const tby::lanewise::QueryMap qs = {{"child_id", {"CHD-0007"}}};
  const tby::lanewise::Headers headers;
  std::size_t listed = 0;
  const tby::bench::DdbCalls before = ddb_calls();
  timed_loop(
      state, lat, [](int) {},
      [&](int) {
        const tby::lanewise::DispatchResult r = tby::lanewise::dispatch(
            tby::lanechart::kRouteListCareEvents, {}, qs, Value::object(), "viewer", corp, headers);
        listed = static_cast<std::size_t>(std::get<tby::lanewise::ListResult>(r.value).total);
      });
  report_calls(state, before, static_cast<double>(state.iterations()));
  state.counters["rows_listed"] = static_cast<double>(listed);
  // The route reads the whole partition and the list pipeline filters it;
  // the child's own rows are what a read filtered by the store would move.
  state.counters["bytes_read"] = static_cast<double>(rows_bytes("care_events", corp));
  state.counters["child_rows_bytes"] = static_cast<double>(
      rows_bytes("care_events", corp, {.where = {{"child_id", "CHD-0007"}}}));
  state.SetLabel(fmt::format("{} days", state.range(0)));
}
BENCHMARK(BM_Route57OneChild)->Arg(7)->Arg(90)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
