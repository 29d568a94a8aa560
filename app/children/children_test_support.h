// Helpers of the tests that drive the children operations against the shared
// nimbrel: a fixture that starts every test on an empty, provisioned store with
// the built-in corps allowed and records the domain events published, and the
// outcome of a call as "kind:code". Thread-compatible.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "tests/support/outcome.h"
#include "tests/support/scoped_env.h"

namespace tby::children::testing_support {

using tby::testing::outcome;

// Provisioned so that raw reads find the tables.
class ChildrenStoreTest : public cloudhold::testing_support::ReadyStoreTest {
 protected:
  void SetUp() override {
    ReadyStoreTest::SetUp();
    cloudhold::detail::set_event_publisher(
        [this](const cloudhold::QueuedEvent& ev) { events.push_back(ev); });
  }

  // The audit entries of the corp as stored, oldest first.
  std::vector<Value> audit_entries(const std::string& corp) {
    std::vector<Value> rows = cloudhold::query_corp("audit_logs", corp);
    std::stable_sort(rows.begin(), rows.end(), [](const Value& a, const Value& b) {
      return a["audit_id"].get<std::string>() < b["audit_id"].get<std::string>();
    });
    return rows;
  }

  // Registers with the defaults and returns the view.
  Value register_one(const std::string& corp, const std::string& first, const std::string& last,
                     const std::string& dob, RegisterOptions opts = {}) {
    return register_child(corp, first, last, dob, opts);
  }

  // The built-in alpha-corp, beta-corp and zz-probe.
  tby::testing::ScopedEnv allowed_corps_{"ALLOWED_CORPS", nullptr};
  std::vector<cloudhold::QueuedEvent> events;
};

// Today's date (UTC) shifted by `days`.
inline std::string date_from_today(std::int64_t days) {
  return rowshape::add_days(rowshape::utc_now().substr(0, 10), days);
}

}  // namespace tby::children::testing_support
