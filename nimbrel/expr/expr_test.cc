#include "nimbrel/expr/expr.h"

#include <gtest/gtest.h>

#include "nimbrel/core/api.h"

namespace nimbrel::expr {
namespace {

// An item used by most condition cases.
const char* kItem = R"({
  "pk": {"S": "corp-1"}, "n": {"N": "10"}, "f": {"N": "2.5"}, "s": {"S": "hello world"},
  "b": {"B": "AAEC"}, "flag": {"BOOL": true}, "nil": {"NULL": true},
  "tags": {"SS": ["a", "b"]}, "nums": {"NS": ["1", "20"]},
  "lst": {"L": [{"S": "x"}, {"N": "7"}, {"M": {"deep": {"S": "y"}}}]},
  "map": {"M": {"qty": {"N": "3"}, "who": {"S": "Ann"}}},
  "blank": {"S": ""}, "status": {"S": "open"}
})";

const char* kValues = R"({
  ":ten": {"N": "10"}, ":ten0": {"N": "10.0"}, ":five": {"N": "5"}, ":twenty": {"N": "20"},
  ":hello": {"S": "hello"}, ":world": {"S": "world"}, ":a": {"S": "a"}, ":S": {"S": "S"},
  ":N": {"S": "N"}, ":M": {"S": "M"}, ":bogus": {"S": "STRING"}, ":three": {"N": "3"},
  ":b0": {"B": "AA=="}, ":x": {"S": "x"}, ":eleven": {"N": "11"}, ":open": {"S": "open"},
  ":tags": {"SS": ["b", "a"]}, ":seven": {"N": "7"}, ":one": {"N": "1"}, ":two": {"N": "2"}
})";

struct ConditionCase {
  const char* name;
  const char* text;
  bool expected;
  const char* error = nullptr;  // substring of the ExprError message
};

void PrintTo(const ConditionCase& c, std::ostream* os) { *os << c.text; }

class ConditionTest : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(ConditionTest, EvaluatesOrRefuses) {
  const auto& c = GetParam();
  Value item = Value::parse(kItem);
  Value values = Value::parse(kValues);
  Value names = {{"#s", "status"}, {"#m", "map"}, {"#dot", "a.b"}};
  Placeholders ph(&names, &values);
  try {
    Condition cond = parse_condition(c.text, ph);
    bool got = evaluate(cond, item);
    ASSERT_EQ(c.error, nullptr) << "expected an error for " << c.text;
    EXPECT_EQ(got, c.expected) << c.text;
  } catch (const ExprError& e) {
    ASSERT_NE(c.error, nullptr) << c.text << ": " << e.what();
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, ConditionTest,
    ::testing::Values(
        ConditionCase{"eq_number", "n = :ten", true},
        ConditionCase{"eq_number_by_value", "n = :ten0", true},
        ConditionCase{"ne_number", "n <> :five", true},
        ConditionCase{"ne_missing_is_true", "absent <> :five", true},
        ConditionCase{"eq_missing_is_false", "absent = :five", false},
        ConditionCase{"lt_missing_is_false", "absent < :five", false},
        ConditionCase{"lt_numeric_not_textual", ":five < n", true},
        ConditionCase{"gt_decimal", "f > :two", true},
        ConditionCase{"cross_type_compare_false", "s < :ten", false},
        ConditionCase{"cross_type_ne_true", "s <> :ten", true},
        ConditionCase{"between_inclusive", "n BETWEEN :five AND :ten", true},
        ConditionCase{"between_outside", "n BETWEEN :eleven AND :twenty", false},
        ConditionCase{"between_reversed", "n BETWEEN :twenty AND :five", false, "BETWEEN"},
        ConditionCase{"in_list", "n IN (:five, :ten)", true},
        ConditionCase{"in_list_miss", "n IN (:five, :twenty)", false},
        ConditionCase{"and_or_precedence", "n = :five AND n = :five OR n = :ten", true},
        ConditionCase{"or_and_precedence", "n = :ten OR n = :five AND n = :five", true},
        ConditionCase{"parentheses", "(n = :ten OR n = :five) AND n = :five", false},
        ConditionCase{"not", "NOT n = :five", true},
        ConditionCase{"keywords_any_case", "n = :ten and not (n = :five) Or n = :five", true},
        ConditionCase{"exists", "attribute_exists(pk)", true},
        ConditionCase{"not_exists", "attribute_not_exists(sk)", true},
        ConditionCase{"exists_nested", "attribute_exists(#m.qty)", true},
        ConditionCase{"exists_list_index", "attribute_exists(lst[2].deep)", true},
        ConditionCase{"list_index_out_of_range", "attribute_exists(lst[3])", false},
        ConditionCase{"name_with_dot_placeholder", "attribute_exists(#dot)", false},
        ConditionCase{"type_s", "attribute_type(s, :S)", true},
        ConditionCase{"type_m", "attribute_type(#m, :M)", true},
        ConditionCase{"type_mismatch", "attribute_type(n, :S)", false},
        ConditionCase{"type_unknown", "attribute_type(n, :bogus)", false, "Invalid attribute type"},
        ConditionCase{"begins_with", "begins_with(s, :hello)", true},
        ConditionCase{"begins_with_no", "begins_with(s, :world)", false},
        ConditionCase{"begins_with_binary", "begins_with(b, :b0)", true},
        ConditionCase{"contains_substring", "contains(s, :world)", true},
        ConditionCase{"contains_set", "contains(tags, :a)", true},
        ConditionCase{"contains_number_set", "contains(nums, :twenty)", true},
        ConditionCase{"contains_list", "contains(lst, :seven)", true},
        ConditionCase{"size_string", "size(s) = :eleven", true},
        ConditionCase{"size_map", "size(#m) < :three", true},
        ConditionCase{"size_missing", "size(nothing) = :one", false},
        ConditionCase{"set_equality_any_order", "tags = :tags", true},
        ConditionCase{"empty_string_compare", "blank < :a", true},
        ConditionCase{"placeholder_name", "#s = :open", true},
        ConditionCase{"undefined_value", "n = :nope", false, "attribute value: :nope"},
        ConditionCase{"undefined_name", "#nope = :ten", false, "attribute name: #nope"},
        ConditionCase{"syntax_dangling_and", "n = :ten AND", false,
                      R"(Syntax error; token: "<EOF>", near: "AND")"},
        ConditionCase{"syntax_two_values", "n :ten", false, "Syntax error"},
        ConditionCase{"syntax_unclosed", "(n = :ten", false, "Syntax error"},
        ConditionCase{"bad_character", "n = :ten;", false, R"(Syntax error; token: ";", near: ":ten;")"},
        ConditionCase{"bare_name_sign", "n = :ten #", false, R"(token: "#", near: ":ten #")"},
        ConditionCase{"unknown_function", "shout(n)", false, "Invalid function name"},
        ConditionCase{"wrong_arity", "attribute_exists(n, s)", false, "number of operands"},
        ConditionCase{"grammar_keyword_as_name", "and = :ten", false,
                      R"(Syntax error; token: "and", near: "and =")"},
        ConditionCase{"grammar_keyword_as_operand", "n = OR", false, R"(token: "OR", near: "= OR")"},
        ConditionCase{"reserved_word_any_case", "Status = :open", false, "reserved keyword: Status"},
        ConditionCase{"reserved_word_in_path", "#m.size = :three", false, "reserved keyword"},
        ConditionCase{"reserved_word_through_name", "#s = :open", true},
        ConditionCase{"empty", "   ", false, "can not be empty"},
        ConditionCase{"size_in_function_position", "size(s)", false, "Syntax error"},
        ConditionCase{"update_function_in_condition", "if_not_exists(n, :ten) = :ten", false,
                      "not allowed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConditionLimits, RefusesOversizeAndDeepExpressions) {
  Value values = Value::parse(kValues);
  Placeholders ph(nullptr, &values);
  std::string deep = std::string(40, '(') + "n = :ten" + std::string(40, ')');
  try {
    parse_condition(deep, ph);
    FAIL() << "deep nesting accepted";
  } catch (const ExprError& e) {
    EXPECT_NE(std::string(e.what()).find("nesting"), std::string::npos) << e.what();
  }
  std::string nots;
  for (int i = 0; i < 40; ++i) nots += "NOT ";
  EXPECT_THROW(parse_condition(nots + "n = :ten", ph), ExprError);
  std::string big = "n = :ten";
  while (big.size() <= kMaxExpressionBytes) big += " OR n = :ten";
  try {
    parse_condition(big, ph);
    FAIL() << "oversize expression accepted";
  } catch (const ExprError& e) {
    EXPECT_NE(std::string(e.what()).find("maximum allowed size"), std::string::npos);
  }
  std::string ok = std::string(10, '(') + "n = :ten" + std::string(10, ')');
  EXPECT_TRUE(evaluate(parse_condition(ok, ph), Value::parse(kItem)));
}

TEST(Placeholders, ReportsUnusedOnes) {
  Value names = {{"#a", "a"}, {"#b", "b"}};
  Value values = {{":x", {{"N", "1"}}}, {":y", {{"N", "2"}}}};
  Placeholders ph(&names, &values);
  parse_condition("#a = :x", ph);
  EXPECT_EQ(ph.unused_names(), std::vector<std::string>{"#b"});
  EXPECT_EQ(ph.unused_values(), std::vector<std::string>{":y"});
}

struct UpdateCase {
  const char* name;
  const char* text;
  const char* before;
  const char* after;            // expected item, when no error
  const char* error = nullptr;  // substring of the ExprError message
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.text; }

class UpdateTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateTest, AppliesOrRefuses) {
  const auto& c = GetParam();
  Value values = Value::parse(kValues);
  values[":l"] = Value::parse(R"({"L": [{"S": "z"}]})");
  values[":ss"] = Value::parse(R"({"SS": ["c", "a"]})");
  values[":ns"] = Value::parse(R"({"NS": ["5"]})");
  values[":neg"] = Value::parse(R"({"N": "-2.5"})");
  values[":big"] = Value::parse(R"({"N": "99999999999999999999999999999999999999"})");
  Value names = {{"#n", "count"}};
  Placeholders ph(&names, &values);
  try {
    Update u = parse_update(c.text, ph);
    Value got = apply_update(u, Value::parse(c.before));
    ASSERT_EQ(c.error, nullptr) << "expected an error for " << c.text << ", got " << got.dump();
    EXPECT_EQ(got, Value::parse(c.after)) << c.text;
  } catch (const ExprError& e) {
    ASSERT_NE(c.error, nullptr) << c.text << ": " << e.what();
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
  } catch (const ApiError& e) {
    ASSERT_NE(c.error, nullptr) << c.text << ": " << e.what();
    EXPECT_EQ(e.code, "ValidationException");
    EXPECT_NE(e.message.find(c.error), std::string::npos) << e.message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Updates, UpdateTest,
    ::testing::Values(
        UpdateCase{"set_new", "SET a = :ten", "{}", R"({"a": {"N": "10"}})"},
        UpdateCase{"set_keeps_number_text", "SET a = :ten0", "{}", R"({"a": {"N": "10.0"}})"},
        UpdateCase{"set_plus", "SET a = a + :five", R"({"a": {"N": "10"}})", R"({"a": {"N": "15"}})"},
        UpdateCase{"set_minus_decimal", "SET a = a - :neg", R"({"a": {"N": "1.25"}})",
                   R"({"a": {"N": "3.75"}})"},
        UpdateCase{"set_plus_missing", "SET a = a + :five", "{}", "", "does not exist"},
        UpdateCase{"set_plus_string", "SET a = a + :five", R"({"a": {"S": "x"}})", "",
                   "Incorrect operand type"},
        UpdateCase{"if_not_exists_absent", "SET a = if_not_exists(a, :one)", "{}",
                   R"({"a": {"N": "1"}})"},
        UpdateCase{"if_not_exists_present", "SET a = if_not_exists(a, :one)",
                   R"({"a": {"N": "9"}})", R"({"a": {"N": "9"}})"},
        UpdateCase{"if_not_exists_plus", "SET a = if_not_exists(a, :one) + :two", "{}",
                   R"({"a": {"N": "3"}})"},
        UpdateCase{"list_append", "SET l = list_append(l, :l)", R"({"l": {"L": [{"S": "y"}]}})",
                   R"({"l": {"L": [{"S": "y"}, {"S": "z"}]}})"},
        UpdateCase{"list_append_front", "SET l = list_append(:l, l)", R"({"l": {"L": [{"S": "y"}]}})",
                   R"({"l": {"L": [{"S": "z"}, {"S": "y"}]}})"},
        UpdateCase{"set_nested", "SET m.k = :one", R"({"m": {"M": {}}})",
                   R"({"m": {"M": {"k": {"N": "1"}}}})"},
        UpdateCase{"set_nested_missing_parent", "SET m.k = :one", "{}", "", "document path"},
        UpdateCase{"set_list_past_end_appends", "SET l[5] = :one", R"({"l": {"L": [{"S": "y"}]}})",
                   R"({"l": {"L": [{"S": "y"}, {"N": "1"}]}})"},
        UpdateCase{"operands_read_old_item", "SET a = b, b = a", R"({"a": {"N": "1"}, "b": {"N": "2"}})",
                   R"({"a": {"N": "2"}, "b": {"N": "1"}})"},
        UpdateCase{"remove", "REMOVE a, m.k", R"({"a": {"N": "1"}, "m": {"M": {"k": {"N": "1"}}}})",
                   R"({"m": {"M": {}}})"},
        UpdateCase{"remove_list_indexes_by_old_position", "REMOVE l[0], l[2]",
                   R"({"l": {"L": [{"N": "0"}, {"N": "1"}, {"N": "2"}, {"N": "3"}]}})",
                   R"({"l": {"L": [{"N": "1"}, {"N": "3"}]}})"},
        UpdateCase{"remove_missing_is_fine", "REMOVE gone", "{}", "{}"},
        UpdateCase{"add_creates_number", "ADD #n :one", "{}", R"({"count": {"N": "1"}})"},
        UpdateCase{"add_increments", "ADD #n :one", R"({"count": {"N": "41"}})",
                   R"({"count": {"N": "42"}})"},
        UpdateCase{"add_number_overflow", "ADD #n :big", R"({"count": {"N": "0.1"}})", "",
                   "precision up to 38 digits"},
        UpdateCase{"add_set_union", "ADD tags :ss", R"({"tags": {"SS": ["a", "b"]}})",
                   R"({"tags": {"SS": ["a", "b", "c"]}})"},
        UpdateCase{"add_set_creates", "ADD ns :ns", "{}", R"({"ns": {"NS": ["5"]}})"},
        UpdateCase{"add_set_type_mismatch", "ADD tags :ns", R"({"tags": {"SS": ["a"]}})", "",
                   "Incorrect operand type"},
        UpdateCase{"add_string_refused", "ADD s :hello", "{}", "", "Incorrect operand type"},
        UpdateCase{"delete_from_set", "DELETE tags :ss", R"({"tags": {"SS": ["a", "b"]}})",
                   R"({"tags": {"SS": ["b"]}})"},
        UpdateCase{"delete_last_member_removes", "DELETE tags :ss", R"({"tags": {"SS": ["a"]}})",
                   "{}"},
        UpdateCase{"delete_number_refused", "DELETE n :one", R"({"n": {"N": "1"}})", "",
                   "Incorrect operand type"},
        UpdateCase{"all_clauses", "SET a = :one REMOVE b ADD #n :one DELETE tags :ss",
                   R"({"b": {"N": "1"}, "tags": {"SS": ["a", "z"]}})",
                   R"({"tags": {"SS": ["z"]}, "a": {"N": "1"}, "count": {"N": "1"}})"},
        UpdateCase{"clause_twice", "SET a = :one SET b = :two", "{}", "", "only be used once"},
        UpdateCase{"overlapping_paths", "SET m.k = :one REMOVE m", "{}", "", "overlap"},
        UpdateCase{"same_path_twice", "SET a = :one, a = :two", "{}", "", "overlap"},
        UpdateCase{"add_needs_value", "ADD a b", "{}", "", "Syntax error"},
        UpdateCase{"missing_equals", "SET a :one", "{}", "", "Syntax error"},
        UpdateCase{"unknown_clause", "PUT a = :one", "{}", "", "Syntax error"},
        UpdateCase{"unknown_function", "SET a = grow(a)", "{}", "", "Invalid function name"},
        UpdateCase{"reserved_word_name", "SET #n = :one, data = :two", "{}", "", "reserved keyword: data"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Projection, KeepsNestedShapeAndSkipsMissing) {
  Value names = {{"#m", "map"}};
  Placeholders ph(&names, nullptr);
  auto paths = parse_projection("pk, #m.who, lst[1], lst[2].deep, nothing", ph);
  Value got = project(Value::parse(kItem), paths);
  Value want = Value::parse(R"({
    "pk": {"S": "corp-1"},
    "map": {"M": {"who": {"S": "Ann"}}},
    "lst": {"L": [{"N": "7"}, {"M": {"deep": {"S": "y"}}}]}
  })");
  EXPECT_EQ(got, want);
  EXPECT_EQ(path_text(paths[3]), "lst[2].deep");
  EXPECT_THROW(parse_projection("a,", ph), ExprError);
  EXPECT_THROW(parse_projection("a[x]", ph), ExprError);
}

}  // namespace
}  // namespace nimbrel::expr
