// nimbrel's reading of client base64: platform/text's strict rules except for
// the unused bits of the last character. Expected bytes from python3's
// base64.b64decode (which ignores those bits too).
#include "nimbrel/core/bytes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nimbrel {
namespace {

TEST(ClientBase64, IgnoresOnlyTheUnusedBitsOfTheLastCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"canonical one byte", "QQ==", "A"},
      {"low bits set, one byte", "QR==", "A"},
      {"all four unused bits set", "Qf==", "A"},
      {"canonical two bytes", "QUI=", "AB"},
      {"low bits set, two bytes", "QUJ=", "AB"},
      {"full group", "QUJD", "ABC"},
      {"second group non-canonical", "QUJDRH==", "ABCD"},
      {"empty", "", ""},
      {"padding only", "====", std::nullopt},
      {"three pads", "Q===", std::nullopt},
      {"pad before data", "QQ=A", std::nullopt},
      {"unpadded", "QQ", std::nullopt},
      {"url-safe alphabet", "-_==", std::nullopt},
      {"line break", "QQ==\n", std::nullopt},
      {"blank inside", "Q Q=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.name;
}

TEST(Digests, MatchKnownVectors) {
  EXPECT_EQ(encode_hex(md5_bytes("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(encode_hex(sha1_bytes("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(encode_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(encode_base64(md5_bytes("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

}  // namespace
}  // namespace nimbrel
