#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/lanewise/lanewise.h"
#include "app/lanewise/lanewise_internal.h"
#include "app/staff/staff.h"
#include "app/staff/staff_test_support.h"

namespace tby::lanewise {
namespace {

using staff::testing_support::outcome;

// The adapter's own checks, reached through dispatch without the front end
// (whose preconditions would answer some of them first).
class StaffRoutesTest : public staff::testing_support::StaffStoreTest {
 protected:
  DispatchResult call(int route_no, const Value& body = Value::object(), const std::string& id = "",
                      const std::string& role = "owner", const QueryMap& qs = {}) {
    PathParams params;
    if (!id.empty()) params["id"] = id;
    return dispatch(route_no, params, qs, body, role, "alpha-corp", headers);
  }
  Headers headers;
};

TEST_F(StaffRoutesTest, RoutesReachTheirOperationsWithTheRoleAndStamps) {
  const Value made = std::get<Value>(
      call(lanechart::kRouteRegisterStaff,
           {{"full_name", "Ada"}, {"role_title", "nurse"}, {"as_of", "2025-01-01T00:00:00Z"}}, "",
           "director")
          .value);
  EXPECT_EQ(made["staff_id"], "STF-0001");
  EXPECT_EQ(made["home_room_id"], "") << "the adapter's default";
  EXPECT_EQ(made["created_at"], "2025-01-01T00:00:00.000000Z");
  EXPECT_EQ(audit_entries().back()["actor_role"], "director");

  const ListResult page = std::get<ListResult>(
      call(lanechart::kRouteListStaff, Value::object(), "", "viewer", {{"role_title", {"nurse"}}})
          .value);
  EXPECT_EQ(page.total, 1);
  EXPECT_EQ(outcome([&] { call(lanechart::kRouteGetStaff, Value::object(), "STF-0002"); }),
            "not_found:staff_not_found");
  EXPECT_EQ(outcome([&] { call(lanechart::kRouteSetStaffStatus, Value::object(), "STF-0001"); }),
            "value:invalid_staff")
      << "a missing status is empty text";
}

TEST_F(StaffRoutesTest, BriefingRouteChoosesItsErrorByTheStoredMember) {
  put_room("ROOM-0001");
  add_member();
  struct Case {
    const char* name;
    std::string id;
    Value body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no room_id", "STF-0001", Value::object(), "not_found:room_not_found"},
      {"no room_id, no member", "STF-0404", Value::object(), "not_found:staff_not_found"},
      {"room_id null", "STF-0001", {{"room_id", nullptr}}, "bad:invalid_briefing"},
      {"room_id null, no member", "STF-0404", {{"room_id", nullptr}}, "not_found:staff_not_found"},
      {"room_id a list", "STF-0001", {{"room_id", Value::array()}}, "bad:invalid_briefing"},
      {"room_id blank text", "STF-0001", {{"room_id", ""}}, "value:invalid_briefing"},
      {"room_id text", "STF-0001", {{"room_id", "ROOM-0001"}}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { call(lanechart::kRouteAcknowledgeRoomBriefing, c.body, c.id); }),
              c.expected);
  }
}

TEST_F(StaffRoutesTest, OtherNumbersAreUnknownRoutes) {
  for (int route_no : {33, 45, 15}) {
    SCOPED_TRACE(route_no);
    const PathParams params;
    const QueryMap qs;
    const Value body = Value::object();
    const RouteRequest r{route_no, params, qs, body, "owner", "alpha-corp", "", "", nullptr};
    EXPECT_EQ(outcome([&] { detail::dispatch_staff(r); }), "value:unknown_route");
  }
}

}  // namespace
}  // namespace tby::lanewise
