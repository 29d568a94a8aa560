// The health lists and route 73 (a dose) on a corp of 500 incidents, 2,000
// doses and 100 allergies, and the dose again on a corp of 20,000 doses,
// against a nimbrel of its own on ephemeral ports. Each benchmark reports its
// latency percentiles per call (p50_ms, p99_ms) and the service calls nimbrel
// served per call, DynamoDB apart (ddb_calls, by operation) and in all
// (service_calls: the messaging fan-out of a write's event included).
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
#include "app/health/health.h"
#include "app/learning/learning.h"
#include "platform/aws/clients.h"
#include "tests/support/nimbrel_clients.h"
#include "tests/support/nimbrel_fixture.h"

namespace {

using tby::Value;
namespace cloudhold = tby::cloudhold;
namespace health = tby::health;
namespace learning = tby::learning;
namespace rowshape = tby::rowshape;

constexpr const char* kCorp = "alpha-corp";     // the seeded corp, grown to the sizes below
constexpr const char* kLargeCorp = "beta-corp";  // 20,000 doses
constexpr int kIncidents = 500;
constexpr int kDoses = 2000;
constexpr int kAllergies = 100;
constexpr int kLargeDoses = 20000;

tby::testing::Nimbrel& nimbrel() { return tby::testing::Nimbrel::shared(); }

// Calls nimbrel has served so far: "<service>.<operation>" -> count.
std::map<std::string, std::int64_t> served() {
  std::map<std::string, std::int64_t> calls;
  const Value stats = nimbrel().stats();
  for (const auto& [service, ops] : stats["operations"].items()) {
    for (const auto& [op, n] : ops.items()) calls[service + "." + op] = n.get<std::int64_t>();
  }
  return calls;
}

// Writes the rows straight to the table, 25 to a call.
void put_rows(std::string_view entity, const std::vector<Value>& rows) {
  static const auto ddb = tby::testing::dynamodb_client();
  const std::string table(rowshape::find_table(entity).value());
  for (std::size_t at = 0; at < rows.size(); at += 25) {
    Value writes = Value::array();
    for (std::size_t i = at; i < std::min(rows.size(), at + 25); ++i) {
      writes.push_back({{"PutRequest", {{"Item", rowshape::from_plain(rows[i])}}}});
    }
    ddb->batch_write_item(Value{{"RequestItems", {{table, writes}}}});
  }
}

Value keyed(const char* corp, const std::string& id, Value row) {
  Value out = {{"corp_id", corp}, {"sk", id}};
  for (auto& [key, value] : row.items()) out[key] = std::move(value);
  return out;
}

std::string stamp_minutes_ago(std::int64_t minutes) {
  return rowshape::format_canonical(rowshape::parse_iso(rowshape::utc_now()) -
                                    std::chrono::minutes(minutes));
}

std::vector<Value> doses(const char* corp, int first, int count, const std::string& auth,
                         const std::string& child) {
  std::vector<Value> rows;
  for (int n = first; n < first + count; ++n) {
    const std::string id = rowshape::new_id("MAR", n);
    // Old enough to leave every interval and daily limit of today free.
    const std::string at = stamp_minutes_ago(60 * 24 * 3 + n);
    rows.push_back(keyed(corp, id,
                         rowshape::make_row(rowshape::kMarLogFields,
                                             {id, auth, child, "STF-0001", "STF-0002", "5ml", "",
                                              at, at})));
  }
  return rows;
}

// The seeded corp grown to its sizes, and the large corp, made once.
void ensure_corps() {
  static const bool ready = [] {
    ::unsetenv("ALLOWED_CORPS");
    nimbrel().reset();
    cloudhold::store.reset_cache();
    cloudhold::seed_all();
    std::vector<Value> rows;
    for (int n = 3; n <= kAllergies; ++n) {
      const std::string id = rowshape::new_id("ALRG", n);
      const std::string at = stamp_minutes_ago(n);
      rows.push_back(keyed(kCorp, id,
                           rowshape::make_row(rowshape::kAllergyFields,
                                               {id, fmt::format("CHD-000{}", 1 + n % 4),
                                                fmt::format("food{}", n), "mild", "Substitute",
                                                false, "", at, at})));
    }
    put_rows("allergies", rows);
    rows.clear();
    for (int n = 5; n <= kIncidents; ++n) {
      const std::string id = rowshape::new_id("INC", n);
      const std::string at = stamp_minutes_ago(n);
      rows.push_back(keyed(
          kCorp, id,
          rowshape::make_row(rowshape::kIncidentFields,
                              {id, "CHD-0001", "", "ROOM-0001", "minor_injury", "Bumped",
                               "Bumped", "", "Ice", 0, n % 3 == 0 ? "closed" : "open", "", "", "",
                               0, "", "", "", at, at})));
    }
    put_rows("incidents", rows);
    put_rows("mar_logs", doses(kCorp, 3, kDoses - 2, "MED-0002", "CHD-0002"));

    // The large corp: one child, two staff members, 20,000 doses.
    const std::string at = stamp_minutes_ago(60 * 24 * 30);
    put_rows("children", {keyed(kLargeCorp, "CHD-0001",
                                {{"child_id", "CHD-0001"}, {"erasure_status", "active"},
                                 {"created_at", at}})});
    put_rows("staff", {keyed(kLargeCorp, "STF-0001", {{"staff_id", "STF-0001"}}),
                       keyed(kLargeCorp, "STF-0002", {{"staff_id", "STF-0002"}})});
    put_rows("mar_logs", doses(kLargeCorp, 1, kLargeDoses, "MED-0001", "CHD-0001"));
    return true;
  }();
  (void)ready;
}

// Runs `call` once per iteration and reports the percentiles of its times
// and the service calls it made.
void measure(benchmark::State& state, const std::function<void()>& prepare,
             const std::function<void()>& call) {
  std::vector<double> ms;
  std::map<std::string, std::int64_t> made;
  for (auto _ : state) {
    state.PauseTiming();
    if (prepare) prepare();
    const auto before = served();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    state.PauseTiming();
    for (const auto& [op, n] : served()) {
      auto it = before.find(op);
      if (op.rfind("control", 0) != 0) made[op] += n - (it == before.end() ? 0 : it->second);
    }
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  const double runs = static_cast<double>(ms.size());
  double ddb = 0, all = 0;
  for (const auto& [op, n] : made) {
    if (n == 0) continue;
    all += static_cast<double>(n) / runs;
    if (op.rfind("dynamodb.", 0) == 0) {
      ddb += static_cast<double>(n) / runs;
      state.counters[op] = static_cast<double>(n) / runs;
    }
  }
  state.counters["ddb_calls"] = ddb;
  state.counters["service_calls"] = all;
  state.SetItemsProcessed(state.iterations());
}

template <class List>
void bench_list(benchmark::State& state, List list) {
  ensure_corps();
  std::size_t rows = 0;
  measure(state, nullptr, [&] { rows = list().size(); });
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_ListAllergies(benchmark::State& s) {
  bench_list(s, [] { return health::list_allergies(kCorp, {.limit = nullptr}); });
}
void BM_ListImmunizations(benchmark::State& s) {
  bench_list(s, [] { return health::list_immunizations(kCorp, {.limit = nullptr}); });
}
void BM_ListMedicationAuthorizations(benchmark::State& s) {
  bench_list(s, [] { return health::list_medication_authorizations(kCorp, {.limit = nullptr}); });
}
void BM_ListMarLogs(benchmark::State& s) {
  bench_list(s, [] { return health::list_mar_logs(kCorp, {.limit = nullptr}); });
}
void BM_ListIncidents(benchmark::State& s) {
  bench_list(s, [] { return health::list_incidents(kCorp, {.limit = nullptr}); });
}
void BM_ListDocuments(benchmark::State& s) {
  bench_list(s, [] { return learning::list_documents(kCorp, {.limit = nullptr}); });
}
void BM_ListObservations(benchmark::State& s) {
  bench_list(s, [] { return learning::list_observations(kCorp, {.limit = nullptr}); });
}
void BM_ListScreenings(benchmark::State& s) {
  bench_list(s, [] { return learning::list_screenings(kCorp, {.limit = nullptr}); });
}
// The store's part of route 72's list: the corp's 2,000 doses read and
// converted, nothing else.
void BM_QueryMarLogsOnly(benchmark::State& s) {
  bench_list(s, [] { return cloudhold::query_corp("mar_logs", kCorp); });
}
BENCHMARK(BM_QueryMarLogsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAllergies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListImmunizations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMedicationAuthorizations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMarLogs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListIncidents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListDocuments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListObservations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListScreenings)->Unit(benchmark::kMillisecond);

// One dose under a fresh authorization (written past the store while the
// clock is paused), so that no interval of an earlier iteration refuses it.
void bench_dose(benchmark::State& state, const char* corp, const char* child) {
  ensure_corps();
  static int next = 1000;
  std::string auth;
  measure(
      state,
      [&] {
        auth = rowshape::new_id("MED", ++next);
        const std::string made = stamp_minutes_ago(60);
        put_rows("med_authorizations",
                 {keyed(corp, auth,
                        rowshape::make_row(rowshape::kMedAuthorizationFields,
                                            {auth, child, "GUARD-0002", "Cetirizine", "5ml",
                                             "oral", "", true, 1, 24,
                                             rowshape::add_hours(rowshape::utc_now(), 24 * 30),
                                             made}))});
      },
      [&] {
        health::administer_medication(corp, auth, "STF-0001",
                                      {.witness_staff_id = "STF-0002", .actor_role = "nurse"});
      });
}

void BM_AdministerMedication(benchmark::State& s) { bench_dose(s, kCorp, "CHD-0002"); }
void BM_AdministerMedication20k(benchmark::State& s) { bench_dose(s, kLargeCorp, "CHD-0001"); }
BENCHMARK(BM_AdministerMedication)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_AdministerMedication20k)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
