// nimbrel's DynamoDB round trips through platform/aws, beside a no-op
// request (an unknown operation, answered with an error) measured in the
// same run, and nimbrel's resident memory idle and after the run.
//
// nimbrel_bench [--ops N]   N requests per sequential case (default 20000,
// or NIMBREL_BENCH_OPS); the 8-thread cases make N requests per thread.
// Google Benchmark flags (--benchmark_*), which bench/run passes on to every
// program, are ignored.
//
// Prints one line per case (operations per second, p50/p99 latency), then
// the ratios against their targets: GetItem p50 within 2x the no-op p50,
// 8 threads at least 5x the throughput of one, nimbrel under 20 MiB resident
// idle and under 100 MiB after the run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/aws/clients.h"
#include "platform/aws/transport.h"
#include "tests/support/nimbrel_fixture.h"

namespace {

using tby::Value;
using tby::platform::aws::AwsError;
using tby::platform::aws::DynamoDb;
using Clock = std::chrono::steady_clock;

constexpr const char* kTable = "bench";
constexpr int kThreads = 8;
constexpr int kWarmUp = 500;

struct Result {
  std::string name;
  int threads = 1;
  double ops_per_second = 0;
  double p50_us = 0, p99_us = 0;
  std::uint64_t connections = 0;  // opened by the client threads during the case
};

// nimbrel's VmRSS in KiB, from /proc/PID/status; -1 when unreadable.
long resident_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

Value item_key(int thread, int i) {
  return Value{{"corp_id", {{"S", fmt::format("corp-{}", thread)}}},
               {"sk", {{"S", fmt::format("child#{:07}", i)}}}};
}

// A small item, about 120 bytes on the wire.
Value item(int thread, int i) {
  Value v = item_key(thread, i);
  v["name"] = Value{{"S", "Ada Lovelace"}};
  v["room"] = Value{{"S", "sunflowers"}};
  v["age_months"] = Value{{"N", std::to_string(24 + i % 36)}};
  return v;
}

// Runs `op(thread, i)` for i in [0, ops) on each of `threads` threads, all
// started together; one latency sample per call.
Result run_case(const std::string& name, int threads, int ops,
                const std::function<void(int, int)>& op) {
  std::vector<std::vector<double>> samples(threads);
  std::vector<std::uint64_t> connections(threads, 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  auto body = [&](int t) {
    samples[t].reserve(ops);
    std::uint64_t before = tby::platform::aws::thread_connection_count();
    for (int i = 0; i < kWarmUp / threads + 1; ++i) op(t, ops + i);  // opens the connection
    ready.fetch_add(1);
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < ops; ++i) {
      auto start = Clock::now();
      op(t, i);
      samples[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    connections[t] = tby::platform::aws::thread_connection_count() - before;
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(body, t);
  while (ready.load() < threads) std::this_thread::yield();
  auto start = Clock::now();
  go.store(true);
  for (auto& th : pool) th.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[std::min(all.size() - 1, size_t(p * all.size()))]; };
  Result r{name, threads, all.size() / seconds, pct(0.50), pct(0.99), 0};
  for (auto c : connections) r.connections += c;
  return r;
}

void print(const Result& r) {
  std::printf("%-18s %7d %12.0f %10.1f %10.1f %8llu\n", r.name.c_str(), r.threads, r.ops_per_second,
              r.p50_us, r.p99_us, static_cast<unsigned long long>(r.connections));
}

void verdict(const std::string& what, double value, const std::string& target, bool met) {
  std::printf("%-44s %10.2f   target %-8s %s\n", what.c_str(), value, target.c_str(),
              met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int ops = 20000;
  if (const char* env = std::getenv("NIMBREL_BENCH_OPS"); env && *env) ops = std::atoi(env);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--benchmark_", 0) == 0) continue;
    if (arg == "--ops" && i + 1 < argc) {
      ops = std::atoi(argv[++i]);
    } else if (arg.rfind("--ops=", 0) == 0) {
      ops = std::atoi(arg.c_str() + 6);
    } else {
      std::fprintf(stderr, "usage: nimbrel_bench [--ops N]\n");
      return 2;
    }
  }
  if (ops < 100) ops = 100;

  try {
    auto nimbrel = tby::testing::Nimbrel::start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long idle_kib = resident_kib(nimbrel->pid());

    std::shared_ptr<DynamoDb> ddb = tby::platform::aws::make_dynamodb(nimbrel->config());
    ddb->create_table(
        Value{{"TableName", kTable},
              {"AttributeDefinitions",
               Value::array({{{"AttributeName", "corp_id"}, {"AttributeType", "S"}},
                             {{"AttributeName", "sk"}, {"AttributeType", "S"}}})},
              {"KeySchema", Value::array({{{"AttributeName", "corp_id"}, {"KeyType", "HASH"}},
                                          {{"AttributeName", "sk"}, {"KeyType", "RANGE"}}})},
              {"BillingMode", "PAY_PER_REQUEST"}});

    const Value empty = Value::object();
    auto no_op = [&](int, int) {
      try {
        ddb->call("NoSuchOperation", empty);
        throw std::runtime_error("nimbrel accepted NoSuchOperation");
      } catch (const AwsError& e) {
        if (e.status() != 400) throw;
      }
    };
    auto put = [&](int t, int i) {
      ddb->put_item(Value{{"TableName", kTable}, {"Item", item(t, i)}});
    };
    auto get = [&](int t, int i) {
      Value reply = ddb->get_item(Value{{"TableName", kTable}, {"Key", item_key(t, i)}});
      if (!reply.contains("Item")) throw std::runtime_error("GetItem missed an item it wrote");
    };

    std::printf("nimbrel_bench: %d requests per case and thread, nimbrel pid %d\n", ops,
                static_cast<int>(nimbrel->pid()));
    std::printf("%-18s %7s %12s %10s %10s %8s\n", "case", "threads", "ops/s", "p50 us", "p99 us",
                "conns");
    Result noop1 = run_case("no-op (error)", 1, ops, no_op);
    print(noop1);
    Result put1 = run_case("PutItem", 1, ops, put);
    print(put1);
    Result get1 = run_case("GetItem", 1, ops, get);
    print(get1);
    // Each thread writes and reads the items of a corp of its own.
    Result noop8 = run_case("no-op (error)", kThreads, ops, no_op);
    print(noop8);
    Result put8 = run_case("PutItem", kThreads, ops, put);
    print(put8);
    Result get8 = run_case("GetItem", kThreads, ops, get);
    print(get8);

    long after_kib = resident_kib(nimbrel->pid());
    std::printf("\n");
    verdict("GetItem p50 / no-op p50 (1 thread)", get1.p50_us / noop1.p50_us, "<= 2x",
            get1.p50_us <= 2 * noop1.p50_us);
    verdict("PutItem p50 / no-op p50 (1 thread)", put1.p50_us / noop1.p50_us, "(info)", true);
    verdict("PutItem ops/s, 8 threads / 1 thread", put8.ops_per_second / put1.ops_per_second,
            ">= 5x", put8.ops_per_second >= 5 * put1.ops_per_second);
    verdict("GetItem ops/s, 8 threads / 1 thread", get8.ops_per_second / get1.ops_per_second,
            ">= 5x", get8.ops_per_second >= 5 * get1.ops_per_second);
    verdict("no-op ops/s, 8 threads / 1 thread", noop8.ops_per_second / noop1.ops_per_second,
            "(info)", true);
    verdict("nimbrel resident MiB, idle after start", idle_kib / 1024.0, "< 20",
            idle_kib >= 0 && idle_kib < 20 * 1024);
    verdict("nimbrel resident MiB, after the run", after_kib / 1024.0, "< 100",
            after_kib >= 0 && after_kib < 100 * 1024);
    std::printf("(hardware threads: %u)\n", std::thread::hardware_concurrency());
    nimbrel->stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbrel_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
