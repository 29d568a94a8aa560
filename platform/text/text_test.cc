#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tby::platform::text {
namespace {

TEST(IsSpace, ExactlyTheTwentyNineCodePoints) {
  std::vector<char32_t> expected;
  for (char32_t cp = 0x09; cp <= 0x0D; ++cp) expected.push_back(cp);
  for (char32_t cp = 0x1C; cp <= 0x20; ++cp) expected.push_back(cp);
  for (char32_t cp : {0x85, 0xA0, 0x1680}) expected.push_back(cp);
  for (char32_t cp = 0x2000; cp <= 0x200A; ++cp) expected.push_back(cp);
  for (char32_t cp : {0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) expected.push_back(cp);
  ASSERT_EQ(expected.size(), 29u);

  std::vector<char32_t> found;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_space(cp)) found.push_back(cp);
  }
  EXPECT_EQ(found, expected);
  EXPECT_FALSE(is_space(0x200B));
  EXPECT_FALSE(is_space(0xFEFF));
  EXPECT_FALSE(is_space(0x180E));
}

struct DecodeCase {
  const char* name;
  std::string text;
  std::vector<char32_t> cps;      // decoded code points (U+FFFD for errors)
  std::vector<size_t> lengths;    // bytes consumed per step
};

class DecodeUtf8 : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8, StepsAndValidity) {
  const DecodeCase& c = GetParam();
  std::vector<char32_t> cps;
  std::vector<size_t> lengths;
  bool all_valid = true;
  for (size_t pos = 0; pos < c.text.size();) {
    Utf8Step step = decode_utf8_at(c.text, pos);
    cps.push_back(step.cp);
    lengths.push_back(step.length);
    all_valid = all_valid && step.valid;
    pos += step.length;
  }
  EXPECT_EQ(cps, c.cps);
  EXPECT_EQ(lengths, c.lengths);
  EXPECT_EQ(is_valid_utf8(c.text), all_valid);
  EXPECT_EQ(code_point_length(c.text), c.cps.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeUtf8,
    ::testing::Values(
        DecodeCase{"ascii", "ab", {'a', 'b'}, {1, 1}},
        DecodeCase{"two_byte", "\xC3\xA9", {0xE9}, {2}},
        DecodeCase{"three_byte", "\xE2\x82\xAC", {0x20AC}, {3}},
        DecodeCase{"four_byte", "\xF0\x9F\x98\x80", {0x1F600}, {4}},
        DecodeCase{"max_code_point", "\xF4\x8F\xBF\xBF", {0x10FFFF}, {4}},
        DecodeCase{"lone_continuation", "\x80" "a", {0xFFFD, 'a'}, {1, 1}},
        DecodeCase{"overlong_two_byte", "\xC0\xAF", {0xFFFD, 0xFFFD}, {1, 1}},
        DecodeCase{"overlong_three_byte", "\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}, {1, 1, 1}},
        DecodeCase{"surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}, {1, 1, 1}},
        DecodeCase{"above_max", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD},
                   {1, 1, 1, 1}},
        DecodeCase{"truncated_is_one_subpart", "\xF0\x9F\x98" "a", {0xFFFD, 'a'}, {3, 1}},
        DecodeCase{"truncated_at_end", "\xE2\x82", {0xFFFD}, {2}},
        DecodeCase{"invalid_lead", "\xFF\xF5", {0xFFFD, 0xFFFD}, {1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppendUtf8, EncodesAndReplacesImpossibleCodePoints) {
  std::string out;
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  out.clear();
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Each text starts just past a backslash; `used` is how far the reader
// moves, which is where a reader reports a fault.
TEST(DecodeJsonEscape, DecodesOrNamesTheFault) {
  struct Case {
    std::string text;
    JsonEscape result;
    std::string out;
    std::size_t used;
  };
  const std::vector<Case> cases = {
      {"n rest", JsonEscape::kDecoded, "\n", 1},
      {"/", JsonEscape::kDecoded, "/", 1},
      {"u00e9", JsonEscape::kDecoded, "\xC3\xA9", 5},
      {"u0000", JsonEscape::kDecoded, std::string(1, '\0'), 5},
      {"uD83D\\uDE00!", JsonEscape::kDecoded, "\xF0\x9F\x98\x80", 11},
      {"x41", JsonEscape::kUnknown, "", 1},
      {"u12", JsonEscape::kShortHex, "", 1},
      {"u12g4", JsonEscape::kBadHex, "", 4},
      {"uDC00", JsonEscape::kLoneLow, "", 5},
      {"uD800", JsonEscape::kLoneHigh, "", 5},
      {"uD800x", JsonEscape::kLoneHigh, "", 5},
      {"uD800\\u0041", JsonEscape::kLoneHigh, "", 11},
      {"uD800\\u00", JsonEscape::kShortHex, "", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "<";
    const char* at = c.text.data();
    EXPECT_EQ(decode_json_escape(at, c.text.data() + c.text.size(), out), c.result);
    EXPECT_EQ(out, "<" + c.out);
    EXPECT_EQ(static_cast<std::size_t>(at - c.text.data()), c.used);
  }
}

struct StripCase {
  const char* name;
  std::string text;
  std::string stripped;
  std::string lstripped;
  std::string rstripped;
};

class Strip : public ::testing::TestWithParam<StripCase> {};

TEST_P(Strip, AllThreeSides) {
  const StripCase& c = GetParam();
  EXPECT_EQ(strip(c.text), c.stripped);
  EXPECT_EQ(lstrip(c.text), c.lstripped);
  EXPECT_EQ(rstrip(c.text), c.rstripped);
  EXPECT_EQ(is_blank(c.text), c.stripped.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Strip,
    ::testing::Values(
        StripCase{"empty", "", "", "", ""},
        StripCase{"ascii", " \t a b \n", "a b", "a b \n", " \t a b"},
        StripCase{"only_spaces", " \r\n\v\f", "", "", ""},
        StripCase{"file_separators", "\x1C\x1D" "x" "\x1E\x1F", "x", "x\x1E\x1F", "\x1C\x1Dx"},
        StripCase{"nel_and_nbsp", "\xC2\x85" "a" "\xC2\xA0", "a", "a\xC2\xA0", "\xC2\x85" "a"},
        StripCase{"ideographic_space", "\xE3\x80\x80x\xE3\x80\x80", "x", "x\xE3\x80\x80",
                  "\xE3\x80\x80x"},
        StripCase{"line_and_paragraph_separator", "\xE2\x80\xA8x\xE2\x80\xA9", "x",
                  "x\xE2\x80\xA9", "\xE2\x80\xA8x"},
        StripCase{"zero_width_space_kept", "\xE2\x80\x8Bx\xE2\x80\x8B",
                  "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
                  "\xE2\x80\x8Bx\xE2\x80\x8B"},
        StripCase{"only_zero_width_space", "\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B",
                  "\xE2\x80\x8B"},
        StripCase{"inner_space_kept", "a\xE3\x80\x80" "b", "a\xE3\x80\x80" "b",
                  "a\xE3\x80\x80" "b", "a\xE3\x80\x80" "b"},
        StripCase{"invalid_bytes_kept", " \xFF \x80 ", "\xFF \x80", "\xFF \x80 ", " \xFF \x80"},
        StripCase{"truncated_space_is_not_space", "x\xE3\x80", "x\xE3\x80", "x\xE3\x80",
                  "x\xE3\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodePointLength, CountsCodePointsNotBytes) {
  EXPECT_EQ(code_point_length(""), 0u);
  EXPECT_EQ(code_point_length("abc"), 3u);
  EXPECT_EQ(code_point_length("Stra\xC3\x9F" "e"), 6u);
  EXPECT_EQ(code_point_length("\xF0\x9F\x98\x80\xF0\x9F\x98\x80"), 2u);
  EXPECT_EQ(code_point_length("e\xCC\x81"), 2u);  // e + combining acute
}

TEST(ContainsSpace, OnlyWellFormedWhitespace) {
  struct Case {
    const char* name;
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"one_word", "abc", false},
      {"ascii_blank", "a b", true},
      {"tab_at_end", "ab\t", true},
      {"ideographic_space", "a\xE3\x80\x80" "b", true},
      {"zero_width_space_is_not", "a\xE2\x80\x8B" "b", false},
      {"truncated_space_is_not", "a\xE3\x80", false},
      {"invalid_bytes", "\xFF\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(contains_space(c.text), c.expected) << c.name;
}

TEST(RepairUtf8, ReplacesEachMaximalSubpart) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"valid_kept", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"lone_byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"truncated_sequence_is_one", "a\xE3\x80", "a\xEF\xBF\xBD"},
      {"two_subparts", "\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(repair_utf8(c.text), c.expected) << c.name;
}

TEST(AsciiCaseless, EqualsAndContains) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool equal;
    bool contains;  // b occurs in a
  };
  const Case cases[] = {
      {"both_empty", "", "", true, true},
      {"empty_needle", "abc", "", false, true},
      {"same_case", "close", "close", true, true},
      {"mixed_case", "Keep-Alive", "keep-ALIVE", true, true},
      {"needle_longer", "ab", "abc", false, false},
      {"prefix", "100-continue!", "100-CONTINUE", false, true},
      {"inside", "/a%5Cb", "%5c", false, true},
      {"at_end", "/a%2F", "%2f", false, true},
      {"absent", "/a%2e", "%2f", false, false},
      {"punctuation_not_folded", "@", "`", false, false},
      {"non_ascii_not_folded", "\xC3\x89", "\xC3\xA9", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(iequals_ascii(c.b, c.a), c.equal) << c.name;
    EXPECT_EQ(icontains_ascii(c.a, c.b), c.contains) << c.name;
  }
}

struct CaseMappingCase {
  const char* name;
  std::string text;
  std::string lowered;
  std::string folded;
};

class CaseMapping : public ::testing::TestWithParam<CaseMappingCase> {};

TEST_P(CaseMapping, LowerAndFold) {
  const CaseMappingCase& c = GetParam();
  EXPECT_EQ(lower(c.text), c.lowered);
  EXPECT_EQ(casefold(c.text), c.folded);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaseMapping,
    ::testing::Values(
        CaseMappingCase{"empty", "", "", ""},
        CaseMappingCase{"ascii", "Hello WORLD 42", "hello world 42", "hello world 42"},
        CaseMappingCase{"german_sharp_s", "STRASSE Stra\xC3\x9F" "e",
                        "strasse stra\xC3\x9F" "e", "strasse strasse"},
        CaseMappingCase{"capital_sharp_s", "\xE1\xBA\x9E", "\xC3\x9F", "ss"},
        CaseMappingCase{"turkish_dotted_capital_i", "\xC4\xB0stanbul", "i\xCC\x87stanbul",
                        "i\xCC\x87stanbul"},
        CaseMappingCase{"dotless_i_unchanged", "\xC4\xB1", "\xC4\xB1", "\xC4\xB1"},
        CaseMappingCase{"final_sigma", "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82",
                        "\xCE\xBF\xCF\x83"},
        CaseMappingCase{"cyrillic", "\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80",
                        "\xD0\xBC\xD0\xB8\xD1\x80"},
        CaseMappingCase{"outside_bmp", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8",
                        "\xF0\x90\x90\xA8"},
        CaseMappingCase{"invalid_bytes_replaced", "A\xFF" "B", "a\xEF\xBF\xBD" "b",
                        "a\xEF\xBF\xBD" "b"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tby::platform::text
