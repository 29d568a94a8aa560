// ModuleStoreTest for operations whose writers race: the event record takes
// the events the store publishes from any thread, since each racing writer
// publishes from its own. Read `events` under `events_mutex` while writers
// may still run (a footprint taken between them, say); after they are
// joined, read it as it is.
//
//   class StaffStoreTest : public tby::testing::ThreadedStoreTest { ... };
//
// Thread-compatible, apart from the event record.
#pragma once

#include <mutex>

#include "app/cloudhold/cloudhold.h"
#include "tests/support/module_store_test.h"

namespace tby::testing {

class ThreadedStoreTest : public ModuleStoreTest {
 protected:
  void SetUp() override {
    ModuleStoreTest::SetUp();
    cloudhold::detail::set_event_publisher([this](const cloudhold::QueuedEvent& ev) {
      std::lock_guard lock(events_mutex);
      events.push_back(ev);
    });
  }

  std::mutex events_mutex;
};

}  // namespace tby::testing
