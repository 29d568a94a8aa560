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

TEST(Base64, IgnoringUnusedBits) {
  constexpr Base64Options kLenient{.ignore_unused_bits = true};
  constexpr Base64Options kUrlBareLenient{
      .alphabet = Base64Alphabet::kUrlSafe, .padded = false, .ignore_unused_bits = true};
  struct Case {
    const char* name;
    std::string text;
    Base64Options options;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"one byte, bits set", "QR==", kLenient, "A"},
      {"two bytes, bits set", "Zm9=", kLenient, "fo"},
      {"canonical still read", "Zm8=", kLenient, "fo"},
      {"unpadded url-safe, bits set", "Zh", kUrlBareLenient, "f"},
      {"unpadded url-safe, two bytes", "_-_", kUrlBareLenient, "\xFF\xEF"},
      {"padding still required", "QR", kLenient, std::nullopt},
      {"alphabet still checked", "Q!==", kLenient, std::nullopt},
      {"one-character group still refused", "Zm9vY", kUrlBareLenient, std::nullopt},
      {"pad still refused when unpadded", "Zg==", kUrlBareLenient, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_base64(c.text, c.options), c.bytes);
  }
}

TEST(Hex, DigitValues) {
  struct Case {
    char c;
    int value;
  };
  const Case cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1},
                        {' ', -1}, {'\0', -1}, {'\xC3', -1}};
  for (const Case& c : cases) EXPECT_EQ(hex_digit_value(c.c), c.value) << int(c.c);
  static_assert(hex_digit_value('b') == 11);
}

TEST(PercentDecode, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool plus_is_space;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain", "abc", false, "abc"},
      {"escapes of either case", "%41%2f%2F", false, "A//"},
      {"bytes that are not UTF-8", "%FF%00x", false, std::string("\xFF\0x", 3)},
      {"utf-8 pair", "caf%C3%A9", false, "caf\xC3\xA9"},
      {"lone percent kept", "100%", false, "100%"},
      {"one digit kept", "%4", false, "%4"},
      {"bad digits kept", "%zz%4g", false, "%zz%4g"},
      {"escape at the very end", "a%41", false, "aA"},
      {"escape then a lone percent", "%41%", false, "A%"},
      {"escaped blank", "a%20b", false, "a b"},
      {"plus kept", "a+b", false, "a+b"},
      {"plus as space", "a+b%2B", true, "a b+"},
      {"escaped percent not decoded twice", "%2541", false, "%41"},
      {"empty", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percent_decode(c.text, c.plus_is_space), c.bytes);
  }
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
