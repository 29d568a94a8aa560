// Medication authorizations on the seeded demo corp, whose custody links
// decide which guardian may authorize what.
#include <gtest/gtest.h>

#include <functional>
#include <string>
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

class MedicationTest : public HealthStoreTest {
 protected:
  // An authorization of the child by the guardian, with the other values
  // sound unless given.
  static Value authorize(const std::string& child, const std::string& guardian,
                         AuthorizationOptions opts = {}) {
    opts.guardian_id = guardian;
    return authorize_medication(kCorp, child, "Ibuprofen", "5ml", "oral", 6, 3, opts);
  }
};

TEST_F(MedicationTest, TheStoredAuthorizationComesBackInFieldOrder) {
  const std::string expires = hours_from_now(24 * 30);
  const Value reply =
      authorize_medication(kCorp, "CHD-0002", "Children's Ibuprofen", "7.5ml", "oral", 6, 4,
                           {.requires_witness = false,
                            .expires_at = expires,
                            .guardian_id = "GUARD-0002",
                            .prescriber_name = "Dr. Ana Ruiz",
                            .actor_role = "director"});
  EXPECT_EQ(keys_of(reply), names(detail::kMedAuthorizationFields));
  EXPECT_EQ(reply["med_auth_id"], "MED-0003");
  EXPECT_EQ(reply["child_id"], "CHD-0002");
  EXPECT_EQ(reply["guardian_id"], "GUARD-0002");
  EXPECT_EQ(reply["dosage"], "7.5ml");
  EXPECT_EQ(reply["requires_witness"], false);
  EXPECT_EQ(reply["min_interval_hours"], 6);
  EXPECT_EQ(reply["max_daily_doses"], 4);
  EXPECT_EQ(reply["expires_at"], expires);
  EXPECT_EQ(StoreRows::by_name(stored("med_authorizations", "MED-0003")),
            StoreRows::by_name(reply));
  const Value entry = audit_entries().back();
  EXPECT_EQ(entry["entity_type"], "med_authorization");
  EXPECT_EQ(entry["action"], "create");
  EXPECT_EQ(entry["actor_role"], "director");

  // Without the optional values: a witness required, no end.
  const Value plain = authorize("CHD-0004", "GUARD-0001");
  EXPECT_EQ(plain["requires_witness"], true);
  EXPECT_EQ(plain["expires_at"], "");
  EXPECT_EQ(plain["prescriber_name"], "");
}

TEST_F(MedicationTest, OnlyAConsentingGuardianWithoutCourtOrderMayAuthorize) {
  // GUARD-0001 is linked to CHD-0001 under HH-0001; a court order on the
  // same guardian under another household outweighs that consent.
  raw_put("custody_links", {{"corp_id", kCorp},
                            {"sk", "CUST-0099"},
                            {"custody_id", "CUST-0099"},
                            {"child_id", "CHD-0003"},
                            {"guardian_id", "GUARD-0001"},
                            {"household_id", "HH-0001"},
                            {"relationship", "parent"},
                            {"legal_custody", true},
                            {"pickup_right", true},
                            {"medical_consent", true},
                            {"education_view", true},
                            {"media_publish", false},
                            {"financial_payer", false},
                            {"restriction_kind", "none"},
                            {"restriction_expires_at", ""},
                            {"court_document_id", ""},
                            {"created_at", "2026-01-01T00:00:00.000000Z"},
                            {"updated_at", "2026-01-01T00:00:00.000000Z"}});
  raw_put("custody_links", {{"corp_id", kCorp},
                            {"sk", "CUST-0098"},
                            {"custody_id", "CUST-0098"},
                            {"child_id", "CHD-0003"},
                            {"guardian_id", "GUARD-0001"},
                            {"household_id", "HH-0002"},
                            {"medical_consent", true},
                            {"restriction_kind", "court_order"}});
  patch("custody_links", "CUST-0002", {{"medical_consent", false}});

  struct Case {
    const char* name;
    std::string child, guardian, expected;
  };
  const std::vector<Case> cases = {
      {"a parent with every right", "CHD-0002", "GUARD-0002", "ok"},
      {"another consenting parent", "CHD-0004", "GUARD-0001", "ok"},
      {"an emergency contact under a court order", "CHD-0002", "GUARD-0003",
       "permission:guardian_access_denied"},
      {"a guardian without a link to the child", "CHD-0002", "GUARD-0001",
       "permission:guardian_access_denied"},
      {"a link without medical consent", "CHD-0001", "GUARD-0002",
       "permission:guardian_access_denied"},
      {"consent under one household, a court order under another", "CHD-0003", "GUARD-0001",
       "permission:guardian_access_denied"},
      {"an unknown guardian", "CHD-0001", "GUARD-0099", "not_found:guardian_not_found"},
      {"an unknown child", "CHD-0099", "GUARD-0001", "not_found:child_not_found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { authorize(c.child, c.guardian); }), c.expected) << c.name;
  }
  EXPECT_EQ(stored_seq(kCorp, "MED"), 4) << "two seeded, two accepted";
}

TEST_F(MedicationTest, RefusedValuesWriteNothing) {
  const Footprint before = footprint();
  const std::string later = hours_from_now(3);  // outlives the options that view it
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  const auto with = [](Value med, Value dosage, Value route, Value interval, Value daily,
                       AuthorizationOptions opts = {}) {
    if (opts.guardian_id == "") opts.guardian_id = "GUARD-0002";
    return
        [=] { authorize_medication(kCorp, "CHD-0002", med, dosage, route, interval, daily, opts); };
  };
  const std::vector<Case> cases = {
      {"no medication name", with("", "5ml", "oral", 6, 3), "value:invalid_medication"},
      {"a name over 80 characters", with(std::string(81, 'm'), "5ml", "oral", 6, 3),
       "value:invalid_medication"},
      {"a dosage without a unit", with("Ibuprofen", "5", "oral", 6, 3), "value:invalid_medication"},
      {"a dosage with a space", with("Ibuprofen", "5 ml", "oral", 6, 3),
       "value:invalid_medication"},
      {"no dosage", with("Ibuprofen", "", "oral", 6, 3), "value:invalid_medication"},
      {"a route of two words", with("Ibuprofen", "5ml", "by mouth", 6, 3),
       "value:invalid_medication"},
      {"an interval left out", with("Ibuprofen", "5ml", "oral", nullptr, 3),
       "value:invalid_medication"},
      {"an interval as text", with("Ibuprofen", "5ml", "oral", "6", 3), "value:invalid_medication"},
      {"an interval of 0 hours", with("Ibuprofen", "5ml", "oral", 0, 3),
       "value:invalid_medication"},
      {"an interval over a week", with("Ibuprofen", "5ml", "oral", 169, 3),
       "value:invalid_medication"},
      {"no daily doses", with("Ibuprofen", "5ml", "oral", 6, 0), "value:invalid_medication"},
      {"25 daily doses", with("Ibuprofen", "5ml", "oral", 6, 25), "value:invalid_medication"},
      {"requires_witness of null",
       with("Ibuprofen", "5ml", "oral", 6, 3, {.requires_witness = nullptr}),
       "value:invalid_medication"},
      {"an expiry in the past",
       with("Ibuprofen", "5ml", "oral", 6, 3, {.expires_at = hours_from_now(-1)}),
       "value:invalid_medication"},
      {"an expiry before the point in time",
       with("Ibuprofen", "5ml", "oral", 6, 3, {.expires_at = hours_from_now(2), .as_of = later}),
       "value:invalid_medication"},
      {"an expiry that is no timestamp",
       with("Ibuprofen", "5ml", "oral", 6, 3, {.expires_at = "2099-01-01"}),
       "value:invalid_medication"},
      {"no guardian",
       [] { authorize_medication(kCorp, "CHD-0002", "Ibuprofen", "5ml", "oral", 6, 3); },
       "value:invalid_medication"},
      {"a guardian id of another kind",
       with("Ibuprofen", "5ml", "oral", 6, 3, {.guardian_id = "STF-0001"}),
       "value:invalid_medication"},
      {"a prescriber over 120 characters",
       with("Ibuprofen", "5ml", "oral", 6, 3, {.prescriber_name = std::string(121, 'p')}),
       "value:invalid_medication"},
      {"a teacher", with("Ibuprofen", "5ml", "oral", 6, 3, {.actor_role = "teacher"}),
       "permission:insufficient_role"},
      {"a denied guardian with a bad dosage",
       with("Ibuprofen", "five", "oral", 6, 3, {.guardian_id = "GUARD-0003"}),
       "value:invalid_medication"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.call), c.expected) << c.name;
  EXPECT_EQ(footprint(), before);
}

TEST(DoseText, Forms) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"2puffs", true},   {"5ml", true},   {"0.5ml", true}, {"12.25mg", true}, {"1tablet", true},
      {"5ML", true},      {"5", false},    {"ml", false},   {".5ml", false},   {"5.ml", false},
      {"5.5.5ml", false}, {"5 ml", false}, {"5ml ", false}, {"5mg/kg", false}, {"-5ml", false},
      {"", false},        {"5µg", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_dose_text(c.text), c.accepted) << c.text;
  EXPECT_TRUE(is_dose_text("1" + std::string(39, 'u')));
  EXPECT_FALSE(is_dose_text("1" + std::string(40, 'u')));
}

TEST_F(MedicationTest, ListIsNotBoundByAsOf) {
  authorize("CHD-0002", "GUARD-0002");
  EXPECT_EQ(ids_of(list_medication_authorizations(kCorp, {.as_of = "2026-01-01T00:00:00Z"}),
                   "med_auth_id"),
            "MED-0003,MED-0001,MED-0002");
  EXPECT_EQ(ids_of(list_medication_authorizations(kCorp, {.child_id = "CHD-0002"}), "med_auth_id"),
            "MED-0003,MED-0002");
  EXPECT_EQ(ids_of(list_medication_authorizations(kCorp, {.as_known_at = "2026-01-11T12:00:00Z"}),
                   "med_auth_id"),
            "MED-0002");
}

}  // namespace
}  // namespace tby::health
