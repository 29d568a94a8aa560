// The erasure receipt with no KMS or gateway endpoint: its own binary, so
// that no KMS client was ever cached in this process.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <optional>
#include <string>

#include "app/cloudhold/cloudhold.h"
#include "app/compliance/compliance.h"
#include "app/compliance/compliance_test_support.h"
#include "platform/text/encoding.h"

namespace tby::compliance {
namespace {

using testing_support::kCorp;

class LocalReceiptTest : public testing_support::ComplianceStoreTest {
 protected:
  void SetUp() override {
    // This must be in place before the base SetUp runs, so that the base already works in the
    // reduced environment. As a member it lasts until the fixture is destroyed, after TearDown.
    env_.emplace(nimbrel);
    ComplianceStoreTest::SetUp();
  }

 private:
  std::optional<cloudhold::testing_support::OnlyCoreServices> env_;
};

TEST_F(LocalReceiptTest, TheReceiptIsAnHmacUnderTheCurrentKey) {
  // A configured KMS would sign the receipt instead, and the checks below would be about the wrong
  // path.
  ASSERT_FALSE(cloudhold::is_configured("kms"));
  put_family("CHD-0001", "GUARD-0001");
  const std::string id = request_erasure(kCorp, "CHD-0001", "GUARD-0001", "Please",
                                         {.as_of = "2026-01-10T00:00:00Z"})["erasure_id"];
  const Value done = execute_erasure(kCorp, id, {.as_of = "2026-01-11T00:00:00Z"});
  EXPECT_EQ(done["shred_key_id"], "local-hmac");
  EXPECT_EQ(done["shred_algorithm"], "HMAC_SHA256");
  // The signed text is compact JSON with its keys in alphabetical order, and the moment is in
  // canonical form: the as_of given without a fraction appears here with six decimals.
  const std::string receipt = R"({"child_id":"CHD-0001","erasure_id":")" + id +
                              R"(","shredded_at":"2026-01-11T00:00:00.000000Z",)" +
                              R"("subject_ref":"SUBJ-CHD-0001"})";
  // The expected value is computed with the ring's current key, so the key must not rotate between
  // the execution and this line.
  const std::string key = cloudhold::detail::ring()->current_key();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(receipt.data()), receipt.size(), mac, &mac_len);
  // The local signature is stored as hex text of the raw MAC bytes.
  EXPECT_EQ(done["shred_signature"],
            platform::text::encode_hex(std::string(reinterpret_cast<char*>(mac), mac_len)));
}

}  // namespace
}  // namespace tby::compliance
