// The store with only the table, object and secrets services configured: no
// KMS, SQS, SNS, EventBridge or SSM endpoint. Its own binary, so that no
// client of those services was ever cached in this process.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <optional>
#include <string>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "platform/text/encoding.h"

namespace tby::cloudhold {
namespace {

using testing_support::served_total;
using testing_support::StoreTest;

class UnconfiguredTest : public StoreTest {
 protected:
  void SetUp() override {
    env_.emplace(nimbrel);
    StoreTest::SetUp();
  }

 private:
  std::optional<testing_support::OnlyCoreServices> env_;
};

TEST_F(UnconfiguredTest, EventsGoNowhereWithoutAnError) {
  const Value entry = append_audit("alpha-corp", "erasure", "ERAS-0001", "owner", "request");
  emit_domain_event("alpha-corp", "compliance.failed", "ACT-0001", Value::object());
  EXPECT_TRUE(raw_row("audit_logs", "alpha-corp", "AUD-0001").is_object());
  EXPECT_EQ(entry["audit_id"], "AUD-0001");
  EXPECT_FALSE(sqs_queue_url().has_value());
  EXPECT_FALSE(sns_topic_arn().has_value());
  for (const char* service : {"sqs", "sns", "events", "ssm", "kms"}) {
    EXPECT_EQ(served_total(nimbrel, service), 0) << service;
  }
}

TEST_F(UnconfiguredTest, ReceiptsAreSignedLocallyAndKeysRotateWithoutKms) {
  const Value receipt = Value{{"subject", "CHD-0001"}, {"erased", true}};
  const sealcraft::ReceiptSignature sig = sign_receipt(receipt);
  EXPECT_EQ(sig.key_id, "local-hmac");
  EXPECT_EQ(sig.signing_algorithm, "HMAC_SHA256");

  // HMAC-SHA256 of the compact sorted bytes under the ring's current key.
  const std::string key = detail::ring()->current_key();
  const std::string bytes = R"({"erased":true,"subject":"CHD-0001"})";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), mac, &mac_len);
  EXPECT_EQ(sig.signature,
            platform::text::encode_hex(std::string(reinterpret_cast<char*>(mac), mac_len)));

  const std::string sealed = encrypt_pii("Ada");
  EXPECT_EQ(rotate_encryption_key(), "v3");
  EXPECT_EQ(decrypt_pii(sealed), "Ada");
  EXPECT_EQ(served_total(nimbrel, "kms"), 0);
}

}  // namespace
}  // namespace tby::cloudhold
