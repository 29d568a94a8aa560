// The care routes over HTTP on the seeded demo corp: three children asleep
// with overdue checks (SLP-0001..3), two frozen and refrigerated bottles
// (MILK-0001 for CHD-0001, MILK-0002 for CHD-0004) and two care events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/care/care.h"
#include "tests/support/seeded_api.h"

namespace tby {
namespace {

using testing::ApiReply;
using testing::error_code;
using testing::header_or;
using testing::kSeedCorp;

class CareApiTest : public testing::SeededApiTest {
 protected:
  std::vector<std::string> ids(const ApiReply& reply, const char* field) {
    std::vector<std::string> out;
    for (const Value& v : reply.json()) out.push_back(v[field]);
    return out;
  }
  // What the care log has written in the corp: its counters and the audit length.
  Value footprint(std::string_view corp = kSeedCorp) {
    return {{"CARE", store.counter(corp, "CARE")},
            {"MILK", store.counter(corp, "MILK")},
            {"SLP", store.counter(corp, "SLP")},
            {"care_events", tby::testing::StoreRows::by_name(Value(store.rows("care_events", corp)))},
            {"breastmilk", tby::testing::StoreRows::by_name(Value(store.rows("breastmilk", corp)))},
            {"sleep_episodes", tby::testing::StoreRows::by_name(Value(store.rows("sleep_episodes", corp)))},
            {"audit", store.audit_entries(corp).size()}};
  }
};

using Ids = std::vector<std::string>;

TEST_F(CareApiTest, TheSeededSleepersAreOverdue) {
  const ApiReply now = get("/api/sleep", "viewer");
  ASSERT_EQ(now.status, 200) << now.body;
  EXPECT_EQ(ids(now, "sleep_id"), (Ids{"SLP-0001", "SLP-0002", "SLP-0003"}));
  for (const Value& episode : now.json()) {
    SCOPED_TRACE(episode["sleep_id"].get<std::string>());
    EXPECT_EQ(episode["check_overdue"], true);
    EXPECT_EQ(episode["check_count"], 1);
    EXPECT_FALSE(episode.contains("corp_id"));
  }
  // SLP-0001 started (and was last checked) at 2026-01-12T08:00:00Z.
  const ApiReply at_900 = get("/api/sleep?child_id=CHD-0002&as_of=2026-01-12T08:15:00Z");
  ASSERT_EQ(at_900.status, 200) << at_900.body;
  ASSERT_EQ(at_900.json().size(), 1u);
  EXPECT_EQ(at_900.json()[0]["check_overdue"], false);
  const ApiReply after = get("/api/sleep?child_id=CHD-0002&as_of=2026-01-12T08:15:00.000001Z");
  ASSERT_EQ(after.json().size(), 1u);
  EXPECT_EQ(after.json()[0]["check_overdue"], true);
}

TEST_F(CareApiTest, TheSeededSleepersGateNewStarts) {
  const Value before = footprint();
  const ApiReply open = post("/api/sleep", {{"child_id", "CHD-0002"}, {"room_id", "ROOM-0002"}},
                             "teacher");
  EXPECT_EQ(open.status, 400) << open.body;
  EXPECT_EQ(error_code(open), care::kInvalidSleep);
  // Born 2025-08-01: eleven months old on 2026-07-31.
  const ApiReply side = post("/api/sleep", {{"child_id", "CHD-0004"},
                                            {"room_id", "ROOM-0001"},
                                            {"position", "side"},
                                            {"as_of", "2026-07-31T12:00:00Z"}});
  EXPECT_EQ(side.status, 400) << side.body;
  EXPECT_EQ(error_code(side), care::kUnsafeSleepPosition);
  EXPECT_EQ(footprint(), before);

  const ApiReply started =
      post("/api/sleep", {{"child_id", "CHD-0003"}, {"room_id", "ROOM-0003"}}, "nurse");
  ASSERT_EQ(started.status, 201) << started.body;
  EXPECT_EQ(started.json()["sleep_id"], "SLP-0004");
  EXPECT_EQ(started.json()["position"], "back");
  EXPECT_EQ(started.json()["staff_id"], "");
  const ApiReply checked = post("/api/sleep/SLP-0004/check", Value::object(), "teacher");
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(checked.json()["check_count"], 1);
  EXPECT_EQ(checked.json()["checks"][0]["breathing_normal"], true);
  EXPECT_EQ(checked.json()["checks"][0]["position_ok"], true);
  EXPECT_EQ(checked.json()["last_check_at"], checked.json()["checks"][0]["check_ts"]);
  const ApiReply ended = post("/api/sleep/SLP-0001/end", Value::object(), "director");
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(ended.json()["status"], "awake");
  EXPECT_EQ(ended.json()["check_overdue"], false);
  // Awake now, CHD-0002 may sleep again.
  EXPECT_EQ(post("/api/sleep", {{"child_id", "CHD-0002"}, {"room_id", "ROOM-0002"}}).status, 201);
  EXPECT_EQ(store.row("sleep_episodes", kSeedCorp, "SLP-0001")["ended_at"], ended.json()["ended_at"]);
}

TEST_F(CareApiTest, TheSeededBottles) {
  const Value before = footprint();
  const ApiReply wrong = post("/api/breastmilk/MILK-0001/serve",
                              {{"child_id", "CHD-0004"}, {"action", "served"}}, "teacher");
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(error_code(wrong), care::kWrongChildBreastmilk);
  const ApiReply no_action = post("/api/breastmilk/MILK-0001/serve", {{"child_id", "CHD-0001"}});
  EXPECT_EQ(no_action.status, 400) << no_action.body;
  EXPECT_EQ(error_code(no_action), care::kInvalidBreastmilk);
  EXPECT_EQ(footprint(), before);

  const ApiReply served = post("/api/breastmilk/MILK-0001/serve",
                               {{"child_id", "CHD-0001"}, {"action", "served"}}, "teacher");
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.json()["status"], "served");
  EXPECT_EQ(served.json()["is_expired"], false);
  const Value feed = store.row("care_events", kSeedCorp, "CARE-0003");
  ASSERT_TRUE(feed.is_object());
  EXPECT_EQ(feed["care_kind"], "bottle");
  EXPECT_EQ(feed["quantity_ml"], 120);
  EXPECT_EQ(feed["details"], "barcode BMK-0001");
  EXPECT_EQ(feed["child_id"], "CHD-0001");

  // The seeded row has no discarded_at; the discard writes it.
  ASSERT_FALSE(store.row("breastmilk", kSeedCorp, "MILK-0002").contains("discarded_at"));
  const ApiReply discarded = post("/api/breastmilk/MILK-0002/serve",
                                  {{"child_id", "CHD-0004"}, {"action", "discarded"}});
  ASSERT_EQ(discarded.status, 200) << discarded.body;
  const Value row = store.row("breastmilk", kSeedCorp, "MILK-0002");
  EXPECT_EQ(row["status"], "discarded");
  EXPECT_EQ(row["discarded_at"], discarded.json()["discarded_at"]);
  EXPECT_NE(row["discarded_at"], "");
  EXPECT_EQ(row["served_at"], "");
  EXPECT_EQ(store.counter(kSeedCorp, "CARE"), 3) << "a discard logs no feed";
}

TEST_F(CareApiTest, ListPagesAndTheirFilters) {
  struct Case {
    const char* target;
    const char* field;
    Ids expected;
    const char* total;
  };
  const std::vector<Case> cases = {
      {"/api/care-events", "care_id", {"CARE-0001", "CARE-0002"}, "2"},
      {"/api/care-events?child_id=CHD-0004", "care_id", {"CARE-0002"}, "1"},
      {"/api/care-events?care_kind=diaper_wet", "care_id", {"CARE-0001"}, "1"},
      {"/api/care-events?limit=1&offset=1", "care_id", {"CARE-0002"}, "2"},
      {"/api/care-events?as_of=2026-01-11T12:00:00Z", "care_id", {"CARE-0002"}, "1"},
      {"/api/care-events?child_id=%20", "care_id", {}, "0"},
      {"/api/breastmilk", "bottle_id", {"MILK-0001", "MILK-0002"}, "2"},
      {"/api/breastmilk?storage_mode=frozen", "bottle_id", {"MILK-0001"}, "1"},
      {"/api/breastmilk?child_id=CHD-0004", "bottle_id", {"MILK-0002"}, "1"},
      {"/api/breastmilk?storage_mode=%20%20", "bottle_id", {}, "0"},
      {"/api/sleep?position=side", "sleep_id", {"SLP-0002"}, "1"},
      {"/api/sleep?room_id=ROOM-0001", "sleep_id", {"SLP-0002", "SLP-0003"}, "2"},
      {"/api/sleep?child_id=CHD-0004&position=back", "sleep_id", {"SLP-0003"}, "1"},
      {"/api/sleep?as_known_at=2026-01-11T08:00:00Z", "sleep_id", {"SLP-0002", "SLP-0003"}, "2"},
      {"/api/sleep?child_id=%20", "sleep_id", {}, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const ApiReply reply = get(c.target, "viewer");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(ids(reply, c.field), c.expected);
    EXPECT_EQ(header_or(reply, "X-Total-Count"), c.total);
  }
  const ApiReply paged = get("/api/care-events?limit=1&offset=1");
  EXPECT_EQ(header_or(paged, "X-Limit"), "1");
  EXPECT_EQ(header_or(paged, "X-Offset"), "1");
  const ApiReply bottles = get("/api/breastmilk?as_of=2029-01-01T00:00:00Z");
  ASSERT_EQ(bottles.json().size(), 2u);
  EXPECT_EQ(bottles.json()[0]["is_expired"], true) << "judged at the request's as_of";
  EXPECT_EQ(get("/api/breastmilk").json()[0]["is_expired"], false);
  const ApiReply bad = get("/api/sleep?limit=0");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error_code(bad), "invalid_limit");
}

TEST_F(CareApiTest, RoleSetsOfEveryRoute) {
  struct Route {
    const char* method;
    const char* target;
    bool writes;
    // A body the operation refuses, so that a role past the gate writes nothing.
    Value body;
    int past_gate;  // the status a role past the gate sees
  };
  const std::vector<Route> routes = {
      {"GET", "/api/care-events", false, nullptr, 200},
      {"POST", "/api/care-events", true, Value::object(), 400},
      {"GET", "/api/breastmilk", false, nullptr, 200},
      {"POST", "/api/breastmilk", true, Value::object(), 400},
      {"POST", "/api/breastmilk/MILK-9999/serve", true, Value::object(), 404},
      {"GET", "/api/sleep", false, nullptr, 200},
      {"POST", "/api/sleep", true, Value::object(), 400},
      {"POST", "/api/sleep/SLP-9999/check", true, Value::object(), 404},
      {"POST", "/api/sleep/SLP-9999/end", true, Value::object(), 404},
  };
  const Value before = footprint();
  for (const Route& route : routes) {
    for (const char* role : {"owner", "director", "lead_teacher", "teacher", "nurse", "viewer"}) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " as " + role);
      const ApiReply reply = route.body.is_null() ? get(route.target, role)
                                                  : post(route.target, route.body, role);
      if (route.writes && std::string_view(role) == "viewer") {
        EXPECT_EQ(reply.status, 403) << reply.body;
        EXPECT_EQ(error_code(reply), "insufficient_role");
      } else {
        EXPECT_EQ(reply.status, route.past_gate) << reply.body;
      }
    }
  }
  EXPECT_EQ(error_code(post("/api/breastmilk/MILK-9999/serve", Value::object())),
            "breastmilk_not_found");
  EXPECT_EQ(error_code(post("/api/sleep/SLP-9999/check", Value::object())), "sleep_not_found");
  EXPECT_EQ(error_code(post("/api/sleep/SLP-9999/end", Value::object())), "sleep_not_found");
  EXPECT_EQ(footprint(), before);
}

TEST_F(CareApiTest, CreatesAnswer201) {
  const ApiReply event = post("/api/care-events",
                              {{"child_id", "CHD-0001"}, {"care_kind", "potty_success"}}, "teacher");
  ASSERT_EQ(event.status, 201) << event.body;
  EXPECT_EQ(event.json()["care_id"], "CARE-0003");
  EXPECT_EQ(event.json()["quantity_ml"], 0);
  const ApiReply bottle = post("/api/breastmilk", {{"child_id", "CHD-0004"},
                                                   {"volume_ml", 150},
                                                   {"storage_mode", "refrigerated"},
                                                   {"pumped_at", "2026-01-10T"},
                                                   {"received_by_staff_id", "STF-0002"}},
                               "lead_teacher");
  ASSERT_EQ(bottle.status, 201) << bottle.body;
  EXPECT_EQ(bottle.json()["bottle_id"], "MILK-0003");
  EXPECT_EQ(bottle.json()["barcode"], "BMK-0003");
  EXPECT_EQ(bottle.json()["pumped_at"], "2026-01-10T00:00:00.000000Z");
  EXPECT_EQ(bottle.json()["is_expired"], true) << "pumped long ago";
  EXPECT_EQ(store.audit_entries(kSeedCorp).back()["actor_role"], "lead_teacher");
}

TEST_F(CareApiTest, RefusedBodiesWriteNothing) {
  struct Case {
    const char* name;
    const char* target;
    Value body;
    int status;
    std::string code;
  };
  const std::string long21(21, 'x');
  const std::vector<Case> cases = {
      {"quantity -1", "/api/care-events",
       {{"child_id", "CHD-0001"}, {"care_kind", "mood"}, {"quantity_ml", -1}}, 400,
       "invalid_care_event"},
      {"quantity 1001", "/api/care-events",
       {{"child_id", "CHD-0001"}, {"care_kind", "mood"}, {"quantity_ml", 1001}}, 400,
       "invalid_care_event"},
      {"quantity as text", "/api/care-events",
       {{"child_id", "CHD-0001"}, {"care_kind", "mood"}, {"quantity_ml", "5"}}, 400,
       "invalid_care_event"},
      {"details of 241", "/api/care-events",
       {{"child_id", "CHD-0001"}, {"care_kind", "mood"}, {"details", std::string(241, 'd')}}, 400,
       "invalid_care_event"},
      {"room of 21", "/api/care-events",
       {{"child_id", "CHD-0001"}, {"care_kind", "mood"}, {"room_id", long21}}, 400,
       "invalid_care_event"},
      {"room spaced", "/api/care-events",
       {{"child_id", "CHD-0001"}, {"care_kind", "mood"}, {"room_id", "Room 1"}}, 400,
       "invalid_care_event"},
      {"child lower case", "/api/care-events", {{"child_id", "chd-0001"}, {"care_kind", "mood"}},
       400, "invalid_care_event"},
      {"child of three digits", "/api/care-events", {{"child_id", "CHD-001"}, {"care_kind", "mood"}},
       400, "invalid_care_event"},
      {"unknown child, bad kind", "/api/care-events", {{"child_id", "CHD-0404"}, {"care_kind", "x"}},
       404, "child_not_found"},
      {"a key the route lacks", "/api/care-events",
       {{"child_id", "CHD-0001"}, {"care_kind", "mood"}, {"staff_id", "STF-0001"}}, 400,
       "unknown_field"},
      {"no volume", "/api/breastmilk",
       {{"child_id", "CHD-0001"}, {"storage_mode", "frozen"}, {"pumped_at", "2026-01-10T"}}, 400,
       "invalid_breastmilk"},
      {"volume 0", "/api/breastmilk",
       {{"child_id", "CHD-0001"}, {"volume_ml", 0}, {"storage_mode", "frozen"},
        {"pumped_at", "2026-01-10T"}},
       400, "invalid_breastmilk"},
      {"volume 501", "/api/breastmilk",
       {{"child_id", "CHD-0001"}, {"volume_ml", 501}, {"storage_mode", "frozen"},
        {"pumped_at", "2026-01-10T"}},
       400, "invalid_breastmilk"},
      {"volume 40.0", "/api/breastmilk",
       {{"child_id", "CHD-0001"}, {"volume_ml", 40.0}, {"storage_mode", "frozen"},
        {"pumped_at", "2026-01-10T"}},
       400, "invalid_breastmilk"},
      {"mode in other case", "/api/breastmilk",
       {{"child_id", "CHD-0001"}, {"volume_ml", 40}, {"storage_mode", "FROZEN"},
        {"pumped_at", "2026-01-10T"}},
       400, "invalid_breastmilk"},
      {"pumped 1 us after now", "/api/breastmilk",
       {{"child_id", "CHD-0001"}, {"volume_ml", 40}, {"storage_mode", "frozen"},
        {"pumped_at", "2026-01-10T00:00:00.000001Z"}, {"as_of", "2026-01-10T00:00:00Z"}},
       400, "invalid_breastmilk"},
      {"pumped a bare date", "/api/breastmilk",
       {{"child_id", "CHD-0001"}, {"volume_ml", 40}, {"storage_mode", "frozen"},
        {"pumped_at", "2026-01-10"}},
       400, "invalid_breastmilk"},
      {"staff of 21", "/api/breastmilk",
       {{"child_id", "CHD-0001"}, {"volume_ml", 40}, {"storage_mode", "frozen"},
        {"pumped_at", "2026-01-10T"}, {"received_by_staff_id", long21}},
       400, "invalid_breastmilk"},
      {"staff naming no staff", "/api/breastmilk",
       {{"child_id", "CHD-0001"}, {"volume_ml", 40}, {"storage_mode", "frozen"},
        {"pumped_at", "2026-01-10T"}, {"received_by_staff_id", "STF-0404"}},
       404, "staff_not_found"},
      {"action serve", "/api/breastmilk/MILK-0001/serve",
       {{"child_id", "CHD-0001"}, {"action", "serve"}}, 400, "invalid_breastmilk"},
      {"position Back", "/api/sleep",
       {{"child_id", "CHD-0003"}, {"room_id", "ROOM-0003"}, {"position", "Back"}}, 400,
       "invalid_sleep"},
      {"a staff id on a start", "/api/sleep",
       {{"child_id", "CHD-0003"}, {"room_id", "ROOM-0003"}, {"staff_id", "STF-0001"}}, 400,
       "unknown_field"},
      {"a client's sleep id", "/api/sleep",
       {{"child_id", "CHD-0003"}, {"room_id", "ROOM-0003"}, {"sleep_id", "SLP-0009"}}, 400,
       "invalid_request"},
      {"check_ts null", "/api/sleep/SLP-0001/check", {{"check_ts", nullptr}}, 400, "invalid_sleep"},
      {"check_ts 5", "/api/sleep/SLP-0001/check", {{"check_ts", 5}}, 400, "invalid_sleep"},
      {"check_ts blank", "/api/sleep/SLP-0001/check", {{"check_ts", "   "}}, 400, "invalid_sleep"},
      {"breathing 1", "/api/sleep/SLP-0001/check", {{"breathing_normal", 1}}, 400, "invalid_sleep"},
      {"breathing as text", "/api/sleep/SLP-0001/check", {{"breathing_normal", "true"}}, 400,
       "invalid_sleep"},
      {"a check long after the last", "/api/sleep/SLP-0001/check",
       {{"check_ts", "2026-01-12T07:00:00Z"}}, 400, "sleep_backfill_rejected"},
      {"a body on the end route", "/api/sleep/SLP-0001/end", {{"reason", "woke"}}, 400,
       "unknown_field"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiReply reply = post(c.target, c.body, "teacher");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(error_code(reply), c.code);
    EXPECT_EQ(reply.json()["ok"], false);
  }
  // A body cut short of its declared length.
  const ApiReply cut = api.send("POST", "/api/care-events", "teacher", kSeedCorp,
                                R"({"child_id": "CHD-0001", "care_kind": "mood"})",
                                {{"Content-Type", "application/json"}, {"Content-Length", "99"}});
  EXPECT_EQ(cut.status, 400) << cut.body;
  EXPECT_EQ(error_code(cut), "invalid_request");
  EXPECT_EQ(footprint(), before);
}

}  // namespace
}  // namespace tby
