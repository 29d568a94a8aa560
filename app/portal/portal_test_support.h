// The portal's module tests: the demo corp seeded with access keys of the
// tests' own, and the key memory forgotten before every test.
#pragma once

#include <string>

#include "app/portal/portal.h"
#include "tests/support/scoped_env.h"
#include "tests/support/seeded_store_test.h"

namespace tby::portal::testing {

inline constexpr const char* kKey1 = "key-111111111111111111111111";
inline constexpr const char* kKey2 = "key-222222222222222222222222";
inline constexpr const char* kKey3 = "key-333333333333333333333333";

class PortalTest : public tby::testing::SeededStoreTest {
 protected:
  void SetUp() override {
    tby::testing::SeededStoreTest::SetUp();
    detail::reset_key_memory();
  }

  static PortalOptions with_key(const char* key, std::string_view as_of = {}) {
    return {.access_key = key, .as_of = as_of};
  }

  // Set before the seed runs in SetUp.
  tby::testing::ScopedEnv key1_{"TBY_DEMO_GUARD_0001_ACCESS_KEY", kKey1};
  tby::testing::ScopedEnv key2_{"TBY_DEMO_GUARD_0002_ACCESS_KEY", kKey2};
  tby::testing::ScopedEnv key3_{"TBY_DEMO_GUARD_0003_ACCESS_KEY", kKey3};
  tby::testing::ScopedEnv slots_{"PORTAL_SCRYPT_CONCURRENCY", nullptr};
};

// The values of `field` of the rows, joined by ",".
inline std::string joined(const std::vector<Value>& rows, std::string_view field) {
  std::string out;
  for (const Value& row : rows) {
    out += (out.empty() ? "" : ",") + row.at(std::string(field)).get<std::string>();
  }
  return out;
}

}  // namespace tby::portal::testing
