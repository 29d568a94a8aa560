#include "app/validation/validation_checks.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "tests/support/outcome.h"

namespace tby::validation {
namespace {

bool is_stf_id(std::string_view s) {
  if (s.size() < 8 || s.substr(0, 4) != "STF-") return false;
  for (char c : s.substr(4)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

using tby::testing::outcome;

struct TextCase {
  const char* name;
  Value value;
  TextOptions opts;
  std::optional<std::string> accepted;  // nullopt: refused with "bad"
};

TEST(RequireText, TableOfCases) {
  const TextOptions required{.required = true};
  const TextOptions one_word{.required = true, .one_word = true};
  const TextOptions name{.min_len = 2, .max_len = 4};
  const TextOptions stf{.required = true, .one_word = true, .pattern = is_stf_id};
  const std::vector<TextCase> cases = {
      {"null passes as empty", Value(), {}, ""},
      {"empty passes as empty", "", {}, ""},
      {"empty skips the length", "", name, ""},
      {"null refused when required", Value(), required, std::nullopt},
      {"empty refused when required", "", required, std::nullopt},
      {"number refused", 7, {}, std::nullopt},
      {"boolean refused", true, {}, std::nullopt},
      {"list refused", Value::array({"a"}), {}, std::nullopt},
      {"not trimmed", "  x ", {}, "  x "},
      {"blank passes when required", " ", required, " "},
      {"one word", "abc", one_word, "abc"},
      {"inner space", "a b", one_word, std::nullopt},
      {"no-break space", "a\u00a0b", one_word, std::nullopt},
      {"ideographic space", "a\u3000", one_word, std::nullopt},
      {"zero width space is no space", "a\u200bb", one_word, "a\u200bb"},
      {"min length inclusive", "ab", name, "ab"},
      {"below min", "a", name, std::nullopt},
      {"max length inclusive in code points", "\u00e9\u00e9\u00e9\u00e9", name,
       "\u00e9\u00e9\u00e9\u00e9"},
      {"above max", "abcde", name, std::nullopt},
      {"pattern matches", "STF-0001", stf, "STF-0001"},
      {"pattern five digits", "STF-10000", stf, "STF-10000"},
      {"pattern trailing newline", "STF-0001\n", stf, std::nullopt},
      {"pattern mismatch", "INV-0001", stf, std::nullopt},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_EQ(require_text(c.value, "bad", c.opts), *c.accepted);
    } else {
      EXPECT_EQ(outcome([&] { require_text(c.value, "bad", c.opts); }), "value:bad");
    }
  }
}

TEST(RequireEnum, ExactMembership) {
  static constexpr std::string_view kBands[] = {"infant", "toddler"};
  EXPECT_EQ(require_enum("infant", kBands, "invalid_band"), "infant");
  EXPECT_EQ(require_enum("ach", {"ach", "card"}, "invalid_method"), "ach");
  for (const Value& v : {Value("Infant"), Value(" infant"), Value(""), Value(), Value(1)}) {
    SCOPED_TRACE(v.dump());
    EXPECT_EQ(outcome([&] { require_enum(v, kBands, "invalid_band"); }), "value:invalid_band");
  }
}

TEST(RequireStrictInt, KindsAndInclusiveBounds) {
  EXPECT_EQ(require_strict_int(40, "c"), 40);
  EXPECT_EQ(require_strict_int(22, "c", 22, 44), 22);
  EXPECT_EQ(require_strict_int(44, "c", 22, 44), 44);
  EXPECT_EQ(require_strict_int(-5, "c", std::nullopt, 0), -5);
  EXPECT_EQ(require_strict_int(Value(std::uint64_t{7}), "c", 0), 7);
  const std::vector<std::pair<const char*, Value>> refused = {
      {"below", 21},
      {"above", 45},
      {"float whole", 40.0},
      {"boolean", true},
      {"digit text", "40"},
      {"null", Value()},
      {"unsigned beyond int64", Value(std::numeric_limits<std::uint64_t>::max())},
  };
  for (const auto& [name, v] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome([&] { require_strict_int(v, "invalid_weeks", 22, 44); }), "value:invalid_weeks");
  }
}

TEST(RequireStrictBoolAndId, Kinds) {
  EXPECT_TRUE(require_strict_bool(true, "c"));
  EXPECT_FALSE(require_strict_bool(false, "c"));
  for (const Value& v : {Value(1), Value("true"), Value(), Value(0)}) {
    EXPECT_EQ(outcome([&] { require_strict_bool(v, "invalid_flag"); }), "value:invalid_flag");
  }
  EXPECT_EQ(require_non_empty_id(" CHD-0001", "c"), " CHD-0001");
  for (const Value& v : {Value(""), Value(" \u00a0"), Value(), Value(12)}) {
    EXPECT_EQ(outcome([&] { require_non_empty_id(v, "invalid_id"); }), "value:invalid_id");
  }
}

TEST(MaskPiiRow, ViewerAndUnknownRolesAreMasked) {
  const Value row = {{"guardian_id", "GRD-0001"},
                     {"email", "ann@example.org"},
                     {"phone", ""},
                     {"street_address", "1 Elm St"},
                     {"medical_notes", "asthma"},
                     {"first_name", "Ann"},
                     {"contacts", Value::array({{{"home_phone", "555"}, {"name", "Bo"}}})},
                     {"household_id", "HH-0001"}};
  const Value masked = mask_pii_row("guardians", row, "viewer");
  const Value expected = {{"guardian_id", "GRD-0001"},
                          {"email", "***"},
                          {"phone", ""},
                          {"street_address", "***"},
                          {"medical_notes", "***"},
                          {"first_name", "Ann"},
                          {"contacts", Value::array({{{"home_phone", "***"}, {"name", "Bo"}}})},
                          {"household_id", "HH-0001"}};
  EXPECT_EQ(masked, expected);
  EXPECT_EQ(masked.dump(), expected.dump()) << "key order kept";
  EXPECT_EQ(mask_pii_row("guardians", row, "portal"), expected);
  EXPECT_EQ(mask_pii_row("guardians", row, "Owner"), expected);
  for (const char* role : {"owner", "director", "lead_teacher", "teacher", "nurse"}) {
    SCOPED_TRACE(role);
    EXPECT_EQ(mask_pii_row("guardians", row, role).dump(), row.dump());
  }
  // The moving form follows the same rules.
  EXPECT_EQ(mask_pii_row("guardians", Value(row), "viewer").dump(), expected.dump());
  EXPECT_EQ(mask_pii_row("guardians", Value(row), "nurse").dump(), row.dump());
}

TEST(MaskPiiRow, IdsNeverMaskedAndNonMapRefused) {
  EXPECT_FALSE(is_pii_field("email_id"));
  EXPECT_TRUE(is_pii_field("guardian_email"));
  EXPECT_FALSE(is_pii_field("emails_sent"));
  const Value row = {{"address_id", "ADR-0001"}};
  EXPECT_EQ(mask_pii_row("t", row, "viewer"), row);
  const Value list = Value::array();
  for (const char* role : {"viewer", "owner"}) {
    SCOPED_TRACE(role);
    try {
      mask_pii_row("t", list, role);
      FAIL() << "accepted a list";
    } catch (const WrongType& e) {
      EXPECT_EQ(e.code(), "not_a_map");
    }
    try {
      mask_pii_row("t", Value::array(), role);
      FAIL() << "accepted a list";
    } catch (const WrongType& e) {
      EXPECT_EQ(e.code(), "not_a_map");
    }
  }
}

TEST(Scrub, TableOfCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET /api/children?limit=5 HTTP/1.1", "GET /api/children?limit=5 HTTP/1.1"},
      {"Authorization: Bearer abc.def.ghi", "Authorization: Bearer ***"},
      {"authorization: basic dXNlcjpw", "authorization: basic ***"},
      {"the basic planning is bearer friendly", "the basic planning is bearer friendly"},
      {"/api/x?pin=1234&limit=5", "/api/x?pin=***&limit=5"},
      {R"({"guardian_pin": "1234", "name": "x"})", R"({"guardian_pin": "***", "name": "x"})"},
      {"X-Access-Key: key-0123456789abcdef01234567", "X-Access-Key: ***"},
      {"used key-0123456789abcdef01234567 today", "used key-*** today"},
      {"spin_speed=3 pinned=1", "spin_speed=3 pinned=1"},
      {"mail ann.lee@example.org now", "mail ***@example.org now"},
      {"line1\nline2\r\t\x01", "line1\\nline2\\r\\t\\x01"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"sep\u2028x", "sep\\u2028x"},
      {"caf\u00e9", "caf\u00e9"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(scrub(in), out);
  }
}

TEST(Scrub, LongTextIsCutAtACharacterBoundary) {
  std::string long_text(kMaxScrubbedBytes - 1, 'a');
  long_text += "\u00e9\u00e9";
  const std::string out = scrub(long_text);
  EXPECT_EQ(out, std::string(kMaxScrubbedBytes - 1, 'a') + std::string(kTruncatedMark));
  EXPECT_EQ(scrub(std::string(kMaxScrubbedBytes, 'b')), std::string(kMaxScrubbedBytes, 'b'));
}

TEST(ValidateJsonFinite, NonFiniteAnywhereIsRefused) {
  EXPECT_NO_THROW(validate_json_finite(Value{{"a", 1.5}, {"b", Value::array({1, "x", nullptr})}}));
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Value> refused = {
      Value(std::numeric_limits<double>::quiet_NaN()),
      Value{{"a", Value{{"b", Value::array({1, -inf})}}}},
      Value::array({inf}),
  };
  for (const Value& v : refused) {
    EXPECT_EQ(outcome([&] { validate_json_finite(v); }), "value:invalid_json_number");
  }
  Value deep = Value::array();
  Value* innermost = &deep;
  for (int i = 0; i < 100000; ++i) {
    innermost->push_back(Value::array());
    innermost = &innermost->back();
  }
  innermost->push_back(inf);
  EXPECT_EQ(outcome([&] { validate_json_finite(deep); }), "value:invalid_json_number");
}

TEST(LogScrubbing, FilterScrubsOnceInstalled) {
  ASSERT_FALSE(log_scrubbing_installed());
  EXPECT_EQ(filter_log_line("pin=1"), "pin=1");
  EXPECT_TRUE(install_log_scrubbing());
  EXPECT_TRUE(install_log_scrubbing());
  EXPECT_TRUE(log_scrubbing_installed());
  EXPECT_EQ(filter_log_line("pin=1\n"), "pin=***\\n");
}

}  // namespace
}  // namespace tby::validation
