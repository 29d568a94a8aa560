// The key-ring payload: its exact text and how a stored text is read.
// Base64 vectors from python3's base64 module; the texts are written out by hand.
#include <gtest/gtest.h>

#include <string>

#include "app/sealcraft/sealcraft.h"
#include "app/sealcraft/sealcraft_internal.h"
#include "app/sealcraft/sealcraft_test_support.h"

namespace tby::sealcraft {
namespace {

using tby::testing::outcome;
using testing_support::kK1;
using testing_support::kK1Hex;
using testing_support::kK2;
using testing_support::kK2Hex;

TEST(SealcraftPayload, WritesTheStoredForms) {
  KeyMap plain{{"v1", kK1}, {"v2", kK2}};
  struct Case {
    const char* name;
    KeyRing ring;
    std::string text;
  } cases[] = {
      {"plain keys", KeyRing("v2", plain),
       "{\"current_version\": \"v2\", \"kms_key_id\": \"\", \"keys\": {\"v1\": \"" + kK1Hex +
           "\", \"v2\": \"" + kK2Hex + "\"}}"},
      {"wrapped keys only", KeyRing("v2", plain, "key-1", KeyMap{{"v1", "\x01\x02\x03"}, {"v2", "wrapped-2"}}),
       "{\"current_version\": \"v2\", \"kms_key_id\": \"key-1\", \"wrapped_keys\": "
       "{\"v1\": \"AQID\", \"v2\": \"d3JhcHBlZC0y\"}}"},
      {"plain ring rotated under kms", KeyRing("v2", plain, "key-1", KeyMap{{"v2", "\xff\xfe\xfd\xfc"}}),
       "{\"current_version\": \"v2\", \"kms_key_id\": \"key-1\", \"wrapped_keys\": "
       "{\"v2\": \"//79/A==\"}, \"keys\": {\"v1\": \"" + kK1Hex + "\"}}"},
      {"non-ascii escaped", KeyRing("v2", plain, "cl\xc3\xa9", KeyMap{{"v1", "\x01\x02\x03"}, {"v2", "wrapped-2"}}),
       "{\"current_version\": \"v2\", \"kms_key_id\": \"cl\\u00e9\", \"wrapped_keys\": "
       "{\"v1\": \"AQID\", \"v2\": \"d3JhcHBlZC0y\"}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ring.to_payload(), c.text) << c.name;
}

TEST(SealcraftPayload, LabelsInCharacterOrder) {
  KeyMap keys;
  for (int i = 1; i <= 10; ++i) keys["v" + std::to_string(i)] = std::string(32, static_cast<char>(i));
  std::string text = KeyRing("v10", keys).to_payload();
  auto at = [&](const char* label) { return text.find(std::string("\"") + label + "\": "); };
  EXPECT_LT(at("v1"), at("v10"));
  EXPECT_LT(at("v10"), at("v2"));
  EXPECT_LT(at("v2"), at("v3"));
  EXPECT_LT(at("v8"), at("v9"));
}

TEST(SealcraftPayload, ReadsPlainForms) {
  std::string upper = kK1Hex;
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
  }
  std::string spaced;
  for (std::size_t i = 0; i < kK2Hex.size(); i += 2) spaced += kK2Hex.substr(i, 2) + " ";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"as written", KeyRing("v2", KeyMap{{"v1", kK1}, {"v2", kK2}}).to_payload()},
      {"upper case, blanks around and between pairs",
       "{\"current_version\": \"v2\", \"keys\": {\"v1\": \"\\u00a0 " + upper + "\\n\", \"v2\": \"" +
           spaced + "\"}}"},
      {"empty wrapped_keys means plain",
       "{\"current_version\": \"v2\", \"kms_key_id\": \"k\", \"wrapped_keys\": {}, \"keys\": {\"v1\": \"" +
           kK1Hex + "\", \"v2\": \"" + kK2Hex + "\"}}"},
  };
  for (const auto& c : cases) {
    KeyRingPtr ring = detail::decode_payload(c.text, nullptr);
    EXPECT_EQ(ring->current_version(), "v2") << c.name;
    EXPECT_EQ(ring->keys().at("v1"), kK1) << c.name;
    EXPECT_EQ(ring->current_key(), kK2) << c.name;
    EXPECT_TRUE(ring->wrapped_keys().empty()) << c.name;
  }
}

TEST(SealcraftPayload, RefusesBrokenPayloadsWithTheirCodes) {
  const std::string k1 = "\"" + kK1Hex + "\"";
  struct Case {
    const char* name;
    std::string text;
    const char* code;
  } cases[] = {
      {"not json", "{current_version: v1", "value:invalid_keyring_payload"},
      {"empty text", "", "value:invalid_keyring_payload"},
      {"not an object", "[\"v1\"]", "value:invalid_keyring_payload"},
      {"no keys", "{\"current_version\": \"v1\"}", "value:invalid_keyring_payload"},
      {"keys not an object", "{\"current_version\": \"v1\", \"keys\": [" + k1 + "]}",
       "value:invalid_keyring_payload"},
      {"current empty", "{\"current_version\": \"\", \"keys\": {\"v1\": " + k1 + "}}",
       "value:invalid_keyring_payload"},
      {"current not stored", "{\"current_version\": \"v2\", \"keys\": {\"v1\": " + k1 + "}}",
       "value:invalid_keyring_payload"},
      {"key not a string", "{\"current_version\": \"v1\", \"keys\": {\"v1\": 7}}",
       "value:invalid_keyring_payload"},
      {"key of 31 bytes",
       "{\"current_version\": \"v1\", \"keys\": {\"v1\": \"" + kK1Hex.substr(2) + "\"}}",
       "value:invalid_keyring_key"},
      {"key not hex", "{\"current_version\": \"v1\", \"keys\": {\"v1\": \"zz" + kK1Hex.substr(2) + "\"}}",
       "value:invalid_hex"},
      {"wrapped value with a line break",
       "{\"current_version\": \"v1\", \"wrapped_keys\": {\"v1\": \"AQID\\nAQID\"}}",
       "value:invalid_keyring_payload"},
      {"wrapped value not a string", "{\"current_version\": \"v1\", \"wrapped_keys\": {\"v1\": 1}}",
       "value:invalid_keyring_payload"},
      {"wrapped current not stored", "{\"current_version\": \"v2\", \"wrapped_keys\": {\"v1\": \"AQID\"}}",
       "value:invalid_keyring_payload"},
      {"wrapped without kms", "{\"current_version\": \"v1\", \"wrapped_keys\": {\"v1\": \"AQID\"}}",
       "value:kms_unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { detail::decode_payload(c.text, nullptr); }), c.code) << c.name;
  }
  try {
    detail::decode_payload("{", nullptr);
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_NE(e.cause(), nullptr) << "the parse error stays attached";
  }
}

}  // namespace
}  // namespace tby::sealcraft
