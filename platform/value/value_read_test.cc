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
      R"([{"a": [{"b": {"c": [1, {"d": 2}, []]}}, 3], "e": 4}, [[], [{}]], {}, {"f": [{"g": 5}]}])",
      "  {\"Items\": [{\"pk\": {\"S\": \"a\"}}, {\"pk\": {\"S\": \"b\"}}]}\n",
      wide.c_str(),
      "\xEF\xBB\xBF{\"bom\": 1}",
      " \t\r\n[ 1 , 2 ]\n ",
      R"([0, -0, 1E2, 1e-2, 2.5E+3, -1.0e-10, 1e-400, 4.9e-324])",
      R"([9223372036854775808, -9223372036854775808, -9223372036854775809, 18446744073709551616])",
      R"(["\b\f\n\r\t\/\\", "\u0000", "\u00e9\u20AC", "\uD834\uDD1E", "\uDbFf\uDfFf"])",
      "[\"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF\"]",
      R"({"": "", "a": {"": []}})",
      R"([true, false, null, {"t": true}])",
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
      "", "{", R"({"a": 1,})", "[1] 2", "{\"a\": \"\xff\"}", "NaN", "{'a': 1}", "   ",
      "[1,]", "[,1]", R"({"a" 1})", R"({"a":})", R"({1: 2})", "[01]", "[-]", "[1.]", "[.5]",
      "[1e]", "[1e+]", "[+1]", "[1e400]", "[-1e400]", "[Infinity]", "[tru]", "[nulll]", "[True]",
      "\"\\x\"", "\"\\u12\"", "\"\\uD834\"", "\"\\uD834\\u0041\"", "\"\\uDD1E\"",
      "\"a\nb\"", "\"tab\there\"", "\"open", "\"\xC0\x80\"", "\"\xC1\xBF\"",
      "\"\xE0\x80\x80\"", "\"\xED\xA0\x80\"", "\"\xF0\x80\x80\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xE2\x82\"", "\"\x80\"",
      "\xEF\xBB{}", "{}\xEF\xBB\xBF", "/* c */ 1", "[1 2]", "{\"a\": 1 \"b\": 2}",
      "]", "[}", "{]"};
  // Nesting deeper than any call stack would hold.
  const Value deep = read_json(std::string(100000, '[') + std::string(100000, ']'));
  int depth = 0;
  for (const Value* v = &deep; v->is_array(); v = v->empty() ? nullptr : &(*v)[0]) {
    ++depth;
    if (v->empty()) break;
  }
  EXPECT_EQ(depth, 100000);
  EXPECT_TRUE(read_json(std::string(100000, '[')).is_discarded());
  // Value::parse ends the text at a NUL byte between tokens, not inside one.
  for (const std::string nul : {std::string("[1]\0x", 5), std::string("[1\0]", 4),
                                std::string("\0", 1), std::string("\"a\0\"", 4)}) {
    EXPECT_EQ(read_json(nul).is_discarded(), Value::parse(nul, nullptr, false).is_discarded());
    if (!read_json(nul).is_discarded()) EXPECT_EQ(read_json(nul), Value::parse(nul));
  }
  for (const char* text : refused) {
    EXPECT_TRUE(Value::parse(text, nullptr, false).is_discarded()) << text;
    EXPECT_TRUE(read_json(text).is_discarded()) << text;
  }
}

}  // namespace
}  // namespace tby
