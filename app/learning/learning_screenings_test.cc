// Screenings on the seeded demo corp: ages from the sealed date of birth,
// corrected for a preterm birth.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/children/children.h"
#include "app/learning/learning_internal.h"
#include "app/learning/learning_test_support.h"
#include "tests/support/store_rows.h"

namespace tby::learning {
namespace {

using testing_support::Footprint;
using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::LearningStoreTest;
using testing_support::names;
using testing_support::outcome;
using tby::testing::StoreRows;

class ScreeningsTest : public LearningStoreTest {};

TEST_F(ScreeningsTest, AgesAndTheCorrectionForPretermBirth) {
  // A child born at 24 weeks two months ago: four months early, so the
  // corrected age stops at 0.
  const std::string born = rowshape::add_months(rowshape::utc_now().substr(0, 10), -2);
  const std::string early =
      children::register_child(kCorp, "Ada", "Early", born, {.gestational_weeks = 24})["child_id"];
  struct Case {
    const char* name;
    std::string child, as_of;
    std::int64_t chronological, adjusted;
  };
  const std::vector<Case> cases = {
      // CHD-0004: born 2025-08-01 at 34 weeks, six weeks early: one month.
      {"34 weeks", "CHD-0004", "2026-01-11T08:00:00Z", 5, 4},
      {"34 weeks, late in the month", "CHD-0004", "2026-02-28T23:59:59Z", 6, 5},
      // CHD-0001: born 2024-06-15 at 40 weeks.
      {"term", "CHD-0001", "2026-01-15T00:00:00Z", 19, 19},
      // CHD-0002: born 2024-01-10 at 39 weeks; one week is no whole month.
      {"39 weeks", "CHD-0002", "2026-01-10T00:00:00Z", 24, 24},
      // CHD-0003: born 2023-09-01 at 38 weeks.
      {"38 weeks", "CHD-0003", "2025-09-01T00:00:00Z", 24, 24},
      {"never below 0", early, "", 2, 0},
  };
  for (const Case& c : cases) {
    const Value s = record_screening(kCorp, c.child, "ASQ-3", {.as_of = c.as_of});
    EXPECT_EQ(s["chronological_age_months"], c.chronological) << c.name;
    EXPECT_EQ(s["adjusted_age_months"], c.adjusted) << c.name;
  }
}

TEST_F(ScreeningsTest, TheStoredScreeningComesBackInFieldOrder) {
  const Value s = record_screening(kCorp, "CHD-0004", "ASQ-SE2",
                                   {.score_json = {{"self_regulation", 70}, {"communication", 0}},
                                    .risk_level = "refer",
                                    .as_of = "2026-06-01T00:00:00Z",
                                    .actor_role = "nurse"});
  EXPECT_EQ(keys_of(s), names(detail::kScreeningFields));
  EXPECT_EQ(s["screening_id"], "SCRN-0003");
  EXPECT_EQ(s["score_json"].dump(), R"({"self_regulation":70,"communication":0})");
  EXPECT_EQ(s["risk_level"], "refer");
  EXPECT_EQ(StoreRows::by_name(stored("screenings", "SCRN-0003")), StoreRows::by_name(s));
  EXPECT_EQ(audit_entries().back()["entity_type"], "screening");

  const Value plain = record_screening(kCorp, "CHD-0004", "ASQ-3");
  EXPECT_EQ(plain["score_json"], Value::object());
  EXPECT_EQ(plain["risk_level"], "on_track");
  EXPECT_EQ(ids_of(list_screenings(kCorp, {.child_id = "CHD-0004"}), "screening_id"),
            "SCRN-0004,SCRN-0003,SCRN-0002");
  EXPECT_EQ(ids_of(list_screenings(kCorp, {.as_of = "2026-05-01T00:00:00Z"}), "screening_id"),
            "SCRN-0001,SCRN-0002");
}

TEST_F(ScreeningsTest, RefusedScreeningsWriteNothing) {
  patch("children", "CHD-0003", {{"erasure_status", "crypto_shredded"}});
  const Footprint before = footprint();
  struct Case {
    const char* name;
    std::string child;
    Value tool;
    ScreeningOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no tool", "CHD-0001", "", {}, "value:invalid_screening"},
      {"a tool of two words", "CHD-0001", "ASQ 3", {}, "value:invalid_screening"},
      {"scores as a list",
       "CHD-0001",
       "ASQ-3",
       {.score_json = Value{1, 2}},
       "value:invalid_screening"},
      {"scores as text",
       "CHD-0001",
       "ASQ-3",
       {.score_json = R"({"a":1})"},
       "value:invalid_screening"},
      {"a score as text",
       "CHD-0001",
       "ASQ-3",
       {.score_json = {{"gross_motor", "55"}}},
       "value:invalid_screening"},
      {"a score over 1000",
       "CHD-0001",
       "ASQ-3",
       {.score_json = {{"gross_motor", 1001}}},
       "value:invalid_screening"},
      {"a negative score",
       "CHD-0001",
       "ASQ-3",
       {.score_json = {{"gross_motor", -1}}},
       "value:invalid_screening"},
      {"a fractional score",
       "CHD-0001",
       "ASQ-3",
       {.score_json = {{"gross_motor", 5.5}}},
       "value:invalid_screening"},
      {"a name of two words",
       "CHD-0001",
       "ASQ-3",
       {.score_json = {{"gross motor", 5}}},
       "value:invalid_screening"},
      {"an empty name", "CHD-0001", "ASQ-3", {.score_json = {{"", 5}}}, "value:invalid_screening"},
      {"a risk level outside the set",
       "CHD-0001",
       "ASQ-3",
       {.risk_level = "high"},
       "value:invalid_screening"},
      {"an unknown child", "CHD-0404", "ASQ-3", {}, "not_found:child_not_found"},
      {"an erased child", "CHD-0003", "ASQ-3", {}, "value:child_erased"},
      {"a viewer", "CHD-0001", "ASQ-3", {.actor_role = "viewer"}, "permission:insufficient_role"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { record_screening(kCorp, c.child, c.tool, c.opts); }), c.expected)
        << c.name;
  }
  EXPECT_EQ(footprint(), before);
}

}  // namespace
}  // namespace tby::learning
