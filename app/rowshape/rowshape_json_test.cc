#include "app/rowshape/rowshape_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/errors/errors.h"
#include "tests/support/outcome.h"

namespace tby::rowshape {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct JsonCase {
  const char* name;
  Value value;
  std::string spaced;
  std::string compact;
};

class SortedJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(SortedJson, BothLayoutsByteExact) {
  const JsonCase& c = GetParam();
  EXPECT_EQ(sorted_json(c.value, JsonLayout::kSpaced), c.spaced);
  EXPECT_EQ(sorted_json(c.value, JsonLayout::kCompact), c.compact);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SortedJson,
    ::testing::Values(
        JsonCase{"sorted_with_escape", Value{{"b", 1}, {"a", "\xC3\xA9"}},
                 R"({"a": "\u00e9", "b": 1})", R"({"a":"\u00e9","b":1})"},
        JsonCase{"empty_map", Value::object(), "{}", "{}"},
        JsonCase{"empty_list", Value::array(), "[]", "[]"},
        JsonCase{"null", nullptr, "null", "null"},
        JsonCase{"booleans", Value::array({true, false}), "[true, false]", "[true,false]"},
        JsonCase{"nested_maps_sorted_lists_kept",
                 Value{{"z", Value::array({3, 1, 2})}, {"m", Value{{"y", 1}, {"x", 2}}}},
                 R"({"m": {"x": 2, "y": 1}, "z": [3, 1, 2]})", R"({"m":{"x":2,"y":1},"z":[3,1,2]})"},
        JsonCase{"maps_inside_lists_sorted", Value::array({Value{{"b", 1}, {"a", 2}}}),
                 R"([{"a": 2, "b": 1}])", R"([{"a":2,"b":1}])"},
        JsonCase{"prefix_first_and_code_point_order",
                 Value{{"ab", 1}, {"a", 2}, {"B", 3}, {"\xC3\xA9", 4}, {"\xF0\x9F\x98\x80", 5},
                       {"\xEF\xBD\x81", 6}, {"_", 7}},
                 R"({"B": 3, "_": 7, "a": 2, "ab": 1, "\u00e9": 4, "\uff41": 6, "\ud83d\ude00": 5})",
                 R"({"B":3,"_":7,"a":2,"ab":1,"\u00e9":4,"\uff41":6,"\ud83d\ude00":5})"},
        JsonCase{"short_escapes", "\"\\\b\f\n\r\t/", R"("\"\\\b\f\n\r\t/")",
                 R"("\"\\\b\f\n\r\t/")"},
        JsonCase{"other_controls_and_del", std::string("\x00\x01\x1F\x7F", 4),
                 R"("\u0000\u0001\u001f\u007f")", R"("\u0000\u0001\u001f\u007f")"},
        JsonCase{"non_ascii_bmp", "\xC2\xA0\xE2\x82\xAC\xEF\xBF\xBF", R"("\u00a0\u20ac\uffff")",
                 R"("\u00a0\u20ac\uffff")"},
        JsonCase{"surrogate_pairs", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xF0\x90\x80\x80",
                 R"("\ud83d\ude00\udbff\udfff\ud800\udc00")",
                 R"("\ud83d\ude00\udbff\udfff\ud800\udc00")"},
        JsonCase{"spaces_inside_text_kept", "a, b: c", R"("a, b: c")", R"("a, b: c")"},
        JsonCase{"integers",
                 Value::array({100, 0, -7, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::uint64_t>::max()}),
                 "[100, 0, -7, -9223372036854775808, 18446744073709551615]",
                 "[100,0,-7,-9223372036854775808,18446744073709551615]"},
        JsonCase{"floats", Value::array({100.0, 1e16, 0.00001, 1.5, 0.0001, -0.0, 0.1 + 0.2}),
                 "[100.0, 1e+16, 1e-05, 1.5, 0.0001, -0.0, 0.30000000000000004]",
                 "[100.0,1e+16,1e-05,1.5,0.0001,-0.0,0.30000000000000004]"},
        JsonCase{"float_extremes",
                 Value::array({1e15, 1.7976931348623157e308, 5e-324, 1.5e-7}),
                 "[1000000000000000.0, 1.7976931348623157e+308, 5e-324, 1.5e-07]",
                 "[1000000000000000.0,1.7976931348623157e+308,5e-324,1.5e-07]"},
        JsonCase{"non_finite", Value::array({std::nan(""), kInf, -kInf}),
                 "[NaN, Infinity, -Infinity]", "[NaN,Infinity,-Infinity]"},
        JsonCase{"integer_and_float_differ", Value{{"f", 40.0}, {"i", 40}},
                 R"({"f": 40.0, "i": 40})", R"({"f":40.0,"i":40})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SortedJson, InsertionOrderDoesNotMatter) {
  const Value a = {{"x", 1}, {"y", Value{{"q", 1}, {"p", 2}}}, {"z", "t"}};
  const Value b = {{"z", "t"}, {"y", Value{{"p", 2}, {"q", 1}}}, {"x", 1}};
  EXPECT_EQ(sorted_json(a), sorted_json(b));
  EXPECT_EQ(sorted_json(a, JsonLayout::kCompact), sorted_json(b, JsonLayout::kCompact));
}

TEST(SortedJson, DefaultIsSpaced) {
  const Value v = {{"a", Value::array({1, 2})}};
  EXPECT_EQ(sorted_json(v), R"({"a": [1, 2]})");
}

// Where both writers apply (keys already in order, finite numbers,
// well-formed text) the reply writer gives the same bytes: one escaping.
TEST(SortedJson, SameBytesAsTheReplyWriter) {
  const Value cases[] = {
      Value{{"a", "\xC3\xA9\xE2\x82\xAC"}, {"b", 1}},
      "\"\\\b\f\n\r\t/",
      std::string("\x00\x01\x1F\x7F", 4),
      "\xC2\xA0\xEF\xBF\xBF\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
      Value::array({100, 0, -7, std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::uint64_t>::max()}),
      Value::array({100.0, 1e16, 0.00001, 1.5, -0.0, 0.1 + 0.2, 5e-324}),
      Value{{"B", 3}, {"_", 7}, {"a", Value::array({Value::object(), Value::array(), nullptr})},
            {"ab", true}, {"\xC3\xA9", false}},
      Value::object(),
  };
  for (const Value& v : cases) {
    SCOPED_TRACE(v.dump());
    EXPECT_EQ(sorted_json(v), platform::json::write(v));
  }
}

TEST(SortedJson, RefusesWhatJsonCannotHold) {
  Value deep = 1;
  for (int i = 0; i <= kMaxJsonDepth; ++i) deep = Value::array({std::move(deep)});
  struct Case {
    const char* name;
    Value value;
    const char* expected;
  };
  const Case cases[] = {
      {"bytes", Value{{"a", Value::binary({1, 2})}}, "type:unsupported_json_type:bytes"},
      {"discarded", Value::array({Value(Value::value_t::discarded)}),
       "type:unsupported_json_type:discarded"},
      {"invalid_utf8_value", Value{{"a", "x\xFF"}}, "type:invalid_utf8"},
      {"encoded_surrogate", Value::array({"\xED\xA0\x80"}), "type:invalid_utf8"},
      {"invalid_utf8_key", Value{{"\xC3", 1}}, "type:invalid_utf8"},
      {"too_deep", deep, "type:value_too_deep"},
  };
  for (const Case& c : cases) {
    for (JsonLayout layout : {JsonLayout::kSpaced, JsonLayout::kCompact}) {
      EXPECT_EQ(tby::testing::outcome([&] { sorted_json(c.value, layout); }), c.expected)
          << c.name;
    }
  }
}

}  // namespace
}  // namespace tby::rowshape
