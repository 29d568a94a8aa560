// Sealed fields, keyed tokens and secret hashes.
//
// Where the vectors come from (none from this module):
//   sealed texts: python3 cryptography's AESGCM with the nonce 00..0b;
//   tokens and local signatures: `openssl dgst -sha256 -mac HMAC -macopt hexkey:..`;
//   scrypt digests: `openssl kdf ... SCRYPT`, cross-checked with python3 hashlib.scrypt.
// Sealing output is opened here with OpenSSL EVP called directly.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/sealcraft/sealcraft.h"
#include "app/sealcraft/sealcraft_test_support.h"

namespace tby::sealcraft {
namespace {

using tby::testing::outcome;
using testing_support::kK1;
using testing_support::kK2;

const std::string kK3 = std::string(32, '\x5a');

KeyRing ring12() { return KeyRing("v2", KeyMap{{"v1", kK1}, {"v2", kK2}}); }

// Opens a sealed field without the module: split, EVP base64, EVP AES-GCM.
std::optional<std::string> independent_open(const std::string& sealed, const std::string& key,
                                            const std::string& aad) {
  std::string prefix = "enc:v2:";
  if (sealed.rfind(prefix, 0) != 0) return std::nullopt;
  auto colon = sealed.find(':', prefix.size());
  std::string b64 = sealed.substr(colon + 1);
  std::vector<unsigned char> raw(b64.size());
  int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  if (b64.size() >= 1 && b64[b64.size() - 1] == '=') --n;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') --n;
  if (n < 28) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(n - 28, '\0');
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), raw.data()) == 1;
  if (ok && !aad.empty()) {
    ok = EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                           static_cast<int>(aad.size())) == 1;
  }
  if (ok && !out.empty()) {
    ok = EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                           raw.data() + 12, n - 28) == 1;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, raw.data() + n - 16) == 1 &&
       EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + out.size(), &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// Sealed under the ring12 keys by python3 cryptography (nonce 000102..0b).
const char* kDobV2 = "enc:v2:v2:AAECAwQFBgcICQoLbmJsnmcF38GNy/bT3E4xZj7ibofNAscH00M=";
const char* kDobAad = "c1|children|CHD-0001|dob";
const char* kEmptyV1 = "enc:v2:v1:AAECAwQFBgcICQoL9MLbHcOIBaN7khccXQqBzA==";
const char* kNameV2 = "enc:v2:v2:AAECAwQFBgcICQoLBj2eDGrFdGANOOmzg/ncRPVc7Onolv3/Bg==";
const char* kNameAad = "c1|guardians|GUARD-0007|name";

TEST(SealcraftOpen, OpensIndependentlySealedVectors) {
  struct Case {
    const char* name;
    const char* sealed;
    const char* aad;
    std::string plain;
  } cases[] = {
      {"date under v2 with aad", kDobV2, kDobAad, "2019-04-12"},
      {"empty text under v1 without aad", kEmptyV1, "", ""},
      {"non-ascii under v2", kNameV2, kNameAad, "Zo\xc3\xab \xf0\x9f\x8c\xb1"},
  };
  KeyRing ring = ring12();
  for (const auto& c : cases) {
    EXPECT_EQ(decrypt_value(std::string_view(c.sealed), ring, c.aad), c.plain) << c.name;
  }
}

TEST(SealcraftSeal, FormOpensIndependentlyAndAgain) {
  KeyRing ring = ring12();
  const std::string inputs[] = {"", "2019-04-12", "Zo\xc3\xab \xf0\x9f\x8c\xb1",
                                std::string(1000, 'x')};
  for (const std::string& plain : inputs) {
    std::string sealed = encrypt_value(plain, ring, kDobAad);
    ASSERT_EQ(sealed.rfind("enc:v2:v2:", 0), 0u) << sealed;
    std::size_t payload_len = sealed.size() - std::string("enc:v2:v2:").size();
    EXPECT_EQ(payload_len, 4 * ((28 + plain.size() + 2) / 3)) << plain.size();
    EXPECT_EQ(independent_open(sealed, kK2, kDobAad), plain);
    EXPECT_EQ(decrypt_value(sealed, ring, kDobAad), plain);
    EXPECT_NE(encrypt_value(plain, ring, kDobAad), sealed) << "nonce must be fresh";
  }
  EXPECT_EQ(encrypt_value("", ring).size(), std::string("enc:v2:v2:").size() + 40);
  // Empty aad means no associated data, on both sides.
  std::string no_aad = encrypt_value("x", ring);
  EXPECT_EQ(independent_open(no_aad, kK2, ""), "x");
  EXPECT_EQ(decrypt_value(no_aad, ring, ""), "x");
}

TEST(SealcraftOpen, RefusesWithItsCode) {
  std::string v2_payload = std::string(kDobV2).substr(10);
  std::string flipped = kDobV2;
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  // 27 bytes: 36 characters, one "=".
  std::string short27 = "enc:v2:v2:" + std::string(35, 'A') + "=";
  struct Case {
    const char* name;
    std::string text;
    std::string aad;
    const char* code;
  } cases[] = {
      {"unsealed text", "2019-04-12", "", "value:invalid_ciphertext"},
      {"prefix alone", "enc:v2:", "", "value:invalid_ciphertext"},
      {"label without second colon", "enc:v2:v2", "", "value:invalid_ciphertext"},
      {"older form prefix", "enc:v1:v2:" + v2_payload, kDobAad, "value:invalid_ciphertext"},
      {"empty label", "enc:v2::" + v2_payload, kDobAad, "value:unknown_key_version"},
      {"unknown label before payload check", "enc:v2:v9:not base64!", "", "value:unknown_key_version"},
      {"payload with a space", "enc:v2:v2:AAEC AwQF", "", "value:invalid_ciphertext"},
      {"payload with a line break", std::string(kDobV2) + "\n", kDobAad, "value:invalid_ciphertext"},
      {"url-safe minus", "enc:v2:v2:" + v2_payload.substr(0, 8) + "-" + v2_payload.substr(9), kDobAad,
       "value:invalid_ciphertext"},
      {"url-safe underscore", "enc:v2:v2:" + v2_payload.substr(0, 8) + "_" + v2_payload.substr(9),
       kDobAad, "value:invalid_ciphertext"},
      {"missing padding", std::string(kDobV2).substr(0, std::string(kDobV2).size() - 1), kDobAad,
       "value:invalid_ciphertext"},
      {"non-ascii payload", "enc:v2:v2:AAECAwQF\xc3\xa9" "AAA", "", "value:invalid_ciphertext"},
      {"27 bytes", short27, "", "value:invalid_ciphertext"},
      {"one bit changed", flipped, kDobAad, "value:decryption_failed"},
      {"other aad", kDobV2, "c1|children|CHD-0002|dob", "value:decryption_failed"},
      {"aad missing", kDobV2, "", "value:decryption_failed"},
      {"aad where none was used", kEmptyV1, "c1|x|y|z", "value:decryption_failed"},
      {"label of another key", "enc:v2:v1:" + v2_payload, kDobAad, "value:decryption_failed"},
      // The bytes ff fe sealed under v2 by python3 cryptography: opens, but is not text.
      {"opened bytes not utf-8", "enc:v2:v2:AAECAwQFBgcICQoLo6wWbhNmd5edSHXTX6mTZeck", "",
       "value:decryption_failed"},
  };
  KeyRing ring = ring12();
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { decrypt_value(c.text, ring, c.aad); }), c.code) << c.name;
  }
}

TEST(SealcraftOpen, TagFailureCarriesCauseAndValuesMustBeText) {
  KeyRing ring = ring12();
  try {
    decrypt_value(std::string_view(kDobV2), ring, "");
    FAIL() << "opened without aad";
  } catch (const InvalidValue& e) {
    EXPECT_EQ(e.code(), "decryption_failed");
    EXPECT_NE(e.cause(), nullptr);
  }
  EXPECT_EQ(outcome([&] { encrypt_value(Value(nullptr), ring); }), "value:invalid_plaintext");
  EXPECT_EQ(outcome([&] { encrypt_value(Value(42), ring); }), "value:invalid_plaintext");
  EXPECT_EQ(outcome([&] { encrypt_value(std::string_view("\xff\xfe"), ring); }),
            "value:invalid_plaintext");
  EXPECT_EQ(outcome([&] { decrypt_value(Value(nullptr), ring); }), "value:invalid_ciphertext");
  EXPECT_EQ(outcome([&] { decrypt_value(Value::array(), ring); }), "value:invalid_ciphertext");
  EXPECT_EQ(decrypt_value(Value(kDobV2), ring, kDobAad), "2019-04-12");
  EXPECT_EQ(decrypt_value(Value(encrypt_value(Value(""), ring)), ring), "");
}

TEST(SealcraftOpen, RotationKeepsOldFieldsAndNamesTheNewVersion) {
  KeyRing rotated("v3", KeyMap{{"v1", kK1}, {"v2", kK2}, {"v3", kK3}});
  EXPECT_EQ(decrypt_value(std::string_view(kDobV2), rotated, kDobAad), "2019-04-12");
  EXPECT_EQ(decrypt_value(std::string_view(kEmptyV1), rotated), "");
  std::string fresh = encrypt_value("new", rotated);
  EXPECT_EQ(fresh.rfind("enc:v2:v3:", 0), 0u);
  EXPECT_EQ(sealed_key_version(fresh), "v3");
  EXPECT_EQ(independent_open(fresh, kK3, ""), "new");
  // A ring that lost v1 cannot open what v1 sealed.
  KeyRing lost("v2", KeyMap{{"v2", kK2}});
  EXPECT_EQ(outcome([&] { decrypt_value(std::string_view(kEmptyV1), lost); }),
            "value:unknown_key_version");
}

TEST(SealcraftTokens, MatchOpensslHmacAndSurviveRotation) {
  struct Case {
    const char* name;
    const char* corp;
    const char* domain;
    const char* value;
    const char* hex;  // openssl dgst -sha256 -mac HMAC under the v1 key
  } cases[] = {
      {"e-mail", "c1", "guardian_email", "ann@example.com",
       "16688a7d81d99ffdb9ffe3b72389fcf6e4833c40ace2144fe0c98443ffec00f3"},
      {"pass code", "c1", "pass_code", "7Q4-XZ",
       "088e017a6e3f4a166a24ccfdeca1324faf97fce9fd775e1cfb25834aa79c75bb"},
      {"other corp", "c2", "guardian_email", "ann@example.com",
       "ea454770480140a6da0be33d2dcf519ba80cf170b8f9f859963a965733b9b51b"},
  };
  KeyRing ring = ring12();
  KeyRing rotated("v3", KeyMap{{"v1", kK1}, {"v2", kK2}, {"v3", kK3}});
  for (const auto& c : cases) {
    EXPECT_EQ(hmac_token(c.corp, c.domain, c.value, ring), c.hex) << c.name;
    EXPECT_EQ(hmac_token(c.corp, c.domain, c.value, rotated), c.hex) << c.name;
    std::string joined = std::string(c.corp) + "|" + c.domain + "|" + c.value;
    EXPECT_EQ(hmac_digest(joined, ring), c.hex) << c.name;
  }
  EXPECT_EQ(hmac_digest("", ring),
            "d38b42096d80f45f826b44a9d5607de72496a415d3f4a1a8c88e3bb9da8dc1cb");
  // Without a v1 key the current key is the token key.
  KeyRing no_v1("v2", KeyMap{{"v2", kK2}});
  EXPECT_EQ(hmac_token("c1", "guardian_email", "ann@example.com", no_v1),
            "6d9ff4eb02826d11e9c9ff9b347760eb58a858a3ff325ab6f2a5c3b7c4da176e");
}

TEST(SealcraftSecrets, VerifiesOpensslScryptVectors) {
  struct Case {
    const char* name;
    std::string secret;
    std::string encoded;
    bool ok;
  } cases[] = {
      {"ascii", "correct horse",
       "scrypt$00112233445566778899aabbccddeeff$f5206d570fcd120bd1f23a8cd186bd87c04ac1db00e9ac1efca5"
       "89774ae6ecb894992b7ee89035d39ef675dceec6f03c56434def62315db0afa7af5990f9b57b",
       true},
      {"upper-case hex", "correct horse",
       "scrypt$00112233445566778899AABBCCDDEEFF$F5206D570FCD120BD1F23A8CD186BD87C04AC1DB00E9AC1EFCA5"
       "89774AE6ECB894992B7EE89035D39EF675DCEEC6F03C56434DEF62315DB0AFA7AF5990F9B57B",
       true},
      {"empty secret", "",
       "scrypt$0f0e0d0c0b0a09080706050403020100$fdf32b07275ec64f961fd3624191c28dfa55d934bc8ea6381795"
       "298470a7b03a4ebd7d7a19753d12478df5a9a5fe89280815768f25a4396bc7253509165f5551",
       true},
      {"utf-8 secret", "p\xc3\xa4ssw\xc3\xb6rd",
       "scrypt$a0a1a2a3a4a5a6a7a8a9aaabacadaeaf$57321b449598ff41b3fc3aa9b85cbb5caeef76cd03998c077447"
       "1af4314216df696e81f7ef277eaf250573ed80b34ee4233b82c13a999f9010dba5142b8dd725",
       true},
      {"wrong secret", "Correct horse",
       "scrypt$00112233445566778899aabbccddeeff$f5206d570fcd120bd1f23a8cd186bd87c04ac1db00e9ac1efca5"
       "89774ae6ecb894992b7ee89035d39ef675dceec6f03c56434def62315db0afa7af5990f9b57b",
       false},
      {"digest cut short", "correct horse",
       "scrypt$00112233445566778899aabbccddeeff$f5206d570fcd120bd1f23a8cd186bd87", false},
      {"empty text", "x", "", false},
      {"two parts", "x", "scrypt$0011", false},
      {"four parts", "x", "scrypt$00$11$22", false},
      {"upper-case word", "correct horse",
       "SCRYPT$00112233445566778899aabbccddeeff$f5206d570fcd120bd1f23a8cd186bd87c04ac1db00e9ac1efca5"
       "89774ae6ecb894992b7ee89035d39ef675dceec6f03c56434def62315db0afa7af5990f9b57b",
       false},
      {"odd salt", "x", "scrypt$001$00", false},
      {"odd digest", "x", "scrypt$00$001", false},
      {"non-hex salt", "x", "scrypt$zz$00", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_secret(c.secret, c.encoded), c.ok) << c.name;
  }
}

TEST(SealcraftSecrets, HashesAreFreshAndVerify) {
  std::string a = hash_secret("1234");
  std::string b = hash_secret("1234");
  EXPECT_NE(a, b);
  for (const std::string& h : {a, b}) {
    ASSERT_EQ(h.size(), 168u);
    EXPECT_EQ(h.substr(0, 7), "scrypt$");
    EXPECT_EQ(h[39], '$');
    for (std::size_t i = 7; i < h.size(); ++i) {
      if (i == 39) continue;
      EXPECT_TRUE((h[i] >= '0' && h[i] <= '9') || (h[i] >= 'a' && h[i] <= 'f')) << h;
    }
    EXPECT_TRUE(verify_secret("1234", h));
    EXPECT_FALSE(verify_secret("12345", h));
  }
}

TEST(SealcraftKeyRing, ConstructorRefusesBrokenRings) {
  EXPECT_EQ(outcome([] { KeyRing("v3", KeyMap{{"v1", kK1}}); }), "value:invalid_keyring_payload");
  EXPECT_EQ(outcome([] { KeyRing("", KeyMap{{"", kK1}}); }), "value:invalid_keyring_payload");
  EXPECT_EQ(outcome([] { KeyRing("v1", KeyMap{{"v1", kK1.substr(1)}}); }), "value:invalid_keyring_key");
  auto original = std::make_unique<KeyRing>(ring12());
  KeyRing copy(*original);
  original.reset();
  EXPECT_EQ(copy.current_key(), kK2) << "a copy owns its keys";
  EXPECT_EQ(independent_open(encrypt_value("x", copy), kK2, ""), "x");
}

}  // namespace
}  // namespace tby::sealcraft
