#include "app/rowshape/rowshape_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/errors/errors.h"
#include "platform/value/value_helpers.h"
#include "tests/support/outcome.h"

namespace tby::rowshape {
namespace {

Value bytes(std::initializer_list<std::uint8_t> b) {
  return Value::binary(std::vector<std::uint8_t>(b));
}

Value parse(const char* json) { return Value::parse(json); }

constexpr double kInf = std::numeric_limits<double>::infinity();

struct ToAttrCase {
  const char* name;
  Value plain;
  const char* attr;  // JSON text of the expected attribute value
};

class ToAttr : public ::testing::TestWithParam<ToAttrCase> {};

TEST_P(ToAttr, WritesTheWireForm) {
  const ToAttrCase& c = GetParam();
  const Value attr = to_attr(c.plain);
  EXPECT_EQ(attr.dump(), parse(c.attr).dump());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToAttr,
    ::testing::Values(
        ToAttrCase{"true_is_bool_not_number", true, R"({"BOOL":true})"},
        ToAttrCase{"false", false, R"({"BOOL":false})"},
        ToAttrCase{"zero", 0, R"({"N":"0"})"},
        ToAttrCase{"negative", -42, R"({"N":"-42"})"},
        ToAttrCase{"int64_min", std::numeric_limits<std::int64_t>::min(),
                   R"({"N":"-9223372036854775808"})"},
        ToAttrCase{"uint64_max", std::numeric_limits<std::uint64_t>::max(),
                   R"({"N":"18446744073709551615"})"},
        ToAttrCase{"float_whole", 100.0, R"({"N":"100.0"})"},
        ToAttrCase{"float_fraction", 0.1, R"({"N":"0.1"})"},
        ToAttrCase{"float_huge", 1e300, R"({"N":"1e+300"})"},
        ToAttrCase{"float_tiny", 1.5e-7, R"({"N":"1.5e-07"})"},
        ToAttrCase{"negative_zero", -0.0, R"({"N":"-0.0"})"},
        ToAttrCase{"empty_text", "", R"({"S":""})"},
        ToAttrCase{"text_unchanged", " caf\u00e9 ", R"({"S":" caf\u00e9 "})"},
        ToAttrCase{"bytes", bytes({0xFB, 0xFF, 0x00}), R"({"B":"+/8A"})"},
        ToAttrCase{"empty_bytes", bytes({}), R"({"B":""})"},
        ToAttrCase{"null", nullptr, R"({"NULL":true})"},
        ToAttrCase{"empty_list", Value::array(), R"({"L":[]})"},
        ToAttrCase{"empty_map", Value::object(), R"({"M":{}})"},
        ToAttrCase{"list_in_order", Value::array({1, "a", nullptr}),
                   R"({"L":[{"N":"1"},{"S":"a"},{"NULL":true}]})"},
        ToAttrCase{"map_keeps_order", Value{{"z", 1}, {"a", Value{{"m", true}}}},
                   R"({"M":{"z":{"N":"1"},"a":{"M":{"m":{"BOOL":true}}}}})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  Value input;
  std::string expected;  // the outcome(): kind and code
};

template <typename Fn>
void expect_refused(const RefusalCase& c, Fn fn) {
  EXPECT_EQ(tby::testing::outcome([&] { fn(c.input); }), c.expected) << c.name;
}

Value nested_float(double v) {
  return Value::array({Value{{"m", Value::array({1, v})}}});
}

Value deep_list(int depth) {
  Value v = 1;
  for (int i = 0; i < depth; ++i) v = Value::array({std::move(v)});
  return v;
}

TEST(ToAttrRefusals, NonFiniteNumbersAreInvalid) {
  const RefusalCase cases[] = {
      {"infinity", kInf, "value:invalid_number"},
      {"minus_infinity", -kInf, "value:invalid_number"},
      {"nan", std::nan(""), "value:invalid_number"},
      {"nested_infinity_fails_whole_call", nested_float(kInf), "value:invalid_number"},
  };
  for (const RefusalCase& c : cases) expect_refused(c, to_attr);
}

TEST(ToAttrRefusals, OtherKindsAreWrongType) {
  const RefusalCase cases[] = {
      {"discarded", Value(Value::value_t::discarded),
       "type:unsupported_dynamodb_type:discarded"},
      {"too_deep", deep_list(kMaxCodecDepth + 1), "type:value_too_deep"},
  };
  for (const RefusalCase& c : cases) expect_refused(c, to_attr);
  EXPECT_NO_THROW(to_attr(deep_list(kMaxCodecDepth)));
}

struct FromAttrCase {
  const char* name;
  const char* attr;
  Value plain;
};

class FromAttr : public ::testing::TestWithParam<FromAttrCase> {};

TEST_P(FromAttr, ReadsKindAndValue) {
  const FromAttrCase& c = GetParam();
  const Value plain = from_attr(parse(c.attr));
  EXPECT_TRUE(identical(plain, c.plain)) << plain.dump() << " vs " << c.plain.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Table, FromAttr,
    ::testing::Values(
        FromAttrCase{"integer", R"({"N":"5"})", 5},
        FromAttrCase{"point_makes_float", R"({"N":"5.0"})", 5.0},
        FromAttrCase{"exponent_makes_float", R"({"N":"1E+2"})", 100.0},
        FromAttrCase{"lower_exponent", R"({"N":"1e+300"})", 1e300},
        FromAttrCase{"exponent_without_sign", R"({"N":"15e3"})", 15000.0},
        FromAttrCase{"minus_zero_integer", R"({"N":"-0"})", 0},
        FromAttrCase{"minus_zero_float", R"({"N":"-0.0"})", -0.0},
        FromAttrCase{"normalised_by_store", R"({"N":"100"})", 100},
        FromAttrCase{"leading_point", R"({"N":".5"})", 0.5},
        FromAttrCase{"trailing_point", R"({"N":"5."})", 5.0},
        FromAttrCase{"plus_sign", R"({"N":"+7"})", 7},
        FromAttrCase{"leading_zeros", R"({"N":"007"})", 7},
        FromAttrCase{"int64_min", R"({"N":"-9223372036854775808"})",
                     std::numeric_limits<std::int64_t>::min()},
        FromAttrCase{"uint64_max", R"({"N":"18446744073709551615"})",
                     std::numeric_limits<std::uint64_t>::max()},
        FromAttrCase{"denormal", R"({"N":"5e-324"})", 5e-324},
        FromAttrCase{"underflow_reads_as_zero", R"({"N":"1E-400"})", 0.0},
        FromAttrCase{"negative_underflow", R"({"N":"-0.0001e-400"})", -0.0},
        FromAttrCase{"many_digits_round_to_nearest",
                     R"({"N":"0.1000000000000000000000000000000000001"})", 0.1},
        FromAttrCase{"text", R"({"S":"a\u00e9"})", "a\u00e9"},
        FromAttrCase{"empty_text", R"({"S":""})", ""},
        FromAttrCase{"bool_false", R"({"BOOL":false})", false},
        FromAttrCase{"null_true", R"({"NULL":true})", nullptr},
        FromAttrCase{"null_whatever_payload", R"({"NULL":false})", nullptr},
        FromAttrCase{"bytes", R"({"B":"+/8A"})", bytes({0xFB, 0xFF, 0x00})},
        FromAttrCase{"number_set_stays_text", R"({"NS":["1","2.5"]})",
                     Value::array({"1", "2.5"})},
        FromAttrCase{"string_set", R"({"SS":["b","a"]})", Value::array({"b", "a"})},
        FromAttrCase{"binary_set", R"({"BS":["AQ==","Ag=="]})",
                     Value::array({bytes({1}), bytes({2})})},
        FromAttrCase{"list", R"({"L":[{"N":"1"},{"N":"1.0"},{"L":[]}]})",
                     Value::array({1, 1.0, Value::array()})},
        FromAttrCase{"map_keeps_order", R"({"M":{"z":{"S":"x"},"a":{"M":{}}}})",
                     Value{{"z", "x"}, {"a", Value::object()}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FromAttr, AcceptsBytesAlreadyDecoded) {
  Value attr = Value::object();
  attr["B"] = bytes({1, 2});
  EXPECT_TRUE(identical(from_attr(attr), bytes({1, 2})));
}

TEST(FromAttrRefusals, MalformedAttributesAreWrongType) {
  const RefusalCase cases[] = {
      {"empty_map", parse("{}"), "type:invalid_dynamodb_attr"},
      {"two_entries", parse(R"({"S":"a","N":"1"})"), "type:invalid_dynamodb_attr"},
      {"text", "S", "type:invalid_dynamodb_attr"},
      {"list", parse(R"([{"S":"a"}])"), "type:invalid_dynamodb_attr"},
      {"null", nullptr, "type:invalid_dynamodb_attr"},
      {"s_not_text", parse(R"({"S":1})"), "type:invalid_dynamodb_attr"},
      {"n_not_text", parse(R"({"N":5})"), "type:invalid_dynamodb_attr"},
      {"bool_not_boolean", parse(R"({"BOOL":"true"})"), "type:invalid_dynamodb_attr"},
      {"l_not_list", parse(R"({"L":{}})"), "type:invalid_dynamodb_attr"},
      {"m_not_map", parse(R"({"M":[]})"), "type:invalid_dynamodb_attr"},
      {"b_not_base64", parse(R"({"B":"Zm9v!"})"), "type:invalid_dynamodb_attr"},
      {"b_non_canonical", parse(R"({"B":"Zh=="})"), "type:invalid_dynamodb_attr"},
      {"ns_member_not_text", parse(R"({"NS":[1]})"), "type:invalid_dynamodb_attr"},
      {"ss_not_list", parse(R"({"SS":"a"})"), "type:invalid_dynamodb_attr"},
      {"nested_malformed_fails_whole_call", parse(R"({"L":[{"S":"a"},{}]})"),
       "type:invalid_dynamodb_attr"},
      {"unknown_descriptor", parse(R"({"X":"1"})"), "type:unsupported_dynamodb_type:X"},
      {"lower_case_descriptor", parse(R"({"s":"1"})"), "type:unsupported_dynamodb_type:s"},
      {"nested_unknown", parse(R"({"M":{"a":{"DATE":"x"}}})"),
       "type:unsupported_dynamodb_type:DATE"},
  };
  for (const RefusalCase& c : cases) expect_refused(c, from_attr);
}

TEST(FromAttrRefusals, NestingPastTheBoundIsRefused) {
  const Value deep = to_attr(deep_list(kMaxCodecDepth));
  EXPECT_TRUE(identical(from_attr(deep), deep_list(kMaxCodecDepth)));
  Value deeper = Value::object();
  deeper["L"] = Value::array({deep});
  expect_refused({"too_deep", deeper, "type:value_too_deep"}, from_attr);
}

TEST(FromAttrRefusals, BadNumberTextsAreInvalid) {
  const char* texts[] = {
      "", "-", "+", ".", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "1_000", "0x10", "nan", "NaN",
      "inf", "Infinity", "--1", "1e5.0",
      // Integers beyond the 64-bit value type are refused, never rounded.
      "18446744073709551616", "-9223372036854775809", "99999999999999999999999999999999999999",
      // Overflow would give an infinity no record may hold.
      "1e400", "-1E+309", "1e99999999999999999999",
  };
  for (const char* t : texts) {
    expect_refused({t, Value{{"N", t}}, "value:invalid_number"}, from_attr);
  }
}

TEST(Records, RoundTripKeepsOrderAndKinds) {
  const Value record = {
      {"sk", "CHD-0001"},
      {"corp_id", "corp-1"},
      {"age", 4},
      {"big", std::numeric_limits<std::uint64_t>::max()},
      {"small", std::numeric_limits<std::int64_t>::min()},
      {"ratio", 0.25},
      {"whole", 40.0},
      {"active", true},
      {"note", nullptr},
      {"empty", ""},
      {"photo", bytes({0, 1, 2, 255})},
      {"tags", Value::array({"a", 1, 2.5, Value::array(), Value::object()})},
      {"address", {{"zip", "12345"}, {"city", "M\u00fcnchen"}, {"geo", {1.5, -2.0}}}},
  };
  const Value item = from_plain(record);
  ASSERT_EQ(item.size(), record.size());
  EXPECT_EQ(item["whole"].dump(), R"({"N":"40.0"})");
  EXPECT_EQ(item["sk"].dump(), R"({"S":"CHD-0001"})");
  const Value back = to_plain(item);
  EXPECT_TRUE(identical(back, record)) << back.dump();
}

TEST(Records, StoreNormalisedFloatTextComesBackAsInteger) {
  // DynamoDB normalises "40.0" to "40": the kind follows the stored text.
  const Value item = parse(R"({"n":{"N":"40"},"f":{"N":"40.5"},"e":{"N":"1E+2"}})");
  const Value plain = to_plain(item);
  EXPECT_TRUE(identical(plain, Value{{"n", 40}, {"f", 40.5}, {"e", 100.0}})) << plain.dump();
}

TEST(Records, DoNotChangeTheirInput) {
  const Value record = {{"a", Value::array({1.5, "x"})}};
  const Value copy = record;
  const Value item = from_plain(record);
  const Value item_copy = item;
  to_plain(item);
  EXPECT_TRUE(identical(record, copy));
  EXPECT_TRUE(identical(item, item_copy));
}

TEST(Records, RefuseWhatIsNotAMap) {
  expect_refused({"record_list", Value::array(), "type:invalid_record"}, from_plain);
  expect_refused({"record_text", "x", "type:invalid_record"}, from_plain);
  expect_refused({"item_list", Value::array(), "type:invalid_dynamodb_item"}, to_plain);
  expect_refused({"item_null", nullptr, "type:invalid_dynamodb_item"}, to_plain);
  expect_refused({"field_inf", Value{{"a", 1}, {"b", kInf}}, "value:invalid_number"},
                 from_plain);
  expect_refused({"attr_bad", parse(R"({"a":{"S":"x"},"b":{"Q":1}})"),
                  "type:unsupported_dynamodb_type:Q"},
                 to_plain);
}

}  // namespace
}  // namespace tby::rowshape
