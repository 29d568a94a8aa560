// What the benchmarks on a centre held by their own nimbrel share: rows
// written through the store in batches, percentiles of timed samples, and
// the time a call holds its corp's lock.
// Not thread-safe: one Batch per thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_internal.h"  // the corp lock, for the hold prober
#include "platform/value/value.h"

namespace tby::bench {

// The q-quantile (0..1) of the samples, nearest rank; 0 for none.
inline double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

// The milliseconds the corp's lock is seen held while `call` runs alone: a
// prober on another thread whose try_lock keeps failing.
template <class F>
double timed_hold(const std::string& corp, F&& call) {
  using Clock = std::chrono::steady_clock;
  const auto ms_since = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  cloudhold::CorpLock& lock = cloudhold::corp_lock(corp);
  std::atomic<bool> done{false};
  double held_ms = 0;
  std::thread prober([&] {
    Clock::time_point first_seen{};
    bool seen = false;
    while (!done.load()) {
      if (lock.try_lock()) {
        lock.unlock();
        if (seen) {
          held_ms += ms_since(first_seen);
          seen = false;
        }
      } else if (!seen) {
        first_seen = Clock::now();
        seen = true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    if (seen) held_ms += ms_since(first_seen);
  });
  call();
  done = true;
  prober.join();
  return held_ms;
}

// Rows written through the store, 100 to a transaction.
class Batch {
 public:
  explicit Batch(std::string corp) : corp_(std::move(corp)) {}
  ~Batch() { flush(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  void put(std::string_view table, const std::string& key, Value row) {
    rows_.push_back({std::string(table), key, std::move(row)});
    if (rows_.size() == 100) flush();
  }
  void flush() {
    if (rows_.empty()) return;
    cloudhold::atomic(corp_, [&] {
      for (const Pending& p : rows_) cloudhold::put_item(p.table, corp_, p.key, p.row);
    });
    rows_.clear();
  }

 private:
  struct Pending {
    std::string table, key;
    Value row;
  };
  std::string corp_;
  std::vector<Pending> rows_;
};

}  // namespace tby::bench
