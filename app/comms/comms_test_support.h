// The base of the comms module tests: the store fixture with a writer of
// fixture rows of the test corp. Thread-compatible.
#pragma once

#include <string>
#include <string_view>

#include "tests/support/module_store_test.h"

namespace tby::comms::testing_support {

inline constexpr const char* kCorp = "alpha-corp";

class CommsStoreTest : public tby::testing::ModuleStoreTest {
 protected:
  // Stores `row` as it is under kCorp and `sk`, past the store.
  void put(std::string_view table, const std::string& sk, Value row) {
    row["corp_id"] = kCorp;
    row["sk"] = sk;
    raw_put(table, row);
  }
};

}  // namespace tby::comms::testing_support
