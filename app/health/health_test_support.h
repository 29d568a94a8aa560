// The fixture of the health tests: the seeded demo corp, with the footprint
// of the five health tables, their counters and the children table.
// Thread-compatible.
#pragma once

#include "app/health/health.h"
#include "tests/support/seeded_store_test.h"

namespace tby::health::testing_support {

using tby::testing::Footprint;
using tby::testing::hours_from_now;
using tby::testing::ids_of;
using tby::testing::keys_of;
using tby::testing::names;
using tby::testing::outcome;

inline constexpr const char* kCorp = tby::testing::kSeededCorp;

class HealthStoreTest : public tby::testing::SeededStoreTest {
 protected:
  Footprint footprint() {
    return SeededStoreTest::footprint(
        {"allergies", "immunizations", "med_authorizations", "mar_logs", "incidents", "children"},
        {"ALRG", "IMM", "MED", "MAR", "INC", "AUD"});
  }
};

}  // namespace tby::health::testing_support
