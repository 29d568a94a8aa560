#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/enrollment/enrollment.h"
#include "app/enrollment/enrollment_test_support.h"
#include "app/lanewise/lanewise.h"
#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise {
namespace {

using enrollment::testing_support::EnrollmentStoreTest;
using enrollment::testing_support::kCorp;
using enrollment::testing_support::outcome;

class EnrollmentRoutesTest : public EnrollmentStoreTest {
 protected:
  DispatchResult call(int route_no, const Value& body = Value::object(), const QueryMap& qs = {},
                      const std::string& id = "") {
    PathParams params;
    if (!id.empty()) params["id"] = id;
    return dispatch(route_no, params, qs, body, "owner", kCorp, headers);
  }
  Value value_of(const DispatchResult& result) { return std::get<Value>(result.value); }
  ListResult page_of(const DispatchResult& result) { return std::get<ListResult>(result.value); }
  Headers headers;
};

TEST_F(EnrollmentRoutesTest, BodyDefaultsAreTheOperationsOwn) {
  const Value room =
      value_of(call(lanechart::kRouteCreateRoom, {{"name", "Room"},
                                                  {"age_min_months", 0},
                                                  {"age_max_months", 24},
                                                  {"licensed_capacity", 10},
                                                  {"max_ratio_children_per_staff", 4}}));
  EXPECT_EQ(room["nap_ratio_children_per_staff"], 0);
  EXPECT_EQ(room["allow_infant_mixing"], false);
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteCreateRoom, {{"name", "Room"},
                                                 {"age_min_months", 0},
                                                 {"age_max_months", 24},
                                                 {"max_ratio_children_per_staff", 4}});
            }),
            "value:invalid_room")
      << "an absent capacity reaches the operation as null";

  const std::string child = make_child("Route", "2024-01-01");
  const Value entry = value_of(call(
      lanechart::kRouteAddWaitlistEntry,
      {{"child_id", child}, {"room_id", room["room_id"]}, {"desired_start_date", "2030-01-01"}}));
  EXPECT_EQ(entry["priority_tier"], "standard");
  const Value made = value_of(
      call(lanechart::kRouteEnrollChild, {{"child_id", child}, {"room_id", room["room_id"]}}));
  EXPECT_EQ(made["schedule_pattern"], "full_time");
  EXPECT_EQ(made["sibling_rank"], 1);
  EXPECT_EQ(made["start_date"], "");
  EXPECT_EQ(made["waitlist_id"], "");
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteEnrollChild,
                   {{"child_id", child}, {"room_id", room["room_id"]}, {"sibling_rank", "2"}});
            }),
            "value:invalid_enrollment")
      << "a text of digits is handed on unconverted";
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteWaiveEnrollmentRequirement, Value::object(), {}, "REQ-0001");
            }),
            "value:invalid_waiver");
}

TEST_F(EnrollmentRoutesTest, ForecastChecksInOrderAndPagesEveryRow) {
  const std::string room = make_room(12, 24, "2026-01-12T00:00:00Z");
  struct Case {
    const char* name;
    std::string room_id;
    QueryMap qs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing room before a bad horizon",
       "ROOM-0999",
       {{"as_of", {"2026-02-15T00:00:00Z"}}, {"horizon_months", {"abc"}}},
       "not_found:room_not_found"},
      {"missing room before a missing as_of", "ROOM-0999", {}, "not_found:room_not_found"},
      {"as_of absent", room, {{"horizon_months", {"abc"}}}, "bad:missing_as_of"},
      {"as_of absent, as_known_at given",
       room,
       {{"as_known_at", {"2026-02-15T00:00:00Z"}}},
       "bad:missing_as_of"},
      {"as_of blank", room, {{"as_of", {" "}}}, "bad:invalid_as_of"},
      {"room made after as_of, bad horizon",
       room,
       {{"as_of", {"2026-01-11T00:00:00Z"}}, {"horizon_months", {"abc"}}},
       "not_found:room_not_found"},
      {"room made after as_known_at",
       room,
       {{"as_of", {"2026-02-15T00:00:00Z"}}, {"as_known_at", {"2026-01-11T00:00:00Z"}}},
       "not_found:room_not_found"},
      {"horizon not digits",
       room,
       {{"as_of", {"2026-02-15T00:00:00Z"}}, {"horizon_months", {"abc"}}},
       "bad:invalid_forecast"},
      {"horizon blank",
       room,
       {{"as_of", {"2026-02-15T00:00:00Z"}}, {"horizon_months", {""}}},
       "bad:invalid_forecast"},
      {"horizon 0",
       room,
       {{"as_of", {"2026-02-15T00:00:00Z"}}, {"horizon_months", {"0"}}},
       "value:invalid_forecast"},
      {"horizon 25",
       room,
       {{"as_of", {"2026-02-15T00:00:00Z"}}, {"horizon_months", {"25"}}},
       "value:invalid_forecast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                call(lanechart::kRouteForecastRoomCapacity, Value::object(), c.qs, c.room_id);
              }),
              c.expected);
  }

  const ListResult page = page_of(call(
      lanechart::kRouteForecastRoomCapacity, Value::object(),
      {{"as_of", {"2026-02-15T00:00:00Z"}}, {"limit", {"2"}}, {"offset", {"3"}}, {"q", {"zzz"}}},
      room));
  EXPECT_EQ(page.items.size(), 6u);
  EXPECT_EQ(page.total, 6);
  EXPECT_EQ(page.limit, 6);
  EXPECT_EQ(page.offset, 0);
  EXPECT_EQ(page.items[0]["month_date"], "2026-02-15");
  const ListResult one =
      page_of(call(lanechart::kRouteForecastRoomCapacity, Value::object(),
                   {{"as_of", {"2026-02-15T00:00:00Z"}}, {"horizon_months", {"1"}}}, room));
  EXPECT_EQ(one.total, 1);
  EXPECT_EQ(one.limit, 1);
}

TEST_F(EnrollmentRoutesTest, NumbersOutsideTheRoutesAreUnknown) {
  const QueryMap qs;
  const PathParams params;
  const Value body = Value::object();
  for (int route_no : {lanechart::kRouteSetChildLegalHold, lanechart::kRouteListStaff, 2, 129}) {
    SCOPED_TRACE(route_no);
    const RouteRequest r{route_no, params, qs, body, "owner", kCorp, "", "", nullptr};
    EXPECT_EQ(outcome([&] { detail::dispatch_enrollment(r); }), "value:unknown_route");
  }
}

}  // namespace
}  // namespace tby::lanewise
