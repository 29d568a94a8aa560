// The fixture of the learning tests: the seeded demo corp, with the footprint
// of the three learning tables and their counters. Thread-compatible.
#pragma once

#include "app/learning/learning.h"
#include "tests/support/seeded_store_test.h"

namespace tby::learning::testing_support {

using tby::testing::Footprint;
using tby::testing::ids_of;
using tby::testing::keys_of;
using tby::testing::names;
using tby::testing::outcome;

inline constexpr const char* kCorp = tby::testing::kSeededCorp;

class LearningStoreTest : public tby::testing::SeededStoreTest {
 protected:
  Footprint footprint() {
    return SeededStoreTest::footprint({"documents", "observations", "screenings"},
                                      {"DOC", "OBS", "SCRN", "AUD"});
  }
};

}  // namespace tby::learning::testing_support
