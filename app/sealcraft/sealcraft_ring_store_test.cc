// The key ring against nimbrel's Secrets Manager and KMS, with and without KMS.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "app/sealcraft/sealcraft.h"
#include "app/sealcraft/sealcraft_test_support.h"

namespace tby::sealcraft {
namespace {

using tby::testing::outcome;
using testing_support::refusal;
using testing_support::Services;

bool is_lower_hex64(const Value& v) {
  if (!v.is_string() || v.get<std::string>().size() != 64) return false;
  for (char c : v.get<std::string>()) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class RingStore : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    svc.nimbrel.reset();
    reset_keyring_cache();
  }
  void TearDown() override { reset_keyring_cache(); }
  bool with_kms() const { return GetParam(); }
  KeyRingPtr ensure() { return ensure_keyring(svc.secrets_fn(), svc.kms_fn(with_kms())); }
  KeyRingPtr rotate() { return rotate_keyring(svc.secrets_fn(), svc.kms_fn(with_kms())); }
  int64_t sm_calls(const char* op) { return svc.calls("secretsmanager", op); }

  Services svc;
};

INSTANTIATE_TEST_SUITE_P(Kms, RingStore, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "with_kms" : "without_kms"; });

TEST_P(RingStore, FirstUseCreatesV1ThenWritesV1AndV2) {
  int64_t creates = sm_calls("CreateSecret"), puts = sm_calls("PutSecretValue");
  int64_t decrypts = svc.calls("kms", "Decrypt");
  KeyRingPtr ring = ensure();
  EXPECT_EQ(ring->current_version(), "v2");
  ASSERT_EQ(ring->keys().size(), 2u);
  EXPECT_NE(ring->keys().at("v1"), ring->keys().at("v2"));
  EXPECT_EQ(sm_calls("CreateSecret") - creates, 1);
  EXPECT_EQ(sm_calls("PutSecretValue") - puts, 1);
  EXPECT_EQ(ensure(), ring) << "cached: the same ring";

  Value stored = svc.stored_payload();
  EXPECT_EQ(stored["current_version"], "v2");
  if (with_kms()) {
    EXPECT_EQ(svc.calls("kms", "Decrypt") - decrypts, 1) << "the wrap-and-open check";
    EXPECT_FALSE(stored["kms_key_id"].get<std::string>().empty());
    EXPECT_EQ(stored["kms_key_id"], ring->kms_key_id());
    EXPECT_EQ(stored["wrapped_keys"].size(), 2u);
    EXPECT_FALSE(stored.contains("keys")) << "plain keys never reach the secret";
  } else {
    EXPECT_EQ(stored["kms_key_id"], "");
    ASSERT_EQ(stored["keys"].size(), 2u);
    EXPECT_TRUE(is_lower_hex64(stored["keys"]["v1"]));
    EXPECT_TRUE(is_lower_hex64(stored["keys"]["v2"]));
    EXPECT_FALSE(stored.contains("wrapped_keys"));
  }

  // A second process (here: an emptied cache) reads the same keys, writing nothing.
  std::string sealed = encrypt_value("2019-04-12", *ring, "c1|children|CHD-0001|dob");
  reset_keyring_cache();
  decrypts = svc.calls("kms", "Decrypt");
  KeyRingPtr again = ensure();
  EXPECT_NE(again, ring);
  EXPECT_EQ(again->keys(), ring->keys());
  EXPECT_EQ(sm_calls("PutSecretValue") - puts, 1);
  if (with_kms()) {
    EXPECT_EQ(svc.calls("kms", "Decrypt") - decrypts, 2) << "one per version";
  }
  EXPECT_EQ(decrypt_value(sealed, *again, "c1|children|CHD-0001|dob"), "2019-04-12");
}

TEST_P(RingStore, StoredRingOfOneVersionIsRotatedOnceOnLoad) {
  KeyRing single("v1", KeyMap{{"v1", std::string(32, 'a')}});
  svc.store_payload(single.to_payload());
  int64_t puts = sm_calls("PutSecretValue");
  KeyRingPtr ring = ensure();
  EXPECT_EQ(ring->current_version(), "v2");
  EXPECT_EQ(ring->keys().at("v1"), std::string(32, 'a'));
  EXPECT_EQ(sm_calls("PutSecretValue") - puts, 1);
  EXPECT_EQ(svc.stored_payload()["current_version"], "v2");
}

TEST_P(RingStore, RotationTakesTheNextFreeLabel) {
  KeyMap gap{{"v1", std::string(32, 'a')}, {"v3", std::string(32, 'c')}};
  svc.store_payload(KeyRing("v3", gap).to_payload());
  EXPECT_EQ(rotate()->current_version(), "v4");

  KeyMap ten;
  for (int i = 1; i <= 10; ++i) ten["v" + std::to_string(i)] = std::string(32, static_cast<char>(i));
  svc.store_payload(KeyRing("v10", ten).to_payload());
  KeyRingPtr rotated = rotate();
  EXPECT_EQ(rotated->current_version(), "v11");
  EXPECT_EQ(rotated->keys().size(), 11u);
  EXPECT_EQ(ensure(), rotated) << "rotation replaces the cached ring";
  EXPECT_EQ(svc.stored_payload()["current_version"], "v11");
}

TEST_P(RingStore, RotatingAMissingSecretCreatesItFirst) {
  KeyRingPtr ring = rotate();
  EXPECT_EQ(ring->current_version(), "v3");
  EXPECT_EQ(ring->keys().size(), 3u);
  std::string token = hmac_token("c1", "guardian_email", "ann@example.com", *ring);
  KeyRingPtr next = rotate();
  EXPECT_EQ(next->current_version(), "v4");
  EXPECT_EQ(hmac_token("c1", "guardian_email", "ann@example.com", *next), token);
}

TEST_P(RingStore, SecretCreatedMeanwhileIsUsedAsStored) {
  // The first read misses the secret, which another process has just created
  // holding only v1: creation reports that it exists and the stored ring is used.
  svc.store_payload(KeyRing("v1", KeyMap{{"v1", std::string(32, 'a')}}).to_payload());
  svc.nimbrel.add_fault(
      refusal("secretsmanager", "GetSecretValue", 400, "ResourceNotFoundException"));
  int64_t puts = sm_calls("PutSecretValue");
  KeyRingPtr ring = ensure();
  EXPECT_EQ(ring->current_version(), "v1");
  EXPECT_EQ(ring->keys().size(), 1u);
  EXPECT_EQ(sm_calls("PutSecretValue") - puts, 0);
}

struct FailureCase {
  const char* name;
  const char* service;
  const char* operation;
  int count;
  int status;
  const char* code;
  bool with_kms;
  const char* expected;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::vector<FailureCase> failure_cases() {
  std::vector<FailureCase> base = {
      {"secret_read_unavailable", "secretsmanager", "GetSecretValue", 2, 500, "InternalFailure",
       false, "sim_unavailable"},
      {"secret_create_unavailable", "secretsmanager", "CreateSecret", 2, 503,
       "ServiceUnavailable", false, "sim_unavailable"},
      {"secret_write_unavailable", "secretsmanager", "PutSecretValue", 2, 500, "InternalFailure",
       false, "sim_unavailable"},
      {"secret_write_refused", "secretsmanager", "PutSecretValue", 1, 400,
       "LimitExceededException", false, "aws:LimitExceededException"},
      {"secret_read_timed_out", "secretsmanager", "GetSecretValue", 2, 400, "RequestTimeout",
       false, "sim_unavailable"},
  };
  std::vector<FailureCase> out;
  for (FailureCase c : base) {
    out.push_back(c);
    c.with_kms = true;
    out.push_back(c);
  }
  std::vector<FailureCase> kms_only = {
      {"alias_listing_unavailable", "kms", "ListAliases", 2, 500, "KMSInternalException", true,
       "sim_unavailable"},
      {"data_key_unavailable", "kms", "GenerateDataKey", 2, 500, "KMSInternalException", true,
       "sim_unavailable"},
      {"data_key_refused", "kms", "GenerateDataKey", 1, 400, "DisabledException", true,
       "aws:DisabledException"},
      {"wrap_check_refused", "kms", "Decrypt", 1, 400, "InvalidCiphertextException", true,
       "kms_decrypt_failed"},
      {"wrap_check_unavailable", "kms", "Decrypt", 2, 500, "KMSInternalException", true,
       "sim_unavailable"},
  };
  out.insert(out.end(), kms_only.begin(), kms_only.end());
  return out;
}

class RingStoreFailure : public ::testing::TestWithParam<FailureCase> {
 protected:
  void SetUp() override {
    svc.nimbrel.reset();
    reset_keyring_cache();
  }
  void TearDown() override { reset_keyring_cache(); }
  Services svc;
};

INSTANTIATE_TEST_SUITE_P(Faults, RingStoreFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) {
                           return std::string(info.param.name) +
                                  (info.param.with_kms ? "_with_kms" : "_without_kms");
                         });

TEST_P(RingStoreFailure, FirstLoadFailsWithItsCodeAndCachesNothing) {
  const FailureCase& c = GetParam();
  KmsFn kms_fn = svc.kms_fn(c.with_kms);
  svc.nimbrel.add_fault(refusal(c.service, c.operation, c.status, c.code, c.count));
  try {
    ensure_keyring(svc.secrets_fn(), kms_fn);
    FAIL() << "loaded despite the fault";
  } catch (const StoreUnavailable& e) {
    EXPECT_EQ(e.code(), c.expected);
    ASSERT_NE(e.cause(), nullptr) << "the service error stays attached";
    try {
      std::rethrow_exception(e.cause());
    } catch (const platform::aws::AwsError& aws) {
      EXPECT_EQ(aws.code(), c.code);
    }
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), c.expected);
  } catch (const platform::aws::AwsError& e) {
    EXPECT_EQ("aws:" + e.code(), c.expected);
  }
  svc.nimbrel.clear_faults();
  // Nothing half-made was cached; whatever was written is picked up.
  KeyRingPtr ring = ensure_keyring(svc.secrets_fn(), kms_fn);
  EXPECT_GE(ring->keys().size(), 2u);
  EXPECT_EQ(ensure_keyring(svc.secrets_fn(), kms_fn), ring);
}

TEST_P(RingStore, BrokenStoredRingIsRefusedAndNotCached) {
  svc.store_payload("{\"current_version\": \"v7\", \"kms_key_id\": \"\", \"keys\": {}}");
  EXPECT_EQ(outcome([&] { ensure(); }), "value:invalid_keyring_payload");
  EXPECT_EQ(outcome([&] { ensure(); }), "value:invalid_keyring_payload") << "read again, not cached";
  KeyMap two{{"v1", std::string(32, 'a')}, {"v2", std::string(32, 'b')}};
  svc.store_payload(KeyRing("v2", two).to_payload());
  EXPECT_EQ(ensure()->keys(), two);
}

TEST_P(RingStore, ConcurrentFirstUseLoadsOnce) {
  int64_t creates = sm_calls("CreateSecret"), reads = sm_calls("GetSecretValue");
  std::vector<KeyRingPtr> rings(4);
  std::vector<std::thread> threads;
  for (auto& slot : rings) threads.emplace_back([&] { slot = ensure(); });
  for (auto& t : threads) t.join();
  for (const auto& r : rings) EXPECT_EQ(r, rings[0]);
  EXPECT_EQ(sm_calls("CreateSecret") - creates, 1);
  // One miss and one read-back after the write.
  EXPECT_EQ(sm_calls("GetSecretValue") - reads, 2);
}

TEST_P(RingStore, ReloadsOnceForAVersionRotatedElsewhere) {
  KeyRingPtr mine = ensure();
  // Another process rotates the shared secret; this process still caches v1, v2.
  KeyMap keys = mine->keys();
  keys["v3"] = std::string(32, 'z');
  KeyRing theirs("v3", keys);
  svc.store_payload(theirs.to_payload());
  std::string sealed = encrypt_value("ann@example.com", theirs, "c1|guardians|GUARD-0001|email");
  EXPECT_EQ(outcome([&] { decrypt_value(sealed, *mine, "c1|guardians|GUARD-0001|email"); }),
            "value:unknown_key_version");
  if (with_kms()) {
    // A plain stored ring is read as it is even with KMS configured.
    EXPECT_EQ(decrypt_with_keyring(sealed, svc.secrets_fn(), svc.kms_fn(true),
                                   "c1|guardians|GUARD-0001|email"),
              "ann@example.com");
  } else {
    EXPECT_EQ(decrypt_with_keyring(sealed, svc.secrets_fn(), {}, "c1|guardians|GUARD-0001|email"),
              "ann@example.com");
  }
  EXPECT_EQ(ensure()->current_version(), "v3") << "the reloaded ring is cached";

  int64_t reads = sm_calls("GetSecretValue");
  std::string lost = "enc:v2:v9:" + sealed.substr(sealed.rfind(':') + 1);
  EXPECT_EQ(outcome([&] {
              decrypt_with_keyring(lost, svc.secrets_fn(), svc.kms_fn(with_kms()), "");
            }),
            "value:unknown_key_version");
  EXPECT_EQ(sm_calls("GetSecretValue") - reads, 1) << "one reload, then the refusal";
}

TEST_P(RingStore, RotationKeepsVersionsOnlyTheCacheStillHolds) {
  KeyRingPtr three = rotate();  // v1, v2, v3 stored and cached
  ASSERT_EQ(three->current_version(), "v3");
  std::string sealed = encrypt_value("x", *three);
  // Another process overwrote the secret with a ring that lacks our v3.
  KeyMap two{{"v1", three->keys().at("v1")}, {"v2", three->keys().at("v2")}};
  svc.store_payload(KeyRing("v2", two).to_payload());
  KeyRingPtr four = rotate();
  EXPECT_EQ(four->current_version(), "v4");
  EXPECT_EQ(four->keys().at("v3"), three->keys().at("v3"));
  reset_keyring_cache();
  EXPECT_EQ(decrypt_value(sealed, *ensure()), "x") << "v3 is back in the stored ring";
}

TEST_P(RingStore, RotationOverwrittenMeanwhileIsRedoneOnTop) {
  KeyRingPtr before = ensure();  // v1, v2
  KeyMap keys = before->keys();
  keys["v3"] = std::string(32, 't');
  KeyRing theirs("v3", keys);
  int64_t puts = sm_calls("PutSecretValue");
  // Our read-back after the write is held up; meanwhile another process
  // stores its own v3, overwriting ours.
  svc.nimbrel.add_fault(Value{{"service", "secretsmanager"}, {"operation", "GetSecretValue"},
                              {"count", 2}, {"action", "delay"}, {"delay_ms", 700}});
  std::thread other([&] {
    for (int i = 0; i < 500 && sm_calls("PutSecretValue") == puts; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    svc.store_payload(theirs.to_payload());
  });
  KeyRingPtr rotated = rotate();
  other.join();
  EXPECT_EQ(rotated->current_version(), "v4");
  EXPECT_EQ(rotated->keys().at("v3"), std::string(32, 't')) << "their version is kept";
  reset_keyring_cache();
  EXPECT_EQ(ensure()->keys(), rotated->keys()) << "and ours is the stored one";
}

// Wrapped rings need KMS, and a plain ring rotated once KMS is configured keeps
// its plain versions readable.
TEST(RingStoreKmsSwitch, WrappedRingNeedsKmsAndMixedRingsStayReadable) {
  Services svc;
  svc.nimbrel.reset();
  reset_keyring_cache();
  KeyRingPtr plain = ensure_keyring(svc.secrets_fn(), {});  // v1, v2 plain
  KeyRingPtr mixed = rotate_keyring(svc.secrets_fn(), svc.kms_fn(true));
  EXPECT_EQ(mixed->current_version(), "v3");
  Value stored = svc.stored_payload();
  EXPECT_EQ(stored["wrapped_keys"].size(), 1u);
  EXPECT_TRUE(stored["wrapped_keys"].contains("v3"));
  EXPECT_EQ(stored["keys"].size(), 2u);
  EXPECT_FALSE(stored["keys"].contains("v3")) << "the wrapped version's plain key stays out";

  reset_keyring_cache();
  KeyRingPtr reread = ensure_keyring(svc.secrets_fn(), svc.kms_fn(true));
  EXPECT_EQ(reread->keys(), mixed->keys());
  EXPECT_EQ(reread->keys().at("v1"), plain->keys().at("v1"));

  reset_keyring_cache();
  EXPECT_EQ(outcome([&] { ensure_keyring(svc.secrets_fn(), {}); }), "value:kms_unavailable");
  EXPECT_EQ(outcome([&] { ensure_keyring(svc.secrets_fn(), {}); }), "value:kms_unavailable")
      << "no fallback on a second try";
  reset_keyring_cache();
}

}  // namespace
}  // namespace tby::sealcraft
