// Receipt signatures: the local fallback (vectors from `openssl dgst -sha256
// -mac HMAC`), and ECDSA through nimbrel's KMS, checked with the key's public
// half through OpenSSL.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "app/sealcraft/sealcraft.h"
#include "app/sealcraft/sealcraft_internal.h"
#include "app/sealcraft/sealcraft_test_support.h"

namespace tby::sealcraft {
namespace {

using tby::testing::outcome;
using testing_support::kK1;
using testing_support::kK2;
using testing_support::refusal;
using testing_support::Services;

const std::string kReceipt = "{\"child_id\":\"CHD-0001\",\"erased\":true}";

bool verifies(const std::string& der_public_key, const std::string& message,
              const std::string& der_signature) {
  const auto* p = reinterpret_cast<const unsigned char*>(der_public_key.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der_public_key.size()));
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der_signature.data()),
                             der_signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST(SealcraftLocalSignature, HmacUnderTheCurrentKey) {
  KeyRing ring("v2", KeyMap{{"v1", kK1}, {"v2", kK2}});
  ReceiptSignature sig = kms_sign({}, kReceipt, ring);
  EXPECT_EQ(sig, (ReceiptSignature{"local-hmac", "HMAC_SHA256",
                                   "3ba6a5fe638e67aa166eabb1b832112117cd43563ccb7de85ce45eee93c9bc03"}));
  EXPECT_EQ(kms_sign({}, kReceipt, ring), sig) << "deterministic until the ring rotates";
  KeyRing rotated("v3", KeyMap{{"v1", kK1}, {"v2", kK2}, {"v3", std::string(32, 'q')}});
  EXPECT_NE(kms_sign({}, kReceipt, rotated).signature, sig.signature);
  EXPECT_EQ(ensure_signing_key({}), "");
}

TEST(SealcraftSignReply, BuildsTheRecordOrRefuses) {
  struct Case {
    const char* name;
    Value reply;
    std::string found_id;
    ReceiptSignature expected;  // unused when code is set
    const char* code;
  } cases[] = {
      {"all members", Value{{"Signature", "MEUCIQ=="}, {"KeyId", "arn:k1"}, {"SigningAlgorithm", "ECDSA_SHA_256"}},
       "k1", {"arn:k1", "ECDSA_SHA_256", "MEUCIQ=="}, nullptr},
      {"no key id: the id found", Value{{"Signature", "MEUCIQ=="}}, "k1",
       {"k1", "ECDSA_SHA_256", "MEUCIQ=="}, nullptr},
      {"no key id and none found: the alias", Value{{"Signature", "MEUCIQ=="}}, "",
       {"alias/tby-mar-custody-sign", "ECDSA_SHA_256", "MEUCIQ=="}, nullptr},
      {"no signature", Value{{"KeyId", "arn:k1"}}, "k1", {}, "runtime:kms_sign_failed"},
      {"empty signature", Value{{"Signature", ""}}, "k1", {}, "runtime:kms_sign_failed"},
      {"signature not base64", Value{{"Signature", "MEU CIQ=="}}, "k1", {}, "runtime:kms_sign_failed"},
      {"signature not text", Value{{"Signature", 12}}, "k1", {}, "runtime:kms_sign_failed"},
  };
  for (const auto& c : cases) {
    if (c.code) {
      EXPECT_EQ(outcome([&] { detail::signature_from_reply(c.reply, c.found_id); }), c.code)
          << c.name;
    } else {
      EXPECT_EQ(detail::signature_from_reply(c.reply, c.found_id), c.expected) << c.name;
    }
  }
}

class KmsSigning : public ::testing::Test {
 protected:
  void SetUp() override { svc.nimbrel.reset(); }
  Services svc;
  KeyRing ring{"v1", KeyMap{{"v1", kK1}}};
};

TEST_F(KmsSigning, FirstSignatureCreatesTheKeyThenReusesIt) {
  int64_t creates = svc.calls("kms", "CreateKey"), aliases = svc.calls("kms", "CreateAlias");
  ReceiptSignature sig = kms_sign(svc.kms_fn(true), kReceipt, ring);
  EXPECT_EQ(svc.calls("kms", "CreateKey") - creates, 1);
  EXPECT_EQ(svc.calls("kms", "CreateAlias") - aliases, 1);
  EXPECT_EQ(sig.signing_algorithm, "ECDSA_SHA_256");
  EXPECT_FALSE(sig.key_id.empty());

  Value meta = svc.kms->describe_key(Value{{"KeyId", std::string(KMS_SIGN_ALIAS)}})["KeyMetadata"];
  EXPECT_EQ(meta["KeyUsage"], "SIGN_VERIFY");
  EXPECT_EQ(meta.value("KeySpec", meta.value("CustomerMasterKeySpec", Value())), "ECC_NIST_P256");
  std::string kid = ensure_signing_key(svc.kms_fn(true));
  EXPECT_EQ(kid, meta["KeyId"].get<std::string>());

  Value pub = svc.kms->get_public_key(Value{{"KeyId", kid}});
  std::string der_key = *platform::text::decode_base64(pub["PublicKey"].get<std::string>());
  std::string der_sig = *platform::text::decode_base64(sig.signature);
  EXPECT_TRUE(verifies(der_key, kReceipt, der_sig));
  EXPECT_FALSE(verifies(der_key, kReceipt + " ", der_sig));

  ReceiptSignature second = kms_sign(svc.kms_fn(true), kReceipt, ring);
  EXPECT_EQ(svc.calls("kms", "CreateKey") - creates, 1) << "later calls create nothing";
  EXPECT_TRUE(verifies(der_key, kReceipt, *platform::text::decode_base64(second.signature)));
}

TEST_F(KmsSigning, AliasOnAnEncryptionKeyMakesANewSigningKeyEachTime) {
  std::string enc_id =
      svc.kms->create_key(Value{{"Description", "not for signing"}})["KeyMetadata"]["KeyId"];
  svc.kms->create_alias(
      Value{{"AliasName", std::string(KMS_SIGN_ALIAS)}, {"TargetKeyId", enc_id}});
  std::string first = ensure_signing_key(svc.kms_fn(true));
  std::string second = ensure_signing_key(svc.kms_fn(true));
  EXPECT_FALSE(first.empty());
  EXPECT_NE(first, second);
  EXPECT_NE(first, enc_id);
  Value meta = svc.kms->describe_key(Value{{"KeyId", std::string(KMS_SIGN_ALIAS)}})["KeyMetadata"];
  EXPECT_EQ(meta["KeyId"], enc_id) << "the alias keeps its target";
  EXPECT_EQ(svc.kms->describe_key(Value{{"KeyId", first}})["KeyMetadata"]["KeyUsage"], "SIGN_VERIFY");
}

TEST_F(KmsSigning, FailuresKeepTheirCodes) {
  struct Case {
    const char* name;
    const char* operation;
    int count;
    int status;
    const char* code;
    const char* expected;
  } cases[] = {
      // No signing key exists yet, so the first case reaches CreateKey.
      {"create unavailable", "CreateKey", 2, 503, "ServiceUnavailable", "unavailable:sim_unavailable"},
      {"describe unavailable", "DescribeKey", 2, 500, "KMSInternalException", "unavailable:sim_unavailable"},
      {"sign unavailable", "Sign", 2, 500, "KMSInternalException", "unavailable:sim_unavailable"},
      {"sign refused", "Sign", 1, 400, "KMSInvalidStateException", "aws:KMSInvalidStateException"},
      {"describe refused", "DescribeKey", 1, 400, "AccessDeniedException",
       "aws:AccessDeniedException"},
  };
  for (const auto& c : cases) {
    svc.nimbrel.clear_faults();
    svc.nimbrel.add_fault(refusal("kms", c.operation, c.status, c.code, c.count));
    EXPECT_EQ(outcome([&] { kms_sign(svc.kms_fn(true), kReceipt, ring); }), c.expected) << c.name;
  }
  svc.nimbrel.clear_faults();
  EXPECT_EQ(kms_sign(svc.kms_fn(true), kReceipt, ring).signing_algorithm, "ECDSA_SHA_256");
}

}  // namespace
}  // namespace tby::sealcraft
