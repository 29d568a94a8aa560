// Helpers of the tests that drive the children operations against the shared
// nimbrel: the module-test base (an empty, provisioned store, the built-in
// corps, the events published, raw rows) with a registration shortcut, and
// the outcome of a call as "kind:code". Thread-compatible.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/children/children.h"
#include "app/rowshape/rowshape.h"
#include "tests/support/module_store_test.h"
#include "tests/support/outcome.h"

namespace tby::children::testing_support {

using tby::testing::outcome;

class ChildrenStoreTest : public tby::testing::ModuleStoreTest {
 protected:
  // Registers with the defaults and returns the view.
  Value register_one(const std::string& corp, const std::string& first, const std::string& last,
                     const std::string& dob, RegisterOptions opts = {}) {
    return register_child(corp, first, last, dob, opts);
  }
};

// Today's date (UTC) shifted by `days`.
inline std::string date_from_today(std::int64_t days) {
  return rowshape::add_days(rowshape::utc_now().substr(0, 10), days);
}

}  // namespace tby::children::testing_support
