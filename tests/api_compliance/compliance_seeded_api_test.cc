// The compliance routes through the whole stack on the seeded demo corp:
// HTTP, the route table, the front end's preconditions, dispatch, the
// adapter, the compliance module, the store and nimbrel. Each case runs in
// its own process on a freshly seeded corp.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/compliance/compliance.h"
#include "app/rowshape/rowshape.h"
#include "tests/support/nimbrel_clients.h"
#include "tests/support/outcome.h"
#include "tests/support/seeded_api.h"

namespace tby {
namespace {

using testing::ApiReply;
using testing::error_code;
using testing::header_or;

constexpr const char* kAt = "2026-01-12T09:00:00Z";

class ComplianceApiTest : public testing::SeededApiTest {};

TEST_F(ComplianceApiTest, SeededActivitiesAndTheDueList) {
  EXPECT_EQ(listed("/api/activities", "activity_id"), "ACT-0001,ACT-0002,ACT-0003");
  EXPECT_EQ(listed("/api/activities?staff_id=STF-0002", "activity_id"), "ACT-0002");
  EXPECT_EQ(listed("/api/activities/due?as_of=2026-01-12T16:00:00Z", "activity_id"), "ACT-0003");
  EXPECT_EQ(listed("/api/activities/due?as_of=2026-01-12T15:59:59.999999Z", "activity_id"), "");
  EXPECT_EQ(status_of(get("/api/activities/due")), "400 missing_as_of");
  const ApiReply beyond = get("/api/activities/due?as_of=2026-01-12T16:00:00Z&offset=5");
  EXPECT_EQ(beyond.status, 200);
  EXPECT_EQ(header_or(beyond, "X-Total-Count"), "1");
  EXPECT_EQ(beyond.json().size(), 0u);
}

TEST_F(ComplianceApiTest, ActivityWritesInAFreshCorp) {
  const std::string corp = fresh_corp();
  const ApiReply made = post("/api/activities",
                             {{"kind", "licensing_audit"}, {"summary", "Binder"}, {"due_at", "2026-03-01T"}},
                             "teacher", corp);
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json()["activity_id"], "ACT-0001");
  EXPECT_EQ(made.json()["staff_id"], "");
  EXPECT_EQ(status_of(post("/api/activities/ACT-0001/complete", {{"resolution_note", "Done"}},
                           "teacher", corp)),
            "200");
  EXPECT_EQ(status_of(post("/api/activities/ACT-0001/cancel", {{"reason", "No"}}, "owner", corp)),
            "400 uncompletable_activity");
  EXPECT_EQ(status_of(post("/api/activities/ACT-0009/cancel", {{"reason", "No"}}, "owner", corp)),
            "404 activity_not_found");
  struct Case {
    const char* name;
    Value body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"due empty", {{"kind", "follow_up"}, {"summary", "Ok"}, {"due_at", ""}},
       "400 invalid_activity"},
      {"due a number", {{"kind", "follow_up"}, {"summary", "Ok"}, {"due_at", 5}},
       "400 invalid_activity"},
      {"summary 1", {{"kind", "follow_up"}, {"summary", "x"}, {"due_at", "2026-03-01T"}},
       "400 invalid_activity"},
      {"child missing",
       {{"kind", "follow_up"}, {"summary", "Ok"}, {"due_at", "2026-03-01T"}, {"child_id", "CHD-0009"}},
       "404 child_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(post("/api/activities", c.body, "owner", corp)), c.expected);
  }
  EXPECT_EQ(store.counter(corp, "ACT"), 1);
  EXPECT_EQ(store.audit_entries(corp).size(), 2u);
}

TEST_F(ComplianceApiTest, TheSeededAlertFeed) {
  const ApiReply feed = get(std::string("/api/compliance/alerts?as_of=") + kAt, "viewer");
  ASSERT_EQ(feed.status, 200) << feed.body;
  EXPECT_EQ(header_or(feed, "X-Total-Count"), "3");
  std::vector<std::string> seen;
  for (const Value& alert : feed.json()) {
    EXPECT_EQ(alert["alert_type"], "overdue_sleep_check");
    EXPECT_EQ(alert["days_remaining"], 0);
    EXPECT_FALSE(alert["due_at"].get<std::string>().empty());
    EXPECT_FALSE(alert["child_id"].get<std::string>().empty());
    EXPECT_FALSE(alert["room_id"].get<std::string>().empty());
    seen.push_back(alert["ref_id"]);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"SLP-0001", "SLP-0002", "SLP-0003"}));
  const ApiReply page =
      get(std::string("/api/compliance/alerts?limit=2&offset=1&as_of=") + kAt, "viewer");
  EXPECT_EQ(header_or(page, "X-Total-Count"), "3");
  EXPECT_EQ(listed(page, "ref_id"), "SLP-0002,SLP-0003");
  EXPECT_EQ(listed("/api/compliance/alerts?as_of=2026-01-10T08:15:00Z", "ref_id"), "");
  EXPECT_EQ(listed("/api/compliance/alerts?as_of=2026-01-10T08:15:00.000001Z", "ref_id"),
            "SLP-0003");
  EXPECT_EQ(status_of(get(std::string("/api/compliance/alerts?window_days=week&as_of=") + kAt)),
            "400 invalid_alert_window");
  EXPECT_EQ(status_of(get(std::string("/api/compliance/alerts?window_days=0&as_of=") + kAt)),
            "400 invalid_alert_window");
}

TEST_F(ComplianceApiTest, SeededErasureRequests) {
  EXPECT_EQ(listed("/api/erasure-requests", "erasure_id"), "ERAS-0002,ERAS-0001");
  const ApiReply replay = post("/api/erasure-requests",
                               {{"child_id", "CHD-0002"},
                                {"requested_by_guardian_id", "GUARD-0002"},
                                {"reason", "Another"}});
  EXPECT_EQ(replay.status, 200) << replay.body;
  EXPECT_EQ(replay.json()["erasure_id"], "ERAS-0001");
  EXPECT_EQ(replay.json()["reason"], "Transfer archive closure");
  for (auto [child, guardian] : {std::pair{"CHD-0002", "GUARD-0003"},
                                 std::pair{"CHD-0003", "GUARD-0001"}}) {
    EXPECT_EQ(status_of(post("/api/erasure-requests", {{"child_id", child},
                                                       {"requested_by_guardian_id", guardian},
                                                       {"reason", "Please"}})),
              "400 custody_authority_required");
  }
  const ApiReply made = post("/api/erasure-requests", {{"child_id", "CHD-0001"},
                                                      {"requested_by_guardian_id", "GUARD-0001"},
                                                      {"reason", "Please"}});
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json()["erasure_id"], "ERAS-0003");
  EXPECT_EQ(store.row("children", testing::kSeedCorp, "CHD-0001")["erasure_status"],
            "restricted");

  const ApiReply blocked = post("/api/erasure-requests/ERAS-0001/execute", Value::object());
  ASSERT_EQ(blocked.status, 200) << blocked.body;
  EXPECT_EQ(blocked.json()["hold_reasons"],
            (Value{"legal_hold", "open_incident", "unpaid_balance", "financial_retention_8y"}));
  EXPECT_EQ(status_of(post("/api/erasure-requests/ERAS-0001/execute", Value::object())),
            "400 invalid_erasure");
  const ApiReply young = post("/api/erasure-requests/ERAS-0002/execute", Value::object());
  EXPECT_EQ(young.json()["hold_reasons"], Value{"financial_retention_8y"}) << young.body;
  EXPECT_EQ(status_of(post("/api/erasure-requests/ERAS-0009/execute", Value::object())),
            "404 erasure_not_found");
  EXPECT_EQ(status_of(post("/api/erasure-requests/ERAS-0001/execute", {{"force", true}})),
            "400 unknown_field");
}

TEST_F(ComplianceApiTest, TheSeededBinder) {
  const ApiReply reply =
      get(std::string("/api/compliance/inspection-binder?as_of=") + kAt, "nurse");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Value binder = reply.json();
  EXPECT_EQ(binder["generated_at"], "2026-01-12T09:00:00.000000Z");
  ASSERT_EQ(binder["rooms"].size(), 3u);
  for (const Value& room : binder["rooms"]) {
    EXPECT_EQ(room["ratio"]["room_id"], room["room_id"]);
    EXPECT_EQ(room["ratio"]["is_nap_mode"], false);
  }
  std::string suspended;
  for (const Value& e : binder["staff_eligibility"]) {
    if (e["reasons"] == Value{"staff_suspended"}) suspended += e["staff_id"].get<std::string>();
  }
  EXPECT_EQ(suspended, "STF-0004");
  EXPECT_EQ(binder["room_briefings"].size(), 6u);
  EXPECT_EQ(binder["immunization_summary"], (Value{{"total_children", 4},
                                                   {"total_records", 2},
                                                   {"in_grace_count", 1},
                                                   {"exempt_count", 1}}));
  EXPECT_EQ(binder["haccp_summary"], (Value{{"total_logs", 2}, {"out_of_range_count", 0}}));
  std::string sleep;
  for (const Value& a : binder["open_alerts"]) {
    if (a["alert_type"] == "overdue_sleep_check") sleep += a["ref_id"].get<std::string>() + ",";
  }
  EXPECT_EQ(sleep, "SLP-0001,SLP-0002,SLP-0003,");
  EXPECT_EQ(binder["audit_count"], 2);
  EXPECT_EQ(binder["chain_valid"], true);
  EXPECT_EQ(status_of(get("/api/compliance/inspection-binder", "teacher")),
            "403 insufficient_role");
  EXPECT_EQ(status_of(get("/api/compliance/inspection-binder", "nurse")), "400 missing_as_of");
}

TEST_F(ComplianceApiTest, TheAuditLog) {
  EXPECT_EQ(listed("/api/audit-logs", "audit_id"), "AUD-0002,AUD-0001");
  // A substring in any letter case.
  const ApiReply reply = get("/api/audit-logs?entity_type=CHI", "director");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(header_or(reply, "X-Total-Count"), "1");
  EXPECT_EQ(reply.json()[0]["details"], (Value{{"child_id", "CHD-0001"}})) << reply.body;
  EXPECT_EQ(status_of(get("/api/audit-logs", "teacher")), "403 insufficient_role");
}

// A new child with a legal-custody link, its document uploaded twice and
// another child's document tagging it, shredded end to end.
TEST_F(ComplianceApiTest, ShreddingEndToEnd) {
  const Value names{{"first_name", "Wren"}, {"last_name", "Okafor"}, {"dob", "2023-05-06"}};
  const ApiReply child = post("/api/children", names, "director");
  ASSERT_EQ(child.status, 201) << child.body;
  const std::string child_id = child.json()["child_id"];
  ASSERT_EQ(post("/api/children/" + child_id + "/guardians",
                 {{"guardian_id", "GUARD-0001"}, {"household_id", "HH-0001"}}, "director")
                .status,
            201);
  const ApiReply doc = post("/api/documents", {{"child_id", child_id}, {"name", "Report"}}, "teacher");
  ASSERT_EQ(doc.status, 201) << doc.body;
  const std::string doc_id = doc.json()["document_id"];
  std::vector<std::string> keys;
  for (const char* bytes : {"first bytes", "second bytes"}) {
    const ApiReply up = api.send("PUT", "/api/documents/" + doc_id + "/content", "teacher",
                                 testing::kSeedCorp, bytes, {{"Content-Type", "text/plain"}});
    ASSERT_LT(up.status, 300) << up.body;
    keys.push_back(store.row("documents", testing::kSeedCorp, doc_id)["s3_key"]);
  }
  ASSERT_NE(keys[0], keys[1]);
  const ApiReply tagging = post("/api/documents",
                                {{"child_id", "CHD-0001"}, {"name", "Outing"},
                                 {"tagged_child_ids", Value{child_id, "CHD-0003"}}},
                                "teacher");
  ASSERT_EQ(tagging.status, 201) << tagging.body;
  const ApiReply request = post("/api/erasure-requests", {{"child_id", child_id},
                                                         {"requested_by_guardian_id", "GUARD-0001"},
                                                         {"reason", "Leaving"}});
  ASSERT_EQ(request.status, 201) << request.body;
  const ApiReply done = post("/api/erasure-requests/" + request.json()["erasure_id"].get<std::string>() +
                                 "/execute",
                             Value::object());
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["status"], "completed");
  EXPECT_EQ(done.json()["pending_object_keys"], Value::array());

  const Value own = store.row("documents", testing::kSeedCorp, doc_id);
  EXPECT_EQ(own["has_bytes"], false);
  EXPECT_EQ(own["s3_key"], "");
  EXPECT_EQ(store.row("documents", testing::kSeedCorp,
                      tagging.json()["document_id"].get<std::string>())["tagged_child_ids"],
            Value{"CHD-0003"});
  const auto s3 = testing::s3_client();
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(testing::outcome([&] { s3->get_object(std::string(rowshape::S3_BUCKET), key); }),
              "aws:NoSuchKey");
  }
  EXPECT_EQ(status_of(get("/api/children/" + child_id, "director")), "200");
  // The dedupe entry is gone: the same names register a new child.
  const ApiReply again = post("/api/children", names, "director");
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_NE(again.json()["child_id"], child_id);
  EXPECT_EQ(status_of(post("/api/erasure-requests", {{"child_id", child_id},
                                                     {"requested_by_guardian_id", "GUARD-0001"},
                                                     {"reason", "Again"}})),
            "400 child_erased");
}

TEST_F(ComplianceApiTest, EveryRouteAdmitsItsRoles) {
  const std::string corp = fresh_corp();
  struct Route {
    const char* method;
    const char* target;
    std::vector<std::string> roles;
  };
  const std::vector<std::string> all = {"owner", "director", "lead_teacher",
                                        "teacher", "nurse",   "viewer"};
  const std::vector<Route> routes = {
      {"GET", "/api/activities", all},
      {"GET", "/api/activities/due?as_of=2026-01-01T00:00:00Z", all},
      {"POST", "/api/activities", {"owner", "director", "lead_teacher", "teacher", "nurse"}},
      {"GET", "/api/erasure-requests", all},
      {"POST", "/api/erasure-requests", {"owner", "director"}},
      {"GET", "/api/compliance/inspection-binder?as_of=2026-01-01T00:00:00Z",
       {"owner", "director", "nurse"}},
      {"GET", "/api/audit-logs", {"owner", "director", "nurse"}},
      {"GET", "/api/compliance/alerts?as_of=2026-01-01T00:00:00Z", all},
      {"POST", "/api/activities/ACT-0001/complete",
       {"owner", "director", "lead_teacher", "teacher", "nurse"}},
      {"POST", "/api/activities/ACT-0001/cancel",
       {"owner", "director", "lead_teacher", "teacher", "nurse"}},
      {"POST", "/api/erasure-requests/ERAS-0001/execute", {"owner", "director"}},
  };
  for (const Route& r : routes) {
    for (const std::string& role : all) {
      SCOPED_TRACE(std::string(r.target) + " " + role);
      const bool admitted =
          std::find(r.roles.begin(), r.roles.end(), role) != r.roles.end();
      const ApiReply reply = std::string(r.method) == "GET"
                                 ? get(r.target, role, corp)
                                 : post(r.target, Value::object(), role, corp);
      EXPECT_EQ(reply.status == 403 && error_code(reply) == "insufficient_role", !admitted)
          << reply.body;
    }
  }
}

}  // namespace
}  // namespace tby
