#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/value/value_helpers.h"

namespace tby::platform::json {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(JsonParse, AcceptedTexts) {
  struct Case {
    const char* name;
    std::string text;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"object keeps key order", R"({"b": 1, "a": 2})", Value({{"b", 1}, {"a", 2}})},
      {"white space around", " \t\r\n{}\n ", Value::object()},
      {"empty array", "[ ]", Value::array()},
      {"scalars", R"([true, false, null, "x"])", Value::array({true, false, nullptr, "x"})},
      {"integer stays integer", "40", Value(40)},
      {"float stays float", "40.0", Value(40.0)},
      {"negative zero integer", "-0", Value(0)},
      {"exponent makes a float", "1E2", Value(100.0)},
      {"int64 max exact", "9223372036854775807", Value(INT64_C(9223372036854775807))},
      {"int64 min exact", "-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"above int64 is unsigned", "18446744073709551615",
       Value(std::numeric_limits<std::uint64_t>::max())},
      {"duplicate key keeps the last value in the first place", R"({"a": 1, "b": 2, "a": 3})",
       Value({{"a", 3}, {"b", 2}})},
      {"escapes", R"("\"\\\/\b\f\n\r\t")", Value("\"\\/\b\f\n\r\t")},
      {"unicode escape", R"("\u00e9\u20AC")", Value("\u00e9\u20ac")},
      {"surrogate pair", R"("\ud83d\ude00")", Value("\U0001F600")},
      {"escaped nul", R"("a\u0000b")", Value(std::string("a\0b", 3))},
      {"raw utf-8", "\"\xc3\xa9\"", Value("\u00e9")},
      {"delete character passes", "\"\x7f\"", Value("\x7f")},
      {"underflow reads as zero", "1e-999", Value(0.0)},
      {"tiny fraction underflows", "0.0000e-999", Value(0.0)},
      {"zero with a huge exponent", "0e999999", Value(0.0)},
      {"negative zero float", "-0.0e99999", Value(-0.0)},
      {"subnormal kept", "5e-324", Value(5e-324)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value got = parse(c.text);
    EXPECT_TRUE(identical(got, c.expected)) << got.dump();
  }
}

TEST(JsonParse, NonFiniteTokensAndOverflowReachTheCaller) {
  struct Case {
    std::string text;
    double expected;  // NaN checked with isnan
  };
  const std::vector<Case> cases = {
      {"NaN", std::nan("")},       {"Infinity", kInf},     {"-Infinity", -kInf},
      {"1e999", kInf},             {"-1e999", -kInf},      {"123456789e400", kInf},
      {"0.000001e400", kInf},      {"-0.5e99999999999999999999", -kInf},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"1" + std::string(400, '0'), kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value got = parse(c.text);
    ASSERT_TRUE(got.is_number_float());
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got.get<double>()));
    } else {
      EXPECT_EQ(got.get<double>(), c.expected);
    }
  }
}

TEST(JsonParse, NonFiniteTokensRefusedOnRequest) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"NaN", "NaN", "Non-finite JSON constant: NaN"},
      {"Infinity in a list", R"(["a", Infinity])", "Non-finite JSON constant: Infinity"},
      {"-Infinity in a map", R"({"x": -Infinity})", "Non-finite JSON constant: -Infinity"},
      {"the first token wins", "[NaN, Infinity]", "Non-finite JSON constant: NaN"},
      {"a literal past the double range is no token", "1e999", ""},
      {"the word inside a string is text", R"(["NaN"])", ""},
      {"refused before the missing bracket", "[NaN", "Non-finite JSON constant: NaN"},
      {"trailing text after a good value", "[1] x", "extra data after the value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse(c.text, {.non_finite = NonFiniteTokens::kRefuse});
      EXPECT_EQ(c.reason, "") << "accepted";
    } catch (const JsonSyntaxError& e) {
      EXPECT_EQ(e.code(), "invalid_json");
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
  std::size_t offset = 0;
  try {
    parse(R"({"a": [1, Infinity]})", {.non_finite = NonFiniteTokens::kRefuse});
  } catch (const JsonSyntaxError& e) {
    offset = e.offset();
  }
  EXPECT_EQ(offset, 10u);  // the token's first byte
}

TEST(JsonParse, RefusedTexts) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"only blanks", "  "},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"ill-formed utf-8 in a string", "\"\xff\""},
      {"encoded surrogate", "\"\xed\xa0\x80\""},
      {"overlong form", "\"\xc0\xaf\""},
      {"two values", "{} {}"},
      {"trailing comma in object", R"({"a": 1,})"},
      {"trailing comma in array", "[1,]"},
      {"missing colon", R"({"a" 1})"},
      {"unquoted key", "{a: 1}"},
      {"single quotes", "'a'"},
      {"raw newline in a string", "\"a\nb\""},
      {"raw tab in a string", "\"a\tb\""},
      {"raw nul in a string", std::string("\"a\0b\"", 5)},
      {"unterminated string", "\"abc"},
      {"bad escape", R"("\x41")"},
      {"short unicode escape", R"("\u12")"},
      {"lone high surrogate", R"("\ud800")"},
      {"high surrogate then letter", R"("\ud800x")"},
      {"lone low surrogate", R"("\udc00")"},
      {"leading zero", "01"},
      {"leading plus", "+1"},
      {"bare point", "1."},
      {"point first", ".5"},
      {"bare exponent", "1e"},
      {"hex", "0x10"},
      {"lower-case nan", "nan"},
      {"negative nan", "-NaN"},
      {"positive infinity sign", "+Infinity"},
      {"unclosed array", "[1, 2"},
      {"unclosed object", R"({"a": 1)"},
      {"mismatched bracket", "[1}"},
      {"true misspelled", "tru"},
      {"nbsp is no white space", "\xc2\xa0{}"},
      {"nul after the value", std::string("{}\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const JsonSyntaxError& e) {
      EXPECT_EQ(e.code(), "invalid_json");
      EXPECT_FALSE(e.reason().empty());
    }
  }
}

TEST(JsonParse, DepthIsBoundedWithoutRecursion) {
  auto nested = [](int levels, char open, char close) {
    return std::string(static_cast<std::size_t>(levels), open) +
           std::string(static_cast<std::size_t>(levels), close);
  };
  Value deepest = parse(nested(kMaxDepth, '[', ']'));
  int depth = 1;
  for (const Value* v = &deepest; !v->empty(); v = &(*v)[0]) ++depth;
  EXPECT_EQ(depth, kMaxDepth);
  EXPECT_THROW(parse(nested(kMaxDepth + 1, '[', ']')), JsonSyntaxError);

  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"k\": ";
  objects += "1" + std::string(kMaxDepth, '}');
  EXPECT_NO_THROW(parse(objects));
  EXPECT_THROW(parse("{\"k\": " + objects + "}"), JsonSyntaxError);

  // Far past the limit the refusal comes from the counter, not the stack.
  EXPECT_THROW(parse(std::string(5'000'000, '[')), JsonSyntaxError);
}

TEST(JsonParse, ManyKeysWithRepeatsStayOrdered) {
  std::string text = "{";
  for (int i = 0; i < 2000; ++i) {
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  }
  text += "\"k5\": \"five\", \"k1999\": \"last\", \"new\": 0}";
  Value v = parse(text);
  ASSERT_EQ(v.size(), 2001u);
  std::vector<std::string> keys;
  for (const auto& item : v.items()) keys.push_back(item.key());
  EXPECT_EQ(keys[0], "k0");
  EXPECT_EQ(keys[5], "k5");
  EXPECT_EQ(keys[1999], "k1999");
  EXPECT_EQ(keys[2000], "new");
  EXPECT_EQ(v["k5"], "five");
  EXPECT_EQ(v["k1999"], "last");
  EXPECT_EQ(v["k6"], 6);
}

TEST(JsonWrite, Texts) {
  Value ordered = Value::object();
  ordered["b"] = 1;
  ordered["a"] = Value::array({1, 2.5, "x"});
  struct Case {
    const char* name;
    Value value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"key order and separators", ordered, R"({"b": 1, "a": [1, 2.5, "x"]})"},
      {"empty containers", Value({{"o", Value::object()}, {"l", Value::array()}}),
       R"({"o": {}, "l": []})"},
      {"null and booleans", Value::array({nullptr, true, false}), "[null, true, false]"},
      {"integral float keeps its point", Value(1.0), "1.0"},
      {"negative zero", Value(-0.0), "-0.0"},
      {"shortest float", Value(0.1), "0.1"},
      {"large float in exponent form", Value(1e16), "1e+16"},
      {"small float in exponent form", Value(0.00001), "1e-05"},
      {"big integers exact", Value::array({INT64_C(-9223372036854775807) - 1, UINT64_MAX}),
       "[-9223372036854775808, 18446744073709551615]"},
      {"non-ascii escaped lower-case", Value("caf\u00e9 \u20ac"), R"("caf\u00e9 \u20ac")"},
      {"astral as surrogate pair", Value("\U0001F600"), R"("\ud83d\ude00")"},
      {"quote backslash and slash", Value("\"\\/"), R"("\"\\/")"},
      {"named control escapes", Value("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
      {"other controls", Value(std::string("\0\x1f\x7f", 3)), R"("\u0000\u001f\u007f")"},
      {"ill-formed utf-8", Value("a\xff" "b\xe2\x82"), R"("a\ufffdb\ufffd")"},
      {"non-ascii key", Value({{"\u00e9", 1}}), R"({"\u00e9": 1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(c.value), c.text);
  }
}

TEST(JsonWrite, RefusedValues) {
  struct Case {
    const char* name;
    Value value;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"nan", Value(std::nan("")), "non_finite_number"},
      {"nested infinity", Value({{"a", Value::array({1, kInf})}}), "non_finite_number"},
      {"negative infinity", Value(-kInf), "non_finite_number"},
      {"bytes", Value::binary({1, 2}), "unsupported_json_type:bytes"},
      {"nested bytes", Value::array({Value::binary({1})}), "unsupported_json_type:bytes"},
      {"discarded", Value::array({Value(Value::value_t::discarded)}),
       "unsupported_json_type:discarded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      write(c.value);
      ADD_FAILURE() << "encoded";
    } catch (const NonFiniteNumber& e) {
      EXPECT_EQ(e.code(), c.code);
    } catch (const UnencodableValue& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

TEST(JsonWrite, Options) {
  const Value v = {{"b", Value::array({1, std::nan("")})}, {"a", "x\xff"}};
  struct Case {
    const char* name;
    WriteOptions options;
    std::string text;  // empty: refused with `code`
    std::string code;
  };
  const std::vector<Case> cases = {
      {"reply form refuses NaN", {}, "", "non_finite_number"},
      {"tokens, sorted, compact",
       {.keys = KeyOrder::kSorted, .layout = Layout::kCompact, .non_finite_tokens = true},
       R"({"a":"x\ufffd","b":[1,NaN]})", ""},
      {"tokens as held, spaced", {.non_finite_tokens = true}, R"({"b": [1, NaN], "a": "x\ufffd"})",
       ""},
      {"ill-formed text refused after the list",
       {.keys = KeyOrder::kAsHeld, .non_finite_tokens = true,
        .ill_formed = IllFormedText::kRefuse},
       "", "invalid_utf8"},
      {"items at depth 2, bound 2", {.non_finite_tokens = true, .max_depth = 2}, R"({"b": [1, NaN], "a": "x\ufffd"})",
       ""},
      {"items at depth 2, bound 1", {.non_finite_tokens = true, .max_depth = 1}, "", "value_too_deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EXPECT_EQ(write(v, c.options), c.text);
      EXPECT_EQ(c.code, "");
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(c.text, "");
    }
  }
}

TEST(JsonWrite, DeepValuesNeedNoStack) {
  Value deep = Value::array();
  for (int i = 0; i < 100'000; ++i) deep = Value::array({std::move(deep)});
  const std::string text = write(deep);
  EXPECT_EQ(text.size(), 2u * 100'001);
  EXPECT_EQ(text.substr(0, 3), "[[[");
  // Destroying a value this deep is the library's own recursion: flatten it.
  while (!deep.empty()) {
    Value inner = std::move(deep[0]);
    deep = std::move(inner);
  }
}

TEST(JsonWrite, ReadsBackWhatItWrites) {
  const std::string text =
      R"({"z": [1, -2, 3.25, 1e+300, "\u00e9\ud83d\ude00"], "a": {"n": null, "t": true}, )"
      R"("big": 18446744073709551615})";
  Value v = parse(text);
  EXPECT_EQ(write(v), text);
}

}  // namespace
}  // namespace tby::platform::json
