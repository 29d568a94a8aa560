// The care routes of the attendance and care adapter, through the dispatch core.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/care/care.h"
#include "app/care/care_test_support.h"
#include "app/lanewise/lanewise.h"
#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise {
namespace {

using care::testing_support::CareStoreTest;
using care::testing_support::from_now;
using care::testing_support::kCorp;
using care::testing_support::outcome;

class CareRoutesTest : public CareStoreTest {
 protected:
  void SetUp() override {
    CareStoreTest::SetUp();
    put_child("CHD-0001", "2025-06-01");
    put_child("CHD-0002", "2023-01-01");
    put_room("ROOM-0001");
  }
  DispatchResult call(int route_no, const Value& body = Value::object(), const QueryMap& qs = {},
                      const std::string& id = "", const std::string& role = "owner") {
    PathParams params;
    if (!id.empty()) params["id"] = id;
    return dispatch(route_no, params, qs, body, role, kCorp, headers);
  }
  Value value_of(const DispatchResult& result) { return std::get<Value>(result.value); }
  std::vector<std::string> listed(int route_no, const QueryMap& qs, const char* id_field) {
    const DispatchResult result = call(route_no, Value::object(), qs);
    std::vector<std::string> ids;
    for (const Value& v : std::get<ListResult>(result.value).items) ids.push_back(v[id_field]);
    return ids;
  }

  Headers headers;
};

TEST_F(CareRoutesTest, CareEventRoutesPassTheBodyDefaultsStampsAndRole) {
  const Value made =
      value_of(call(lanechart::kRouteLogCareEvent,
                    {{"child_id", "CHD-0001"}, {"care_kind", "mood"}, {"as_of", "2026-03-01T08:00:00Z"}},
                    {}, "", "teacher"));
  EXPECT_EQ(made["quantity_ml"], 0);
  EXPECT_EQ(made["details"], "");
  EXPECT_EQ(made["room_id"], "");
  EXPECT_EQ(made["created_at"], "2026-03-01T08:00:00.000000Z");
  EXPECT_EQ(audit_entries(kCorp).back()["actor_role"], "teacher");
  // Values go on unconverted: the operation's strict checks decide.
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteLogCareEvent,
                   {{"child_id", "CHD-0001"}, {"care_kind", "mood"}, {"quantity_ml", "5"}});
            }),
            "value:invalid_care_event");
  EXPECT_EQ(outcome([&] { call(lanechart::kRouteLogCareEvent, {{"child_id", "CHD-0001"}}); }),
            "value:invalid_care_event");

  value_of(call(lanechart::kRouteLogCareEvent,
                {{"child_id", "CHD-0002"}, {"care_kind", "bottle"}, {"as_of", "2026-03-02T08:00:00Z"}}));
  EXPECT_EQ(listed(lanechart::kRouteListCareEvents, {}, "care_id"),
            (std::vector<std::string>{"CARE-0002", "CARE-0001"}));
  EXPECT_EQ(listed(lanechart::kRouteListCareEvents, {{"child_id", {" CHD-0002 "}}}, "care_id"),
            (std::vector<std::string>{"CARE-0002"}))
      << "the list pipeline trims its filters";
  EXPECT_EQ(listed(lanechart::kRouteListCareEvents, {{"care_kind", {"mood"}}}, "care_id"),
            (std::vector<std::string>{"CARE-0001"}));
  EXPECT_EQ(listed(lanechart::kRouteListCareEvents, {{"as_of", {"2026-03-01T12:00:00Z"}}}, "care_id"),
            (std::vector<std::string>{"CARE-0001"}))
      << "temporal";
}

TEST_F(CareRoutesTest, MilkRoutesNeedAVolumeAndAnAction) {
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteReceiveBreastmilk,
                   {{"child_id", "CHD-0001"}, {"storage_mode", "frozen"}, {"pumped_at", from_now(-60)}});
            }),
            "value:invalid_breastmilk");
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteReceiveBreastmilk,
                   {{"child_id", "CHD-0001"}, {"volume_ml", 90}, {"storage_mode", "frozen"}});
            }),
            "value:invalid_breastmilk")
      << "no pumped_at";
  put_staff("STF-0001");
  const Value bottle = value_of(call(lanechart::kRouteReceiveBreastmilk,
                                     {{"child_id", "CHD-0001"},
                                      {"volume_ml", 90},
                                      {"storage_mode", "frozen"},
                                      {"pumped_at", from_now(-60)},
                                      {"received_by_staff_id", "STF-0001"}},
                                     {}, "", "nurse"));
  EXPECT_EQ(bottle["staff_id"], "STF-0001");
  EXPECT_EQ(audit_entries(kCorp).back()["actor_role"], "nurse");

  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteServeBreastmilk, {{"child_id", "CHD-0001"}}, {}, "MILK-0001");
            }),
            "value:invalid_breastmilk")
      << "the route's default action is empty";
  const Value served = value_of(call(lanechart::kRouteServeBreastmilk,
                                     {{"child_id", "CHD-0001"}, {"action", "served"}}, {},
                                     "MILK-0001", "teacher"));
  EXPECT_EQ(served["status"], "served");
  EXPECT_EQ(served["staff_id"], "");
  EXPECT_EQ(rows_of("care_events", kCorp).size(), 1u);

  value_of(call(lanechart::kRouteReceiveBreastmilk, {{"child_id", "CHD-0002"},
                                                     {"volume_ml", 60},
                                                     {"storage_mode", "thawed"},
                                                     {"pumped_at", from_now(-60)}}));
  EXPECT_EQ(listed(lanechart::kRouteListBreastmilk, {{"storage_mode", {"frozen"}}}, "bottle_id"),
            (std::vector<std::string>{"MILK-0001"}));
  EXPECT_EQ(listed(lanechart::kRouteListBreastmilk, {{"child_id", {"CHD-0002"}}}, "bottle_id"),
            (std::vector<std::string>{"MILK-0002"}));
}

TEST_F(CareRoutesTest, SleepRoutesPassTheirDefaults) {
  const Value started = value_of(call(lanechart::kRouteStartSleepEpisode,
                                      {{"child_id", "CHD-0001"}, {"room_id", "ROOM-0001"}}, {}, "",
                                      "lead_teacher"));
  EXPECT_EQ(started["position"], "back");
  EXPECT_EQ(started["staff_id"], "");
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteStartSleepEpisode,
                   {{"child_id", "CHD-0002"}, {"room_id", "ROOM-0001"}, {"staff_id", "STF-0001"}});
            }),
            "bad:unknown_field");

  const Value checked = value_of(call(lanechart::kRouteLogSleepCheck, Value::object(), {}, "SLP-0001"));
  ASSERT_EQ(checked["checks"].size(), 1u);
  EXPECT_EQ(checked["checks"][0]["breathing_normal"], true);
  EXPECT_EQ(checked["checks"][0]["position_ok"], true);
  EXPECT_EQ(checked["checks"][0]["staff_id"], "");
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteLogSleepCheck, {{"breathing_normal", "false"}}, {}, "SLP-0001");
            }),
            "value:invalid_sleep")
      << "the text \"false\" is not the boolean";
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteLogSleepCheck, {{"check_ts", nullptr}}, {}, "SLP-0001");
            }),
            "value:invalid_sleep");

  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteStartSleepEpisode,
                   {{"child_id", "CHD-0002"}, {"room_id", "ROOM-0001"}, {"position", "stomach"}});
            }),
            "ok");
  EXPECT_EQ(listed(lanechart::kRouteListSleepEpisodes, {{"position", {"stomach"}}}, "sleep_id"),
            (std::vector<std::string>{"SLP-0002"}));
  EXPECT_EQ(listed(lanechart::kRouteListSleepEpisodes, {{"room_id", {"ROOM-0001"}}}, "sleep_id"),
            (std::vector<std::string>{"SLP-0002", "SLP-0001"}));

  const Value ended = value_of(call(lanechart::kRouteEndSleepEpisode, Value::object(), {}, "SLP-0001",
                                    "director"));
  EXPECT_EQ(ended["status"], "awake");
  EXPECT_EQ(audit_entries(kCorp).back()["actor_role"], "director");
}

// The care table holds 57 to 65 only; the attendance numbers of the shared
// adapter are not its business.
TEST_F(CareRoutesTest, TheCareTableHoldsTheCareRoutesOnly) {
  const QueryMap qs;
  const PathParams params;
  const Value body = Value::object();
  for (int route_no : {45, 52, 56, 44, 66}) {
    SCOPED_TRACE(route_no);
    const RouteRequest r{route_no, params, qs, body, "owner", kCorp, "", "", nullptr};
    EXPECT_EQ(outcome([&] { detail::run_route(detail::care_routes(), r); }), "value:unknown_route");
  }
  EXPECT_EQ(detail::care_routes().size(), 9u);
}

}  // namespace
}  // namespace tby::lanewise
