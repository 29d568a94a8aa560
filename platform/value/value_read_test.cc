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
  };
  for (const char* text : texts) {
    const Value want = Value::parse(text);
    const Value got = read_json(text);
    EXPECT_EQ(got.dump(), want.dump()) << text;
    EXPECT_EQ(got, want) << text;
  }
  EXPECT_EQ(read_json(wide)["k7"], "again");
  EXPECT_EQ(read_json(wide).begin().key(), "k39");

  const char* refused[] = {"", "{", R"({"a": 1,})", "[1] 2", "{\"a\": \"\xff\"}", "NaN", "{'a': 1}"};
  for (const char* text : refused) {
    EXPECT_TRUE(Value::parse(text, nullptr, false).is_discarded()) << text;
    EXPECT_TRUE(read_json(text).is_discarded()) << text;
  }
}

}  // namespace
}  // namespace tby
