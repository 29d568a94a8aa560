#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/attendance/attendance.h"
#include "app/attendance/attendance_test_support.h"
#include "app/lanewise/lanewise.h"
#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise {
namespace {

using attendance::testing_support::kNow;
using attendance::testing_support::outcome;

// The adapter's own choices, reached through dispatch without the front end.
class AttendanceRoutesTest : public attendance::testing_support::AttendanceStoreTest {
 protected:
  void SetUp() override {
    AttendanceStoreTest::SetUp();
    put_room("ROOM-0001", {.max_ratio = 6, .nap_ratio = 8, .created_at = "2025-01-01T00:00:00.000000Z"});
    put_room("ROOM-0002");
    put_open_shift("STF-0001", "ROOM-0001");
    put_open_shift("STF-0002", "ROOM-0002");
    put_child("CHD-0001", 18, "ROOM-0001");
    put_sleep("CHD-0001", "ROOM-0001");
    put_child("CHD-0002", 30, "ROOM-0002");
  }
  DispatchResult call(int route_no, const Value& body = Value::object(), const std::string& id = "",
                      const QueryMap& qs = {}, const std::string& role = "owner") {
    PathParams params;
    if (!id.empty()) params["id"] = id;
    return dispatch(route_no, params, qs, body, role, "alpha-corp", headers);
  }
  Value value_of(int route_no, const Value& body = Value::object(), const std::string& id = "",
                 const QueryMap& qs = {}) {
    return std::get<Value>(call(route_no, body, id, qs).value);
  }
  std::string ids_of(int route_no, const QueryMap& qs, const std::string& field) {
    const DispatchResult result = call(route_no, Value::object(), "", qs);
    std::string out;
    for (const Value& row : std::get<ListResult>(result.value).items) {
      out += (out.empty() ? "" : ",") + row[field].get<std::string>();
    }
    return out;
  }
  Headers headers;
};

TEST_F(AttendanceRoutesTest, RatioRouteLooksTheRoomUpFirst) {
  check_in("CHD-0001", "ROOM-0001");
  struct Case {
    const char* name;
    std::string room;
    QueryMap qs;
    std::string expected;  // the nap flag reported, or the outcome
  };
  const std::vector<Case> cases = {
      {"no room, a bad flag", "ROOM-0099", {{"is_nap_mode", {"maybe"}}}, "not_found:room_not_found"},
      {"before the room existed", "ROOM-0001", {{"as_of", {"2024-12-31T00:00:00Z"}}},
       "not_found:room_not_found"},
      {"TRUE with blanks", "ROOM-0001", {{"is_nap_mode", {" TRUE "}}, {"as_of", {kNow}}}, "true"},
      {"false", "ROOM-0001", {{"is_nap_mode", {"false"}}, {"as_of", {kNow}}}, "false"},
      {"absent", "ROOM-0001", {{"as_of", {kNow}}}, "false"},
      {"1", "ROOM-0001", {{"is_nap_mode", {"1"}}}, "bad:invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value report;
    const std::string got = outcome([&] {
      report = value_of(lanechart::kRouteRoomRatioStatus, Value::object(), c.room, c.qs);
    });
    if (got != "ok") {
      EXPECT_EQ(got, c.expected);
      continue;
    }
    EXPECT_EQ(report["is_nap_mode"].dump(), c.expected);
    EXPECT_EQ(report["effective_max_ratio"], c.expected == "true" ? 8 : 5);
  }
}

TEST_F(AttendanceRoutesTest, BodyDefaults) {
  check_in("CHD-0001", "ROOM-0001");
  const Value opened = value_of(lanechart::kRouteInitiateRoomTransfer,
                                {{"child_id", "CHD-0001"}, {"from_room_id", "ROOM-0001"},
                                 {"to_room_id", "ROOM-0002"}});
  EXPECT_EQ(opened["reason"], "ratio_balance");
  EXPECT_EQ(outcome([&] { call(lanechart::kRouteAcceptRoomTransfer, Value::object(), "XFER-0001"); }),
            "value:invalid_transfer")
      << "no accepting_staff_id is empty text";
  const Value cancelled = value_of(lanechart::kRouteCancelRoomTransfer, Value::object(), "XFER-0001");
  EXPECT_EQ(cancelled["reason"], "cancelled");
  EXPECT_EQ(outcome([&] { call(lanechart::kRouteStartEmergencyMuster); }), "value:invalid_muster");
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteCheckInChild, {{"child_id", 1}, {"room_id", "ROOM-0001"}});
            }),
            "value:child_not_enrolled")
      << "a JSON number reaches the operation unchanged";
  EXPECT_EQ(outcome([&] { call(lanechart::kRouteCheckOutChild, Value::object(), "ATT-0001"); }),
            "value:pickup_not_authorized");
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteMarkMusterStatus, {{"status", "accounted"}}, "MSTR-0001");
            }),
            "not_found:muster_not_found");
  EXPECT_EQ(outcome([&] { call(lanechart::kRouteCloseEmergencyMuster, Value::object(), "MSTR-0001"); }),
            "not_found:muster_not_found");
}

TEST_F(AttendanceRoutesTest, ListsFilterAndPage) {
  check_in("CHD-0001", "ROOM-0001");
  check_in("CHD-0002", "ROOM-0002");
  EXPECT_EQ(ids_of(lanechart::kRouteListAttendance,
                   {{"status", {"checked_in"}}, {"room_id", {"ROOM-0002"}}}, "attendance_id"),
            "ATT-0002")
      << "both filters hold";
  EXPECT_EQ(ids_of(lanechart::kRouteListAttendance, {{"child_id", {"CHD-0001"}}}, "attendance_id"),
            "ATT-0001");
  attendance::initiate_room_transfer("alpha-corp", "CHD-0001", "ROOM-0001", "ROOM-0002");
  attendance::initiate_room_transfer("alpha-corp", "CHD-0002", "ROOM-0002", "ROOM-0001");
  EXPECT_EQ(ids_of(lanechart::kRouteListRoomTransfers, {{"room_id", {"ROOM-0001"}}}, "transfer_id"),
            "XFER-0002,XFER-0001");
  EXPECT_EQ(ids_of(lanechart::kRouteListRoomTransfers,
                   {{"room_id", {"ROOM-0001"}}, {"from_room_id", {"ROOM-0001"}}}, "transfer_id"),
            "XFER-0001");
  attendance::start_emergency_muster("alpha-corp", "Drill");
  EXPECT_EQ(ids_of(lanechart::kRouteListEmergencyMusters, {{"status", {"active"}}}, "muster_id"),
            "MSTR-0001");
  const ListResult page = std::get<ListResult>(
      call(lanechart::kRouteListAttendance, Value::object(), "", {{"limit", {"1"}}, {"offset", {"1"}}})
          .value);
  EXPECT_EQ(page.total, 2);
  EXPECT_EQ(page.items.size(), 1u);
}

TEST_F(AttendanceRoutesTest, NumbersOutsideTheAreaAreUnknownHere) {
  const PathParams params;
  const QueryMap qs;
  const Value body = Value::object();
  for (int route_no : {44, 66}) {
    SCOPED_TRACE(route_no);
    const RouteRequest r{route_no, params, qs, body, "owner", "alpha-corp", "", "", nullptr};
    EXPECT_EQ(outcome([&] { detail::dispatch_attendance_care(r); }), "value:unknown_route");
  }
}

}  // namespace
}  // namespace tby::lanewise
