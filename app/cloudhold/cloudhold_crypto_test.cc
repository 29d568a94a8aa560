#include <gtest/gtest.h>

#include <string>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "platform/text/encoding.h"
#include "tests/support/outcome.h"

namespace tby::cloudhold {
namespace {

using tby::testing::outcome;
using testing_support::served_calls;
using testing_support::StoreTest;

TEST(ReceiptBytes, SortedCompactAsciiJsonOrTheBytesThemselves) {
  struct Case {
    const char* name;
    Value payload;
    std::string bytes;
  };
  const Case cases[] = {
      {"keys sorted at every depth", Value::parse(R"({"b": {"d": 1, "c": [2, "x"]}, "a": null})"),
       R"({"a":null,"b":{"c":[2,"x"],"d":1}})"},
      {"same record, other order", Value::parse(R"({"a": null, "b": {"c": [2, "x"], "d": 1}})"),
       R"({"a":null,"b":{"c":[2,"x"],"d":1}})"},
      {"non-ASCII escaped", Value{{"name", "Zo\xc3\xab"}}, R"({"name":"Zo\u00eb"})"},
      {"bytes unchanged", Value::binary({'{', 0x00, 0xff}), std::string("{\0\xff", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(receipt_bytes(c.payload), c.bytes) << c.name;
}

class CryptoTest : public StoreTest {
 protected:
  Value kms_call(const std::string& op, const Value& request) {
    return platform::aws::Kms(nimbrel.config()).call(op, request);
  }
};

TEST_F(CryptoTest, SealedFieldsOpenOnlyWithTheirAssociatedData) {
  const std::string plain = encrypt_pii("Ada Lovelace");
  EXPECT_EQ(decrypt_pii(plain), "Ada Lovelace");
  const std::string bound = encrypt_pii("2019-04-01", "alpha-corp|children|CHD-0001|dob");
  EXPECT_EQ(decrypt_pii(bound, "alpha-corp|children|CHD-0001|dob"), "2019-04-01");

  struct Case {
    const char* name;
    std::string ciphertext;
    const char* aad;
    const char* code;
  };
  const Case cases[] = {
      {"aad missing", bound, "", "value:decryption_failed"},
      {"aad of another field", bound, "alpha-corp|children|CHD-0001|name",
       "value:decryption_failed"},
      {"aad where none was used", plain, "x", "value:decryption_failed"},
      {"not sealed", "Ada Lovelace", "", "value:invalid_ciphertext"},
      {"unknown version", "enc:v2:v99:AAAA", "", "value:unknown_key_version"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { decrypt_pii(c.ciphertext, c.aad); }), c.code) << c.name;
  }
}

TEST_F(CryptoTest, TokensSurviveRotationAndOldFieldsStillOpen) {
  const std::string token = hmac_token("alpha-corp", "guardian_email", "ada@example.org");
  EXPECT_EQ(token, hmac_hex("alpha-corp|guardian_email|ada@example.org"));
  EXPECT_EQ(token.size(), 64u);
  const std::string sealed = encrypt_pii("Ada");
  const std::string version_before = sealcraft::sealed_key_version(sealed);

  const std::string rotated = rotate_encryption_key();
  EXPECT_NE(rotated, version_before);
  EXPECT_EQ(sealcraft::sealed_key_version(encrypt_pii("Ada")), rotated);
  EXPECT_EQ(decrypt_pii(sealed), "Ada");
  EXPECT_EQ(hmac_token("alpha-corp", "guardian_email", "ada@example.org"), token);
  EXPECT_NE(hmac_token("alpha-corp", "guardian_pin", "ada@example.org"), token);
  EXPECT_EQ(store.hmac_token("alpha-corp", "guardian_email", "ada@example.org"), token);
}

TEST_F(CryptoTest, SealingBeforeAnyDataOperationProvisionsNoTable) {
  TBY_NIMBREL_ONLY();
  encrypt_pii("Ada");
  EXPECT_FALSE(is_ready());
  EXPECT_EQ(served_calls(nimbrel, "dynamodb", "CreateTable"), 0);
  EXPECT_EQ(served_calls(nimbrel, "dynamodb", "ListTables"), 0);
  EXPECT_EQ(served_calls(nimbrel, "s3", "CreateBucket"), 0);
}

TEST_F(CryptoTest, ReceiptsAreSignedByTheKmsKeyOverTheirBytes) {
  const Value receipt = Value::parse(R"({"subject": "CHD-0001", "erased": ["name", "dob"]})");
  const Value payloads[] = {receipt, Value::binary({0x01, 0x02, 0xfe})};
  for (const Value& payload : payloads) {
    const sealcraft::ReceiptSignature sig = sign_receipt(payload);
    EXPECT_EQ(sig.signing_algorithm, "ECDSA_SHA_256");
    ASSERT_FALSE(sig.key_id.empty());
    EXPECT_NE(sig.key_id, "local-hmac");
    const Value verdict = kms_call(
        "Verify", Value{{"KeyId", sig.key_id},
                        {"Message", platform::text::encode_base64(receipt_bytes(payload))},
                        {"MessageType", "RAW"},
                        {"Signature", sig.signature},
                        {"SigningAlgorithm", "ECDSA_SHA_256"}});
    EXPECT_EQ(verdict["SignatureValid"], true) << payload.dump();
  }
  EXPECT_EQ(store.sign_receipt(receipt).key_id, sign_receipt(receipt).key_id);
}

TEST_F(CryptoTest, UnwritableReceiptFailsBeforeAnyServiceCall) {
  Value receipt = Value::object();
  receipt["blob"] = Value::binary({0x01});
  const int64_t before = served_calls(nimbrel, "kms", "Sign") +
                         served_calls(nimbrel, "secretsmanager", "GetSecretValue");
  EXPECT_EQ(outcome([&] { sign_receipt(receipt); }), "type:unsupported_json_type:bytes");
  EXPECT_THROW(sign_receipt(receipt), WrongType);
  EXPECT_EQ(served_calls(nimbrel, "kms", "Sign") +
                served_calls(nimbrel, "secretsmanager", "GetSecretValue"),
            before);
}

}  // namespace
}  // namespace tby::cloudhold
