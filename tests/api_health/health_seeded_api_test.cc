// The health routes of a real tallowby on the seeded demo corp: HTTP,
// authentication, the route table, dispatch, the adapter, the health module,
// the store and nimbrel.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "app/health/health.h"
#include "tests/support/api_replies.h"
#include "tests/support/footprint.h"
#include "tests/support/seeded_api.h"

namespace tby {
namespace {

using testing::ApiReply;
using testing::error_code;
using testing::Footprint;
using testing::header_or;
using testing::kSeedCorp;
using testing::listed;
using testing::verdict;

class HealthApiTest : public testing::SeededApiTest {
 protected:
  Footprint footprint() {
    return testing::footprint(
        store, kSeedCorp,
        {"allergies", "immunizations", "med_authorizations", "mar_logs", "incidents"},
        {"ALRG", "IMM", "MED", "MAR", "INC", "AUD"});
  }
  // A new authorization of CHD-0002 by its parent; returns its id.
  std::string authorize(int min_interval_hours, bool requires_witness = true) {
    const ApiReply made = post("/api/medications/authorizations",
                               {{"child_id", "CHD-0002"},
                                {"med_name", "Cetirizine"},
                                {"dosage", "5ml"},
                                {"route", "oral"},
                                {"min_interval_hours", min_interval_hours},
                                {"max_daily_doses", 2},
                                {"requires_witness", requires_witness},
                                {"guardian_id", "GUARD-0002"}},
                               "nurse");
    EXPECT_EQ(made.status, 201) << made.body;
    return made.json().value("med_auth_id", "");
  }
  static Value dose_under(const std::string& auth) {
    return {{"med_auth_id", auth},
            {"administering_staff_id", "STF-0001"},
            {"witness_staff_id", "STF-0002"}};
  }
};

TEST_F(HealthApiTest, TheSeededCorp) {
  const ApiReply allergies = get("/api/allergies?child_id=CHD-0002", "viewer");
  ASSERT_EQ(allergies.status, 200) << allergies.body;
  EXPECT_EQ(listed(allergies, "allergy_id"), "ALRG-0001");
  EXPECT_EQ(header_or(allergies, "X-Total-Count"), "1");
  EXPECT_EQ(verdict(post("/api/allergies", {{"child_id", "CHD-0002"},
                                            {"allergen", "Peanuts"},
                                            {"severity", "mild"},
                                            {"reaction_plan", "Again"}})),
            "400 duplicate_allergy");

  const Value authorization = {{"child_id", "CHD-0002"},   {"med_name", "Cetirizine"},
                               {"dosage", "5ml"},          {"route", "oral"},
                               {"min_interval_hours", 12}, {"max_daily_doses", 2}};
  Value by_court_ordered = authorization;
  by_court_ordered["guardian_id"] = "GUARD-0003";
  EXPECT_EQ(verdict(post("/api/medications/authorizations", by_court_ordered)),
            "403 guardian_access_denied");
  Value by_parent = authorization;
  by_parent["guardian_id"] = "GUARD-0002";
  EXPECT_EQ(verdict(post("/api/medications/authorizations", by_parent, "nurse")), "201");

  // MED-0001: every 4 hours, witnessed; its seeded dose is a year old.
  const ApiReply given = post("/api/medications/mar", dose_under("MED-0001"), "nurse");
  ASSERT_EQ(given.status, 201) << given.body;
  EXPECT_EQ(given.json()["dose_given"], "2puffs");
  EXPECT_EQ(given.json()["note"], "");
  EXPECT_EQ(verdict(post("/api/medications/mar", dose_under("MED-0001"), "nurse")),
            "400 dose_interval_not_met");

  EXPECT_EQ(listed(get("/api/incidents?status=open"), "incident_id"), "INC-0001,INC-0002,INC-0004");
  EXPECT_EQ(verdict(post("/api/incidents/INC-0002/acknowledge", {{"guardian_id", "GUARD-0003"}})),
            "403 guardian_access_denied");
  const ApiReply acked =
      post("/api/incidents/INC-0002/acknowledge", {{"guardian_id", "GUARD-0002"}}, "teacher");
  ASSERT_EQ(acked.status, 200) << acked.body;
  EXPECT_EQ(acked.json()["acknowledged_by_guardian_id"], "GUARD-0002");
  EXPECT_EQ(verdict(post("/api/incidents/INC-0003/close", {{"resolution_note", "Again"}})),
            "400 invalid_incident_transition");

  EXPECT_EQ(get("/api/children/CHD-0003").json()["is_medically_excluded"], true);
  const ApiReply cleared =
      post("/api/children/CHD-0003/exclusion/clear", {{"reason", "Fever gone"}}, "nurse");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.json()["is_medically_excluded"], false);
  EXPECT_EQ(get("/api/children/CHD-0003").json()["is_medically_excluded"], false);
  const Value entry = store.audit_entries(kSeedCorp).back();
  EXPECT_EQ(entry["action"], "medical_exclusion_cleared");
  EXPECT_NE(entry["details"].get<std::string>().find("Fever gone"), std::string::npos);
}

TEST_F(HealthApiTest, WritesAnswerTheirStatusAndDefaults) {
  struct Case {
    const char* name;
    std::string target;
    Value body;
    int status;
    Value expected;  // members the reply must hold
  };
  const std::vector<Case> cases = {
      {"an allergy without injector values",
       "/api/allergies",
       {{"child_id", "CHD-0001"},
        {"allergen", "Kiwi"},
        {"severity", "mild"},
        {"reaction_plan", "No kiwi"}},
       201,
       {{"allergen", "kiwi"}, {"epipen_required", false}, {"epipen_expires_at", ""}}},
      {"an immunization with only its child and vaccine",
       "/api/immunizations",
       {{"child_id", "CHD-0001"}, {"vaccine_code", "Polio"}},
       201,
       {{"dose_no", 1},
        {"exemption_kind", "none"},
        {"administered_date", ""},
        {"grace_expires_at", ""}}},
      {"an authorization without requires_witness",
       "/api/medications/authorizations",
       {{"child_id", "CHD-0001"},
        {"med_name", "Saline"},
        {"dosage", "2puffs"},
        {"route", "nasal"},
        {"min_interval_hours", 2},
        {"max_daily_doses", 6},
        {"guardian_id", "GUARD-0001"}},
       201,
       {{"requires_witness", true}, {"expires_at", ""}, {"prescriber_name", ""}}},
      {"an authorization with requires_witness false",
       "/api/medications/authorizations",
       {{"child_id", "CHD-0001"},
        {"med_name", "Saline"},
        {"dosage", "2puffs"},
        {"route", "nasal"},
        {"min_interval_hours", 2},
        {"max_daily_doses", 6},
        {"guardian_id", "GUARD-0002"},
        {"requires_witness", false}},
       201,
       {{"requires_witness", false}}},
      {"an incident without the optional values",
       "/api/incidents",
       {{"child_id", "CHD-0004"},
        {"incident_kind", "minor_injury"},
        {"summary", "Tripped"},
        {"action_taken", "Comforted"}},
       201,
       {{"other_child_id", ""}, {"temp_tenths_f", 0}, {"room_id", ""}, {"status", "open"}}},
      {"closing an open incident",
       "/api/incidents/INC-0001/close",
       {{"resolution_note", "Healed"}},
       200,
       {{"status", "closed"}}},
      {"reopening it",
       "/api/incidents/INC-0001/reopen",
       {{"reason", "Swollen again"}},
       200,
       {{"status", "reopened"}, {"reopen_count", 1}, {"closed_at", ""}}},
  };
  for (const Case& c : cases) {
    const ApiReply reply = post(c.target, c.body, "director");
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (reply.status != c.status) continue;
    const Value got = reply.json();
    EXPECT_FALSE(got.contains("corp_id") || got.contains("sk")) << c.name;
    for (const auto& [field, value] : c.expected.items()) {
      EXPECT_EQ(got[field], value) << c.name << ": " << field;
    }
  }

  // A dose without a witness where none is required; the note stays empty.
  const std::string unwitnessed = authorize(1, false);
  const ApiReply dose =
      post("/api/medications/mar",
           {{"med_auth_id", unwitnessed}, {"administering_staff_id", "STF-0003"}}, "nurse");
  ASSERT_EQ(dose.status, 201) << dose.body;
  EXPECT_EQ(dose.json()["witness_staff_id"], "");
  EXPECT_EQ(dose.json()["dose_given"], "5ml");
  EXPECT_EQ(dose.json()["note"], "");
}

TEST_F(HealthApiTest, RefusalsWriteNothing) {
  const Footprint before = footprint();
  const Value excluded = store.row("children", kSeedCorp, "CHD-0003")["excluded_until"];
  struct Case {
    const char* name;
    std::string target;
    Value body;
    std::string role;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a dose with a note",
       "/api/medications/mar",
       {{"med_auth_id", "MED-0001"},
        {"administering_staff_id", "STF-0001"},
        {"witness_staff_id", "STF-0002"},
        {"note", "hi"}},
       "nurse",
       "400 unknown_field"},
      {"a witness id of two words",
       "/api/medications/mar",
       {{"med_auth_id", "MED-0001"},
        {"administering_staff_id", "STF-0001"},
        {"witness_staff_id", "STF 0002"}},
       "nurse",
       "400 invalid_medication"},
      {"a dose given as null",
       "/api/medications/mar",
       {{"med_auth_id", "MED-0001"},
        {"administering_staff_id", "STF-0001"},
        {"dose_given", nullptr}},
       "nurse",
       "400 invalid_medication"},
      {"an unknown authorization",
       "/api/medications/mar",
       {{"med_auth_id", "MED-0404"}, {"administering_staff_id", "STF-0001"}},
       "nurse",
       "404 med_authorization_not_found"},
      {"an injector expiry of two words",
       "/api/allergies",
       {{"child_id", "CHD-0001"},
        {"allergen", "egg"},
        {"severity", "mild"},
        {"reaction_plan", ""},
        {"epipen_expires_at", "next year"}},
       "owner",
       "400 invalid_allergy"},
      {"an allergy with its id chosen",
       "/api/allergies",
       {{"allergy_id", "ALRG-0001"},
        {"child_id", "CHD-0001"},
        {"allergen", "egg"},
        {"severity", "mild"},
        {"reaction_plan", ""}},
       "owner",
       "409 duplicate_pk"},
      {"a teacher recording an allergy",
       "/api/allergies",
       {{"child_id", "CHD-0001"}, {"allergen", "egg"}, {"severity", "mild"}, {"reaction_plan", ""}},
       "teacher",
       "403 insufficient_role"},
      {"dose_no as a JSON string",
       "/api/immunizations",
       {{"child_id", "CHD-0001"}, {"vaccine_code", "MMR"}, {"dose_no", "2"}},
       "owner",
       "400 invalid_immunization"},
      {"an interval left out",
       "/api/medications/authorizations",
       {{"child_id", "CHD-0001"},
        {"med_name", "Saline"},
        {"dosage", "2puffs"},
        {"route", "nasal"},
        {"max_daily_doses", 6},
        {"guardian_id", "GUARD-0001"}},
       "owner",
       "400 invalid_medication"},
      {"an other child of two words",
       "/api/incidents",
       {{"child_id", "CHD-0001"},
        {"incident_kind", "biting"},
        {"summary", "x"},
        {"action_taken", ""},
        {"other_child_id", "CHD 0002"}},
       "teacher",
       "400 invalid_incident"},
      {"a viewer reporting",
       "/api/incidents",
       {{"child_id", "CHD-0001"},
        {"incident_kind", "biting"},
        {"summary", "x"},
        {"action_taken", ""}},
       "viewer",
       "403 insufficient_role"},
      {"closing an unknown incident",
       "/api/incidents/INC-0404/close",
       {{"resolution_note", "x"}},
       "owner",
       "404 incident_not_found"},
      {"acknowledging for an unknown guardian",
       "/api/incidents/INC-0001/acknowledge",
       {{"guardian_id", "GUARD-0404"}},
       "owner",
       "404 guardian_not_found"},
      {"clearing an unknown child",
       "/api/children/CHD-0404/exclusion/clear",
       {{"reason", "x"}},
       "owner",
       "404 child_not_found"},
      {"clearing without a reason", "/api/children/CHD-0003/exclusion/clear", Value::object(),
       "owner", "400 invalid_child"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(post(c.target, c.body, c.role)), c.expected) << c.name;
  }
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(store.row("children", kSeedCorp, "CHD-0003")["excluded_until"], excluded);
}

TEST_F(HealthApiTest, ListsFilterAndBoundAsTheRoutesSay) {
  // Known at a time after the seed and before the tests: only seeded rows.
  const std::string seeded = "as_known_at=2026-06-01T00:00:00Z";
  struct Case {
    const char* name;
    std::string target, field, expected;
  };
  const std::vector<Case> cases = {
      {"allergies of one child", "/api/allergies?child_id=CHD-0003&" + seeded, "allergy_id",
       "ALRG-0002"},
      {"allergies by severity", "/api/allergies?severity=severe_anaphylaxis&" + seeded,
       "allergy_id", "ALRG-0001"},
      {"allergies are not bound by as_of", "/api/allergies?as_of=2025-01-01T00:00:00Z&" + seeded,
       "allergy_id", "ALRG-0001,ALRG-0002"},
      {"but by as_known_at", "/api/allergies?as_known_at=2026-01-11T12:00:00Z", "allergy_id",
       "ALRG-0002"},
      {"immunizations by exemption", "/api/immunizations?exemption_kind=medical&" + seeded,
       "immunization_id", "IMM-0002"},
      {"immunizations are not bound by as_of",
       "/api/immunizations?as_of=2025-01-01T00:00:00Z&" + seeded, "immunization_id",
       "IMM-0001,IMM-0002"},
      {"authorizations of one child", "/api/medications/authorizations?child_id=CHD-0001&" + seeded,
       "med_auth_id", "MED-0001"},
      {"authorizations are not bound by as_of",
       "/api/medications/authorizations?as_of=2025-01-01T00:00:00Z&" + seeded, "med_auth_id",
       "MED-0001,MED-0002"},
      {"doses of one child", "/api/medications/mar?child_id=CHD-0001&" + seeded, "mar_id",
       "MAR-0001"},
      {"doses under one authorization", "/api/medications/mar?med_auth_id=MED-0002&" + seeded,
       "mar_id", "MAR-0002"},
      {"doses are bound by as_of", "/api/medications/mar?as_of=2026-01-10T07:00:00Z", "mar_id", ""},
      {"incidents of one child", "/api/incidents?child_id=CHD-0002&" + seeded, "incident_id",
       "INC-0002,INC-0004"},
      {"incidents by kind", "/api/incidents?incident_kind=illness_fever&" + seeded, "incident_id",
       "INC-0003"},
      {"incidents are bound by as_of", "/api/incidents?as_of=2026-01-11T00:00:00Z", "incident_id",
       "INC-0004,INC-0003"},
      {"a page of incidents", "/api/incidents?limit=2&offset=1&" + seeded, "incident_id",
       "INC-0002,INC-0004"},
  };
  for (const Case& c : cases) {
    const ApiReply reply = get(c.target, "viewer");
    ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    EXPECT_EQ(listed(reply, c.field), c.expected) << c.name;
  }
  EXPECT_EQ(header_or(get("/api/incidents?limit=2&offset=1&" + seeded), "X-Total-Count"), "4");
  EXPECT_EQ(error_code(get("/api/incidents?limit=0")), "invalid_limit");

  const ApiReply one = get("/api/incidents/INC-0002", "viewer");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.json()["other_child_id"], "CHD-0003");
  EXPECT_EQ(one.json().size(), rowshape::kIncidentFields.size());
  EXPECT_EQ(verdict(get("/api/incidents/INC-0404")), "404 incident_not_found");
  EXPECT_EQ(verdict(get("/api/incidents/INC-0001?as_of=2026-01-11T00:00:00Z")),
            "404 incident_not_found");
}

TEST_F(HealthApiTest, TwoDosesAtOnceGiveOne) {
  const Value dose = dose_under(authorize(4));
  const std::int64_t before = store.counter(kSeedCorp, "MAR");
  std::vector<std::string> verdicts(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back(
        [&, i] { verdicts[i] = verdict(post("/api/medications/mar", dose, "nurse")); });
  }
  for (std::thread& t : threads) t.join();
  std::sort(verdicts.begin(), verdicts.end());
  EXPECT_EQ(verdicts, (std::vector<std::string>{"201", "400 dose_interval_not_met"}));
  EXPECT_EQ(store.counter(kSeedCorp, "MAR"), before + 1);
}

}  // namespace
}  // namespace tby
