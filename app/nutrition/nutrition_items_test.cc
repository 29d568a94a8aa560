#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/nutrition/nutrition.h"
#include "app/nutrition/nutrition_internal.h"
#include "platform/json/json.h"
#include "tests/support/outcome.h"

namespace tby::nutrition {
namespace {

using tby::testing::outcome;
using Items = std::vector<std::string>;

// The text of the cause attached to the caller's error, "" for none.
std::string cause_text(const Value& value) {
  try {
    detail::coerce_items_list(value, 1, kInvalidMenu);
  } catch (const InvalidValue& e) {
    if (!e.cause()) return "";
    try {
      std::rethrow_exception(e.cause());
    } catch (const platform::json::JsonSyntaxError& inner) {
      return inner.reason();
    }
  }
  return "no error";
}

TEST(CoerceItemsList, AcceptedForms) {
  struct Case {
    const char* name;
    Value value;
    Items expected;
  };
  const std::vector<Case> cases = {
      {"comma text", "  Rice , Peas ,, Milk ", {"Rice", "Peas", "Milk"}},
      {"JSON array text", R"([ "Rice", "  Peas  " ])", {"Rice", "Peas"}},
      {"JSON text after blanks", "  [\"Rice\"]\n", {"Rice"}},
      {"list with other kinds", Value::array({"  Rice ", "", 2, true, nullptr, -7}),
       {"Rice", "2", "True", "None", "-7"}},
      {"duplicates and case kept", Value::array({"rice", "Rice", "rice"}), {"rice", "Rice", "rice"}},
      {"unicode blanks stripped", "\u00a0Rice\u2003,\u3000Peas", {"Rice", "Peas"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::coerce_items_list(c.value, 1, kInvalidMenu), c.expected);
  }
}

TEST(CoerceItemsList, RefusedForms) {
  struct Case {
    const char* name;
    Value value;
    std::size_t minimum;
  };
  std::string deep(100000, '[');
  const std::vector<Case> cases = {
      {"blank element in JSON", R"(["Rice", "  "])", 1},
      {"number element in JSON", R"(["Rice", 2])", 1},
      {"JSON object", R"({"a": "Rice"})", 1},
      {"starts with [ but is not JSON", "[Rice, Peas", 1},
      {"trailing text", R"(["Rice"] Peas)", 1},
      {"NaN", "[NaN]", 1},
      {"too deep", deep, 1},
      {"number", 5, 1},
      {"boolean", true, 1},
      {"map", Value{{"a", "b"}}, 1},
      {"null when required", nullptr, 1},
      {"empty list", Value::array(), 1},
      {"below the minimum", "Milk, Bread", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { detail::coerce_items_list(c.value, c.minimum, kInvalidMenu); }),
              "value:invalid_menu");
  }
  EXPECT_EQ(detail::coerce_items_list(nullptr, 3, kInvalidMenu, /*required=*/false), Items{});
  EXPECT_EQ(detail::coerce_items_list(Value::array(), 3, kInvalidMenu, false), Items{})
      << "no minimum when not required";
}

TEST(CoerceItemsList, ARefusedJsonTextCarriesTheReadersReason) {
  struct Case {
    const char* text;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"[NaN]", "Non-finite JSON constant: NaN"},
      {R"(["Rice", Infinity])", "Non-finite JSON constant: Infinity"},
      {"[ -Infinity ]", "Non-finite JSON constant: -Infinity"},
      {R"(["NaN", NaN])", "Non-finite JSON constant: NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cause_text(c.text), c.cause);
  }
  EXPECT_NE(cause_text("[Rice, Peas"), "") << "a syntax error is attached too";
  EXPECT_EQ(detail::coerce_items_list(R"(["NaN", "Infinity"])", 1, kInvalidMenu),
            (Items{"NaN", "Infinity"}))
      << "inside strings the words are text";
}

TEST(DateChecked, AsciiShapeAndRealDays) {
  struct Case {
    Value value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"2028-02-29", "ok"},
      {"2026-02-29", "value:invalid_menu"},
      {"2026-2-3", "value:invalid_menu"},
      {"2026-01-05\n", "value:invalid_menu"},
      {" 2026-01-05", "value:invalid_menu"},
      {"\xd9\xa2" "026-01-05", "value:invalid_menu"},  // an Arabic-Indic digit two
      {"2026-13-01", "value:invalid_menu"},
      {"0000-01-01", "value:invalid_menu"},
      {20260105, "value:invalid_menu"},
      {nullptr, "value:invalid_menu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(outcome([&] { EXPECT_EQ(detail::date_checked(c.value, kInvalidMenu), c.value); }),
              c.expected);
  }
  try {
    detail::date_checked("2026-02-30", kInvalidComponents);
    ADD_FAILURE() << "an impossible day passed";
  } catch (const InvalidValue& e) {
    EXPECT_EQ(e.code(), kInvalidComponents);
    EXPECT_TRUE(e.cause()) << "the date reader's error is kept as the cause";
  }
}

TEST(OutOfRange, ThresholdsPerCheckPoint) {
  struct Case {
    const char* point;
    std::int64_t temp;
    bool outside;
  };
  const std::vector<Case> cases = {
      {"fridge", 410, false},    {"fridge", 411, true},     {"freezer", 0, false},
      {"freezer", 1, true},      {"freezer", -100, false},  {"hot_hold", 1350, false},
      {"hot_hold", 1349, true},  {"cooking", 1650, false},  {"cooking", 1649, true},
      {"fridge", -400, false},   {"cooking", 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + std::to_string(c.temp));
    EXPECT_EQ(out_of_range(c.point, c.temp), c.outside);
  }
}

}  // namespace
}  // namespace tby::nutrition
