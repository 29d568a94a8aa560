#include "platform/value/value_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tby {
namespace {

Value bytes(std::initializer_list<std::uint8_t> b) { return Value::binary(std::vector<std::uint8_t>(b)); }

TEST(Truthy, FalseOnlyForEmptyValues) {
  struct Case {
    const char* name;
    Value value;
    bool expected;
  };
  const Case cases[] = {
      {"null", nullptr, false},
      {"false", false, false},
      {"true", true, true},
      {"zero", 0, false},
      {"unsigned_zero", std::uint64_t{0}, false},
      {"negative", -1, true},
      {"float_zero", 0.0, false},
      {"negative_float_zero", -0.0, false},
      {"nan", std::nan(""), true},
      {"small_float", 1e-300, true},
      {"empty_text", "", false},
      {"blank_text", " ", true},
      {"text_zero", "0", true},
      {"empty_list", Value::array(), false},
      {"list_of_null", Value::array({nullptr}), true},
      {"empty_map", Value::object(), false},
      {"map", Value{{"a", nullptr}}, true},
      {"empty_bytes", bytes({}), false},
      {"bytes", bytes({0}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(truthy(c.value), c.expected) << c.name;
}

TEST(FloatText, ShortestRoundTripLayout) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {40.0, "40.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.00012, "0.00012"},
      {1.5e-7, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {1.2345e16, "1.2345e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e300, "1e+300"},
      {-1e-300, "-1e-300"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::nan(""), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.value), c.expected) << c.expected;
}

TEST(FloatText, ReadsBackExactly) {
  for (double v : {0.1, 2.0 / 3.0, 1e-310, 123.456, 6.02214076e23, 5e-324, 1.7976931348623157e308}) {
    EXPECT_EQ(std::strtod(float_text(v).c_str(), nullptr), v) << float_text(v);
  }
}

TEST(TextForm, Scalars) {
  struct Case {
    const char* name;
    Value value;
    const char* expected;
  };
  const Case cases[] = {
      {"text_unquoted", "it's \"x\"\n", "it's \"x\"\n"},
      {"empty_text", "", ""},
      {"integer", 42, "42"},
      {"negative_integer", -7, "-7"},
      {"int64_min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64_max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"float_whole", 40.0, "40.0"},
      {"float_exponent", 1e16, "1e+16"},
      {"true", true, "True"},
      {"false", false, "False"},
      {"null", nullptr, "None"},
      {"bytes", bytes({'a', '\'', 0x00, 0xFF}), "b\"a'\\x00\\xff\""},
  };
  for (const Case& c : cases) EXPECT_EQ(text_form(c.value), c.expected) << c.name;
}

TEST(TextForm, ContainersQuoteTheirTexts) {
  struct Case {
    const char* name;
    Value value;
    const char* expected;
  };
  const Case cases[] = {
      {"empty_list", Value::array(), "[]"},
      {"empty_map", Value::object(), "{}"},
      {"mixed_list", Value::array({1, "a", nullptr, true, 2.5}), "[1, 'a', None, True, 2.5]"},
      {"map_in_stored_order", Value{{"b", 1}, {"a", Value::array({"x"})}},
       "{'b': 1, 'a': ['x']}"},
      {"single_quote_switches_to_double", Value::array({"it's"}), "[\"it's\"]"},
      {"both_quotes_stay_single", Value::array({"it's \"x\""}), "['it\\'s \"x\"']"},
      {"backslash", Value::array({"a\\b"}), "['a\\\\b']"},
      {"controls", Value::array({"\n\r\t\x01\x7f"}), "['\\n\\r\\t\\x01\\x7f']"},
      {"printable_non_ascii_kept", Value::array({"caf\xC3\xA9 \xE2\x82\xAC"}),
       "['caf\xC3\xA9 \xE2\x82\xAC']"},
      {"non_printable_non_ascii", Value::array({"\xC2\xA0\xE2\x80\x8B\xF3\xA0\x80\x81"}),
       "['\\xa0\\u200b\\U000e0001']"},
      {"emoji_kept", Value::array({"\xF0\x9F\x98\x80"}), "['\xF0\x9F\x98\x80']"},
      {"invalid_byte", Value::array({"a\xFF"}), "['a\\xff']"},
      {"nested", Value{{"k", Value{{"n", Value::array({Value::object()})}}}},
       "{'k': {'n': [{}]}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_form(c.value), c.expected) << c.name;
}

TEST(Identical, KindsAndOrderMatter) {
  EXPECT_TRUE(identical(Value(40), Value(std::uint64_t{40})));
  EXPECT_FALSE(identical(Value(40), Value(40.0)));
  EXPECT_FALSE(identical(Value(0.0), Value(-0.0)));
  EXPECT_TRUE(identical(Value(std::nan("")), Value(std::nan(""))));
  EXPECT_FALSE(identical(Value(true), Value(1)));
  EXPECT_FALSE(identical(Value{{"a", 1}, {"b", 2}}, Value{{"b", 2}, {"a", 1}}));
  EXPECT_TRUE(identical(Value{{"a", Value::array({1.0})}}, Value{{"a", Value::array({1.0})}}));
  EXPECT_FALSE(identical(Value{{"a", Value::array({1.0})}}, Value{{"a", Value::array({1})}}));
  EXPECT_FALSE(identical(bytes({1}), Value::array({1})));
  EXPECT_TRUE(identical(bytes({1, 2}), bytes({1, 2})));
}

TEST(KindName, NamesEveryKind) {
  EXPECT_EQ(kind_name(Value()), "null");
  EXPECT_EQ(kind_name(Value(true)), "boolean");
  EXPECT_EQ(kind_name(Value(-1)), "integer");
  EXPECT_EQ(kind_name(Value(std::uint64_t{1})), "integer");
  EXPECT_EQ(kind_name(Value(1.0)), "float");
  EXPECT_EQ(kind_name(Value("")), "text");
  EXPECT_EQ(kind_name(bytes({})), "bytes");
  EXPECT_EQ(kind_name(Value::array()), "list");
  EXPECT_EQ(kind_name(Value::object()), "map");
  EXPECT_EQ(kind_name(Value(Value::value_t::discarded)), "discarded");
}

TEST(StoredInteger, NumbersAndDigitTexts) {
  struct Case {
    const char* name;
    Value value;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"integer", 12, 12},
      {"negative", -3, -3},
      {"unsigned at the top", std::uint64_t{9223372036854775807ULL}, INT64_MAX},
      {"unsigned past the top", std::uint64_t{9223372036854775808ULL}, std::nullopt},
      {"float cut toward zero", -2.9, -2},
      {"float far out", 1e19, std::nullopt},
      {"not a number", std::nan(""), std::nullopt},
      {"true", true, 1},
      {"false", false, 0},
      {"digits", "0042", 42},
      {"eighteen digits", "999999999999999999", 999999999999999999},
      {"nineteen digits", "1000000000000000000", std::nullopt},
      {"signed text", "-1", std::nullopt},
      {"spaced text", " 1", std::nullopt},
      {"empty text", "", std::nullopt},
      {"null", nullptr, std::nullopt},
      {"list", Value::array({1}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stored_integer(c.value), c.expected);
  }
}

}  // namespace
}  // namespace tby
