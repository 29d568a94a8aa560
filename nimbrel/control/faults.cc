#include "nimbrel/control/faults.h"

#include <stdexcept>

namespace nimbrel {

namespace {

const Value* member(const Value& spec, const char* name) {
  auto it = spec.find(name);
  return it == spec.end() ? nullptr : &*it;
}

std::string text_member(const Value& spec, const char* name, std::string fallback) {
  const Value* v = member(spec, name);
  if (!v) return fallback;
  if (!v->is_string()) throw std::invalid_argument(std::string(name) + " must be a string");
  return v->get<std::string>();
}

int64_t int_member(const Value& spec, const char* name, int64_t fallback, int64_t lo, int64_t hi) {
  const Value* v = member(spec, name);
  if (!v) return fallback;
  if (!v->is_number_integer()) throw std::invalid_argument(std::string(name) + " must be an integer");
  int64_t n = v->get<int64_t>();
  if (n < lo || n > hi) throw std::invalid_argument(std::string(name) + " is out of range");
  return n;
}

const char* action_name(Fault::Action a) {
  switch (a) {
    case Fault::Action::kError: return "error";
    case Fault::Action::kDelay: return "delay";
    case Fault::Action::kDrop: return "drop";
  }
  return "error";
}

}  // namespace

Fault parse_fault(const Value& spec) {
  if (!spec.is_object()) throw std::invalid_argument("a fault is a JSON object");
  Fault f;
  f.service = text_member(spec, "service", "");
  if (f.service.empty()) throw std::invalid_argument("service is required");
  f.operation = text_member(spec, "operation", "*");
  if (f.operation.empty()) throw std::invalid_argument("operation must not be empty");
  f.remaining = int_member(spec, "count", 1, 1, INT64_MAX);
  std::string action = text_member(spec, "action", "error");
  if (action == "error") {
    f.action = Fault::Action::kError;
  } else if (action == "delay") {
    f.action = Fault::Action::kDelay;
  } else if (action == "drop") {
    f.action = Fault::Action::kDrop;
  } else {
    throw std::invalid_argument("action must be error, delay or drop");
  }
  f.status = static_cast<int>(int_member(spec, "status", 500, 400, 599));
  f.code = text_member(spec, "code", f.status >= 500 ? "InternalFailure" : "ValidationException");
  if (f.code.empty()) throw std::invalid_argument("code must not be empty");
  f.message = text_member(spec, "message", "injected fault");
  f.delay_ms = int_member(spec, "delay_ms", 1000, 0, 600000);
  return f;
}

Value fault_to_json(const Fault& f) {
  Value v = Value::object();
  v["service"] = f.service;
  v["operation"] = f.operation;
  v["count"] = f.remaining;
  v["action"] = action_name(f.action);
  if (f.action == Fault::Action::kError) {
    v["status"] = f.status;
    v["code"] = f.code;
    v["message"] = f.message;
  } else if (f.action == Fault::Action::kDelay) {
    v["delay_ms"] = f.delay_ms;
  }
  return v;
}

void FaultTable::add(Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(std::move(fault));
  count_.store(faults_.size());
}

size_t FaultTable::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = faults_.size();
  faults_.clear();
  count_.store(0);
  return n;
}

Value FaultTable::list() const {
  std::lock_guard<std::mutex> lock(mu_);
  Value out = Value::array();
  for (const auto& f : faults_) out.push_back(fault_to_json(f));
  return out;
}

std::optional<Fault> FaultTable::take(std::string_view service, std::string_view operation) {
  if (count_.load() == 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->service != service) continue;
    if (it->operation != "*" && it->operation != operation) continue;
    Fault hit = *it;
    if (--it->remaining <= 0) faults_.erase(it);
    count_.store(faults_.size());
    return hit;
  }
  return std::nullopt;
}

void OperationCounts::add(std::string_view service, std::string_view operation, int64_t n) {
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = counts_.find(std::pair{service, operation});
    if (it != counts_.end()) {
      it->second.fetch_add(n, std::memory_order_relaxed);
      return;
    }
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = counts_.find(std::pair{service, operation});
  if (it == counts_.end()) {
    it = counts_.emplace(std::pair{std::string(service), std::string(operation)}, 0).first;
  }
  it->second.fetch_add(n, std::memory_order_relaxed);
}

Value OperationCounts::to_json() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  Value out = Value::object();
  for (const auto& [key, n] : counts_) out[key.first][key.second] = n.load(std::memory_order_relaxed);
  return out;
}

}  // namespace nimbrel
