// The morning rush over HTTP against a real nimbrel on ephemeral ports: the
// front end in process, its workers calling the attendance module.
//
// A centre of 60 children in 5 rooms (12 each), 15 members on open shifts
// (3 a room), one guardian with a PIN and a custody link per child, and
// `days` days of history written through the store (a finished attendance
// of every child and a completed shift of every member each day). One run
// checks the 60 children in, then out again, by guardian and PIN with client
// event ids, from `clients` HTTP clients over `corps` corps (one client per
// corp when there are eight). Before the run each corp's presence rows are
// rebuilt once by a first check-in and check-out (reported apart).
//
// Reported per phase: p50 and p99 latency, check-ins per second, and per
// request the store calls and the items nimbrel read (its own counters).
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
#include "app/porchlight/porchlight_test_support.h"
#include "app/staff/staff.h"
#include "bench/bench_store.h"
#include "bench/nimbrel_calls.h"

namespace {

using tby::Value;
namespace cloudhold = tby::cloudhold;
namespace rowshape = tby::rowshape;
namespace staff = tby::staff;
namespace pt = tby::porchlight::testing;
using Clock = std::chrono::steady_clock;
using tby::bench::Batch;
using tby::bench::percentile;

constexpr int kRooms = 5;
constexpr int kChildren = 60;
constexpr int kStaff = 15;
constexpr int kCorpsAtOnce = 8;
constexpr const char* kPin = "4321";
constexpr const char* kLongAgo = "2020-01-01T00:00:00.000000Z";

std::string corp_name(int days, int n) { return fmt::format("rush-h{}-c{}", days, n); }

void start() {
  static const bool ready = [] {
    std::string corps;
    for (int days : {0, 90, 365}) {
      for (int n = 0; n < kCorpsAtOnce; ++n) corps += (corps.empty() ? "" : ",") + corp_name(days, n);
    }
    ::setenv("ALLOWED_CORPS", corps.c_str(), 1);
    ::setenv("RATE_LIMIT_BURST", "1000000", 1);
    ::setenv("RATE_LIMIT_RPS", "1000000", 1);
    ::setenv("RATE_LIMIT_SENSITIVE_BURST", "1000000", 1);
    ::setenv("RATE_LIMIT_SENSITIVE_RPS", "1000000", 1);
    tby::testing::Nimbrel::shared().reset();
    cloudhold::store.reset_cache();
    return true;
  }();
  (void)ready;
}

pt::TestServer& server() {
  static pt::TestServer* s = [] {
    start();
    return new pt::TestServer();
  }();
  return *s;
}

std::int64_t all_calls() {
  std::int64_t n = 0;
  for (const auto& [op, count] : tby::bench::ddb_calls()) n += count;
  return n;
}

std::string room_of(int n) { return fmt::format("ROOM-{:04}", n % kRooms + 1); }
std::string child_of(int n) { return fmt::format("CHD-{:04}", n + 1); }
std::string guardian_of(int n) { return fmt::format("GUARD-{:04}", n + 1); }

void make_centre(const std::string& corp, int days) {
  const std::string today = rowshape::utc_now().substr(0, 10);
  Batch batch(corp);
  for (int r = 0; r < kRooms; ++r) {
    batch.put("rooms", room_of(r),
              rowshape::make_row(rowshape::kRoomFields,
                                 {room_of(r), "Room", 48, 120, 16, 10, 0, true, kLongAgo, kLongAgo}));
  }
  for (int n = 0; n < kChildren; ++n) {
    const std::string child = child_of(n);
    const std::string dob = rowshape::add_months(today, -(60 + n));
    batch.put("children", child,
              Value{{"child_id", child},
                    {"dob", cloudhold::encrypt_pii(
                                dob, rowshape::sealed_field_aad(corp, "children", child, "dob"))},
                    {"excluded_until", ""},
                    {"erasure_status", "active"},
                    {"created_at", kLongAgo}});
    const std::string enrollment = fmt::format("ENR-{:04}", n + 1);
    batch.put("enrollments", enrollment,
              rowshape::make_row(rowshape::kEnrollmentFields,
                                 {enrollment, child, room_of(n), "full_time", "2020-01-01", "", 1,
                                  "active", kLongAgo, kLongAgo, kLongAgo}));
    batch.put("guardians", guardian_of(n),
              Value{{"guardian_id", guardian_of(n)},
                    {"pickup_pin_hash", cloudhold::hmac_token(corp, "guardian_pin", kPin)},
                    {"created_at", kLongAgo}});
    const std::string link = fmt::format("CUST-{:04}", n + 1);
    batch.put("custody_links", link,
              rowshape::make_row(rowshape::kCustodyLinkFields,
                                 {link, child, guardian_of(n), "HH-0001", "parent", true, true, true,
                                  true, true, true, "none", "", "", kLongAgo, kLongAgo}));
  }
  int attendance = 0;
  int shift = 0;
  for (int d = days; d >= 1; --d) {
    const std::string day = rowshape::add_days(today, -d);
    for (int n = 0; n < kChildren; ++n) {
      const std::string id = fmt::format("ATT-{:06}", ++attendance);
      batch.put("attendance", id,
                rowshape::make_row(rowshape::kAttendanceFields,
                                   {id, child_of(n), room_of(n), guardian_of(n), "", "",
                                    "hist-" + id, "checked_out", guardian_of(n), guardian_of(n),
                                    day + "T07:30:00.000000Z", day + "T16:30:00.000000Z",
                                    day + "T07:30:00.000000Z", day + "T16:30:00.000000Z"}));
    }
    for (int m = 0; m < kStaff; ++m) {
      const std::string id = fmt::format("SHIFT-{:06}", ++shift);
      batch.put("staff_shifts", id,
                rowshape::make_row(rowshape::kStaffShiftFields,
                                   {id, fmt::format("STF-{:04}", m + 1), room_of(m), "completed",
                                    day + "T08:00:00.000000Z", day + "T16:00:00.000000Z", false,
                                    "", day + "T08:00:00.000000Z", day + "T16:00:00.000000Z"}));
    }
  }
  batch.flush();
  // The counters go on from the history written by hand.
  cloudhold::atomic(corp, [&] {
    for (int n = 0; n < attendance; ++n) cloudhold::next_seq(corp, "ATT");
    for (int n = 0; n < shift; ++n) cloudhold::next_seq(corp, "SHIFT");
  });
  for (int m = 0; m < kStaff; ++m) {
    const std::string id = staff::register_staff(corp, fmt::format("Member {}", m + 1), "teacher",
                                                 {.home_room_id = room_of(m), .as_of = kLongAgo})["staff_id"];
    for (std::string_view kind : staff::REQUIRED) {
      staff::upsert_staff_clearance(corp, id, std::string(kind), "CERT-1", "2020-01-01",
                                    "2099-12-31", {.as_of = kLongAgo});
    }
    staff::clock_in_staff(corp, id, room_of(m));
  }
}

// The corps of a history length, made once.
const std::vector<std::string>& centres(int days, int corps) {
  static std::mutex mutex;
  static std::map<int, std::vector<std::string>> made;
  std::lock_guard lock(mutex);
  server();
  std::vector<std::string>& list = made[days];
  while (static_cast<int>(list.size()) < corps) {
    list.push_back(corp_name(days, static_cast<int>(list.size())));
    make_centre(list.back(), days);
  }
  return list;
}

pt::HttpReply post(const std::string& corp, const std::string& target, const Value& body) {
  return pt::request(server().port(), "POST", target,
                     {{"X-Corp-Id", corp}, {"X-Role", "teacher"},
                      {"Content-Type", "application/json"}},
                     body.dump());
}

pt::HttpReply check_in(const std::string& corp, int n, const std::string& event) {
  return post(corp, "/api/attendance/check-in",
              {{"child_id", child_of(n)}, {"room_id", room_of(n)}, {"guardian_id", guardian_of(n)},
               {"pickup_pin", kPin}, {"client_event_id", event}});
}

pt::HttpReply check_out(const std::string& corp, const std::string& attendance_id, int n,
                        const std::string& event) {
  return post(corp, "/api/attendance/" + attendance_id + "/check-out",
              {{"guardian_id", guardian_of(n)}, {"pickup_pin", kPin}, {"client_event_id", event}});
}

std::int64_t items_read() { return tby::bench::ddb_items_read(); }

void BM_MorningRush(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int days = static_cast<int>(state.range(1));
  const int corps = static_cast<int>(state.range(2));
  const std::vector<std::string>& all = centres(days, corps);
  static int run = 0;

  // The first check-in of a corp rebuilds its presence rows from history; it
  // must have succeeded before anything is timed, or the rebuild's reads
  // would be counted as a check-in's.
  double rebuild_items = 0;
  for (int c = 0; c < corps; ++c) {
    const std::string& corp = all[static_cast<std::size_t>(c)];
    const std::int64_t before = items_read();
    // One event id for every attempt: an attempt whose reply was lost to the
    // client's timeout is answered by its replay.
    const std::string event = fmt::format("warm-{}", ++run);
    pt::HttpReply in;
    for (int attempt = 0; attempt < 5 && in.status != 201 && in.status != 200; ++attempt) {
      in = check_in(corp, 0, event);
    }
    if (in.status != 201 && in.status != 200) {
      state.SkipWithError("the warm-up check-in did not succeed");
      return;
    }
    rebuild_items += static_cast<double>(items_read() - before);
    const Value made = in.status == 201 ? in.json() : in.json()["attendance"];
    check_out(corp, made["attendance_id"], 0, event);
  }

  std::vector<double> ins, outs;
  double in_seconds = 0;
  std::int64_t in_calls = 0, out_calls = 0, in_items = 0, out_items = 0, failures = 0,
               conflicts = 0;
  for (auto _ : state) {
    ++run;
    // The attendance id of each corp's child, "" until it is checked in.
    std::vector<std::string> ids(static_cast<std::size_t>(corps * kChildren));
    std::mutex mutex;
    const auto phase = [&](bool checking_in) {
      std::vector<std::thread> threads;
      for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
          const std::string& corp = all[static_cast<std::size_t>(t % corps)];
          for (int n = t / corps; n < kChildren; n += clients / corps) {
            std::string& id = ids[static_cast<std::size_t>(t % corps * kChildren + n)];
            const std::string event = fmt::format("r{}-{}", run, n);
            const auto t0 = Clock::now();
            const pt::HttpReply reply =
                checking_in ? check_in(corp, n, event)
                            : check_out(corp, id.empty() ? "ATT-0" : id, n, event);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            std::lock_guard lock(mutex);
            (checking_in ? ins : outs).push_back(ms);
            if (reply.status >= 300) {
              ++failures;
              if (reply.status == 409) ++conflicts;
            } else if (checking_in) {
              id = reply.json()["attendance_id"];
            }
          }
        });
      }
      for (std::thread& t : threads) t.join();
    };
    const std::int64_t calls0 = all_calls(), items0 = items_read();
    const auto start = Clock::now();
    phase(true);
    in_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    const std::int64_t calls1 = all_calls(), items1 = items_read();
    phase(false);
    in_calls += calls1 - calls0;
    in_items += items1 - items0;
    out_calls += all_calls() - calls1;
    out_items += items_read() - items1;
  }
  const double per_corp = static_cast<double>(ins.size()) / corps;
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["conflicts"] = static_cast<double>(conflicts);  // 409: the corp lock's wait ran out
  state.counters["rebuild_items"] = rebuild_items / corps;
  state.counters["in_p50_ms"] = percentile(ins, 0.50);
  state.counters["in_p99_ms"] = percentile(ins, 0.99);
  state.counters["out_p50_ms"] = percentile(outs, 0.50);
  state.counters["out_p99_ms"] = percentile(outs, 0.99);
  state.counters["check_ins_per_s"] = static_cast<double>(ins.size()) / in_seconds;
  state.counters["check_ins_per_s_per_corp"] = per_corp / in_seconds;
  state.counters["in_calls"] = static_cast<double>(in_calls) / static_cast<double>(ins.size());
  state.counters["in_items"] = static_cast<double>(in_items) / static_cast<double>(ins.size());
  state.counters["out_calls"] = static_cast<double>(out_calls) / static_cast<double>(outs.size());
  state.counters["out_items"] = static_cast<double>(out_items) / static_cast<double>(outs.size());
}
BENCHMARK(BM_MorningRush)
    ->ArgNames({"clients", "days", "corps"})
    ->Args({1, 0, 1})
    ->Args({8, 0, 1})
    ->Args({1, 90, 1})
    ->Args({8, 90, 1})
    ->Args({1, 365, 1})
    ->Args({8, 365, 1})
    ->Args({8, 0, 8})
    ->Args({8, 365, 8})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
