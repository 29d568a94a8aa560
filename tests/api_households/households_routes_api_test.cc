// The family routes of a real tallowby: 201 against 200, the list filters
// and paging headers, the role set of every route, masking, and which layer
// and which step answers first.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/api_households/households_api_support.h"

namespace tby::households {
namespace {

using api_testing::FamilyApiTest;
using testing::ApiReply;
using testing::header_or;
using Ids = std::vector<std::string>;

std::string next_month() { return rowshape::add_days(rowshape::utc_now().substr(0, 10), 30) + "T"; }

TEST_F(FamilyApiTest, CreatesAnswer201AndReplaysOrChanges200) {
  const std::string corp = fresh_corp();
  ASSERT_EQ(post("/api/children", {{"first_name", "Kit"}, {"last_name", "Haddad"},
                                   {"dob", "2023-03-03"}}, "owner", corp)
                .status,
            201);
  EXPECT_EQ(status_of(post("/api/households", {{"name", "Cedar Row"}}, "director", corp)), "201");
  EXPECT_EQ(status_of(post("/api/households", {{"name", "Cedar Row"}}, "director", corp)), "201")
      << "no replay: a second household";

  const Value person = {{"first_name", "Noor"}, {"last_name", "Haddad"},
                        {"email", "noor@example.org"}, {"pickup_pin", "5150"},
                        {"household_id", "HH-0001"}};
  const ApiReply made = post("/api/guardians", person, "owner", corp);
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_TRUE(made.json().contains("access_key"));
  const ApiReply again = post("/api/guardians", person, "owner", corp);
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(again.json().contains("access_key"));

  const Value link = {{"guardian_id", "GUARD-0001"}, {"household_id", "HH-0001"}};
  EXPECT_EQ(status_of(post("/api/children/CHD-0001/guardians", link, "owner", corp)), "201");
  EXPECT_EQ(status_of(post("/api/children/CHD-0001/guardians", link, "owner", corp)), "200");
  Value change = link;
  change["media_publish"] = true;
  EXPECT_EQ(status_of(post("/api/children/CHD-0001/guardians", change, "owner", corp)), "200");

  EXPECT_EQ(status_of(post("/api/children/CHD-0001/media-consent/revoke",
                           {{"guardian_id", "GUARD-0001"}, {"reason", "moved"}}, "owner", corp)),
            "200");
  const ApiReply pass = post("/api/pickup-passes", {{"child_id", "CHD-0001"},
                                                    {"issued_by_guardian_id", "GUARD-0001"},
                                                    {"delegate_name", "Sam Haddad"},
                                                    {"pass_code", "6061"},
                                                    {"expires_at", next_month()}},
                             "owner", corp);
  ASSERT_EQ(pass.status, 201) << pass.body;
  const std::string pass_id = pass.json()["pass_id"];
  EXPECT_EQ(status_of(post("/api/pickup-passes/" + pass_id + "/revoke", Value::object(), "owner",
                           corp)),
            "200");
  EXPECT_EQ(status_of(del("/api/households/HH-0002", "owner", corp)), "200");
  EXPECT_EQ(store.audit_entries(corp).size(), 10u)
      << "one entry per write: child, 2 households, guardian, 2 link writes, consent, pass, "
         "revocation, deletion";
  EXPECT_EQ(events_of(corp).size(), 10u);
  EXPECT_EQ(footprint(testing::kSeedCorp).counters.at("HH"), 2) << "the seed is left alone";
}

TEST_F(FamilyApiTest, ListFiltersAndPagingHeaders) {
  struct Case {
    const char* target;
    const char* role;
    const char* field;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"/api/households", "viewer", "household_id", {"HH-0001", "HH-0002"}},
      {"/api/households?name=%20OKAFOR%20", "viewer", "household_id", {"HH-0002"}},
      {"/api/households?open_balance_cents=90000", "teacher", "household_id", {"HH-0002"}},
      {"/api/households?open_balance_cents=0", "teacher", "household_id", {}},
      // Only the operation bounds these two by as_of: the pages are not temporal.
      {"/api/households?as_of=2026-01-11T12:00:00Z", "viewer", "household_id", {"HH-0002"}},
      {"/api/guardians?as_of=2026-01-11T00:00:00Z", "viewer", "guardian_id", {"GUARD-0003"}},
      {"/api/guardians", "viewer", "guardian_id", {"GUARD-0001", "GUARD-0002", "GUARD-0003"}},
      {"/api/guardians?last_name=LIND", "viewer", "guardian_id", {"GUARD-0003"}},
      {"/api/guardians?q=lindqvist", "nurse", "guardian_id", {"GUARD-0003"}},
      {"/api/children/CHD-0002/guardians", "viewer", "custody_id", {"CUST-0004", "CUST-0003"}},
      {"/api/children/CHD-0002/guardians?restriction_kind=court_order", "viewer", "custody_id",
       {"CUST-0003"}},
      {"/api/children/CHD-0002/guardians?media_publish=true", "viewer",
       "custody_id", {"CUST-0004"}},
      {"/api/children/CHD-0001/guardians?relationship=parent&financial_payer=false", "viewer",
       "custody_id", {}},
      {"/api/pickup-passes", "viewer", "pass_id", {"PASS-0001", "PASS-0002"}},
      {"/api/pickup-passes?status=revoked", "viewer", "pass_id", {"PASS-0002"}},
      {"/api/pickup-passes?child_id=CHD-0001", "viewer", "pass_id", {"PASS-0001"}},
      {"/api/pickup-passes?as_of=2026-01-11T12:00:00Z", "viewer", "pass_id", {"PASS-0002"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = get(c.target, c.role);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(ids_of(reply, c.field), c.expected);
    EXPECT_EQ(header_or(reply, "X-Total-Count"), std::to_string(c.expected.size()));
  }
  const auto page = get("/api/guardians?limit=1&offset=1", "viewer");
  EXPECT_EQ(ids_of(page, "guardian_id"), (Ids{"GUARD-0002"}));
  EXPECT_EQ(header_or(page, "X-Total-Count"), "3");
  EXPECT_EQ(header_or(page, "X-Limit"), "1");
  EXPECT_EQ(header_or(page, "X-Offset"), "1");
  for (const Value& g : get("/api/guardians", "viewer").json()) {
    EXPECT_EQ(g["email"], "***");
    EXPECT_EQ(g["phone"], "***");
    EXPECT_FALSE(g.contains("access_key"));
  }
  const Value maya = get("/api/guardians/GUARD-0001", "viewer").json();
  EXPECT_EQ(maya["email"], "***");
  EXPECT_EQ(maya["phone"], "***");
  EXPECT_EQ(maya["last_name"], "Rivera");
  EXPECT_EQ(get("/api/guardians/GUARD-0001", "teacher").json()["email"], "maya.rivera@example.com");

  for (const char* bad : {"/api/households?open_balance_cents=", "/api/households?limit=0",
                          "/api/children/CHD-0001/guardians?media_publish=yes"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get(bad).status, 400);
  }
}

TEST_F(FamilyApiTest, EveryRouteAdmitsItsRoleSetOnly) {
  const std::set<std::string> all = {"owner",   "director", "lead_teacher",
                                     "teacher", "nurse",    "viewer"};
  const std::set<std::string> governance = {"owner", "director"};
  const std::set<std::string> enrollment = {"owner", "director", "lead_teacher"};
  struct Case {
    int route;
    const char* method;
    const char* target;
    std::set<std::string> roles;
    std::string admitted;  // what an admitted role gets here
  };
  const std::vector<Case> cases = {
      {2, "GET", "/api/households", all, "200"},
      {3, "POST", "/api/households", governance, "400 invalid_household"},
      {4, "GET", "/api/households/HH-0001", all, "200"},
      {5, "DELETE", "/api/households/HH-0404", governance, "404 household_not_found"},
      {6, "GET", "/api/guardians", all, "200"},
      {7, "POST", "/api/guardians", governance, "400 invalid_guardian"},
      {8, "GET", "/api/guardians/GUARD-0001", all, "200"},
      {9, "GET", "/api/children/CHD-0001/guardians", all, "200"},
      {10, "POST", "/api/children/CHD-0001/guardians", governance, "400 invalid_custody_link"},
      {11, "POST", "/api/children/CHD-0001/media-consent/revoke", enrollment,
       "400 invalid_custody_link"},
      {12, "GET", "/api/pickup-passes", all, "200"},
      {13, "POST", "/api/pickup-passes", enrollment, "400 invalid_pickup_pass"},
      {14, "POST", "/api/pickup-passes/PASS-0404/revoke", enrollment, "404 pickup_pass_not_found"},
  };
  const auto before = footprint();
  for (const Case& c : cases) {
    for (const std::string& role : all) {
      SCOPED_TRACE(fmt::format("route {} as {}", c.route, role));
      const ApiReply reply = std::string(c.method) == "GET"      ? get(c.target, role)
                             : std::string(c.method) == "DELETE" ? del(c.target, role)
                                                                 : post(c.target, Value::object(), role);
      EXPECT_EQ(status_of(reply), c.roles.contains(role) ? c.admitted : "403 insufficient_role");
    }
  }
  EXPECT_EQ(footprint(), before);
  EXPECT_TRUE(events_of().empty());
}

TEST_F(FamilyApiTest, TheFrontEndAnswersBeforeTheOperation) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* body;
    const char* role;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"5: role before existence", "DELETE", "/api/households/HH-0404", "", "teacher",
       "403 insufficient_role"},
      {"5: existence", "DELETE", "/api/households/HH-0404", "", "owner", "404 household_not_found"},
      {"10: role first", "POST", "/api/children/CHD-12/guardians", "{}", "lead_teacher",
       "403 insufficient_role"},
      {"10: a malformed id naming no child", "POST", "/api/children/CHD-12/guardians", "{}",
       "owner", "404 child_not_found"},
      {"10: a taken client key", "POST", "/api/children/CHD-0001/guardians",
       R"({"custody_id":"CUST-0001","guardian_id":"GUARD-0001","household_id":"HH-0001"})", "owner",
       "409 duplicate_pk"},
      {"10: an unused client key", "POST", "/api/children/CHD-0001/guardians",
       R"({"custody_id":"CUST-0777"})", "owner", "400 invalid_request"},
      {"11: role first", "POST", "/api/children/CHD-0001/media-consent/revoke", "{}", "teacher",
       "403 insufficient_role"},
      {"11: a malformed id naming no child", "POST", "/api/children/CHD-12/media-consent/revoke",
       R"({"guardian_id":"GUARD-0001"})", "owner", "404 child_not_found"},
      {"14: role first", "POST", "/api/pickup-passes/PASS-0404/revoke", "{}", "nurse",
       "403 insufficient_role"},
      {"14: a bad reason on a missing pass", "POST", "/api/pickup-passes/PASS-0404/revoke",
       R"({"reason":""})", "owner", "404 pickup_pass_not_found"},
      {"14: a bad reason on a stored pass", "POST", "/api/pickup-passes/PASS-0001/revoke",
       R"({"reason":""})", "owner", "400 invalid_pickup_pass"},
      {"4: not found", "GET", "/api/households/HH-0404", "", "viewer", "404 household_not_found"},
      {"8: not found at an earlier as_of", "GET",
       "/api/guardians/GUARD-0001?as_of=2026-01-01T00:00:00Z", "", "viewer",
       "404 guardian_not_found"},
      {"9: the operation's not found", "GET", "/api/children/CHD-0404/guardians", "", "viewer",
       "404 child_not_found"},
      // Past the front end, the operation's steps in their order.
      {"10: the guardian before the terms", "POST", "/api/children/CHD-0001/guardians",
       R"({"guardian_id":"GUARD-0404","household_id":"HH-0001","relationship":"uncle"})", "owner",
       "404 guardian_not_found"},
      {"10: the ids before the guardian", "POST", "/api/children/CHD-0001/guardians",
       R"({"guardian_id":"GUARD-0404","household_id":"HH-1"})", "owner",
       "400 invalid_custody_link"},
      {"11: the guardian before the reason", "POST", "/api/children/CHD-0001/media-consent/revoke",
       R"({"guardian_id":"GUARD-0404","reason":""})", "owner", "404 guardian_not_found"},
      {"13: the child before the code", "POST", "/api/pickup-passes",
       R"({"child_id":"CHD-0404","issued_by_guardian_id":"GUARD-0001","delegate_name":"Sofia",)"
       R"("pass_code":"12","expires_at":"2099-01-01T"})",
       "owner", "404 child_not_found"},
      {"13: the issuer before the expiry", "POST", "/api/pickup-passes",
       R"({"child_id":"CHD-0001","issued_by_guardian_id":"GUARD-0404","delegate_name":"Sofia",)"
       R"("pass_code":"1234","expires_at":""})",
       "owner", "404 guardian_not_found"},
  };
  const auto before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string method = c.method;
    const ApiReply reply =
        method == "GET"      ? get(c.target, c.role)
        : method == "DELETE" ? del(c.target, c.role)
                             : api.send(method, c.target, c.role, testing::kSeedCorp, c.body,
                                        {{"Content-Type", "application/json"}});
    EXPECT_EQ(status_of(reply), c.expected);
    if (reply.status >= 400) {
      EXPECT_EQ(reply.json()["ok"], false);
    }
  }
  EXPECT_EQ(footprint(), before);
  EXPECT_TRUE(events_of().empty());
}

}  // namespace
}  // namespace tby::households
