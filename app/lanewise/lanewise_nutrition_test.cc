#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/lanewise/lanewise.h"
#include "app/lanewise/lanewise_internal.h"
#include "app/nutrition/nutrition.h"
#include "app/nutrition/nutrition_test_support.h"

namespace tby::lanewise {
namespace {

using nutrition::testing_support::kCorp;
using nutrition::testing_support::outcome;

// The adapter's own choices, reached through dispatch without the front end.
class NutritionRoutesTest : public nutrition::testing_support::NutritionStoreTest {
 protected:
  DispatchResult call(int route_no, const Value& body = Value::object(), const QueryMap& qs = {},
                      const std::string& role = "owner") {
    return dispatch(route_no, {}, qs, body, role, kCorp, headers);
  }
  Value value_of(const DispatchResult& result) { return std::get<Value>(result.value); }
  ListResult page_of(const DispatchResult& result) { return std::get<ListResult>(result.value); }
  Headers headers;
};

TEST_F(NutritionRoutesTest, MenuRoutesRefuseANullTagListThemselves) {
  const Value body{{"menu_date", "2026-03-02"}, {"meal_type", "lunch"}, {"items", "Rice,Peas"}};
  Value with_null = body;
  with_null["allergen_tags"] = nullptr;
  Value null_items = body;
  null_items["items"] = nullptr;
  EXPECT_EQ(outcome([&] { call(lanechart::kRoutePublishMenu, with_null); }), "bad:invalid_menu");
  EXPECT_EQ(outcome([&] { call(lanechart::kRoutePublishMenu, null_items); }),
            "value:invalid_menu")
      << "a null item list reaches the operation";
  EXPECT_EQ(footprint()["MENU"], 0);

  const Value made = value_of(call(lanechart::kRoutePublishMenu, body, {}, "director"));
  EXPECT_EQ(made["allergen_tags"], Value::array());
  EXPECT_EQ(audit_entries(kCorp).back()["actor_role"], "director");
  const ListResult page = page_of(call(lanechart::kRouteListMenus, Value::object(),
                                       {{"meal_type", {"lunch"}}}, "viewer"));
  EXPECT_EQ(page.total, 1);
  EXPECT_EQ(page_of(call(lanechart::kRouteListMenus, Value::object(),
                         {{"menu_date", {"2026-03-03"}}}))
                .total,
            0);
}

TEST_F(NutritionRoutesTest, HeadcountAnswersTheMapAndMealsCheckTheChild) {
  put_room("ROOM-0001");
  const Value report = value_of(call(lanechart::kRouteKitchenHeadcount));
  EXPECT_EQ(report["room_id"], "ROOM-0001");
  EXPECT_EQ(report["meal_type"], "lunch");
  EXPECT_EQ(report["menu_found"], false);
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteListMealsServed, Value::object(), {{"child_id", {"CHD-0404"}}});
            }),
            "not_found:child_not_found");
  EXPECT_EQ(outcome([&] { call(lanechart::kRouteLogMealServed, Value{{"child_id", "CHD-0404"}}); }),
            "not_found:child_not_found");
  EXPECT_EQ(outcome([&] { call(lanechart::kRouteLogMealServed); }),
            "value:invalid_cacfp_components")
      << "a missing child id is empty text";
}

TEST_F(NutritionRoutesTest, ReadingRoutesUseTheRouteLabel) {
  const Value made =
      value_of(call(lanechart::kRouteLogHaccpTemp, {{"check_point", "fridge"}, {"temp_tenths_f", 380}}));
  EXPECT_EQ(made["unit_label"], "Main Fridge");
  const Value empty = value_of(call(lanechart::kRouteLogHaccpTemp,
                                    {{"check_point", "freezer"}, {"temp_tenths_f", -10},
                                     {"unit_label", ""}}));
  EXPECT_EQ(empty["unit_label"], "");
  EXPECT_EQ(outcome([&] { call(lanechart::kRouteLogHaccpTemp, {{"check_point", "fridge"}}); }),
            "value:invalid_haccp");
  const ListResult page = page_of(call(lanechart::kRouteListHaccpLogs, Value::object(),
                                       {{"unit_label", {"fridge"}}}, "viewer"));
  ASSERT_EQ(page.total, 1) << "the label filter is a substring in any letter case";
  EXPECT_EQ(page.items[0]["haccp_id"], "HACCP-0001");
}

TEST_F(NutritionRoutesTest, ANumberTheAdapterDoesNotHoldIsUnknown) {
  const QueryMap qs;
  const PathParams params;
  const Value body = Value::object();
  const RouteRequest r{lanechart::kRouteLogHaccpTemp + 1, params, qs, body, "owner",
                       kCorp, "", "", nullptr};
  EXPECT_EQ(outcome([&] { detail::dispatch_nutrition(r); }), "value:unknown_route");
}

}  // namespace
}  // namespace tby::lanewise
