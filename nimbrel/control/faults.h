// Fault switches: the next N calls of an operation answer an error, stall, or
// lose their connection. Set and cleared through the control endpoint.
//
// A fault as JSON (POST /_nimbrel/faults, and as listed back):
//   {"service":"dynamodb", "operation":"GetItem" ("*": any), "count":N (default 1),
//    "action":"error"|"delay"|"drop" (default "error"),
//    "status":500, "code":"InternalFailure", "message":"injected fault",  (error)
//    "delay_ms":1000}                                                      (delay)
#pragma once

#include <cstdint>
#include <map>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value/value.h"

namespace nimbrel {

using tby::Value;

struct Fault {
  enum class Action { kError, kDelay, kDrop };
  std::string service;
  std::string operation = "*";
  int64_t remaining = 1;
  Action action = Action::kError;
  int status = 500;
  std::string code = "InternalFailure";
  std::string message = "injected fault";
  int64_t delay_ms = 1000;
};

// Reads a fault from its JSON form. Throws: std::invalid_argument naming the
// member that is missing or out of range (service missing, count < 1, unknown
// action, status outside 400..599, delay_ms outside 0..600000).
Fault parse_fault(const Value& spec);
Value fault_to_json(const Fault& fault);

// Thread-safe: one mutex around the list.
class FaultTable {
 public:
  void add(Fault fault);
  // Clears every fault; returns how many there were.
  size_t clear();
  Value list() const;
  // The first fault matching this call, with its count taken down by one
  // (removed at zero); nullopt when none matches.
  std::optional<Fault> take(std::string_view service, std::string_view operation);

 private:
  mutable std::mutex mu_;
  std::vector<Fault> faults_;  // guarded by mu_, in the order they were set
  // faults_.size(), read without the mutex: most calls meet no fault at all.
  std::atomic<size_t> count_{0};
};

// Counts per (service, operation): calls, or items read. Thread-safe: a
// known pair is counted under a shared lock with an atomic add, so calls
// on many connections do not queue for one another; only a pair's first
// count takes the lock alone.
class OperationCounts {
 public:
  void add(std::string_view service, std::string_view operation, int64_t n = 1);
  // {"dynamodb": {"GetItem": 3, ...}, ...}
  Value to_json() const;

 private:
  // Finds (service, operation) views without building the key's texts.
  struct Less {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, std::string_view>(a.first, a.second) <
             std::pair<std::string_view, std::string_view>(b.first, b.second);
    }
  };
  mutable std::shared_mutex mu_;
  // The map's shape is guarded by mu_; the counts themselves are atomic.
  std::map<std::pair<std::string, std::string>, std::atomic<int64_t>, Less> counts_;
};

}  // namespace nimbrel
