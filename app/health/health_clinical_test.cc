// Allergies and immunizations on the seeded demo corp.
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
using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;
using tby::testing::StoreRows;

class ClinicalTest : public HealthStoreTest {};

TEST_F(ClinicalTest, AllergyIsStoredLowerCasedWithOneAuditEntryAndComesBackInFieldOrder) {
  const Value reply = register_allergy(kCorp, "CHD-0001", "Sesame", "severe_anaphylaxis",
                                       "Give the EpiPen, call 911",
                                       {.epipen_required = true,
                                        .epipen_expires_at = "2027-03-01T08:00:00+02:00",
                                        .as_of = "2026-12-01T09:00:00Z",
                                        .actor_role = "nurse"});
  EXPECT_EQ(keys_of(reply), names(detail::kAllergyFields));
  EXPECT_EQ(reply["allergy_id"], "ALRG-0003") << "the seed issued the first two";
  EXPECT_EQ(reply["allergen"], "sesame");
  EXPECT_EQ(reply["epipen_required"], true);
  EXPECT_EQ(reply["epipen_expires_at"], "2027-03-01T06:00:00.000000Z");
  EXPECT_EQ(reply["created_at"], "2026-12-01T09:00:00.000000Z");
  EXPECT_EQ(reply["updated_at"], reply["created_at"]);
  EXPECT_EQ(StoreRows::by_name(stored("allergies", "ALRG-0003")), StoreRows::by_name(reply));

  const std::vector<Value> audit = audit_entries();
  ASSERT_EQ(audit.size(), 3u) << "two seeded entries and this one";
  EXPECT_EQ(audit.back()["entity_type"], "allergy");
  EXPECT_EQ(audit.back()["entity_id"], "ALRG-0003");
  EXPECT_EQ(audit.back()["action"], "create");
  EXPECT_EQ(audit.back()["actor_role"], "nurse");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "allergy.create");
}

TEST_F(ClinicalTest, RefusedAllergiesWriteNothing) {
  // An erased child of its own, so that the seeded children stay as they are.
  patch("children", "CHD-0004", {{"erasure_status", "crypto_shredded"}});
  const Footprint before = footprint();
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  const auto allergy = [](Value child, Value allergen, Value severity, Value plan,
                          AllergyOptions opts = {}) {
    return [=] { register_allergy(kCorp, child, allergen, severity, plan, opts); };
  };
  const std::vector<Case> cases = {
      {"three-digit child id", allergy("CHD-001", "egg", "mild", ""), "value:invalid_allergy"},
      {"child id with a trailing space", allergy("CHD-0001 ", "egg", "mild", ""),
       "value:invalid_allergy"},
      {"no child id", allergy(nullptr, "egg", "mild", ""), "value:invalid_allergy"},
      {"allergen of two words", allergy("CHD-0001", "tree nut", "mild", ""),
       "value:invalid_allergy"},
      {"no allergen", allergy("CHD-0001", "", "mild", ""), "value:invalid_allergy"},
      {"allergen over 60 characters", allergy("CHD-0001", std::string(61, 'a'), "mild", ""),
       "value:invalid_allergy"},
      {"allergen as a number", allergy("CHD-0001", 7, "mild", ""), "value:invalid_allergy"},
      {"severity outside the set", allergy("CHD-0001", "egg", "moderate", ""),
       "value:invalid_allergy"},
      {"severity in another case", allergy("CHD-0001", "egg", "Mild", ""), "value:invalid_allergy"},
      {"plan over 400 characters", allergy("CHD-0001", "egg", "mild", std::string(401, 'p')),
       "value:invalid_allergy"},
      {"epipen_required as text",
       allergy("CHD-0001", "egg", "mild", "", {.epipen_required = "true"}),
       "value:invalid_allergy"},
      {"injector without its expiry",
       allergy("CHD-0001", "egg", "mild", "", {.epipen_required = true}), "value:invalid_allergy"},
      {"expiry that is a date only",
       allergy("CHD-0001", "egg", "mild", "",
               {.epipen_required = true, .epipen_expires_at = "2027-01-01"}),
       "value:invalid_allergy"},
      {"expiry that is no timestamp",
       allergy("CHD-0001", "egg", "mild", "", {.epipen_expires_at = "soon"}),
       "value:invalid_allergy"},
      {"unknown child", allergy("CHD-0099", "egg", "mild", ""), "not_found:child_not_found"},
      {"a five-digit id passes the pattern", allergy("CHD-00001", "egg", "mild", ""),
       "not_found:child_not_found"},
      {"erased child", allergy("CHD-0004", "egg", "mild", ""), "value:child_erased"},
      {"the seeded peanut allergy again, in capitals", allergy("CHD-0002", "Peanuts", "mild", ""),
       "value:duplicate_allergy"},
      {"a teacher", allergy("CHD-0001", "egg", "mild", "", {.actor_role = "teacher"}),
       "permission:insufficient_role"},
      {"a viewer", allergy("CHD-0001", "egg", "mild", "", {.actor_role = "viewer"}),
       "permission:insufficient_role"},
      {"an unknown role", allergy("CHD-0001", "egg", "mild", "", {.actor_role = "Nurse"}),
       "permission:invalid_role"},
      {"an unknown corp", [] { register_allergy("nope-corp", "CHD-0001", "egg", "mild", ""); },
       "permission:missing_corp"},
      {"a malformed stamp", allergy("CHD-0001", "egg", "mild", "", {.as_of = "yesterday"}),
       "value:invalid_as_of"},
      // Earlier checks win: the role before the values, the stamp before the
      // values, the values before any read.
      {"a viewer with a bad allergen",
       allergy("CHD-0001", "tree nut", "mild", "", {.actor_role = "viewer"}),
       "permission:insufficient_role"},
      {"a bad stamp with a bad allergen",
       allergy("CHD-0001", "tree nut", "mild", "", {.as_known_at = "later"}),
       "value:invalid_as_of"},
      {"an unknown child with a bad severity", allergy("CHD-0099", "egg", "grave", ""),
       "value:invalid_allergy"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.call), c.expected) << c.name;
  EXPECT_EQ(footprint(), before);
}

TEST_F(ClinicalTest, AcceptedAllergyBoundaries) {
  struct Case {
    const char* name;
    Value allergen;
    Value plan;
    AllergyOptions opts;
    std::string stored_allergen;
  };
  const std::vector<Case> cases = {
      {"allergen of 60 characters", std::string(60, 'a'), "", {}, std::string(60, 'a')},
      {"plan of 400 characters", "kiwi", std::string(400, 'p'), {}, "kiwi"},
      {"non-ASCII allergen lower-cased in full", "ÄPFEL", "", {}, "äpfel"},
      {"an expiry without the injector is kept",
       "soy",
       "",
       {.epipen_expires_at = "2027-01-01T00:00:00Z"},
       "soy"},
  };
  for (const Case& c : cases) {
    const Value reply = register_allergy(kCorp, "CHD-0001", c.allergen, "mild", c.plan, c.opts);
    EXPECT_EQ(reply["allergen"], c.stored_allergen) << c.name;
  }
  EXPECT_EQ(list_allergies(kCorp, {.child_id = "CHD-0001"}).size(), cases.size());
}

TEST_F(ClinicalTest, TwoEqualAllergiesAtOnceMakeOne) {
  std::vector<std::string> outcomes(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      outcomes[i] = outcome([&] { register_allergy(kCorp, "CHD-0001", "Egg", "mild", "none"); });
    });
  }
  for (std::thread& t : threads) t.join();
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "value:duplicate_allergy"}));
  EXPECT_EQ(list_allergies(kCorp, {.child_id = "CHD-0001"}).size(), 1u);
  EXPECT_EQ(stored_seq(kCorp, "ALRG"), 3);
}

TEST_F(ClinicalTest, ImmunizationDefaultsAndDates) {
  const Value plain = record_immunization(kCorp, "CHD-0003", "Polio");
  EXPECT_EQ(keys_of(plain), names(detail::kImmunizationFields));
  EXPECT_EQ(plain["immunization_id"], "IMM-0003");
  EXPECT_EQ(plain["dose_no"], 1);
  EXPECT_EQ(plain["administered_date"], "");
  EXPECT_EQ(plain["exemption_kind"], "none");
  EXPECT_EQ(plain["grace_expires_at"], "");
  EXPECT_EQ(StoreRows::by_name(stored("immunizations", "IMM-0003")), StoreRows::by_name(plain));

  const std::string today = rowshape::utc_now().substr(0, 10);
  const Value dated = record_immunization(kCorp, "CHD-0003", "MMR",
                                          {.dose_no = 2,
                                           .administered_date = today,
                                           .exemption_kind = "medical",
                                           .grace_expires_at = "2027-02-28"});
  EXPECT_EQ(dated["administered_date"], today);
  EXPECT_EQ(dated["exemption_kind"], "medical");

  const Footprint before = footprint();
  struct Case {
    const char* name;
    Value vaccine;
    ImmunizationOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"vaccine of two words", "Hep B", {}, "value:invalid_immunization"},
      {"vaccine over 32 characters", std::string(33, 'V'), {}, "value:invalid_immunization"},
      {"dose number as text", "MMR", {.dose_no = "1"}, "value:invalid_immunization"},
      {"dose number 0", "MMR", {.dose_no = 0}, "value:invalid_immunization"},
      {"dose number 100", "MMR", {.dose_no = 100}, "value:invalid_immunization"},
      {"dose number as a float", "MMR", {.dose_no = 1.0}, "value:invalid_immunization"},
      {"a dose given tomorrow",
       "MMR",
       {.administered_date = rowshape::add_days(today, 1)},
       "value:invalid_immunization"},
      {"a dose on a day that does not exist",
       "MMR",
       {.administered_date = "2026-02-30"},
       "value:invalid_immunization"},
      {"a dose date with a time",
       "MMR",
       {.administered_date = "2026-02-01T00:00:00Z"},
       "value:invalid_immunization"},
      {"an exemption outside the set",
       "MMR",
       {.exemption_kind = "religious"},
       "value:invalid_immunization"},
      {"an exemption of null", "MMR", {.exemption_kind = nullptr}, "value:invalid_immunization"},
      {"a grace date that is no date",
       "MMR",
       {.grace_expires_at = "June"},
       "value:invalid_immunization"},
      {"a nurse may, a teacher may not",
       "MMR",
       {.actor_role = "teacher"},
       "permission:insufficient_role"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { record_immunization(kCorp, "CHD-0003", c.vaccine, c.opts); }),
              c.expected)
        << c.name;
  }
  EXPECT_EQ(outcome([] { record_immunization(kCorp, "CHD-0404", "MMR"); }),
            "not_found:child_not_found");
  EXPECT_EQ(footprint(), before);
}

TEST_F(ClinicalTest, ListsAreNewestFirstAndNotBoundByAsOf) {
  register_allergy(kCorp, "CHD-0001", "egg", "mild", "", {.as_of = "2026-02-01T00:00:00Z"});
  register_allergy(kCorp, "CHD-0003", "soy", "mild", "", {.as_of = "2026-03-01T00:00:00Z"});
  struct Case {
    const char* name;
    ListOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"every allergy newest first", {}, "ALRG-0004,ALRG-0003,ALRG-0001,ALRG-0002"},
      {"one child", {.child_id = "CHD-0003"}, "ALRG-0004,ALRG-0002"},
      {"a child without allergies", {.child_id = "CHD-0004"}, ""},
      {"a blank child filter", {.child_id = "  "}, ""},
      {"a past as_of still lists the later rows",
       {.as_of = "2026-01-01T00:00:00Z"},
       "ALRG-0004,ALRG-0003,ALRG-0001,ALRG-0002"},
      {"as_known_at hides what was recorded later",
       {.as_known_at = "2026-02-15T00:00:00Z"},
       "ALRG-0003,ALRG-0001,ALRG-0002"},
      {"a page", {.limit = 2, .offset = 1}, "ALRG-0003,ALRG-0001"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ids_of(list_allergies(kCorp, c.opts), "allergy_id"), c.expected) << c.name;
  EXPECT_EQ(ids_of(list_immunizations(kCorp, {.as_of = "2025-01-01T00:00:00Z"}), "immunization_id"),
            "IMM-0001,IMM-0002");

  EXPECT_EQ(outcome([] { list_allergies(kCorp, {.limit = 0}); }), "value:invalid_limit");
  EXPECT_EQ(outcome([] { list_allergies(kCorp, {.offset = -1}); }), "value:invalid_offset");
  EXPECT_EQ(outcome([] { list_immunizations(kCorp, {.as_of = "soon"}); }), "value:invalid_as_of");
  EXPECT_EQ(outcome([] { list_immunizations("nope-corp"); }), "permission:missing_corp");
}

}  // namespace
}  // namespace tby::health
