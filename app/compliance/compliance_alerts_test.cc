/*
 * Checks three things: the day count and severity bands of an alert, the compliance alert feed,
 * and the inspection binder. The first test calls pure functions; the others write rows for kCorp
 * into the fixture's store, call compliance_alerts or inspection_binder, mostly at kNow, and
 * compare the result. Rows that must stay out are stored beside rows that must appear, often with
 * the same date, so a dropped condition shows up as an extra entry. Refusals are compared as
 * "kind:code" strings from outcome, with "ok" when nothing is thrown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/compliance/compliance.h"
#include "app/compliance/compliance_test_support.h"

namespace tby::compliance {
namespace {

using testing_support::kCorp;
using testing_support::kT0;
using testing_support::outcome;

// Expected day counts, severities and the sleep-check limit are worked out from this moment, so
// changing it means recalculating them.
constexpr const char* kNow = "2026-03-01T09:00:00Z";

// Pins both sides of each severity edge: 0 days or fewer is expired, 1 to 15 critical, 16 to 30
// warning, 31 and up info.
TEST(AlertDays, DaysAndSeverity) {
  struct Case {
    const char* due;
    std::int64_t days;
    const char* severity;
  };
  // A due date that is empty, impossible (30 February) or in another layout counts as 0 days and
  // so as expired; it does not throw. The +05:00 case is 20:00 UTC on 4 March, which would leave 3
  // days, but the date as written gives 4.
  const std::vector<Case> cases = {
      {"2026-03-01", 0, "expired"},   {"2026-03-02", 1, "critical"},
      {"2026-03-16", 15, "critical"}, {"2026-03-17", 16, "warning"},
      {"2026-03-31", 30, "warning"},  {"2026-04-01", 31, "info"},
      {"2026-02-27", -2, "expired"},  {"2026-03-05T23:59:59.000000Z", 4, "critical"},
      {"2026-03-05T01:00:00+05:00", 4, "critical"},  // only the date counts
      {"", 0, "expired"},             {"2026-02-30", 0, "expired"},
      {"03/05/2026", 0, "expired"},
  };
  // The as-of moment goes through clamp_as_of before its date is taken. In the last check 23:30 at
  // -05:00 is 04:30 UTC on 2 March, which leaves 0 days to that date.
  const std::string now = rowshape::clamp_as_of(kNow);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.due);
    EXPECT_EQ(days_remaining(c.due, now), c.days);
    EXPECT_EQ(severity(days_remaining(c.due, now)), c.severity);
  }
  // The as-of date is the UTC date.
  EXPECT_EQ(days_remaining("2026-03-02", rowshape::clamp_as_of("2026-03-01T23:30:00-05:00")), 0);
}

class AlertFeedTest : public testing_support::ComplianceStoreTest {
 protected:
  // Flattens the feed to "type:ref:days" items joined by commas, so one comparison checks which
  // alerts are present, their order and their day counts.
  std::string types_and_refs(const std::vector<Value>& alerts) {
    std::string out;
    for (const Value& a : alerts) {
      out += (out.empty() ? "" : ",") + a["alert_type"].get<std::string>() + ":" +
             a["ref_id"].get<std::string>() + ":" + std::to_string(a["days_remaining"].get<int>());
    }
    return out;
  }
};

// Stores qualifying and non-qualifying rows for the alert types and reads them in one feed. The
// default window includes day 60 and has no lower end, so something that expired 424 days ago is
// still listed.
TEST_F(AlertFeedTest, EachTypeQualifiesByItsOwnTest) {
  const auto clearance = [&](const char* id, const char* expires) {
    put("staff_clearances", id,
        Value{{"clearance_id", id}, {"staff_id", "STF-0001"}, {"clearance_kind", "cpr_first_aid"},
              {"expires_at", expires}, {"created_at", kT0}});
  };
  clearance("CRED-0001", "2026-04-30");  // 60 days: in
  clearance("CRED-0002", "2026-05-01");  // 61 days: out
  clearance("CRED-0003", "2025-01-01");  // long past: in
  // In with 19 days; the time of day in the expiry does not add to the count.
  put("allergies", "ALRG-0001",
      Value{{"allergy_id", "ALRG-0001"}, {"child_id", "CHD-0001"}, {"epipen_required", true},
            {"epipen_expires_at", "2026-03-20T23:59:59.000000Z"}, {"created_at", kT0}});
  // Same expiry date as the row before, but epipen_required is false, so no alert.
  put("allergies", "ALRG-0002",
      Value{{"allergy_id", "ALRG-0002"}, {"child_id", "CHD-0001"}, {"epipen_required", false},
            {"epipen_expires_at", "2026-03-20"}, {"created_at", kT0}});
  put("med_authorizations", "MED-0001",
      Value{{"med_auth_id", "MED-0001"}, {"child_id", "CHD-0002"}, {"med_name", "Albuterol"},
            {"expires_at", "2026-03-03"}, {"created_at", kT0}});
  put("immunizations", "IMM-0001",
      Value{{"immunization_id", "IMM-0001"}, {"child_id", "CHD-0001"}, {"exemption_kind", "none"},
            {"grace_expires_at", "2026-03-10"}, {"created_at", kT0}});
  // Same grace date as IMM-0001; only the exemption kind keeps it out.
  put("immunizations", "IMM-0002",
      Value{{"immunization_id", "IMM-0002"}, {"child_id", "CHD-0001"},
            {"exemption_kind", "medical"}, {"grace_expires_at", "2026-03-10"}, {"created_at", kT0}});
  put("subsidies", "SUB-0001",
      Value{{"subsidy_id", "SUB-0001"}, {"child_id", "CHD-0002"}, {"valid_to", "2026-03-31"},
            {"created_at", kT0}});
  // Only a court order with an end date qualifies. The blank date has to be excluded explicitly,
  // since days_remaining gives 0 for it and it would otherwise show as expired.
  for (auto [id, kind, expires] : {std::tuple{"CUST-0001", "court_order", "2026-03-05"},
                                   std::tuple{"CUST-0002", "court_order", ""},
                                   std::tuple{"CUST-0003", "parent_requested", "2026-03-05"}}) {
    put("custody_links", id,
        Value{{"custody_id", id}, {"child_id", "CHD-0003"}, {"restriction_kind", kind},
              {"restriction_expires_at", expires}, {"created_at", kT0}});
  }
  // Only the open requirement alerts, and it does so 20 days ahead of its due date; received and
  // waived ones are settled.
  for (auto [id, status] : {std::pair{"REQ-0001", "open"}, std::pair{"REQ-0002", "received"},
                            std::pair{"REQ-0003", "waived"}}) {
    put("enrollment_requirements", id,
        Value{{"requirement_id", id}, {"child_id", "CHD-0004"}, {"req_kind", "physical_exam"},
              {"status", status}, {"due_at", "2026-03-21T00:00:00.000000Z"}, {"created_at", kT0}});
  }
  // Sleep checks: exactly 900 s is not overdue, a microsecond more is.
  for (auto [id, status, last] :
       {std::tuple{"SLP-0001", "sleeping", "2026-03-01T08:45:00.000000Z"},
        std::tuple{"SLP-0002", "sleeping", "2026-03-01T08:44:59.999999Z"},
        std::tuple{"SLP-0003", "awake", "2026-03-01T08:00:00.000000Z"},
        std::tuple{"SLP-0004", "sleeping", "2026-03-01T09:30:00.000000Z"}}) {
    // At 09:00:00 the first check is exactly 900 s old and stays out, the second is 900.000001 s
    // old and alerts. The awake episode is ignored although its check is an hour old, and so is a
    // check stamped later than the feed's moment.
    put("sleep_episodes", id,
        Value{{"sleep_id", id}, {"child_id", "CHD-0005"}, {"room_id", "ROOM-0001"},
              {"status", status}, {"last_check_at", last}, {"created_at", kT0}});
  }
  // Created after the feed's moment: not seen.
  put("subsidies", "SUB-0002",
      Value{{"subsidy_id", "SUB-0002"}, {"child_id", "CHD-0002"}, {"valid_to", "2026-03-02"},
            {"created_at", "2026-03-02T00:00:00.000000Z"}});

  const std::vector<Value> alerts = compliance_alerts(kCorp, kNow);
  // The order is by days remaining, lowest first, across all types: -424, 0, 2, 4, 9, 19, 20, 30,
  // 60.
  EXPECT_EQ(types_and_refs(alerts),
            "staff_clearance_expiry:CRED-0003:-424,overdue_sleep_check:SLP-0002:0,"
            "med_authorization_expiry:MED-0001:2,custody_order_expiry:CUST-0001:4,"
            "immunization_grace_expiry:IMM-0001:9,epipen_expiry:ALRG-0001:19,"
            "day1_requirement_overdue:REQ-0001:20,subsidy_voucher_expiry:SUB-0001:30,"
            "staff_clearance_expiry:CRED-0001:60");
  // A sleep alert has no expiry date: it carries 0 days, "expired" and the last check time as
  // stored. The child and room ids are filled and the id between them is blank.
  EXPECT_EQ(alerts[1], rowshape::make_row(kAlertFields,
                                          {"overdue_sleep_check", "SLP-0002", 0, "expired",
                                           "2026-03-01T08:44:59.999999Z", "Sleep check overdue",
                                           "CHD-0005", "", "ROOM-0001"}));
  EXPECT_EQ(alerts[0]["summary"], "cpr_first_aid expires");
  EXPECT_EQ(alerts[0]["staff_id"], "STF-0001");
  EXPECT_EQ(alerts[2]["summary"], "Albuterol authorization expires");
  EXPECT_EQ(alerts[6]["summary"], "physical_exam overdue");
  // 20 days falls in the 16 to 30 band.
  EXPECT_EQ(alerts[6]["severity"], "warning");
  // With a window of 4 the alert at exactly 4 days stays and the one at 9 goes; the window does
  // not cut off what is already past.
  EXPECT_EQ(types_and_refs(compliance_alerts(kCorp, kNow, 4)),
            "staff_clearance_expiry:CRED-0003:-424,overdue_sleep_check:SLP-0002:0,"
            "med_authorization_expiry:MED-0001:2,custody_order_expiry:CUST-0001:4");
  // The last argument limits the feed to what was known then. The rows were created later, so even
  // CRED-0003, which expires that very day, is absent.
  EXPECT_EQ(compliance_alerts(kCorp, kNow, 60, "2025-01-01T00:00:00Z").size(), 0u);

  // A sleeping episode whose check cannot be read fails the whole feed.
  put("sleep_episodes", "SLP-0009",
      Value{{"sleep_id", "SLP-0009"}, {"status", "sleeping"}, {"last_check_at", "noon"}});
  // The unreadable check time gives the same code as an unreadable as-of argument.
  EXPECT_EQ(outcome([&] { compliance_alerts(kCorp, kNow); }), "value:invalid_as_of");
}

// The window must lie within 1 to 365. The later cases pass a window of 0 together with a bad
// moment and expect the moment's code, which shows that as_of and known_at are both checked before
// the window.
TEST_F(AlertFeedTest, InputsAreCheckedInOrder) {
  struct Case {
    Value as_of, window;
    std::string known_at, expected;
  };
  const std::vector<Case> cases = {
      {kNow, 1, "", "ok"},
      {kNow, 365, "", "ok"},
      {kNow, 0, "", "value:invalid_alert_window"},
      {kNow, 366, "", "value:invalid_alert_window"},
      {kNow, -5, "", "value:invalid_alert_window"},
      {"  ", 0, "", "value:missing_as_of"},
      {Value(), 0, "", "value:missing_as_of"},
      {"tuesday", 0, "", "value:invalid_as_of"},
      {kNow, 0, "later", "value:invalid_as_of"},
  };
  for (const Case& c : cases) {
    // dump keeps a null as-of and a blank one apart in the failure message.
    SCOPED_TRACE(c.as_of.dump() + " " + c.window.dump());
    EXPECT_EQ(outcome([&] { compliance_alerts(kCorp, c.as_of, c.window, c.known_at); }),
              c.expected);
  }
  EXPECT_EQ(outcome([&] { compliance_alerts("nowhere", kNow); }), "permission:missing_corp");
}

class BinderTest : public testing_support::ComplianceStoreTest {};

// With no rows the sections are still there, as empty arrays or zero counts, and an empty audit
// log counts as valid. The as-of given at +01:00 comes back as 08:00 UTC with microseconds.
TEST_F(BinderTest, AnEmptyCorp) {
  const Value binder = inspection_binder(kCorp, "2026-03-01T09:00:00+01:00");
  EXPECT_EQ(binder, rowshape::make_row(kBinderFields,
                                       {"2026-03-01T08:00:00.000000Z", Value::array(),
                                        Value::array(), Value::array(),
                                        Value{{"total_children", 0},
                                              {"total_records", 0},
                                              {"in_grace_count", 0},
                                              {"exempt_count", 0}},
                                        Value{{"total_logs", 0}, {"out_of_range_count", 0}},
                                        Value::array(), 0, true}));
}

// A null, blank or even good as-of makes no difference to a role without access: the permission
// error comes first. Nurse, director and owner get as far as the as-of check.
TEST_F(BinderTest, TheRoleComesBeforeAsOf) {
  struct Case {
    const char* role;
    Value as_of;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"viewer", Value(), "permission:insufficient_role"},
      {"teacher", "  ", "permission:insufficient_role"},
      {"lead_teacher", kNow, "permission:insufficient_role"},
      {"nurse", Value(), "value:missing_as_of"},
      {"director", "   ", "value:missing_as_of"},
      {"owner", "2026-02-30T00:00:00Z", "value:invalid_as_of"},
      {"nurse", kNow, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(outcome([&] { inspection_binder(kCorp, c.as_of, c.role); }), c.expected);
  }
}

// Six records split into one in grace, three exempt and two neither. Only IMM-0001 and IMM-0002
// raise alerts: IMM-0003 has no grace date, and IMM-0004 is exempt although its date lies within
// 60 days.
TEST_F(BinderTest, ImmunizationAndKitchenSummaries) {
  const auto imm = [&](const char* id, Value kind, const char* grace) {
    Value row{{"immunization_id", id}, {"child_id", "CHD-0001"}, {"grace_expires_at", grace},
              {"created_at", kT0}};
    // A null kind leaves the key out of the row, so IMM-0006 tests a missing field and not a null
    // one.
    if (!kind.is_null()) row["exemption_kind"] = kind;
    put("immunizations", id, row);
  };
  imm("IMM-0001", "none", "2026-03-01");  // ends on the as-of date: in grace
  imm("IMM-0002", "none", "2026-02-28");  // ended the day before
  imm("IMM-0003", "none", "");
  imm("IMM-0004", "medical", "2026-04-01");
  imm("IMM-0005", "", "");
  imm("IMM-0006", Value(), "");  // no kind at all counts as exempt
  put("haccp_logs", "HACCP-0001", Value{{"out_of_range", true}, {"created_at", kT0}});
  put("haccp_logs", "HACCP-0002", Value{{"out_of_range", false}, {"created_at", kT0}});
  put("haccp_logs", "HACCP-0003",
      Value{{"out_of_range", true}, {"created_at", "2026-03-02T00:00:00.000000Z"}});
  // total_children counts child rows, so it needs this one; the child ids on the immunizations do
  // not add to it.
  put_child("CHD-0001");
  const Value binder = inspection_binder(kCorp, kNow);
  EXPECT_EQ(binder["immunization_summary"], (Value{{"total_children", 1},
                                                   {"total_records", 6},
                                                   {"in_grace_count", 1},
                                                   {"exempt_count", 3}}));
  // HACCP-0003 was created after kNow, so it is in neither count.
  EXPECT_EQ(binder["haccp_summary"], (Value{{"total_logs", 2}, {"out_of_range_count", 1}}));
  // IMM-0001 expires today, IMM-0002 expired yesterday.
  EXPECT_EQ(binder["open_alerts"].size(), 2u);
}

}  // namespace
}  // namespace tby::compliance
