// The store against a real nimbrel on ephemeral ports: one write transaction
// (a row, a counter and an audit entry) on one thread and on eight threads of
// eight corps, its commit call alone with and without the request token and
// the conditions, and the start-up provisioning of every table. Each reports
// the DynamoDB calls and request bytes it made per transaction, seen through
// a counting client handed to the store, and its median latency.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/cloudhold/cloudhold_internal.h"
#include "bench/nimbrel_calls.h"
#include "platform/aws/clients.h"
#include "tests/support/nimbrel_fixture.h"

namespace {

using tby::Value;
namespace aws = tby::platform::aws;
namespace cloudhold = tby::cloudhold;
using Clock = std::chrono::steady_clock;

tby::testing::Nimbrel& nimbrel() { return tby::testing::Nimbrel::shared(); }

// Forwards every call to a real client and counts calls and request bytes
// per operation. Thread-safe: the counts are under one mutex.
class CountingDynamoDb : public aws::DynamoDb {
 public:
  explicit CountingDynamoDb(std::shared_ptr<aws::DynamoDb> inner) : inner_(std::move(inner)) {}

  Value call(std::string_view operation, const Value& request) override {
    const std::size_t bytes = request.dump().size();
    const auto start = std::chrono::steady_clock::now();
    Value reply = inner_->call(operation, request);
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(mu_);
    Tally& t = tallies_[std::string(operation)];
    ++t.calls;
    t.bytes += static_cast<std::int64_t>(bytes);
    t.micros.push_back(us);
    return reply;
  }

  struct Tally {
    std::int64_t calls = 0;
    std::int64_t bytes = 0;
    std::vector<double> micros;  // each call's round trip
  };
  std::map<std::string, Tally> snapshot() {
    std::lock_guard lock(mu_);
    return tallies_;
  }

 private:
  std::shared_ptr<aws::DynamoDb> inner_;
  std::mutex mu_;
  std::map<std::string, Tally> tallies_;
};

CountingDynamoDb& counting() {
  static const std::shared_ptr<CountingDynamoDb> client = [] {
    auto c = std::make_shared<CountingDynamoDb>(aws::make_dynamodb(nimbrel().config()));
    cloudhold::inject_ddb_client(c);
    return c;
  }();
  return *client;
}

// A fresh, provisioned store.
void ensure_store() {
  static const bool ready = [] {
    nimbrel().reset();
    counting();
    cloudhold::store.reset_cache();
    cloudhold::bootstrap_store();
    return true;
  }();
  (void)ready;
}

double median_us(std::vector<double>& samples);

using tby::bench::nimbrel_cpu_us;

// The calls and bytes made since `before`, per transaction, and the median
// round trip of each operation, as counters.
void report_calls(benchmark::State& state, const std::map<std::string, CountingDynamoDb::Tally>& before,
                  double transactions) {
  double calls = 0;
  double bytes = 0;
  for (const auto& [op, t] : counting().snapshot()) {
    auto it = before.find(op);
    const double made = static_cast<double>(t.calls - (it == before.end() ? 0 : it->second.calls));
    const double sent = static_cast<double>(t.bytes - (it == before.end() ? 0 : it->second.bytes));
    if (made == 0) continue;
    state.counters[op] = made / transactions;
    const std::size_t seen = it == before.end() ? 0 : it->second.micros.size();
    std::vector<double> recent(t.micros.begin() + static_cast<long>(seen), t.micros.end());
    state.counters["p50_" + op + "_us"] = median_us(recent);
    calls += made;
    bytes += sent;
    if (op == "TransactWriteItems") state.counters["commit_bytes"] = sent / made;
  }
  state.counters["ddb_calls"] = calls / transactions;
  state.counters["req_bytes"] = bytes / transactions;
}

double median_us(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2),
                   samples.end());
  return samples[samples.size() / 2];
}

// What a registration does: a new id from the corp's counter, the record and
// one audit entry, committed together.
void write_one(const std::string& corp) {
  cloudhold::atomic(corp, [&] {
    const std::string id = cloudhold::new_id("CHD", cloudhold::next_seq(corp, "CHD"));
    cloudhold::put_item("children", corp, id,
                        Value{{"child_id", id}, {"first_name", "Ada"}, {"legal_hold", false}});
    cloudhold::append_audit(corp, "child", id, "owner", "create", Value{{"child_id", id}});
  });
}

void BM_PutCounterAudit(benchmark::State& state) {
  ensure_store();
  static std::atomic<int> corps{0};
  const std::string corp = fmt::format("bench-one-{}", corps.fetch_add(1));
  const auto before = counting().snapshot();
  const double cpu_before = nimbrel_cpu_us();
  const double requests_before = nimbrel().stats()["requests"].get<double>();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    write_one(corp);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["nimbrel_cpu_us"] = (nimbrel_cpu_us() - cpu_before) / runs;
  // Every service's calls, the event fan-out's included.
  state.counters["all_calls"] = (nimbrel().stats()["requests"].get<double>() - requests_before - 1) / runs;
  report_calls(state, before, runs);
  state.counters["p50_us"] = median_us(samples);
}
BENCHMARK(BM_PutCounterAudit)->Unit(benchmark::kMicrosecond);

// One commit call of what a registration writes (the row, its counter and
// the audit head), sent straight to the service: as the store sent it
// before (arg 0), and with the request token and the conditions that the
// counter and the head still hold what was read (arg 1).
void BM_CommitCall(benchmark::State& state) {
  ensure_store();
  const bool guarded = state.range(0) == 1;
  static std::atomic<int> corps{0};
  const int corp_no = corps.fetch_add(1);
  const std::string corp = fmt::format("bench-call-{}", corp_no);
  auto client = aws::make_dynamodb(nimbrel().config());
  auto attr = [](const std::string& s) { return Value{{"S", s}}; };
  std::int64_t n = 0;
  std::string head;
  std::vector<double> samples;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string id = cloudhold::new_id("CHD", n + 1);
    const std::string next_head(64, static_cast<char>('a' + (n % 6)));
    Value row = {{"TableName", "tby_children"},
                 {"Item", {{"corp_id", attr(corp)}, {"sk", attr(id)}, {"child_id", attr(id)}}}};
    Value counter = {{"TableName", "tby_sequences"},
                     {"Item", {{"corp_id", attr(corp)}, {"sk", attr("CHD")}, {"n", {{"N", std::to_string(n + 1)}}}}}};
    Value top = {{"TableName", "tby_audit_logs"},
                 {"Item", {{"corp_id", attr(corp)}, {"sk", attr("_audit_head")}, {"head", attr(next_head)}}}};
    Value request = Value::object();
    if (guarded) {
      auto guard = [](Value& put, const char* field, const Value& was) {
        put["ExpressionAttributeNames"] = {{"#f", field}};
        if (was.is_null()) {
          put["ConditionExpression"] = "attribute_not_exists(#f)";
        } else {
          put["ConditionExpression"] = "#f = :f";
          put["ExpressionAttributeValues"] = {{":f", was}};
        }
      };
      guard(counter, "n", n == 0 ? Value() : Value{{"N", std::to_string(n)}});
      guard(top, "head", head.empty() ? Value() : attr(head));
      request["ClientRequestToken"] = fmt::format("{:08x}{:016x}-0", corp_no, n);
    }
    request["TransactItems"] = Value::array({Value{{"Put", row}}, Value{{"Put", counter}}, Value{{"Put", top}}});
    bytes = request.dump().size();
    const auto start = Clock::now();
    client->transact_write_items(request);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    ++n;
    head = next_head;
  }
  state.counters["req_bytes"] = static_cast<double>(bytes);
  state.counters["p50_us"] = median_us(samples);
}
BENCHMARK(BM_CommitCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Transactions per second of `threads` threads, each on a corp of its own,
// over `span`.
double throughput(int threads, std::chrono::milliseconds span, int round) {
  std::atomic<bool> go{false};
  std::atomic<std::int64_t> done{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string corp = fmt::format("bench-par-{}-{}-{}", threads, round, t);
      write_one(corp);  // the thread's own connection, opened before timing
      while (!go.load()) std::this_thread::yield();
      const auto stop = Clock::now() + span;
      std::int64_t n = 0;
      while (Clock::now() < stop) {
        write_one(corp);
        ++n;
      }
      done.fetch_add(n);
    });
  }
  const auto start = Clock::now();
  go.store(true);
  for (auto& th : pool) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(done.load()) / secs;
}

// Eight threads on eight corps against one thread, measured back to back;
// with each transaction's event published to the queue, topic and bus
// (arg 1), or the publication left out (arg 0), which shows what the
// DynamoDB path alone allows.
void BM_EightCorpsSpeedup(benchmark::State& state) {
  ensure_store();
  if (state.range(0) == 0) cloudhold::detail::set_event_publisher([](const cloudhold::QueuedEvent&) {});
  static int round = 0;
  double one = 0;
  double eight = 0;
  for (auto _ : state) {
    one = throughput(1, std::chrono::milliseconds(1500), round);
    eight = throughput(8, std::chrono::milliseconds(1500), round);
    ++round;
  }
  cloudhold::detail::set_event_publisher({});
  state.counters["tx_per_s_1"] = one;
  state.counters["tx_per_s_8"] = eight;
  state.counters["speedup"] = one > 0 ? eight / one : 0;
}
BENCHMARK(BM_EightCorpsSpeedup)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

// Start-up provisioning of every table, its indexes, the buckets, the key
// ring and the signing key, on an empty nimbrel.
void BM_Bootstrap(benchmark::State& state) {
  ensure_store();
  std::int64_t creates = 0;
  std::int64_t describes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    nimbrel().reset();
    cloudhold::store.reset_cache();
    const auto before = counting().snapshot();
    state.ResumeTiming();
    cloudhold::bootstrap_store();
    state.PauseTiming();
    auto after = counting().snapshot();
    creates = after["CreateTable"].calls - (before.count("CreateTable") ? before.at("CreateTable").calls : 0);
    describes =
        after["DescribeTable"].calls - (before.count("DescribeTable") ? before.at("DescribeTable").calls : 0);
    state.ResumeTiming();
  }
  state.counters["CreateTable"] = static_cast<double>(creates);
  state.counters["DescribeTable"] = static_cast<double>(describes);
}
BENCHMARK(BM_Bootstrap)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
