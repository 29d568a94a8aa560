// What the benchmarks on a centre held by their own nimbrel share: rows
// written through the store in batches, and percentiles of timed samples.
// Not thread-safe: one Batch per thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "platform/value/value.h"

namespace tby::bench {

// The q-quantile (0..1) of the samples, nearest rank; 0 for none.
inline double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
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
