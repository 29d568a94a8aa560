// KMS through the AWS CLI: keys and aliases, data keys, and ECDSA P-256
// signatures checked with OpenSSL against the key's public half.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/text/encoding.h"
#include "tests/nimbrel_cli/cli_test.h"

namespace tby::testing {
namespace {

using platform::text::decode_base64;
using platform::text::encode_base64;

// Whether `signature` (DER) is an ECDSA-SHA256 signature of `message` under
// the DER SubjectPublicKeyInfo `spki`.
bool openssl_verifies(const std::string& spki, const std::string& message,
                      const std::string& signature) {
  const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool good = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(
                  ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                  reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return good;
}

std::string bytes_of(const Value& base64) {
  auto bytes = decode_base64(base64.get<std::string>());
  EXPECT_TRUE(bytes.has_value()) << base64;
  return bytes.value_or("");
}

class KmsCli : public CliTest {};

TEST_F(KmsCli, AliasesAndDataKeys) {
  Value key = ok({"kms", "create-key", "--description", "cli data keys"})["KeyMetadata"];
  std::string key_id = key["KeyId"];
  EXPECT_EQ(key["KeySpec"], "SYMMETRIC_DEFAULT");
  EXPECT_EQ(key["KeyUsage"], "ENCRYPT_DECRYPT");
  EXPECT_EQ(key["KeyState"], "Enabled");
  EXPECT_EQ(key["Enabled"], true);
  EXPECT_EQ(key["Arn"], "arn:aws:kms:us-east-1:000000000000:key/" + key_id);

  std::string alias = "alias/" + unique("cli-data");
  EXPECT_EQ(ok({"kms", "create-alias", "--alias-name", alias, "--target-key-id", key_id}),
            Value::object());
  refused({"kms", "create-alias", "--alias-name", alias, "--target-key-id", key_id},
          "AlreadyExistsException");
  Value listed = ok({"kms", "list-aliases"});
  Value found;
  for (const auto& a : listed["Aliases"]) {
    if (a["AliasName"] == alias) found = a;
  }
  ASSERT_TRUE(found.is_object()) << listed;
  EXPECT_EQ(found["TargetKeyId"], key_id);
  EXPECT_EQ(found["AliasArn"], "arn:aws:kms:us-east-1:000000000000:" + alias);
  EXPECT_EQ(ok({"kms", "describe-key", "--key-id", alias})["KeyMetadata"]["KeyId"], key_id);
  refused({"kms", "describe-key", "--key-id", "alias/cli-never-made"}, "NotFoundException");

  Value data_key = ok({"kms", "generate-data-key", "--key-id", alias, "--key-spec", "AES_256"});
  EXPECT_EQ(data_key["KeyId"], key["Arn"]);
  std::string plain = bytes_of(data_key["Plaintext"]);
  EXPECT_EQ(plain.size(), 32u);
  std::string blob = data_key["CiphertextBlob"];
  Value opened = ok({"kms", "decrypt", "--ciphertext-blob", blob});
  EXPECT_EQ(bytes_of(opened["Plaintext"]), plain);
  EXPECT_EQ(opened["KeyId"], key["Arn"]);

  std::string tampered = bytes_of(data_key["CiphertextBlob"]);
  tampered.back() = static_cast<char>(tampered.back() ^ 0x01);
  refused({"kms", "decrypt", "--ciphertext-blob", encode_base64(tampered)},
          "InvalidCiphertextException");
}

TEST_F(KmsCli, EcdsaSignaturesVerifyWithOpenSsl) {
  Value key = ok({"kms", "create-key", "--key-spec", "ECC_NIST_P256", "--key-usage",
                  "SIGN_VERIFY"})["KeyMetadata"];
  std::string key_id = key["KeyId"];
  EXPECT_EQ(key["KeySpec"], "ECC_NIST_P256");
  EXPECT_EQ(key["KeyUsage"], "SIGN_VERIFY");
  EXPECT_EQ(key["SigningAlgorithms"], Value::array({"ECDSA_SHA_256"}));

  std::string message = "attendance 2026-12-21: 14 children\n";
  Value signed_reply = ok({"kms", "sign", "--key-id", key_id, "--message", encode_base64(message),
                           "--message-type", "RAW", "--signing-algorithm", "ECDSA_SHA_256"});
  EXPECT_EQ(signed_reply["SigningAlgorithm"], "ECDSA_SHA_256");
  EXPECT_EQ(signed_reply["KeyId"], key["Arn"]);
  std::string signature = bytes_of(signed_reply["Signature"]);

  Value pub = ok({"kms", "get-public-key", "--key-id", key_id});
  EXPECT_EQ(pub["KeySpec"], "ECC_NIST_P256");
  EXPECT_EQ(pub["KeyUsage"], "SIGN_VERIFY");
  std::string spki = bytes_of(pub["PublicKey"]);
  EXPECT_TRUE(openssl_verifies(spki, message, signature));
  EXPECT_FALSE(openssl_verifies(spki, message + "!", signature));

  Value checked = ok({"kms", "verify", "--key-id", key_id, "--message", encode_base64(message),
                      "--message-type", "RAW", "--signing-algorithm", "ECDSA_SHA_256",
                      "--signature", signed_reply["Signature"].get<std::string>()});
  EXPECT_EQ(checked["SignatureValid"], true);

  // A signing key does not encrypt, and a data key's key does not sign.
  refused({"kms", "generate-data-key", "--key-id", key_id, "--key-spec", "AES_256"},
          "InvalidKeyUsageException");
  std::string symmetric = ok({"kms", "create-key"})["KeyMetadata"]["KeyId"];
  refused({"kms", "sign", "--key-id", symmetric, "--message", encode_base64(message),
           "--message-type", "RAW", "--signing-algorithm", "ECDSA_SHA_256"},
          "InvalidKeyUsageException");
}

}  // namespace
}  // namespace tby::testing
