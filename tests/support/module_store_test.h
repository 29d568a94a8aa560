// The base of a domain module's tests: every test starts on an empty,
// provisioned store in the shared nimbrel, with the built-in corps allowed
// ("alpha-corp", "beta-corp", "zz-probe"), and records the domain events the
// store publishes after its commits. Raw access to what is stored (rows,
// counters, audit entries) comes from StoreRows, past the store.
//
//   class RoomsTest : public tby::testing::ModuleStoreTest {};
//   TEST_F(RoomsTest, Create) {
//     create_room("alpha-corp", ...);
//     EXPECT_EQ(stored_seq("alpha-corp", "ROOM"), 1);
//     EXPECT_EQ(audit_entries("alpha-corp").back()["action"], "create");
//     EXPECT_EQ(events.back().event_type, "room.create");
//   }
//
// Thread-compatible.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "tests/support/outcome.h"
#include "tests/support/scoped_env.h"

namespace tby::testing {

class ModuleStoreTest : public cloudhold::testing_support::ReadyStoreTest {
 protected:
  void SetUp() override {
    ReadyStoreTest::SetUp();
    cloudhold::detail::set_event_publisher(
        [this](const cloudhold::QueuedEvent& ev) { events.push_back(ev); });
  }

  // The audit entries of the corp as stored, oldest first.
  std::vector<Value> audit_entries(std::string_view corp) { return store_rows.audit_entries(corp); }
  // Every stored row of the corp in the table, in sk order.
  std::vector<Value> rows_of(std::string_view entity, std::string_view corp) {
    return store_rows.rows(entity, corp);
  }

  ScopedEnv allowed_corps_{"ALLOWED_CORPS", nullptr};
  std::vector<cloudhold::QueuedEvent> events;
};

}  // namespace tby::testing
