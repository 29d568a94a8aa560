// Fault switches: the next N calls of an operation answer an error, stall,
// lose their connection, or answer with every JSON object of the reply in a
// scrambled member order (what a service that promises no order may do).
// Set and cleared through the control endpoint.
//
// A fault as JSON (POST /_nimbrel/faults, and as listed back):
//   {"service":"dynamodb", "operation":"GetItem" ("*": any), "count":N (default 1),
//    "action":"error"|"delay"|"drop"|"scramble" (default "error"),
//    "status":500, "code":"InternalFailure", "message":"injected fault",  (error)
//    "delay_ms":1000}                                                      (delay)
// Only DynamoDB honours "scramble"; the dispatcher's take() passes it over,
// and the service takes it itself (take_scramble) as it shapes the reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value/value.h"

namespace nimbrel {

using tby::Value;

struct Fault {
  enum class Action { kError, kDelay, kDrop, kScramble };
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
  // The first error, delay or drop fault matching this call, with its count
  // taken down by one (removed at zero); nullopt when none matches.
  std::optional<Fault> take(std::string_view service, std::string_view operation);
  // The same for the first scramble fault, which the service applies itself;
  // returns whether there was one.
  bool take_scramble(std::string_view service, std::string_view operation);

 private:
  mutable std::mutex mu_;
  // Takes one count of the first fault matching the call that `wanted` accepts.
  std::optional<Fault> take_if(std::string_view service, std::string_view operation,
                               bool (*wanted)(Fault::Action));

  std::vector<Fault> faults_;  // guarded by mu_, in the order they were set
  // How many of them scramble, so that a reply needs no lock when none does.
  std::atomic<int64_t> scrambles_{0};
};

// Calls per (service, operation). Thread-safe: one mutex.
class OperationCounts {
 public:
  void add(std::string_view service, std::string_view operation);
  // {"dynamodb": {"GetItem": 3, ...}, ...}
  Value to_json() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, int64_t> counts_;  // guarded by mu_
};

}  // namespace nimbrel
