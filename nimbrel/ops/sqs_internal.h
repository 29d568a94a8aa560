// What the SQS operation files share. Internal to ops/sqs*.cc.
// Thread-safe: functions only; the Database ones run inside a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/core/api.h"
#include "nimbrel/store/sqs_store.h"

namespace nimbrel::sqs {

// One row of sqs_queues. `attributes` holds the settable attributes with
// their effective values (defaults filled in), as strings.
struct QueueRow {
  std::string region;
  std::string name;
  Value attributes = Value::object();
  int64_t created_ms = 0;
  int64_t modified_ms = 0;

  bool fifo() const;
  // An integer attribute's value. REQUIRES: a validated integer attribute.
  int64_t int_attribute(std::string_view name) const;
};

ApiError queue_does_not_exist();
ApiError invalid_parameter(std::string message);

std::string queue_url(const Context& ctx, const Call& call, std::string_view name);
std::string queue_arn(const Context& ctx, std::string_view region, std::string_view name);

std::optional<QueueRow> find_queue(Database& db, std::string_view region, std::string_view name);
// The queue a request's QueueUrl names. Throws: QueueDoesNotExist (also for
// a URL of another account), MissingParameter (no QueueUrl).
QueueRow queue_from_request(Database& db, const Context& ctx, const Call& call,
                            const Value& request);

// The value of an integer request member within [lo, hi]. Throws:
// InvalidParameterValue when out of range or not an integer.
std::optional<int64_t> int_in_range(const Value& request, std::string_view name, int64_t lo,
                                    int64_t hi);

}  // namespace nimbrel::sqs
