// Doses under a medication authorization: the dose time, the witness, the
// interval on both sides and the daily limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/health/health_internal.h"
#include "app/health/health_test_support.h"
#include "tests/support/store_rows.h"

namespace tby::health {
namespace {

using testing_support::Footprint;
using testing_support::HealthStoreTest;
using testing_support::hours_from_now;
using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;
using tby::testing::StoreRows;

class DosesTest : public HealthStoreTest {
 protected:
  void SetUp() override {
    HealthStoreTest::SetUp();
    // MED-0003: every 4 hours, at most 3 a day, a witness required, made the
    // day before day_, in force for a month.
    authorize_medication(kCorp, "CHD-0002", "Ibuprofen", "5ml", "oral", 4, 3,
                         {.expires_at = hours_from_now(24 * 30),
                          .guardian_id = "GUARD-0002",
                          .as_of = at(-1, "00:00")});
  }

  // The time `hh:mm` UTC on day_ shifted by `days`.
  std::string at(int days, const std::string& hh_mm) const {
    return rowshape::add_days(day_, days) + "T" + hh_mm + ":00.000000Z";
  }

  static std::string give(const std::string& as_of, DoseOptions opts = {}) {
    if (opts.witness_staff_id == "") opts.witness_staff_id = "STF-0002";
    opts.as_of = as_of;
    return outcome([&] { administer_medication(kCorp, "MED-0003", "STF-0001", opts); });
  }

  // Two days ago, so that every dose time of the tests lies in the past.
  const std::string day_ = rowshape::add_days(rowshape::utc_now().substr(0, 10), -2);
};

TEST_F(DosesTest, TheLoggedDoseComesBackInFieldOrder) {
  const Value dose = administer_medication(
      kCorp, "MED-0003", "STF-0001",
      {.witness_staff_id = "STF-0002", .as_of = at(0, "09:30"), .actor_role = "nurse"});
  EXPECT_EQ(keys_of(dose), names(detail::kMarLogFields));
  EXPECT_EQ(dose["mar_id"], "MAR-0003");
  EXPECT_EQ(dose["med_auth_id"], "MED-0003");
  EXPECT_EQ(dose["child_id"], "CHD-0002");
  EXPECT_EQ(dose["administering_staff_id"], "STF-0001");
  EXPECT_EQ(dose["witness_staff_id"], "STF-0002");
  EXPECT_EQ(dose["dose_given"], "5ml") << "the authorized dosage when none is given";
  EXPECT_EQ(dose["note"], "");
  EXPECT_EQ(dose["administered_at"], at(0, "09:30"));
  EXPECT_EQ(dose["created_at"], at(0, "09:30"));
  EXPECT_EQ(StoreRows::by_name(stored("mar_logs", "MAR-0003")), StoreRows::by_name(dose));
  const Value entry = audit_entries().back();
  EXPECT_EQ(entry["entity_type"], "mar_log");
  EXPECT_EQ(entry["action"], "administer");
  EXPECT_EQ(entry["actor_role"], "nurse");

  // Another amount than the authorized one is recorded as given.
  const Value other = administer_medication(
      kCorp, "MED-0003", "STF-0003",
      {.witness_staff_id = "STF-0001", .dose_given = "2.5ml", .as_of = at(0, "14:00")});
  EXPECT_EQ(other["dose_given"], "2.5ml");
}

TEST_F(DosesTest, IntervalOnBothSidesAndTheDailyLimit) {
  struct Step {
    std::string when;
    std::string expected;
  };
  const std::vector<Step> steps = {
      {at(0, "08:00"), "ok"},
      {at(0, "11:00"), "value:dose_interval_not_met"},    // 3 h after
      {at(0, "12:00"), "ok"},                             // exactly 4 h after
      {at(0, "05:00"), "value:dose_interval_not_met"},    // back-dated, 3 h before 08:00
      {at(0, "04:00"), "ok"},                             // exactly 4 h before
      {at(0, "20:00"), "value:max_daily_doses_reached"},  // a fourth on the same UTC day
      {at(1, "00:00"), "ok"},                             // the next UTC day
      {at(1, "02:00"), "value:dose_interval_not_met"},
      {at(-2, "08:00"), "value:invalid_medication"},    // before the authorization was made
      {hours_from_now(1), "value:invalid_medication"},  // in the future
  };
  for (const Step& step : steps) EXPECT_EQ(give(step.when), step.expected) << step.when;
  EXPECT_EQ(ids_of(list_mar_logs(kCorp, {.child_id = "CHD-0002"}), "mar_id"),
            "MAR-0006,MAR-0004,MAR-0003,MAR-0005,MAR-0002");
}

TEST_F(DosesTest, WitnessAndStaffRules) {
  authorize_medication(
      kCorp, "CHD-0002", "Saline", "2puffs", "nasal", 1, 24,
      {.requires_witness = false, .guardian_id = "GUARD-0002", .as_of = at(-1, "00:00")});
  struct Case {
    const char* name;
    std::string auth, giver;
    Value witness;
    std::string when, expected;
  };
  const std::vector<Case> cases = {
      {"no witness where one is required", "MED-0003", "STF-0001", "", at(0, "08:00"),
       "value:witness_required"},
      {"the giver as witness", "MED-0003", "STF-0001", "STF-0001", at(0, "08:00"),
       "value:witness_required"},
      {"an unknown witness", "MED-0003", "STF-0001", "STF-0099", at(0, "08:00"),
       "not_found:staff_not_found"},
      {"an unknown giver", "MED-0003", "STF-0099", "STF-0001", at(0, "08:00"),
       "not_found:staff_not_found"},
      {"no witness where none is required", "MED-0004", "STF-0001", "", at(0, "08:00"), "ok"},
      {"the giver as witness where none is required", "MED-0004", "STF-0001", "STF-0001",
       at(0, "10:00"), "value:witness_required"},
      {"an unknown authorization", "MED-0404", "STF-0001", "STF-0002", at(0, "08:00"),
       "not_found:med_authorization_not_found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] {
                administer_medication(kCorp, c.auth, c.giver,
                                      {.witness_staff_id = c.witness, .as_of = c.when});
              }),
              c.expected)
        << c.name;
  }
}

TEST_F(DosesTest, AnAuthorizationThatRanOutServesNoDose) {
  // MED-0001 ran out an hour ago: neither a dose now nor one back-dated to
  // when it was still in force.
  patch("med_authorizations", "MED-0001", {{"expires_at", hours_from_now(-1)}});
  for (const std::string& when : {std::string(), hours_from_now(-3)}) {
    EXPECT_EQ(outcome([&] {
                administer_medication(kCorp, "MED-0001", "STF-0001",
                                      {.witness_staff_id = "STF-0002", .as_of = when});
              }),
              "value:medication_authorization_expired")
        << when;
  }
  patch("med_authorizations", "MED-0001", {{"expires_at", "not a time"}});
  EXPECT_EQ(give(at(0, "08:00")), "ok") << "MED-0003 is unaffected";
  EXPECT_EQ(outcome([&] {
              administer_medication(kCorp, "MED-0001", "STF-0001",
                                    {.witness_staff_id = "STF-0002"});
            }),
            "value:medication_authorization_expired");

  patch("children", "CHD-0002", {{"erasure_status", "crypto_shredded"}});
  EXPECT_EQ(give(at(1, "08:00")), "value:child_erased");
}

TEST_F(DosesTest, RefusedValuesWriteNothing) {
  const Footprint before = footprint();
  const std::string later = hours_from_now(2);
  struct Case {
    const char* name;
    Value auth, giver;
    DoseOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"an authorization id of another kind",
       "MAR-0001",
       "STF-0001",
       {},
       "value:invalid_medication"},
      {"no giver", "MED-0003", "", {}, "value:invalid_medication"},
      {"a giver id of another kind", "MED-0003", "GUARD-0001", {}, "value:invalid_medication"},
      {"a witness id of three digits",
       "MED-0003",
       "STF-0001",
       {.witness_staff_id = "STF-001"},
       "value:invalid_medication"},
      {"a dose without a unit",
       "MED-0003",
       "STF-0001",
       {.dose_given = "5"},
       "value:invalid_medication"},
      {"a dose as a number", "MED-0003", "STF-0001", {.dose_given = 5}, "value:invalid_medication"},
      {"a note over 400 characters",
       "MED-0003",
       "STF-0001",
       {.note = std::string(401, 'n')},
       "value:invalid_medication"},
      {"a dose time in the future",
       "MED-0003",
       "STF-0001",
       {.as_of = later},
       "value:invalid_medication"},
      {"a viewer",
       "MED-0003",
       "STF-0001",
       {.actor_role = "viewer"},
       "permission:insufficient_role"},
      {"a lead teacher",
       "MED-0003",
       "STF-0001",
       {.actor_role = "lead_teacher"},
       "permission:insufficient_role"},
      {"a malformed stamp", "MED-0003", "STF-0001", {.as_of = "now"}, "value:invalid_as_of"},
      {"an unknown authorization with a bad dose",
       "MED-0404",
       "STF-0001",
       {.dose_given = "x"},
       "value:invalid_medication"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { administer_medication(kCorp, c.auth, c.giver, c.opts); }), c.expected)
        << c.name;
  }
  EXPECT_EQ(footprint(), before);
}

TEST_F(DosesTest, TwoDosesAtOnceMakeOne) {
  std::vector<std::string> outcomes(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { outcomes[i] = give(""); });
  }
  for (std::thread& t : threads) t.join();
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "value:dose_interval_not_met"}));
  EXPECT_EQ(stored_seq(kCorp, "MAR"), 3);
}

TEST_F(DosesTest, LogListIsTemporalAndNarrowedToTheChild) {
  ASSERT_EQ(give(at(0, "08:00")), "ok");
  EXPECT_EQ(ids_of(list_mar_logs(kCorp), "mar_id"), "MAR-0003,MAR-0002,MAR-0001")
      << "equal stamps: the higher id first";
  EXPECT_EQ(ids_of(list_mar_logs(kCorp, {.child_id = "CHD-0001"}), "mar_id"), "MAR-0001");
  EXPECT_EQ(ids_of(list_mar_logs(kCorp, {.as_of = at(0, "07:59")}), "mar_id"), "MAR-0002,MAR-0001");
}

}  // namespace
}  // namespace tby::health
