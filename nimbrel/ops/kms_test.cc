#include "nimbrel/ops/kms.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>

#include "nimbrel/ops/service_test_util.h"
#include "nimbrel/ops/service_util.h"

namespace nimbrel::kms {
namespace {

using testing::error_code;

class KmsTest : public ::testing::Test {
 protected:
  testing::ServiceHarness h{create_schema};
  Call c = h.call();

  std::string new_key(std::string spec = "SYMMETRIC_DEFAULT",
                      std::string usage = "ENCRYPT_DECRYPT") {
    return create_key(h.ctx, c,
                      Value{{"KeySpec", spec}, {"KeyUsage", usage}})["KeyMetadata"]["KeyId"]
        .get<std::string>();
  }
  std::string arn(const std::string& id) { return "arn:aws:kms:us-east-1:000000000000:key/" + id; }
};

TEST_F(KmsTest, CreateKeyReturnsMetadataOfEachKind) {
  Value sym = create_key(h.ctx, c, Value{{"Description", "roster"}})["KeyMetadata"];
  EXPECT_TRUE(svc::looks_like_uuid(sym["KeyId"].get<std::string>()));
  EXPECT_EQ(sym["Arn"], arn(sym["KeyId"]));
  EXPECT_EQ(sym["AWSAccountId"], "000000000000");
  EXPECT_EQ(sym["Description"], "roster");
  EXPECT_EQ(sym["KeyState"], "Enabled");
  EXPECT_EQ(sym["Enabled"], true);
  EXPECT_EQ(sym["KeySpec"], "SYMMETRIC_DEFAULT");
  EXPECT_EQ(sym["CustomerMasterKeySpec"], "SYMMETRIC_DEFAULT");
  EXPECT_EQ(sym["KeyUsage"], "ENCRYPT_DECRYPT");
  EXPECT_EQ(sym["Origin"], "AWS_KMS");
  EXPECT_EQ(sym["KeyManager"], "CUSTOMER");
  EXPECT_TRUE(sym["CreationDate"].is_number());
  EXPECT_EQ(sym["EncryptionAlgorithms"], Value::array({"SYMMETRIC_DEFAULT"}));

  Value ec = create_key(
      h.ctx, c, Value{{"KeySpec", "ECC_NIST_P256"}, {"KeyUsage", "SIGN_VERIFY"}})["KeyMetadata"];
  EXPECT_EQ(ec["KeySpec"], "ECC_NIST_P256");
  EXPECT_EQ(ec["KeyUsage"], "SIGN_VERIFY");
  EXPECT_EQ(ec["SigningAlgorithms"], Value::array({"ECDSA_SHA_256"}));
  EXPECT_FALSE(ec.contains("EncryptionAlgorithms"));
}

TEST_F(KmsTest, CreateKeyRefusesBadSpecs) {
  struct Case {
    const char* name;
    Value request;
    const char* code;
  } cases[] = {
      {"symmetric sign",
       {{"KeySpec", "SYMMETRIC_DEFAULT"}, {"KeyUsage", "SIGN_VERIFY"}},
       "ValidationException"},
      {"ec default usage", {{"KeySpec", "ECC_NIST_P256"}}, "ValidationException"},
      {"unknown spec", {{"KeySpec", "AES_999"}}, "ValidationException"},
      {"unknown usage", {{"KeyUsage", "SHRED"}}, "ValidationException"},
      {"rsa",
       {{"KeySpec", "RSA_2048"}, {"KeyUsage", "SIGN_VERIFY"}},
       "UnsupportedOperationException"},
      {"spec not a string", {{"KeySpec", 5}}, "ValidationException"},
      {"long description", {{"Description", std::string(8193, 'd')}}, "ValidationException"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_code([&] { create_key(h.ctx, c, tc.request); }), tc.code) << tc.name;
  }
}

TEST_F(KmsTest, DescribeKeyFindsKeyByEveryName) {
  std::string id = new_key();
  create_alias(h.ctx, c, Value{{"AliasName", "alias/children"}, {"TargetKeyId", id}});
  for (const std::string& ref :
       {id, arn(id), std::string("alias/children"),
        std::string("arn:aws:kms:us-east-1:000000000000:alias/children")}) {
    EXPECT_EQ(describe_key(h.ctx, c, Value{{"KeyId", ref}})["KeyMetadata"]["KeyId"], id) << ref;
  }
}

TEST_F(KmsTest, DescribeKeyErrors) {
  std::string id = new_key();
  struct Case {
    std::string ref;
    const char* code;
  } cases[] = {
      {"00000000-0000-4000-8000-000000000000", "NotFoundException"},
      {"alias/missing", "NotFoundException"},
      {"arn:aws:kms:eu-west-1:000000000000:key/" + id, "NotFoundException"},
      {"arn:aws:kms:us-east-1:111111111111:key/" + id, "NotFoundException"},
      {"", "ValidationException"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_code([&] {
                describe_key(h.ctx, c, Value{{"KeyId", tc.ref}});
              }),
              tc.code)
        << tc.ref;
  }
  EXPECT_EQ(error_code([&] { describe_key(h.ctx, c, Value::object()); }), "ValidationException");
  // Keys are regional: the same id is unknown in another region.
  Call other = h.call("", "eu-west-1");
  EXPECT_EQ(error_code([&] {
              describe_key(h.ctx, other, Value{{"KeyId", id}});
            }),
            "NotFoundException");
}

TEST_F(KmsTest, CreateAliasErrors) {
  std::string id = new_key();
  create_alias(h.ctx, c, Value{{"AliasName", "alias/taken"}, {"TargetKeyId", id}});
  struct Case {
    const char* name;
    std::string alias;
    std::string target;
    const char* code;
  } cases[] = {
      {"duplicate", "alias/taken", id, "AlreadyExistsException"},
      {"no prefix", "children", id, "InvalidAliasNameException"},
      {"bare prefix", "alias/", id, "InvalidAliasNameException"},
      {"reserved", "alias/aws/s3", id, "InvalidAliasNameException"},
      {"bad characters", "alias/a b", id, "ValidationException"},
      {"unknown target", "alias/new", "00000000-0000-4000-8000-000000000000", "NotFoundException"},
      {"alias as target", "alias/new", "alias/taken", "ValidationException"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_code([&] {
                create_alias(h.ctx, c, Value{{"AliasName", tc.alias}, {"TargetKeyId", tc.target}});
              }),
              tc.code)
        << tc.name;
  }
  // The refused duplicate left the original target in place.
  EXPECT_EQ(describe_key(h.ctx, c, Value{{"KeyId", "alias/taken"}})["KeyMetadata"]["KeyId"], id);
}

TEST_F(KmsTest, ListAliasesPagesAndFilters) {
  std::string a = new_key();
  std::string b = new_key();
  for (const char* name : {"alias/c", "alias/a"}) {
    create_alias(h.ctx, c, Value{{"AliasName", name}, {"TargetKeyId", a}});
  }
  create_alias(h.ctx, c, Value{{"AliasName", "alias/b"}, {"TargetKeyId", b}});

  std::vector<std::string> seen;
  Value request{{"Limit", 2}};
  for (int page = 0; page < 5; ++page) {
    Value reply = list_aliases(h.ctx, c, request);
    for (const auto& alias : reply["Aliases"]) seen.push_back(alias["AliasName"]);
    if (!reply["Truncated"].get<bool>()) break;
    request["Marker"] = reply["NextMarker"];
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"alias/a", "alias/b", "alias/c"}));

  Value only_b = list_aliases(h.ctx, c, Value{{"KeyId", b}})["Aliases"];
  ASSERT_EQ(only_b.size(), 1u);
  EXPECT_EQ(only_b[0]["AliasName"], "alias/b");
  EXPECT_EQ(only_b[0]["AliasArn"], "arn:aws:kms:us-east-1:000000000000:alias/b");
  EXPECT_EQ(only_b[0]["TargetKeyId"], b);

  EXPECT_EQ(error_code([&] {
              list_aliases(h.ctx, c, Value{{"Limit", 0}});
            }),
            "ValidationException");
  EXPECT_EQ(error_code([&] {
              list_aliases(h.ctx, c, Value{{"Marker", "bm9wZQ=="}});
            }),
            "InvalidMarkerException");
}

TEST_F(KmsTest, DataKeyDecryptsToTheSamePlaintext) {
  std::string id = new_key();
  create_alias(h.ctx, c, Value{{"AliasName", "alias/data"}, {"TargetKeyId", id}});
  Value dk = generate_data_key(h.ctx, c, Value{{"KeyId", "alias/data"}, {"KeySpec", "AES_256"}});
  EXPECT_EQ(dk["KeyId"], arn(id));
  auto plaintext = decode_base64(dk["Plaintext"].get<std::string>());
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(plaintext->size(), 32u);
  // The blob names its key, so Decrypt needs no KeyId.
  Value out = decrypt(h.ctx, c, Value{{"CiphertextBlob", dk["CiphertextBlob"]}});
  EXPECT_EQ(out["Plaintext"], dk["Plaintext"]);
  EXPECT_EQ(out["KeyId"], arn(id));
  EXPECT_EQ(out["EncryptionAlgorithm"], "SYMMETRIC_DEFAULT");
  // A matching KeyId in any of its forms is accepted.
  EXPECT_EQ(decrypt(h.ctx, c,
                    Value{{"CiphertextBlob", dk["CiphertextBlob"]},
                          {"KeyId", "alias/data"}})["Plaintext"],
            dk["Plaintext"]);

  Value sized =
      generate_data_key_without_plaintext(h.ctx, c, Value{{"KeyId", id}, {"NumberOfBytes", 7}});
  EXPECT_FALSE(sized.contains("Plaintext"));
  auto seven = decrypt(h.ctx, c, Value{{"CiphertextBlob", sized["CiphertextBlob"]}});
  EXPECT_EQ(decode_base64(seven["Plaintext"].get<std::string>())->size(), 7u);
}

TEST_F(KmsTest, GenerateDataKeyErrors) {
  std::string sym = new_key();
  std::string ec = new_key("ECC_NIST_P256", "SIGN_VERIFY");
  struct Case {
    const char* name;
    Value request;
    const char* code;
  } cases[] = {
      {"sign key", {{"KeyId", ec}, {"KeySpec", "AES_256"}}, "InvalidKeyUsageException"},
      {"no size", {{"KeyId", sym}}, "ValidationException"},
      {"both sizes",
       {{"KeyId", sym}, {"KeySpec", "AES_256"}, {"NumberOfBytes", 32}},
       "ValidationException"},
      {"too many bytes", {{"KeyId", sym}, {"NumberOfBytes", 1025}}, "ValidationException"},
      {"bad spec", {{"KeyId", sym}, {"KeySpec", "AES_512"}}, "ValidationException"},
      {"unknown key", {{"KeyId", "alias/none"}, {"KeySpec", "AES_256"}}, "NotFoundException"},
      {"no key", {{"KeySpec", "AES_256"}}, "ValidationException"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_code([&] { generate_data_key(h.ctx, c, tc.request); }), tc.code) << tc.name;
  }
}

TEST_F(KmsTest, DecryptRefusesAlteredOrForeignBlobs) {
  std::string id = new_key();
  std::string other = new_key();
  Value enc = encrypt(h.ctx, c,
                      Value{{"KeyId", id},
                            {"Plaintext", encode_base64("ratio 1:4")},
                            {"EncryptionContext", {{"corp", "c1"}, {"room", "r2"}}}});
  std::string blob = *decode_base64(enc["CiphertextBlob"].get<std::string>());
  auto altered = [&](size_t at) {
    std::string b = blob;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return encode_base64(b);
  };
  std::string other_id_blob = blob;
  other_id_blob.replace(1, 36, other);
  struct Case {
    const char* name;
    Value request;
    const char* code;
  } cases[] = {
      {"flipped ciphertext",
       {{"CiphertextBlob", altered(blob.size() - 20)},
        {"EncryptionContext", {{"corp", "c1"}, {"room", "r2"}}}},
       "InvalidCiphertextException"},
      {"flipped nonce",
       {{"CiphertextBlob", altered(40)}, {"EncryptionContext", {{"corp", "c1"}, {"room", "r2"}}}},
       "InvalidCiphertextException"},
      {"other key id in blob",
       {{"CiphertextBlob", encode_base64(other_id_blob)},
        {"EncryptionContext", {{"corp", "c1"}, {"room", "r2"}}}},
       "InvalidCiphertextException"},
      {"truncated",
       {{"CiphertextBlob", encode_base64(blob.substr(0, 40))}},
       "InvalidCiphertextException"},
      {"garbage",
       {{"CiphertextBlob", encode_base64(std::string(80, 'x'))}},
       "InvalidCiphertextException"},
      {"missing context",
       {{"CiphertextBlob", enc["CiphertextBlob"]}},
       "InvalidCiphertextException"},
      {"other context",
       {{"CiphertextBlob", enc["CiphertextBlob"]},
        {"EncryptionContext", {{"corp", "c2"}, {"room", "r2"}}}},
       "InvalidCiphertextException"},
      {"wrong KeyId",
       {{"CiphertextBlob", enc["CiphertextBlob"]},
        {"KeyId", other},
        {"EncryptionContext", {{"corp", "c1"}, {"room", "r2"}}}},
       "IncorrectKeyException"},
      {"not base64", {{"CiphertextBlob", "***"}}, "ValidationException"},
      {"no blob", Value::object(), "ValidationException"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_code([&] { decrypt(h.ctx, c, tc.request); }), tc.code) << tc.name;
  }
  // Context key order does not matter.
  Value ok = decrypt(h.ctx, c,
                     Value{{"CiphertextBlob", enc["CiphertextBlob"]},
                           {"EncryptionContext", {{"room", "r2"}, {"corp", "c1"}}}});
  EXPECT_EQ(*decode_base64(ok["Plaintext"].get<std::string>()), "ratio 1:4");
}

TEST_F(KmsTest, EncryptLimitsAndDisabledKeys) {
  std::string id = new_key();
  EXPECT_EQ(error_code([&] {
              encrypt(
                  h.ctx, c,
                  Value{{"KeyId", id}, {"Plaintext", encode_base64(std::string(4097, 'p'))}});
            }),
            "ValidationException");
  Value enc = encrypt(
      h.ctx, c, Value{{"KeyId", id}, {"Plaintext", encode_base64(std::string(4096, 'p'))}});
  disable_key(h.ctx, c, Value{{"KeyId", id}});
  EXPECT_EQ(describe_key(h.ctx, c, Value{{"KeyId", id}})["KeyMetadata"]["KeyState"], "Disabled");
  EXPECT_EQ(error_code([&] {
              decrypt(h.ctx, c, Value{{"CiphertextBlob", enc["CiphertextBlob"]}});
            }),
            "DisabledException");
  EXPECT_EQ(error_code([&] {
              generate_data_key(h.ctx, c, Value{{"KeyId", id}, {"KeySpec", "AES_256"}});
            }),
            "DisabledException");
  enable_key(h.ctx, c, Value{{"KeyId", id}});
  EXPECT_NO_THROW(decrypt(h.ctx, c, Value{{"CiphertextBlob", enc["CiphertextBlob"]}}));
}

// Checks a DER ECDSA signature with OpenSSL alone, from GetPublicKey's DER key.
bool openssl_verifies(const std::string& spki_der, const std::string& message,
                      const std::string& signature) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki_der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_der.size()));
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(
                md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

TEST_F(KmsTest, SignaturesVerifyOutsideWithThePublicKey) {
  std::string id = new_key("ECC_NIST_P256", "SIGN_VERIFY");
  Value pub = get_public_key(h.ctx, c, Value{{"KeyId", id}});
  EXPECT_EQ(pub["KeySpec"], "ECC_NIST_P256");
  EXPECT_EQ(pub["KeyUsage"], "SIGN_VERIFY");
  EXPECT_EQ(pub["SigningAlgorithms"], Value::array({"ECDSA_SHA_256"}));
  std::string spki = *decode_base64(pub["PublicKey"].get<std::string>());

  std::string message = "invoice 2026-12 corp c1";
  Value raw = sign(h.ctx, c,
                   Value{{"KeyId", id},
                         {"Message", encode_base64(message)},
                         {"MessageType", "RAW"},
                         {"SigningAlgorithm", "ECDSA_SHA_256"}});
  EXPECT_EQ(raw["KeyId"], arn(id));
  EXPECT_EQ(raw["SigningAlgorithm"], "ECDSA_SHA_256");
  std::string sig = *decode_base64(raw["Signature"].get<std::string>());
  EXPECT_EQ(static_cast<unsigned char>(sig[0]), 0x30);  // a DER SEQUENCE
  EXPECT_TRUE(openssl_verifies(spki, message, sig));
  EXPECT_FALSE(openssl_verifies(spki, message + ".", sig));

  // DIGEST signs the given SHA-256 as it is: same check outside.
  Value dig = sign(h.ctx, c,
                   Value{{"KeyId", id},
                         {"Message", encode_base64(sha256(message))},
                         {"MessageType", "DIGEST"},
                         {"SigningAlgorithm", "ECDSA_SHA_256"}});
  EXPECT_TRUE(
      openssl_verifies(spki, message, *decode_base64(dig["Signature"].get<std::string>())));

  Value good = verify(h.ctx, c,
                      Value{{"KeyId", id},
                            {"Message", encode_base64(message)},
                            {"Signature", raw["Signature"]},
                            {"SigningAlgorithm", "ECDSA_SHA_256"}});
  EXPECT_EQ(good["SignatureValid"], true);
  EXPECT_EQ(error_code([&] {
              verify(h.ctx, c,
                     Value{{"KeyId", id},
                           {"Message", encode_base64("tampered")},
                           {"Signature", raw["Signature"]},
                           {"SigningAlgorithm", "ECDSA_SHA_256"}});
            }),
            "KMSInvalidSignatureException");
}

TEST_F(KmsTest, SignErrors) {
  std::string sym = new_key();
  std::string ec = new_key("ECC_NIST_P256", "SIGN_VERIFY");
  std::string msg = encode_base64("m");
  struct Case {
    const char* name;
    Value request;
    const char* code;
  } cases[] = {
      {"symmetric key",
       {{"KeyId", sym}, {"Message", msg}, {"SigningAlgorithm", "ECDSA_SHA_256"}},
       "InvalidKeyUsageException"},
      {"other algorithm",
       {{"KeyId", ec}, {"Message", msg}, {"SigningAlgorithm", "ECDSA_SHA_384"}},
       "InvalidKeyUsageException"},
      {"unknown algorithm",
       {{"KeyId", ec}, {"Message", msg}, {"SigningAlgorithm", "MD5"}},
       "ValidationException"},
      {"no algorithm", {{"KeyId", ec}, {"Message", msg}}, "ValidationException"},
      {"message too long",
       {{"KeyId", ec},
        {"Message", encode_base64(std::string(4097, 'm'))},
        {"SigningAlgorithm", "ECDSA_SHA_256"}},
       "ValidationException"},
      {"short digest",
       {{"KeyId", ec},
        {"Message", msg},
        {"MessageType", "DIGEST"},
        {"SigningAlgorithm", "ECDSA_SHA_256"}},
       "ValidationException"},
      {"unknown message type",
       {{"KeyId", ec},
        {"Message", msg},
        {"MessageType", "HASHED"},
        {"SigningAlgorithm", "ECDSA_SHA_256"}},
       "ValidationException"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_code([&] { sign(h.ctx, c, tc.request); }), tc.code) << tc.name;
  }
  EXPECT_EQ(error_code([&] {
              get_public_key(h.ctx, c, Value{{"KeyId", sym}});
            }),
            "UnsupportedOperationException");
}

TEST(KmsDurability, KeysSurviveReopeningTheDatabase) {
  auto dir = std::filesystem::temp_directory_path() /
             ("nimbrel-kms-" + encode_hex(svc::random_bytes(6)));
  Value enc;
  Value sig_key;
  {
    testing::ServiceHarness h{create_schema, dir.string()};
    Call c = h.call();
    std::string id = create_key(h.ctx, c, Value::object())["KeyMetadata"]["KeyId"];
    create_alias(h.ctx, c, Value{{"AliasName", "alias/kept"}, {"TargetKeyId", id}});
    enc = encrypt(h.ctx, c, Value{{"KeyId", id}, {"Plaintext", encode_base64("kept")}});
  }
  {
    testing::ServiceHarness h{create_schema, dir.string()};
    Call c = h.call();
    Value out = decrypt(h.ctx, c,
                        Value{{"CiphertextBlob", enc["CiphertextBlob"]}, {"KeyId", "alias/kept"}});
    EXPECT_EQ(*decode_base64(out["Plaintext"].get<std::string>()), "kept");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel::kms
