// Test support for the ops tests: an in-memory database, a call as the wire
// layer would hand it over, and an assertion on ApiError codes.
// Not thread-safe: one per test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/core/api.h"
#include "nimbrel/store/db.h"

namespace nimbrel::testing {

struct ServiceHarness {
  explicit ServiceHarness(const std::function<void(Database&)>& create_schema, std::string dir = "")
      : db(dir) {
    create_schema(db);
  }
  Database db;
  Context ctx{db};
  HttpRequest http;

  // A call in `region` with JSON body `json`, or form pairs for the query protocol.
  Call call(std::string operation = "", std::string region = "us-east-1",
            std::vector<std::pair<std::string, std::string>> form = {}) {
    return Call{http, "", std::move(region), "127.0.0.1:4596", std::move(operation),
                "/",  {}, Value::object(),   std::move(form)};
  }
};

// The code of the ApiError `fn` throws, or "(no error)".
inline std::string error_code(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ApiError& e) {
    return e.code;
  }
  return "(no error)";
}

}  // namespace nimbrel::testing
