// The key check: who gets in, that every refusal looks the same, that scrypt
// runs only for a key that names its guardian, and how often it runs.
#include <atomic>
#include <thread>
#include <vector>

#include "app/portal/portal_test_support.h"
#include "app/sealcraft/sealcraft.h"

namespace tby::portal {
namespace {

using testing::joined;
using testing::kKey1;
using testing::kKey2;
using testing::kKey3;
using tby::testing::outcome;

constexpr std::string_view kDenied = "permission:guardian_access_denied";

class PortalAccessTest : public testing::PortalTest {};

TEST_F(PortalAccessTest, OnlyTheGuardiansOwnKeyOpensThePortal) {
  EXPECT_EQ(joined(portal_children("alpha-corp", "GUARD-0001", with_key(kKey1)), "child_id"),
            "CHD-0001,CHD-0004");

  struct Case {
    const char* name;
    std::string corp;
    std::string guardian;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"another guardian's id", "alpha-corp", "GUARD-0002", kKey1},
      {"an unknown key", "alpha-corp", "GUARD-0001", "key-999999999999999999999999"},
      {"the key in capitals", "alpha-corp", "GUARD-0001", "KEY-111111111111111111111111"},
      {"no key", "alpha-corp", "GUARD-0001", ""},
      {"no guardian", "alpha-corp", "", kKey1},
      {"another allowed corp", "beta-corp", "GUARD-0001", kKey1},
      {"a corp not allowed", "gamma-corp", "GUARD-0001", kKey1},
      {"no corp", "", "GUARD-0001", kKey1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                portal_children(c.corp, c.guardian, {.access_key = c.key});
              }),
              kDenied);
  }
  // None of them got as far as scrypt; only the first call ran it.
  EXPECT_EQ(detail::scrypt_stats().runs, 1);
}

TEST_F(PortalAccessTest, StoredRowsThatNoLongerMatchTheKeyRefuseIt) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"the index row names another guardian",
       [&] {
         for (Value row : rows_of("guardian_key_index", "alpha-corp")) {
           if (row["guardian_id"] != "GUARD-0001") continue;
           row["guardian_id"] = "GUARD-0002";
           raw_put("guardian_key_index", row);
         }
       }},
      {"the guardian's lookup token differs",
       [&] { patch("guardians", "GUARD-0001", {{"access_key_lookup", std::string(64, 'a')}}); }},
      {"the guardian's hash is of another key",
       [&] {
         patch("guardians", "GUARD-0001", {{"access_key_hash", sealcraft::hash_secret(kKey2)}});
       }},
      {"the guardian's hash is gone", [&] { patch("guardians", "GUARD-0001", {{"access_key_hash", ""}}); }},
      {"the guardian row is gone", [&] { raw_delete("guardians", "alpha-corp", "GUARD-0001"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Verified once, so the memory holds the key before the row changes.
    ASSERT_EQ(outcome([&] { portal_children("alpha-corp", "GUARD-0001", with_key(kKey1)); }), "ok");
    c.change();
    EXPECT_EQ(outcome([&] { portal_children("alpha-corp", "GUARD-0001", with_key(kKey1)); }),
              kDenied);
  }
}

TEST_F(PortalAccessTest, AGuardiansRepeatedRequestsRunScryptOnce) {
  for (int i = 0; i < 3; ++i) portal_incidents("alpha-corp", "GUARD-0002", with_key(kKey2));
  EXPECT_EQ(detail::scrypt_stats().runs, 1);
  // Another guardian is verified on their own.
  portal_invoices("alpha-corp", "GUARD-0001", with_key(kKey1));
  EXPECT_EQ(detail::scrypt_stats().runs, 2);
  // A new hash of the same key (as a re-issue would write) is verified again.
  patch("guardians", "GUARD-0002", {{"access_key_hash", sealcraft::hash_secret(kKey2)}});
  portal_incidents("alpha-corp", "GUARD-0002", with_key(kKey2));
  portal_incidents("alpha-corp", "GUARD-0002", with_key(kKey2));
  EXPECT_EQ(detail::scrypt_stats().runs, 3);
}

TEST_F(PortalAccessTest, ConcurrentFirstRequestsShareTheScryptSlots) {
  struct Case {
    const char* setting;
    int expected_peak_at_most;  // also the most runs: a waiter finds the key verified
  };
  for (const Case& c : std::vector<Case>{{"1", 1}, {"2", 2}, {"none", 4}}) {
    SCOPED_TRACE(c.setting);
    tby::testing::ScopedEnv slots("PORTAL_SCRYPT_CONCURRENCY", c.setting);
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        // A fresh memory per round is not possible across threads, so each
        // thread presents a key whose hash it has to check: GUARD-0003's.
        if (outcome([&] { portal_children("alpha-corp", "GUARD-0003", with_key(kKey3)); }) !=
            "ok") {
          ++failures;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_LE(detail::scrypt_stats().peak, c.expected_peak_at_most);
    EXPECT_GE(detail::scrypt_stats().runs, 1);
    EXPECT_LE(detail::scrypt_stats().runs, c.expected_peak_at_most);
    detail::reset_key_memory();
  }
}

}  // namespace
}  // namespace tby::portal
