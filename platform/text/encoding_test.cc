#include "platform/text/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/errors/errors.h"

namespace tby::platform::text {
namespace {

constexpr Base64Options kUrl{.alphabet = Base64Alphabet::kUrlSafe};
constexpr Base64Options kUrlBare{.alphabet = Base64Alphabet::kUrlSafe, .padded = false};
constexpr Base64Options kStdBare{.padded = false};

struct Base64Case {
  const char* name;
  std::string bytes;
  Base64Options options;
  std::string text;
};

class Base64RoundTrip : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64RoundTrip, EncodesAndDecodesBack) {
  const Base64Case& c = GetParam();
  EXPECT_EQ(encode_base64(c.bytes, c.options), c.text);
  EXPECT_EQ(decode_base64(c.text, c.options), std::optional<std::string>(c.bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Base64RoundTrip,
    ::testing::Values(
        Base64Case{"empty", "", {}, ""},
        Base64Case{"one_byte", "f", {}, "Zg=="},
        Base64Case{"two_bytes", "fo", {}, "Zm8="},
        Base64Case{"three_bytes", "foo", {}, "Zm9v"},
        Base64Case{"six_bytes", "foobar", {}, "Zm9vYmFy"},
        Base64Case{"high_bytes_standard", "\xFB\xFF\xBF", {}, "+/+/"},
        Base64Case{"high_bytes_url_safe", "\xFB\xFF\xBF", kUrl, "-_-_"},
        Base64Case{"zero_bytes", std::string("\0\0", 2), {}, "AAA="},
        Base64Case{"unpadded_one_byte", "f", kStdBare, "Zg"},
        Base64Case{"unpadded_two_bytes", "fo", kUrlBare, "Zm8"},
        Base64Case{"unpadded_three_bytes", "foo", kUrlBare, "Zm9v"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::string text;
  Base64Options options;
};

class Base64Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Base64Refused, NulloptAndCallerCode) {
  const RefusedCase& c = GetParam();
  EXPECT_EQ(decode_base64(c.text, c.options), std::nullopt);
  try {
    decode_base64_or_throw(c.text, "invalid_ciphertext", c.options);
    FAIL() << "accepted " << c.text;
  } catch (const InvalidValue& e) {
    EXPECT_EQ(e.code(), "invalid_ciphertext");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Base64Refused,
    ::testing::Values(
        RefusedCase{"missing_padding", "Zg", {}},
        RefusedCase{"short_padding", "Zg=", {}},
        RefusedCase{"three_pads", "Z===", {}},
        RefusedCase{"pad_in_middle", "Zg==Zm9v", {}},
        RefusedCase{"pad_not_at_end", "Z=g=", {}},
        RefusedCase{"only_padding", "====", {}},
        RefusedCase{"one_char_group", "Zm9vY===", {}},
        RefusedCase{"one_char_unpadded", "Zm9vY", kStdBare},
        RefusedCase{"padding_when_unpadded", "Zg==", kStdBare},
        RefusedCase{"non_canonical_one_byte", "Zh==", {}},
        RefusedCase{"non_canonical_two_bytes", "Zm9=", {}},
        RefusedCase{"non_canonical_unpadded", "Zh", kUrlBare},
        RefusedCase{"whitespace", "Zm9v Zm9v", {}},
        RefusedCase{"line_break", "Zm9v\nZm9v", {}},
        RefusedCase{"url_char_in_standard", "-_-_", {}},
        RefusedCase{"standard_char_in_url", "+/+/", kUrl},
        RefusedCase{"non_ascii", "Zm9\xC3\xA9", {}},
        RefusedCase{"nul_byte", std::string("Zm9\0", 4), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64, EncodesByteSpans) {
  const std::uint8_t bytes[] = {0x00, 0xFF, 0x10};
  EXPECT_EQ(encode_base64(std::span<const std::uint8_t>(bytes)), "AP8Q");
}

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(encode_hex(""), "");
  EXPECT_EQ(encode_hex(std::string("\x00\x0F\xAB\xFF", 4)), "000fabff");
}

TEST(Hex, DecodesEitherCase) {
  EXPECT_EQ(decode_hex(""), std::optional<std::string>(""));
  EXPECT_EQ(decode_hex("000fabff"), std::optional<std::string>(std::string("\x00\x0F\xAB\xFF", 4)));
  EXPECT_EQ(decode_hex("ABff"), std::optional<std::string>("\xAB\xFF"));
}

TEST(Hex, RefusesAnythingElse) {
  for (const char* text : {"abc", "0x00", "zz", "ab cd", "ab\n", " ab", "\xC3\xA9"}) {
    EXPECT_EQ(decode_hex(text), std::nullopt) << text;
    try {
      decode_hex_or_throw(text, "invalid_hex");
      FAIL() << "accepted " << text;
    } catch (const InvalidValue& e) {
      EXPECT_EQ(e.code(), "invalid_hex");
    }
  }
}

}  // namespace
}  // namespace tby::platform::text
