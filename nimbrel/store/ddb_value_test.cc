#include "nimbrel/store/ddb_value.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "nimbrel/core/api.h"

namespace nimbrel::ddb {
namespace {

TEST(ParseNumber, AcceptsWhatDynamoDbAccepts) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"0", true},        {"-0", true},         {"100.0", true},   {"+5", true},
      {".5", true},       {"5.", true},         {"1e10", true},    {"1E-5", true},
      {"-1.5e+3", true},  {"00012", true},      {"", false},       {"-", false},
      {"abc", false},     {"1.2.3", false},     {"1e", false},     {"1e+", false},
      {" 1", false},      {"1 ", false},        {"0x10", false},   {"NaN", false},
      {"Infinity", false}, {"1e127", false},    {"9.9e125", true}, {"1e-130", true},
      {"1e-131", false},
      {"12345678901234567890123456789012345678", true},
      {"123456789012345678901234567890123456789", false},
      {"1234567890123456789012345678901234567800000", true},  // trailing zeros are not significant
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_number(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(CanonicalNumbers, TextIsDynamoDbsCanonicalForm) {
  struct Case {
    const char* text;
    std::string canonical;
  };
  const Case cases[] = {
      {"1e3", "1000"},
      {"100.000", "100"},
      {"-0", "0"},
      {"0.00", "0"},
      {"123e-2", "1.23"},
      {"+5", "5"},
      {"007.50", "7.5"},
      {".5", "0.5"},
      {"5.", "5"},
      {"-1.5e+3", "-1500"},
      {"-.25E1", "-2.5"},
      {"1E-130", "0." + std::string(129, '0') + "1"},
      {"9.9999999999999999999999999999999999999E+125", std::string(38, '9') + std::string(88, '0')},
      {"1234567890123456789012345678901234567800000", "1234567890123456789012345678901234567800000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_number(*parse_number(c.text)), c.canonical) << c.text;
    Value av{{"N", c.text}};
    EXPECT_EQ(numbers_canonical(av), std::string_view(c.text) == c.canonical) << c.text;
    canonicalise(av);
    EXPECT_EQ(av, (Value{{"N", c.canonical}})) << c.text;
  }
  // Sets and nested values are rewritten member by member.
  Value item = Value::parse(R"({"ns": {"NS": ["1.0", "2e1"]},
      "l": {"L": [{"N": "01"}, {"M": {"k": {"N": "-0.0"}, "s": {"S": "1.0"}}}]}})");
  EXPECT_FALSE(item_numbers_canonical(item));
  canonicalise_item(item);
  EXPECT_EQ(item, Value::parse(R"({"ns": {"NS": ["1", "20"]},
      "l": {"L": [{"N": "1"}, {"M": {"k": {"N": "0"}, "s": {"S": "1.0"}}}]}})"));
  EXPECT_TRUE(item_numbers_canonical(item));
}

TEST(CanonicalNumbers, RefusalsNameTheLimit) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"1,5", "The parameter cannot be converted to a numeric value"},
      {"1e", "The parameter cannot be converted to a numeric value"},
      {"123456789012345678901234567890123456789", "DynamoDB only supports precision up to 38 digits"},
      {"1E+126", "Number overflow. Attempting to store a number with magnitude larger than supported range"},
      {"-1E+126", "Number overflow. Attempting to store a number with magnitude larger than supported range"},
      {"1E-131", "Number underflow. Attempting to store a number with magnitude smaller than supported range"},
  };
  for (const auto& c : cases) {
    for (const Value& av : {Value{{"N", c.text}}, Value{{"NS", {"1", c.text}}}}) {
      try {
        validate_value(av);
        ADD_FAILURE() << "accepted " << av.dump();
      } catch (const ApiError& e) {
        EXPECT_EQ(e.code, "ValidationException") << c.text;
        EXPECT_EQ(e.message, c.message) << c.text;
      }
    }
  }
}

TEST(KeyBytes, NumbersSortNumerically) {
  const char* ascending[] = {"-1e100", "-1000", "-100.5", "-100", "-10", "-2", "-1.5", "-1",
                             "-0.001", "0",     "0.001",  "1",    "1.5", "2",  "10", "100",
                             "100.5",  "1000",  "1e100"};
  const size_t n = std::size(ascending);
  for (size_t i = 0; i + 1 < n; ++i) {
    std::string a = key_bytes(Value{{"N", ascending[i]}});
    std::string b = key_bytes(Value{{"N", ascending[i + 1]}});
    EXPECT_LT(a, b) << ascending[i] << " vs " << ascending[i + 1];
  }
  EXPECT_EQ(key_bytes(Value{{"N", "100"}}), key_bytes(Value{{"N", "100.0"}}));
  EXPECT_EQ(key_bytes(Value{{"N", "-0"}}), key_bytes(Value{{"N", "0.00"}}));
  EXPECT_EQ(key_bytes(Value{{"N", "1e2"}}), key_bytes(Value{{"N", "100"}}));
  // Strings and binaries by bytes (so "B" < "a" and "\xC3\xA9" > "z").
  EXPECT_LT(key_bytes(Value{{"S", "B"}}), key_bytes(Value{{"S", "a"}}));
  EXPECT_LT(key_bytes(Value{{"S", "z"}}), key_bytes(Value{{"S", "\xC3\xA9"}}));
  EXPECT_EQ(key_bytes(Value{{"B", "AAE="}}), std::string("\x00\x01", 2));
}

TEST(AddNumbers, IsExactDecimalArithmetic) {
  struct Case {
    const char* a;
    const char* b;
    bool subtract;
    std::string want;
  };
  const Case cases[] = {
      {"1", "1", false, "2"},
      {"0.1", "0.2", false, "0.3"},
      {"10", "-10", false, "0"},
      {"1.5", "2.25", true, "-0.75"},
      {"99999999999999999999999999999999999999", "-1", false,
       "99999999999999999999999999999999999998"},
      {"1e20", "1", false, "100000000000000000001"},
      {"-5", "3", false, "-2"},
      {"99999999999999999999999999999999999999", "1", false,
       "100000000000000000000000000000000000000"},
      {"1e100", "0", false, "1" + std::string(100, '0')},
      {"0.5e-50", "0", false, "0." + std::string(50, '0') + "5"},
      {"0", "0.000001", true, "-0.000001"},
  };
  for (const auto& c : cases) {
    Decimal sum = add_numbers(*parse_number(c.a), *parse_number(c.b), c.subtract);
    EXPECT_EQ(format_number(sum), c.want) << c.a << (c.subtract ? " - " : " + ") << c.b;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"99999999999999999999999999999999999999", "0.1"},  // 39 digits
      {"9E+125", "9E+125"},                                // past the largest magnitude
  };
  for (const auto& [a, b] : refused) {
    try {
      add_numbers(*parse_number(a), *parse_number(b));
      ADD_FAILURE() << a << " + " << b << " accepted";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code, "ValidationException") << a << " + " << b;
    }
  }
}

TEST(ValidateValue, RefusesMalformedValues) {
  const char* bad[] = {
      R"({})",
      R"({"S": "a", "N": "1"})",
      R"({"X": "a"})",
      R"({"S": 5})",
      R"({"N": "1x"})",
      R"({"B": "not base64!"})",
      R"({"BOOL": "true"})",
      R"({"NULL": false})",
      R"({"SS": []})",
      R"({"SS": ["a", "a"]})",
      R"({"NS": ["1", "1.0"]})",
      R"({"BS": ["AA==", "AA=="]})",
      R"({"L": [{"S": "ok"}, {"Q": 1}]})",
      R"({"M": {"k": {"N": "nope"}}})",
  };
  for (const char* text : bad) {
    try {
      validate_value(Value::parse(text));
      ADD_FAILURE() << "accepted " << text;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code, "ValidationException") << text;
      EXPECT_EQ(e.status, 400);
    }
  }
  const char* good[] = {R"({"S": ""})", R"({"B": ""})", R"({"NULL": true})", R"({"L": []})",
                        R"({"M": {}})", R"({"NS": ["1", "2"]})", R"({"BS": ["AA==", "AQ=="]})"};
  for (const char* text : good) EXPECT_NO_THROW(validate_value(Value::parse(text))) << text;
  Value deep = Value{{"S", "x"}};
  for (int i = 0; i < 40; ++i) deep = Value{{"L", Value::array({deep})}};
  EXPECT_THROW(validate_value(deep), ApiError);
}

TEST(ItemSize, FollowsDynamoDbRules) {
  struct Case {
    const char* item;
    size_t size;
  };
  const Case cases[] = {
      {R"({"ab": {"S": "xyz"}})", 5},
      {R"({"n": {"N": "123"}})", 1 + 3},           // 3 digits -> 2 bytes + 1
      {R"({"n": {"N": "100.000"}})", 1 + 2},       // one significant digit
      {R"({"b": {"B": "AAEC"}})", 1 + 3},          // raw bytes
      {R"({"t": {"BOOL": true}})", 2},
      {R"({"l": {"L": [{"S": "a"}, {"S": "bc"}]}})", 1 + 3 + 2 + 3},
      {R"({"m": {"M": {"k": {"S": "v"}}}})", 1 + 3 + 1 + 1 + 1},
      {R"({"ss": {"SS": ["a", "bb"]}})", 2 + 3},
  };
  for (const auto& c : cases) EXPECT_EQ(item_size(Value::parse(c.item)), c.size) << c.item;
}

TEST(ValuesEqual, ComparesByValue) {
  EXPECT_TRUE(values_equal(Value::parse(R"({"N": "1.50"})"), Value::parse(R"({"N": "1.5"})")));
  EXPECT_FALSE(values_equal(Value::parse(R"({"N": "6"})"), Value::parse(R"({"S": "6"})")));
  EXPECT_TRUE(values_equal(Value::parse(R"({"NS": ["1", "2"]})"), Value::parse(R"({"NS": ["2.0", "1"]})")));
  EXPECT_TRUE(values_equal(Value::parse(R"({"M": {"a": {"N": "1"}, "b": {"L": []}}})"),
                           Value::parse(R"({"M": {"b": {"L": []}, "a": {"N": "1.0"}}})")));
  EXPECT_FALSE(values_equal(Value::parse(R"({"L": [{"N": "1"}, {"N": "2"}]})"),
                            Value::parse(R"({"L": [{"N": "2"}, {"N": "1"}]})")));
}

}  // namespace
}  // namespace nimbrel::ddb
