#include "platform/value/value_read.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace tby {
namespace {

// Whatever Value::parse reads, read_json reads the same, member order and
// number kinds included, and it refuses what Value::parse refuses.
TEST(ReadJson, ReadsWhatValueParseReads) {
  std::string wide = "{";  // past the linear key scan, with a repeat
  for (int i = 0; i < 40; ++i) wide += fmt::format("\"k{}\": {}, ", 39 - i, i);
  wide += "\"k7\": \"again\"}";
  const char* texts[] = {
      R"({"b": 1, "a": {"z": [1, 2, {"y": null, "x": true}], "w": {}}, "c": []})",
      R"({"a": 1, "b": 2, "a": 3})",
      R"([-1, 18446744073709551615, 1.5e300, 0.1, -0.0, 9223372036854775807])",
      R"({"s": "caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \n"})",
      R"("top")",
      "  {\"Items\": [{\"pk\": {\"S\": \"a\"}}, {\"pk\": {\"S\": \"b\"}}]}\n",
      wide.c_str(),
      "\xEF\xBB\xBF{\"bom\": 1}",
      R"([0, -0, 1e2, 1E+2, 2.5e-3, -1.25, 1e-400, 18446744073709551616, -9223372036854775809])",
      R"([[], {}, [[{}]], {"a": {"b": {"c": [1, {"d": []}]}}}, ""])",
      R"({"": 1, "k": {}, "k": [2], "z": "\u0000\u001f\u20ac\uD834\uDD1E"})",
      "{\"utf8\": \"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF \xF4\x8F\xBF\xBF\"}",
      " \t\r\n[ true , false , null ] \n",
  };
  for (const char* text : texts) {
    const Value want = Value::parse(text);
    const Value got = read_json(text);
    EXPECT_EQ(got.dump(), want.dump()) << text;
    EXPECT_EQ(got, want) << text;
  }
  EXPECT_EQ(read_json(wide)["k7"], "again");
  EXPECT_EQ(read_json(wide).begin().key(), "k39");

  const char* refused[] = {
      "", "{", R"({"a": 1,})", "[1] 2", "{\"a\": \"\xff\"}", "NaN", "{'a': 1}",
      // numbers outside the grammar, or too large for a double
      "01", "-", "1.", ".5", "1e", "1e+", "+1", "-01", "1e999", "[-1e400]", "0x10",
      // literals, separators and containers out of shape
      "tru", "truex", "nul", "[1,]", "[,1]", R"({"a" 1})", R"({"a":})", "{1: 2}", "[1 2]", "]", "{]",
      // strings: controls, bad escapes, lone surrogate halves, bad UTF-8
      "\"a\tb\"", R"("\x")", R"("\u12")", R"("\uDC00")", R"("\uD800")", R"("\uD800\u0041")",
      "\"\xC0\xAF\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xC3\"",
      "\"open", "\xEF\xBB{}", "\"\xF5\x80\x80\x80\"",
  };
  for (const char* text : refused) {
    EXPECT_TRUE(Value::parse(text, nullptr, false).is_discarded()) << text;
    EXPECT_TRUE(read_json(text).is_discarded()) << text;
  }
}

// The edges where a hand-written reader could part from Value::parse: text
// it refuses, nesting no call stack would hold, and Value::parse's habit of
// ending the text at a NUL byte between tokens.
TEST(ReadJson, AgreesWithValueParseAtTheEdges) {
  const char* refused[] = {
      "   ", "[Infinity]", "[True]", "[nulll]", "/* c */ 1", "{}\xEF\xBB\xBF", "\"\x80\"",
      "\"\xE2\x82\"", "\"\xC1\xBF\"", "\"\xF0\x80\x80\x80\"", "\"a\nb\"", "[}",
      "{\"a\": 1 \"b\": 2}", "[-1e400]",
  };
  for (const char* text : refused) {
    EXPECT_TRUE(Value::parse(text, nullptr, false).is_discarded()) << text;
    EXPECT_TRUE(read_json(text).is_discarded()) << text;
  }
  const Value deep = read_json(std::string(100000, '[') + std::string(100000, ']'));
  int depth = 0;
  for (const Value* v = &deep; v && v->is_array(); v = v->empty() ? nullptr : &(*v)[0]) ++depth;
  EXPECT_EQ(depth, 100000);
  EXPECT_TRUE(read_json(std::string(100000, '[')).is_discarded());
  for (const std::string& nul : {std::string("[1]\0x", 5), std::string("[1\0]", 4),
                                 std::string("\0", 1), std::string("\"a\0\"", 4)}) {
    const Value want = Value::parse(nul, nullptr, false);
    const Value got = read_json(nul);
    EXPECT_EQ(got.is_discarded(), want.is_discarded()) << nul.size();
    if (!want.is_discarded()) EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace tby
