// The enrollment operations against a real nimbrel, on one corp of 20 rooms,
// 400 children, 1,000 waitlist entries, 600 enrollments and 3,000
// requirements: the capacity forecast through its route (a room of 16 active
// enrollments over 24 months), an enrolment naming a waitlist entry, an
// activation, and the waitlist list whole and in memory alone. Each reports
// the DynamoDB calls it made per iteration, in all and by operation, from
// nimbrel's own counts.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/enrollment/enrollment.h"
#include "app/enrollment/enrollment_internal.h"
#include "app/lanewise/lanewise.h"
#include "bench/nimbrel_calls.h"

namespace {

using tby::Value;
namespace children = tby::children;
namespace cloudhold = tby::cloudhold;
namespace en = tby::enrollment;

constexpr const char* kCorp = "alpha-corp";
constexpr int kRooms = 20;
constexpr int kChildren = 400;
constexpr int kWaitlist = 1000;
constexpr int kEnrollments = 600;
// ROOM-0001 holds the forecast's 16 active enrollments; ROOM-0019 the pending
// enrollments the activation takes, their requirements received; ROOM-0020
// no enrollment at all, and the waitlist entries the enrolment names.
constexpr int kForecastActive = 16;
constexpr int kActivations = 60;
constexpr int kEnrolments = 60;
constexpr const char* kStamp = "2026-01-05T08:00:00.000000Z";

using tby::bench::ddb_calls;
using tby::bench::DdbCalls;
using tby::bench::report_calls;

std::string id(const char* prefix, int n) { return tby::rowshape::new_id(prefix, n); }

// Stores the rows in transactions of 100 (one call each).
void put_rows(const std::vector<std::pair<std::string, Value>>& rows) {
  for (std::size_t start = 0; start < rows.size(); start += 100) {
    cloudhold::atomic(kCorp, [&] {
      for (std::size_t i = start; i < std::min(rows.size(), start + 100); ++i) {
        const Value& row = rows[i].second;
        cloudhold::put_item(rows[i].first, kCorp, row["sk"].get<std::string>(), row);
      }
    });
  }
}

Value record(std::string_view sk, std::initializer_list<std::pair<const char*, Value>> fields) {
  Value row = {{"sk", sk}};
  for (const auto& [k, v] : fields) row[k] = v;
  return row;
}

// The corpus, written once, with the records as the operations store them.
void ensure_corpus() {
  static const bool ready = [] {
    ::unsetenv("ALLOWED_CORPS");
    tby::testing::Nimbrel::shared().reset();
    cloudhold::store.reset_cache();
    std::vector<std::pair<std::string, Value>> rows;
    for (int r = 1; r <= kRooms; ++r) {
      rows.push_back({"rooms", record(id("ROOM", r), {{"room_id", id("ROOM", r)},
                                                      {"name", fmt::format("Room {}", r)},
                                                      {"age_min_months", 0},
                                                      {"age_max_months", 60},
                                                      {"licensed_capacity", 100},
                                                      {"max_ratio_children_per_staff", 8},
                                                      {"nap_ratio_children_per_staff", 0},
                                                      {"allow_infant_mixing", r % 2 == 0},
                                                      {"created_at", kStamp},
                                                      {"updated_at", kStamp}})});
    }
    for (int c = 1; c <= kChildren; ++c) {
      const std::string child = id("CHD", c);
      const std::string dob = fmt::format("2023-{:02}-{:02}", c % 12 + 1, c % 28 + 1);
      rows.push_back(
          {"children", record(child, {{"child_id", child},
                                      {"dob", cloudhold::encrypt_pii(
                                                  dob, children::field_aad(kCorp, child, "dob"))},
                                      {"erasure_status", "active"},
                                      {"created_at", kStamp},
                                      {"updated_at", kStamp}})});
    }
    int req = 0;
    for (int e = 1; e <= kEnrollments; ++e) {
      // Rooms 1 to 19: the first 16 of room 1 and the last of room 19 as
      // described above; the rest spread with assorted statuses.
      int room = 0, child = 0;
      std::string status;
      if (e <= kForecastActive) {
        room = 1, child = e, status = "active";
      } else if (e > kEnrollments - kActivations) {
        room = 19, child = e - (kEnrollments - kActivations), status = "pending";
      } else {
        room = 2 + e % 17, child = e % kChildren + 1;
        status = std::array<const char*, 4>{"active", "pending", "withdrawn", "on_leave"}[e % 4];
      }
      const std::string enrollment = id("ENR", e);
      rows.push_back({"enrollments", record(enrollment, {{"enrollment_id", enrollment},
                                                         {"child_id", id("CHD", child)},
                                                         {"room_id", id("ROOM", room)},
                                                         {"schedule_pattern", "full_time"},
                                                         {"start_date", ""},
                                                         {"waitlist_id", ""},
                                                         {"sibling_rank", 1},
                                                         {"status", status},
                                                         {"enrolled_at", ""},
                                                         {"created_at", kStamp},
                                                         {"updated_at", kStamp}})});
      for (std::string_view kind : en::REQ_KINDS) {
        const std::string rid = id("REQ", ++req);
        const bool done = room == 19 || status != "pending";
        rows.push_back(
            {"enrollment_requirements", record(rid, {{"requirement_id", rid},
                                                     {"enrollment_id", enrollment},
                                                     {"child_id", id("CHD", child)},
                                                     {"req_kind", kind},
                                                     {"status", done ? "received" : "open"},
                                                     {"due_at", "2026-01-12T00:00:00.000000Z"},
                                                     {"is_overdue", false},
                                                     {"document_id", ""},
                                                     {"waive_reason", ""},
                                                     {"resolved_at", done ? kStamp : ""},
                                                     {"created_at", kStamp},
                                                     {"updated_at", kStamp}})});
      }
    }
    for (int w = 1; w <= kWaitlist; ++w) {
      // The first entries wait for room 20, one per child the enrolment takes.
      const int room = w <= kEnrolments ? 20 : 1 + w % 19;
      const int tier = w % 5;
      rows.push_back({"waitlist", record(id("WAIT", w), {{"waitlist_id", id("WAIT", w)},
                                                         {"child_id", id("CHD", w % kChildren + 1)},
                                                         {"room_id", id("ROOM", room)},
                                                         {"priority_tier", en::TIERS[tier].first},
                                                         {"priority_rank", en::TIERS[tier].second},
                                                         {"desired_start_date", "2026-03-01"},
                                                         {"status", "waiting"},
                                                         {"offer_expires_at", ""},
                                                         {"offered_at", ""},
                                                         {"accepted_at", ""},
                                                         {"resolved_at", ""},
                                                         {"created_at", kStamp},
                                                         {"updated_at", kStamp}})});
    }
    put_rows(rows);
    cloudhold::atomic(kCorp, [req] {
      // Counters as the operations would have left them.
      for (int n = 0; n < kEnrollments; ++n) cloudhold::next_seq(kCorp, "ENR");
      for (int n = 0; n < req; ++n) cloudhold::next_seq(kCorp, "REQ");
      for (int n = 0; n < kWaitlist; ++n) cloudhold::next_seq(kCorp, "WAIT");
      for (int n = 0; n < kRooms; ++n) cloudhold::next_seq(kCorp, "ROOM");
    });
    return true;
  }();
  (void)ready;
}

void BM_ForecastRoute24Months(benchmark::State& state) {
  ensure_corpus();
  const tby::lanewise::QueryMap qs = {{"as_of", {"2026-02-15T00:00:00Z"}},
                                      {"horizon_months", {"24"}}};
  const tby::lanewise::PathParams params = {{"id", "ROOM-0001"}};
  const DdbCalls before = ddb_calls();
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto result = tby::lanewise::dispatch(22, params, qs, Value::object(), "director", kCorp, {});
    rows = std::get<tby::lanewise::ListResult>(result.value).total;
  }
  report_calls(state, before, static_cast<double>(state.iterations()));
  state.counters["months"] = static_cast<double>(rows);
}
BENCHMARK(BM_ForecastRoute24Months)->Unit(benchmark::kMillisecond);

void BM_EnrollNamingAnEntry(benchmark::State& state) {
  ensure_corpus();
  static int next = 0;
  const DdbCalls before = ddb_calls();
  for (auto _ : state) {
    ++next;
    benchmark::DoNotOptimize(
        en::enroll_child(kCorp, id("CHD", next % kChildren + 1), "ROOM-0020",
                         {.waitlist_id = id("WAIT", next), .as_of = "2026-02-01T00:00:00Z"}));
  }
  report_calls(state, before, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_EnrollNamingAnEntry)->Unit(benchmark::kMillisecond)->Iterations(kEnrolments);

void BM_ActivatePending(benchmark::State& state) {
  ensure_corpus();
  static int next = kEnrollments - kActivations;
  const DdbCalls before = ddb_calls();
  for (auto _ : state) {
    benchmark::DoNotOptimize(en::transition_enrollment(kCorp, id("ENR", ++next), "active"));
  }
  report_calls(state, before, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ActivatePending)->Unit(benchmark::kMillisecond)->Iterations(kActivations);

void BM_ListWaitlist1000(benchmark::State& state) {
  ensure_corpus();
  const DdbCalls before = ddb_calls();
  std::size_t listed = 0;
  for (auto _ : state) {
    std::vector<Value> entries = en::list_waitlist(kCorp, {.limit = nullptr});
    listed = entries.size();
    benchmark::DoNotOptimize(entries);
  }
  report_calls(state, before, static_cast<double>(state.iterations()));
  state.counters["entries"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListWaitlist1000)->Unit(benchmark::kMillisecond);

// The list's work after its one Query: visibility, sort, page and replies.
void BM_WaitlistSortAndPage1000(benchmark::State& state) {
  ensure_corpus();
  const std::vector<Value> rows = cloudhold::query_corp("waitlist", kCorp);
  const std::string now = tby::rowshape::utc_now();
  const DdbCalls before = ddb_calls();
  for (auto _ : state) {
    // The list hands its queried rows over; the copy here is not its work.
    state.PauseTiming();
    std::vector<Value> copy = rows;
    state.ResumeTiming();
    benchmark::DoNotOptimize(en::detail::waitlist_page(std::move(copy), {}, now, 0, std::nullopt));
  }
  report_calls(state, before, static_cast<double>(state.iterations()));
  state.counters["entries"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_WaitlistSortAndPage1000)->Unit(benchmark::kMillisecond);

}  // namespace
