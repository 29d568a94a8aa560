// Short readings of API replies for tables of cases: the verdict of a reply
// and the ids a list reply holds. Thread-safe: pure functions.
#pragma once

#include <string>

#include "app/porchlight/porchlight_test_support.h"

namespace tby::testing {

// "<status> <code>" of a refused reply (4xx, 5xx), "<status>" of another.
inline std::string verdict(const porchlight::testing::HttpReply& reply) {
  if (reply.status < 400) return std::to_string(reply.status);
  return std::to_string(reply.status) + " " + porchlight::testing::error_code(reply);
}

// The value of `field` in each record of a list reply, joined by ",".
inline std::string listed(const porchlight::testing::HttpReply& reply, const std::string& field) {
  std::string out;
  for (const Value& row : reply.json()) {
    out += (out.empty() ? "" : ",") + row[field].get<std::string>();
  }
  return out;
}

}  // namespace tby::testing
