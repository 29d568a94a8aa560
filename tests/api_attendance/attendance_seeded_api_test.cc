// The attendance, transfer, ratio and muster routes through the whole stack
// on the seeded demo corp: HTTP, authentication, the route table, the front
// end's preconditions, dispatch, the adapter, the attendance module, the
// store and nimbrel.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "app/attendance/attendance.h"
#include "app/rowshape/rowshape.h"
#include "tests/support/seeded_api.h"

namespace tby {
namespace {

using testing::ApiReply;
using testing::header_or;
using testing::kSeedCorp;

const std::vector<std::string> kEveryone = {"owner", "director", "lead_teacher",
                                            "teacher", "nurse", "viewer"};
constexpr const char* kSeedMorning = "2026-01-12T09:00:00Z";

class AttendanceApiTest : public testing::SeededApiTest {
 protected:
  // What the attendance routes can write for the corp.
  Value footprint(std::string_view corp = kSeedCorp) {
    Value out = Value::object();
    for (std::string_view table : {attendance::ATTENDANCE_TABLE, attendance::DEDUPE_TABLE,
                                   attendance::TRANSFERS_TABLE, attendance::MUSTERS_TABLE,
                                   std::string_view("pickup_passes"), rowshape::PRESENCE_TABLE}) {
      out[std::string(table)] = tby::testing::StoreRows::by_name(Value(store.rows(table, corp)));
    }
    for (std::string_view prefix : {attendance::ATTENDANCE_PREFIX, attendance::TRANSFER_PREFIX,
                                    attendance::MUSTER_PREFIX}) {
      out[std::string(prefix)] = store.counter(corp, prefix);
    }
    out["audit"] = store.audit_entries(corp);
    return out;
  }
  Value attendance_row(std::string_view id) { return store.row("attendance", kSeedCorp, id); }
};

TEST_F(AttendanceApiTest, SeededCheckOutByPassSpendsItAndNamesNoCollector) {
  const ApiReply out = post("/api/attendance/ATT-0001/check-out",
                            {{"pass_code", "4718"}, {"client_event_id", "out-1"}}, "teacher");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.json()["status"], "checked_out");
  EXPECT_EQ(attendance_row("ATT-0001")["checked_out_by_guardian_id"], "");
  EXPECT_EQ(store.row("pickup_passes", kSeedCorp, "PASS-0001")["status"], "used");
  const Value before = footprint();
  const ApiReply again = post("/api/attendance/ATT-0001/check-out",
                              {{"pass_code", "4718"}, {"client_event_id", "out-1"}}, "teacher");
  EXPECT_EQ(again.status, 200) << "a replay";
  EXPECT_EQ(again.json(), out.json());
  EXPECT_EQ(footprint(), before);
}

TEST_F(AttendanceApiTest, SeededCheckOutByGuardianAndPin) {
  EXPECT_EQ(status_of(post("/api/attendance/ATT-0001/check-out",
                           {{"guardian_id", "GUARD-0001"}, {"pickup_pin", "8094"}})),
            "400 invalid_pickup_pin");
  const ApiReply out = post("/api/attendance/ATT-0001/check-out",
                            {{"guardian_id", "GUARD-0001"}, {"pickup_pin", "8093"}});
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(attendance_row("ATT-0001")["checked_out_by_guardian_id"], "GUARD-0001");
  EXPECT_EQ(store.row("pickup_passes", kSeedCorp, "PASS-0001")["status"], "active");
  EXPECT_EQ(status_of(post("/api/attendance/ATT-0001/check-out",
                           {{"guardian_id", "GUARD-0001"}, {"pickup_pin", "8093"}})),
            "400 invalid_attendance");
  EXPECT_EQ(status_of(post("/api/attendance/ATT-0404/check-out", Value::object())),
            "404 attendance_not_found");
}

TEST_F(AttendanceApiTest, SeededCheckIns) {
  const Value before = footprint();
  struct Case {
    const char* name;
    Value body;
    std::string expected;
  };
  const std::vector<Case> refused = {
      {"CHD-0001 is in already", {{"child_id", "CHD-0001"}, {"room_id", "ROOM-0001"}},
       "400 already_checked_in"},
      {"CHD-0003 is excluded", {{"child_id", "CHD-0003"}, {"room_id", "ROOM-0002"}},
       "400 child_medically_excluded"},
      {"CHD-0002's enrollment is pending", {{"child_id", "CHD-0002"}, {"room_id", "ROOM-0002"}},
       "400 child_not_enrolled"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(post("/api/attendance/check-in", c.body, "nurse")), c.expected);
  }
  EXPECT_EQ(footprint(), before);

  const Value body = {{"child_id", "CHD-0004"}, {"room_id", "ROOM-0001"},
                      {"guardian_id", "GUARD-0001"}, {"pickup_pin", "8093"},
                      {"client_event_id", "morning-1"}};
  const ApiReply made = post("/api/attendance/check-in", body, "teacher");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json()["attendance_id"], "ATT-0004");
  EXPECT_EQ(made.json()["guardian_id"], "GUARD-0001");
  EXPECT_EQ(store.counter(kSeedCorp, "ATT"), 4);
  const ApiReply replay = post("/api/attendance/check-in", body, "teacher");
  ASSERT_EQ(replay.status, 200) << replay.body;
  EXPECT_EQ(replay.json()["duplicate"], true);
  EXPECT_EQ(replay.json()["attendance"], made.json());
  EXPECT_EQ(store.counter(kSeedCorp, "ATT"), 4);

  // Neither the PIN nor a pass code is stored in the clear.
  for (const Value& row : store.rows("attendance", kSeedCorp)) {
    EXPECT_EQ(row.dump().find("8093"), std::string::npos) << row["sk"];
    EXPECT_EQ(row.dump().find("4718"), std::string::npos) << row["sk"];
  }
}

TEST_F(AttendanceApiTest, SeededTransfers) {
  const ApiReply accepted = post("/api/transfers/XFER-0001/accept",
                                 {{"accepting_staff_id", "STF-0003"}, {"as_of", kSeedMorning}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.json()["status"], "accepted");
  EXPECT_EQ(attendance_row("ATT-0001")["room_id"], "ROOM-0002");
  EXPECT_EQ(status_of(post("/api/transfers/XFER-0002/accept", {{"accepting_staff_id", "STF-0003"}})),
            "400 child_not_checked_in");
  EXPECT_EQ(store.row("room_transfers", kSeedCorp, "XFER-0002")["status"], "in_transit");
  EXPECT_EQ(status_of(post("/api/transfers/XFER-0001/accept", {{"accepting_staff_id", "STF-0003"}})),
            "400 invalid_transfer");
  EXPECT_EQ(status_of(post("/api/transfers/XFER-0404/cancel", Value::object())),
            "404 transfer_not_found");

  const ApiReply cancelled = post("/api/transfers/XFER-0003/cancel", Value::object(), "nurse");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.json()["reason"], "cancelled");
  const ApiReply opened = post("/api/transfers",
                               {{"child_id", "CHD-0001"}, {"from_room_id", "ROOM-0002"},
                                {"to_room_id", "ROOM-0003"}});
  ASSERT_EQ(opened.status, 201) << opened.body;
  EXPECT_EQ(opened.json()["transfer_id"], "XFER-0004");
  EXPECT_EQ(opened.json()["reason"], "ratio_balance");
}

TEST_F(AttendanceApiTest, SeededRatioOfTheMorning) {
  const ApiReply reply =
      get(fmt::format("/api/rooms/ROOM-0001/ratio?as_of={}&is_nap_mode=true", kSeedMorning), "viewer");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Value report = reply.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, std::vector<std::string>(attendance::kRatioReportFields.begin(),
                                           attendance::kRatioReportFields.end()));
  EXPECT_EQ(report, (Value{{"room_id", "ROOM-0001"}, {"is_nap_mode", true}, {"present_count", 1},
                           {"youngest_age_months", 18}, {"base_max_ratio", 5},
                           {"effective_max_ratio", 8}, {"active_staff_count", 1},
                           {"required_staff", 1}, {"is_compliant", true}}));
  const ApiReply awake = get(fmt::format("/api/rooms/ROOM-0001/ratio?as_of={}", kSeedMorning));
  EXPECT_EQ(awake.json()["effective_max_ratio"], 5);
  EXPECT_EQ(status_of(get("/api/rooms/ROOM-0099/ratio?is_nap_mode=maybe")), "404 room_not_found");
  EXPECT_EQ(status_of(get("/api/rooms/ROOM-0001/ratio?is_nap_mode=1")), "400 invalid_request");
  EXPECT_EQ(status_of(get("/api/rooms/ROOM-0001/ratio?as_of=2026-01-12T07:00:00Z")),
            "404 room_not_found")
      << "the room was created at 08:00";
}

TEST_F(AttendanceApiTest, SeededMusters) {
  const ApiReply reunified = post("/api/musters/MSTR-0001/mark",
                                  {{"subject_kind", "child"}, {"subject_id", "CHD-0001"},
                                   {"status", "reunified"}, {"guardian_id", "GUARD-0001"},
                                   {"pickup_pin", "8093"}},
                                  "teacher");
  ASSERT_EQ(reunified.status, 200) << reunified.body;
  EXPECT_EQ(reunified.json()["unaccounted_count"], 0);
  const Value att = attendance_row("ATT-0001");
  EXPECT_EQ(att["status"], "checked_out");
  EXPECT_EQ(att["checked_out_by_guardian_id"], "GUARD-0001");

  const ApiReply closed = post("/api/musters/MSTR-0002/close", Value::object(), "lead_teacher");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json()["status"], "closed");
  EXPECT_EQ(status_of(post("/api/musters/MSTR-0003/mark",
                           {{"subject_kind", "staff"}, {"subject_id", "STF-0001"},
                            {"status", "accounted"}})),
            "400 invalid_muster");
  EXPECT_EQ(status_of(post("/api/musters/MSTR-0404/close", Value::object())),
            "404 muster_not_found");

  const ApiReply started = post("/api/musters", {{"reason", "Fire drill"}}, "nurse");
  ASSERT_EQ(started.status, 201) << started.body;
  EXPECT_EQ(started.json()["muster_id"], "MSTR-0004");
  EXPECT_EQ(started.json()["unaccounted_count"], 2) << "the two staff on open shifts";
  EXPECT_EQ(listed("/api/musters?status=closed", "muster_id"), "MSTR-0002,MSTR-0003");
}

TEST_F(AttendanceApiTest, CourtOrderAtCheckInLeavesOnlyTheSafeguardingEntry) {
  Value enrollment = store.row("enrollments", kSeedCorp, "ENR-0002");
  enrollment["status"] = "active";
  store.put("enrollments", enrollment);
  const Value before = footprint();

  EXPECT_EQ(status_of(post("/api/attendance/check-in",
                           {{"child_id", "CHD-0002"}, {"room_id", "ROOM-0002"},
                            {"guardian_id", "GUARD-0003"}, {"pickup_pin", "2958"}})),
            "400 pickup_restricted_court_order");
  Value after = footprint();
  ASSERT_EQ(after["audit"].size(), before["audit"].size() + 1);
  const Value entry = after["audit"].back();
  EXPECT_EQ(entry["entity_type"], "safeguarding");
  EXPECT_EQ(entry["entity_id"], "CHD-0002");
  EXPECT_EQ(entry["action"], "restricted_pickup_attempt");
  EXPECT_EQ(Value::parse(entry["details"].get<std::string>()), (Value{{"guardian_id", "GUARD-0003"}}));
  after["audit"] = before["audit"];
  EXPECT_EQ(after, before);
}

TEST_F(AttendanceApiTest, RoleSetsOfTheRoutes) {
  struct Route {
    std::string method, target;
    Value body;
    std::vector<std::string> allowed;
    std::string answer;  // what an allowed role gets
  };
  const std::vector<std::string> all = kEveryone;
  const std::vector<std::string> write = {"owner", "director", "lead_teacher", "teacher", "nurse"};
  const std::vector<std::string> enroll = {"owner", "director", "lead_teacher"};
  const std::vector<Route> routes = {
      {"GET", "/api/attendance", nullptr, all, "200"},
      {"POST", "/api/attendance/check-in", Value::object(), write, "400 child_not_enrolled"},
      {"POST", "/api/attendance/ATT-0001/check-out", Value::object(), write,
       "400 pickup_not_authorized"},
      {"GET", "/api/transfers", nullptr, all, "200"},
      {"POST", "/api/transfers", Value::object(), write, "400 invalid_transfer"},
      {"POST", "/api/transfers/XFER-0001/accept", Value::object(), write, "400 invalid_transfer"},
      {"POST", "/api/transfers/XFER-0001/cancel", {{"reason", 5}}, write, "400 invalid_transfer"},
      {"GET", "/api/rooms/ROOM-0001/ratio", nullptr, all, "200"},
      {"GET", "/api/musters", nullptr, all, "200"},
      {"POST", "/api/musters", Value::object(), write, "400 invalid_muster"},
      {"POST", "/api/musters/MSTR-0001/mark", Value::object(), write, "400 invalid_muster"},
      {"POST", "/api/musters/MSTR-0001/close", Value::object(), enroll,
       "400 unaccounted_subjects_remaining"},
  };
  const Value before = footprint();
  for (const Route& route : routes) {
    for (const std::string& role : kEveryone) {
      SCOPED_TRACE(route.method + " " + route.target + " as " + role);
      const bool allowed =
          std::find(route.allowed.begin(), route.allowed.end(), role) != route.allowed.end();
      const ApiReply reply = route.body.is_null() ? get(route.target, role)
                                                  : send(route.method, route.target, route.body, role);
      EXPECT_EQ(status_of(reply), allowed ? route.answer : "403 insufficient_role");
    }
  }
  EXPECT_EQ(footprint(), before);
}

TEST_F(AttendanceApiTest, ListsPageAndFilter) {
  const ApiReply all = get("/api/attendance?limit=2");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(header_or(all, "X-Total-Count", ""), "3");
  EXPECT_EQ(header_or(all, "X-Limit", ""), "2");
  EXPECT_EQ(header_or(all, "X-Offset", ""), "0");
  EXPECT_EQ(listed("/api/attendance", "attendance_id"), "ATT-0002,ATT-0001,ATT-0003");
  EXPECT_EQ(listed("/api/attendance?status=checked_out&room_id=ROOM-0001", "attendance_id"),
            "ATT-0002");
  EXPECT_EQ(listed("/api/attendance?child_id=CHD-0002", "attendance_id"), "ATT-0003");
  EXPECT_EQ(listed("/api/attendance?as_of=2026-01-11T12:00:00Z", "attendance_id"),
            "ATT-0001,ATT-0003");
  EXPECT_EQ(listed("/api/attendance?offset=5", "attendance_id"), "");
  EXPECT_EQ(listed("/api/transfers", "transfer_id"), "XFER-0001,XFER-0002,XFER-0003");
  EXPECT_EQ(listed("/api/transfers?room_id=ROOM-0003", "transfer_id"), "XFER-0002,XFER-0003");
  EXPECT_EQ(listed("/api/transfers?room_id=ROOM-0003&from_room_id=ROOM-0003", "transfer_id"),
            "XFER-0002");
  EXPECT_EQ(listed("/api/transfers?status=in_transit&limit=1&offset=2", "transfer_id"), "XFER-0003");
  EXPECT_EQ(listed("/api/musters", "muster_id"), "MSTR-0001,MSTR-0002,MSTR-0003");
  EXPECT_EQ(listed("/api/musters?status=active", "muster_id"), "MSTR-0001,MSTR-0002");
  EXPECT_EQ(listed("/api/attendance?limit=0", "attendance_id"), "400 invalid_limit");
  const Value first = get("/api/attendance?child_id=CHD-0001").json()[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, std::vector<std::string>(attendance::kAttendanceViewFields.begin(),
                                           attendance::kAttendanceViewFields.end()));
}

TEST_F(AttendanceApiTest, BadInputWritesNothing) {
  struct Case {
    const char* name;
    std::string target;
    Value body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"child id of two digits", "/api/attendance/check-in",
       {{"child_id", "CHD-12"}, {"room_id", "ROOM-0001"}}, "400 child_not_enrolled"},
      {"child id ending in a line feed", "/api/attendance/check-in",
       {{"child_id", "CHD-0004\n"}, {"room_id", "ROOM-0001"}}, "400 child_not_enrolled"},
      {"child id as a number", "/api/attendance/check-in",
       {{"child_id", 4}, {"room_id", "ROOM-0001"}}, "400 child_not_enrolled"},
      {"PIN of 3", "/api/attendance/check-in",
       {{"child_id", "CHD-0004"}, {"room_id", "ROOM-0001"}, {"pickup_pin", "809"}},
       "400 invalid_pickup_pin"},
      {"PIN of 9", "/api/attendance/ATT-0001/check-out",
       {{"guardian_id", "GUARD-0001"}, {"pickup_pin", "809312345"}}, "400 invalid_pickup_pin"},
      {"pass code of 17", "/api/attendance/ATT-0001/check-out",
       {{"pass_code", std::string(17, '4')}}, "400 invalid_pickup_pass"},
      {"spaced client event id", "/api/attendance/check-in",
       {{"child_id", "CHD-0004"}, {"room_id", "ROOM-0001"}, {"client_event_id", "ev 1"}},
       "400 invalid_attendance"},
      {"transfer reason of 81", "/api/transfers",
       {{"child_id", "CHD-0001"}, {"from_room_id", "ROOM-0001"}, {"to_room_id", "ROOM-0002"},
        {"reason", std::string(81, 'r')}},
       "400 invalid_transfer"},
      {"muster reason of 1", "/api/musters", {{"reason", "x"}}, "400 invalid_muster"},
      {"muster reason of 161", "/api/musters", {{"reason", std::string(161, 'x')}},
       "400 invalid_muster"},
      {"a key the route does not take", "/api/attendance/check-in",
       {{"child_id", "CHD-0004"}, {"room_id", "ROOM-0001"}, {"pass", "4718"}}, "400 unknown_field"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(post(c.target, c.body)), c.expected);
  }
  // A whole check-in that arrives shorter than its Content-Length.
  const std::string whole = R"({"child_id":"CHD-0004","room_id":"ROOM-0001"})";
  const ApiReply cut = api.send(
      "POST", "/api/attendance/check-in", "owner", kSeedCorp, whole,
      {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(whole.size() + 10)}});
  EXPECT_EQ(status_of(cut), "400 invalid_request");
  EXPECT_EQ(status_of(get("/api/rooms/ROOM-0001/ratio?is_nap_mode=1")), "400 invalid_request");
  EXPECT_EQ(footprint(), before);
}

// The check-in counts towards staff's clock-out guard: the room's only
// member on shift may not leave once a child is in.
TEST_F(AttendanceApiTest, CheckInThenTheRoomsLastClockOutIsRefused) {
  ASSERT_EQ(post("/api/attendance/ATT-0001/check-out",
                 {{"guardian_id", "GUARD-0001"}, {"pickup_pin", "8093"}})
                .status,
            200);
  const ApiReply in = post("/api/attendance/check-in",
                           {{"child_id", "CHD-0004"}, {"room_id", "ROOM-0001"}}, "teacher");
  ASSERT_EQ(in.status, 201) << in.body;
  EXPECT_EQ(status_of(post("/api/shifts/SHIFT-0001/clock-out", Value::object(), "teacher")),
            "400 ratio_breach_on_clockout");
  ASSERT_EQ(post("/api/attendance/ATT-0004/check-out",
                 {{"guardian_id", "GUARD-0001"}, {"pickup_pin", "8093"}})
                .status,
            200);
  EXPECT_EQ(status_of(post("/api/shifts/SHIFT-0001/clock-out", Value::object(), "teacher")), "200");
  EXPECT_EQ(status_of(post("/api/attendance/check-in",
                           {{"child_id", "CHD-0004"}, {"room_id", "ROOM-0001"}}, "teacher")),
            "400 room_ratio_breach")
      << "no one left on shift in the room";
}

}  // namespace
}  // namespace tby
