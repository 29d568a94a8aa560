// What tests against the shared nimbrel keep needing: a client for each
// service built from Nimbrel::shared().config(), call counts per operation
// and per service, and fault switches for Nimbrel::add_fault. (The kind and
// code a call fails with: outcome.h.)
// Thread-safe as the clients are.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/aws/clients.h"
#include "platform/errors/errors.h"
#include "platform/value/value.h"
#include "tests/support/nimbrel_fixture.h"

namespace tby::testing {

// New clients pointed at the shared nimbrel (started on first use); for
// DynamoDB, at the cross-run's service when there is one.
inline std::shared_ptr<platform::aws::DynamoDb> dynamodb_client() {
  return platform::aws::make_dynamodb(Nimbrel::shared().dynamodb_config());
}
inline std::shared_ptr<platform::aws::S3> s3_client() {
  return std::make_shared<platform::aws::S3>(Nimbrel::shared().config());
}
inline std::shared_ptr<platform::aws::Kms> kms_client() {
  return std::make_shared<platform::aws::Kms>(Nimbrel::shared().config());
}
inline std::shared_ptr<platform::aws::SecretsManager> secrets_client() {
  return std::make_shared<platform::aws::SecretsManager>(Nimbrel::shared().config());
}
inline std::shared_ptr<platform::aws::Ssm> ssm_client() {
  return std::make_shared<platform::aws::Ssm>(Nimbrel::shared().config());
}
inline std::shared_ptr<platform::aws::Sqs> sqs_client() {
  return std::make_shared<platform::aws::Sqs>(Nimbrel::shared().config());
}
inline std::shared_ptr<platform::aws::Sns> sns_client() {
  return std::make_shared<platform::aws::Sns>(Nimbrel::shared().config());
}
inline std::shared_ptr<platform::aws::EventBridge> events_client() {
  return std::make_shared<platform::aws::EventBridge>(Nimbrel::shared().config());
}

// Calls `nimbrel` has served for one operation so far (0 when none).
inline int64_t served_calls(Nimbrel& nimbrel, const std::string& service,
                            const std::string& operation) {
  Value ops = nimbrel.stats()["operations"];
  if (!ops.contains(service) || !ops[service].contains(operation)) return 0;
  return ops[service][operation].get<int64_t>();
}

// Calls `nimbrel` has served for every operation of one service so far.
inline int64_t served_total(Nimbrel& nimbrel, const std::string& service) {
  Value ops = nimbrel.stats()["operations"];
  if (!ops.contains(service)) return 0;
  int64_t total = 0;
  for (const auto& [operation, count] : ops[service].items()) total += count.get<int64_t>();
  return total;
}

// Sets nimbrel's behaviour switches ({"stale_reads": true}, {"creating_ms":
// 500}; see nimbrel/control/control.h). Throws: std::runtime_error when
// nimbrel refuses them.
inline void set_switches(Nimbrel& nimbrel, const Value& switches) {
  std::string body;
  if (nimbrel.control("POST", "/_nimbrel/switches", switches.dump(), &body) != 200) {
    throw std::runtime_error("nimbrel refused the switches: " + body);
  }
}

// Fault switches. A refusal: `count` answers of `status` with error `code`.
inline Value refusal(const std::string& service, const std::string& operation, int status,
                     const std::string& code, int count = 1) {
  return Value{{"service", service}, {"operation", operation}, {"count", count},
               {"action", "error"},  {"status", status},       {"code", code}};
}

// A 5xx answer to both of the client's attempts.
inline Value server_fault(const std::string& service, const std::string& operation) {
  return refusal(service, operation, 500, "InternalServerError", 2);
}

// A connection closed before any answer, as often as the client and its
// transport between them try (the transport resends once on a reused
// connection, on plain http and through libcurl alike). Clear the
// faults after the call: some of the count may be left.
inline Value dropped(const std::string& service, const std::string& operation) {
  return Value{{"service", service}, {"operation", operation}, {"count", 4}, {"action", "drop"}};
}

// Until the next reset, every DynamoDB reply of nimbrel with the members of
// each of its objects (attributes, map members), and the items that share an
// index key, in a scrambled order: what the real service may do, since it
// promises neither order.
inline void scramble_replies(Nimbrel& nimbrel) {
  set_switches(nimbrel, Value{{"scrambled_order", true}});
}

// `v` with its objects unordered, for comparing rows whose member order the
// service does not promise.
inline nlohmann::json unordered(const Value& v) { return nlohmann::json::parse(v.dump()); }

}  // namespace tby::testing
