// One counter over fixture rows: filters, whole numbers, means, overflow.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/tallies/tallies_internal.h"
#include "tests/support/outcome.h"

namespace tby::tallies {
namespace {

using tby::testing::outcome;

constexpr TallySpec kLegalHold{"T", "children", Op::kCount, "legal_hold", {}, true};
constexpr TallySpec kActive{"T", "pickup_passes", Op::kCount, "status", "active"};

TallySpec over(Op op) { return {"T", "rooms", op, {}, {}, false, "n"}; }

std::vector<Value> rows_of(const std::vector<Value>& values) {
  std::vector<Value> rows;
  for (const Value& v : values) rows.push_back(v.is_null() ? Value::object() : Value{{"n", v}});
  return rows;
}

TEST(TallyFilters, CompareByValue) {
  struct Case {
    const char* name;
    TallySpec spec;
    Value stored;
    bool counted;
  };
  const std::vector<Case> cases = {
      {"true", kLegalHold, true, true},
      {"false", kLegalHold, false, false},
      {"the number 1", kLegalHold, 1, true},
      {"the float 1.0", kLegalHold, 1.0, true},
      {"the number 2", kLegalHold, 2, false},
      {"the text 1", kLegalHold, "1", false},
      {"the text true", kLegalHold, "true", false},
      {"null", kLegalHold, nullptr, false},
      {"the same text", kActive, "active", true},
      {"another letter case", kActive, "Active", false},
      {"the text between blanks", kActive, " active", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value row = {{std::string(c.spec.filter_field), c.stored}};
    EXPECT_EQ(detail::eval_op({row, Value::object()}, c.spec), c.counted ? 1 : 0);
  }
}

TEST(TallyNumbers, SumsMaximaAndMeans) {
  struct Case {
    const char* name;
    Op op;
    std::vector<Value> values;  // null: the row lacks the field
    Value expected;
  };
  const std::vector<Case> cases = {
      {"40 and missing", Op::kAvg, {40, nullptr}, 20.0},
      {"a whole mean stays a float", Op::kAvg, {38, 38}, 38.0},
      {"1 and 2", Op::kAvg, {1, 2}, 1.5},
      {"1, 1 and 2", Op::kAvg, {1, 1, 2}, 1.33},
      {"a tie goes down to the even hundredth", Op::kAvg, {1, 0, 0, 0, 0, 0, 0, 0}, 0.12},
      {"a tie goes up to the even hundredth", Op::kAvg, {3, 0, 0, 0, 0, 0, 0, 0}, 0.38},
      {"a negative mean", Op::kAvg, {-41, 0}, -20.5},
      {"floats cut toward zero", Op::kSum, {2.9, -1.9}, 1},
      {"texts between blanks", Op::kSum, {" -12 ", "+5", "7"}, 0},
      {"empty text, false and true", Op::kSum, {"", false, true}, 1},
      {"a negative and a missing value", Op::kMax, {-5, nullptr}, 0},
      {"only negatives", Op::kMax, {-5, -3}, -3},
      {"the smallest integer", Op::kMax, {"-9223372036854775808"}, std::numeric_limits<std::int64_t>::min()},
      {"no rows, a mean", Op::kAvg, {}, 0},
      {"no rows, a maximum", Op::kMax, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value got = detail::eval_op(rows_of(c.values), over(c.op));
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(got.is_number_float(), c.expected.is_number_float());
  }
}

TEST(TallyNumbers, UnreadableValuesAreRefused) {
  struct Case {
    const char* name;
    Op op;
    std::vector<Value> values;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a decimal fraction", Op::kSum, {"12.5"}, "value:invalid_tally_value"},
      {"a word", Op::kAvg, {"twelve"}, "value:invalid_tally_value"},
      {"blanks", Op::kMax, {"  "}, "value:invalid_tally_value"},
      {"a sign alone", Op::kSum, {"-"}, "value:invalid_tally_value"},
      {"a text beyond 64 bits", Op::kMax, {"9223372036854775808"}, "value:invalid_tally_value"},
      {"an unsigned beyond 64 bits", Op::kMax, {Value(std::uint64_t{1} << 63)}, "value:invalid_tally_value"},
      {"a float beyond 64 bits", Op::kSum, {1e19}, "value:invalid_tally_value"},
      {"a sum beyond 64 bits", Op::kSum, {std::numeric_limits<std::int64_t>::max(), 1},
       "value:invalid_tally_value"},
      {"a list", Op::kSum, {Value::array({1})}, "type:invalid_tally_value"},
      {"a map", Op::kAvg, {Value{{"n", 1}}}, "type:invalid_tally_value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { detail::eval_op(rows_of(c.values), over(c.op)); }), c.expected);
  }
  // A count never reads the value field.
  EXPECT_EQ(detail::eval_op(rows_of({"12.5"}), {"T", "rooms", Op::kCount}), 1);
}

}  // namespace
}  // namespace tby::tallies
