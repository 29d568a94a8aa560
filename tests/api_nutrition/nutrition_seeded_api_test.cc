// The nutrition routes through the whole stack on the seeded demo corp:
// HTTP, the route table, the front end's preconditions, dispatch, the
// adapter, the nutrition module, the store and nimbrel.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/nutrition/nutrition.h"
#include "app/rowshape/rowshape.h"
#include "tests/support/seeded_api.h"

namespace tby {
namespace {

using testing::ApiReply;
using testing::header_or;
using testing::kSeedCorp;

std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

class NutritionApiTest : public testing::SeededApiTest {
 protected:
  // "<status>" for a success, "<status> <code>" for an error.
  static std::string status_of(const ApiReply& reply) {
    if (reply.status < 400) return std::to_string(reply.status);
    return fmt::format("{} {}", reply.status, testing::error_code(reply));
  }
  // The ids under `field` of a list reply, joined by ","; or its error.
  std::string listed(const std::string& target, const std::string& field) {
    const ApiReply reply = get(target, "viewer");
    if (reply.status != 200) return status_of(reply);
    std::string ids;
    for (const Value& row : reply.json()) {
      ids += (ids.empty() ? "" : ",") + row[field].get<std::string>();
    }
    return ids;
  }
  // Today by the clock, as the service takes it when no as_of is given.
  static std::string today() { return rowshape::utc_now().substr(0, 10); }

  // A child checked in as attendance check-in stores it; the seeded
  // enrollment of CHD-0002 is pending, so check-in itself would refuse.
  void check_in(const std::string& id, const std::string& child, const std::string& room) {
    const std::string now = rowshape::utc_now();
    Value row = rowshape::make_row(rowshape::kAttendanceFields,
                                   {id, child, room, "GUARD-0002", "", "", "test-" + id,
                                    "checked_in", "GUARD-0002", "", now, "", now, now});
    row["corp_id"] = kSeedCorp;
    row["sk"] = id;
    store.put("attendance", row);
  }

  Value counters() {
    Value out = Value::object();
    for (const char* name : {"MENU", "MEAL", "HACCP"}) out[name] = store.counter(kSeedCorp, name);
    out["audit"] = store.audit_entries(kSeedCorp).size();
    return out;
  }
};

TEST_F(NutritionApiTest, TheSeededMenusAndARepublish) {
  EXPECT_EQ(listed("/api/nutrition/menus", "menu_id"), "MENU-0001,MENU-0002");
  EXPECT_EQ(listed("/api/nutrition/menus?meal_type=breakfast", "menu_id"), "MENU-0002");

  const ApiReply again = post("/api/nutrition/menus",
                              {{"menu_date", "2026-01-23"},
                               {"meal_type", "lunch"},
                               {"items", "Turkey Pasta, Peas, Pears, Milk"},
                               {"allergen_tags", Value::array({"wheat", "milk"})}},
                              "director");
  ASSERT_EQ(again.status, 200) << again.body;
  const Value menu = again.json();
  EXPECT_EQ(menu["menu_id"], "MENU-0001");
  EXPECT_EQ(menu["created_at"], "2026-01-12T08:00:00.000000Z");
  EXPECT_EQ(menu["items"], Value::array({"Turkey Pasta", "Peas", "Pears", "Milk"}));
  EXPECT_EQ(keys_of(menu), std::vector<std::string>(rowshape::kMenuFields.begin(),
                                                    rowshape::kMenuFields.end()));
  EXPECT_EQ(store.counter(kSeedCorp, "MENU"), 2);

  const ApiReply fresh = post("/api/nutrition/menus",
                              {{"menu_date", "2026-01-26"}, {"meal_type", "lunch"},
                               {"items", "Soup,Bread"}});
  ASSERT_EQ(fresh.status, 201) << fresh.body;
  EXPECT_EQ(fresh.json()["menu_id"], "MENU-0003");
}

TEST_F(NutritionApiTest, RefusedRequestsWriteNothing) {
  struct Case {
    const char* name;
    std::string target;
    Value body;
    std::string role, expected;
  };
  const std::vector<Case> cases = {
      {"null tags", "/api/nutrition/menus",
       {{"menu_date", "2026-01-26"}, {"meal_type", "lunch"}, {"items", "Rice,Peas"},
        {"allergen_tags", nullptr}},
       "owner", "400 invalid_menu"},
      {"no items", "/api/nutrition/menus", {{"menu_date", "2026-01-26"}, {"meal_type", "lunch"}},
       "owner", "400 invalid_menu"},
      {"a teacher publishing", "/api/nutrition/menus",
       {{"menu_date", "2026-01-26"}, {"meal_type", "lunch"}, {"items", "Rice,Peas"}}, "teacher",
       "403 insufficient_role"},
      {"a viewer logging a meal", "/api/nutrition/meals",
       {{"child_id", "CHD-0001"}, {"service_date", "2026-01-26"}, {"meal_type", "lunch"},
        {"components", "a,b,c,d"}},
       "viewer", "403 insufficient_role"},
      {"a viewer logging a reading", "/api/nutrition/haccp",
       {{"check_point", "fridge"}, {"temp_tenths_f", 380}}, "viewer", "403 insufficient_role"},
      {"the duplicate of MEAL-0001", "/api/nutrition/meals",
       {{"child_id", "CHD-0001"}, {"service_date", "2026-01-23"}, {"meal_type", "breakfast"},
        {"components", Value::array({"Oatmeal", "Banana", "Milk"})}},
       "teacher", "400 duplicate_meal_service"},
      {"a child not checked in", "/api/nutrition/meals",
       {{"child_id", "CHD-0004"}, {"service_date", "2026-01-23"}, {"meal_type", "am_snack"},
        {"components", "Milk,Pear"}},
       "teacher", "400 child_not_checked_in"},
      {"an unknown child", "/api/nutrition/meals",
       {{"child_id", "CHD-0404"}, {"service_date", "2026-01-23"}, {"meal_type", "lunch"}},
       "teacher", "404 child_not_found"},
      {"a temperature as text", "/api/nutrition/haccp",
       {{"check_point", "fridge"}, {"temp_tenths_f", "410"}}, "teacher", "400 invalid_haccp"},
      {"no temperature", "/api/nutrition/haccp", {{"check_point", "fridge"}}, "teacher",
       "400 invalid_haccp"},
      {"a warm fridge without action", "/api/nutrition/haccp",
       {{"check_point", "fridge"}, {"temp_tenths_f", 411}}, "teacher",
       "400 corrective_action_required"},
      {"an unknown member", "/api/nutrition/haccp",
       {{"check_point", "fridge"}, {"temp_tenths_f", 380}, {"staff_id", "STF-0404"}}, "teacher",
       "404 staff_not_found"},
  };
  const Value before = counters();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(post(c.target, c.body, c.role)), c.expected);
  }
  EXPECT_EQ(counters(), before);
  EXPECT_EQ(store.rows("menus", kSeedCorp).size(), 2u);
}

TEST_F(NutritionApiTest, TheSeededHeadcount) {
  const ApiReply reply = get(
      "/api/nutrition/headcount?room_id=ROOM-0001&menu_date=2026-01-23&meal_type=lunch", "viewer");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json(), rowshape::make_row(nutrition::HEADCOUNT_FIELDS,
                                             {"ROOM-0001", "2026-01-23", "lunch", 1, 1,
                                              Value::array(), true}))
      << "CHD-0001 (ATT-0001) present, ATT-0002 checked out";
  EXPECT_EQ(status_of(get("/api/nutrition/headcount?menu_date=2026-01-25")),
            "404 menu_not_found");
  EXPECT_EQ(status_of(get("/api/nutrition/headcount?room_id=ROOM-0404")), "404 room_not_found");
  const ApiReply defaults = get("/api/nutrition/headcount");
  ASSERT_EQ(defaults.status, 200) << defaults.body;
  EXPECT_EQ(defaults.json()["room_id"], "ROOM-0001");
  EXPECT_EQ(defaults.json()["menu_date"], today());
}

TEST_F(NutritionApiTest, TodaysPeanutLunchNeedsASubstitutionForCHD0002) {
  const ApiReply published = post("/api/nutrition/menus",
                                  {{"menu_date", today()}, {"meal_type", "lunch"},
                                   {"items", "Satay, Rice, Greens, Milk"},
                                   {"allergen_tags", "Peanuts"}});
  ASSERT_EQ(published.status, 201) << published.body;
  check_in("ATT-0900", "CHD-0002", "ROOM-0002");

  const ApiReply reply = get("/api/nutrition/headcount?room_id=ROOM-0002", "teacher");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Value report = reply.json();
  EXPECT_EQ(report["present_count"], 1);
  EXPECT_EQ(report["standard_meals"], 0);
  EXPECT_EQ(report["allergen_substitutions"],
            Value::array({Value{{"child_id", "CHD-0002"},
                                {"allergen", "peanuts"},
                                {"severity", "severe_anaphylaxis"},
                                {"reaction_plan", "Administer EpiPen Junior immediately"}}}));

  const Value meal{{"child_id", "CHD-0002"}, {"service_date", today()}, {"meal_type", "lunch"},
                   {"components", "Chicken, Rice, Greens, Oat milk"}};
  EXPECT_EQ(status_of(post("/api/nutrition/meals", meal, "teacher")),
            "400 allergen_substitution_required");
  Value with_sub = meal;
  with_sub["substitution_applied"] = "Peanut-free chicken";
  const ApiReply logged = post("/api/nutrition/meals", with_sub, "teacher");
  ASSERT_EQ(logged.status, 201) << logged.body;
  EXPECT_EQ(logged.json()["meal_id"], "MEAL-0003");
  EXPECT_EQ(listed("/api/nutrition/meals?child_id=CHD-0002", "meal_id"), "MEAL-0003,MEAL-0002");
}

// Attendance's own check-in and check-out, which keep the presence rows the
// kitchen reads, move the headcount and the meal log at once.
TEST_F(NutritionApiTest, AttendanceCheckInAndOutMoveTheKitchen) {
  const std::string headcount =
      "/api/nutrition/headcount?room_id=ROOM-0001&menu_date=2026-01-23&meal_type=lunch";
  auto present = [&] {
    const ApiReply reply = get(headcount, "viewer");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["present_count"];
  };
  auto log = [&](const char* meal) {
    return status_of(post("/api/nutrition/meals",
                          {{"child_id", "CHD-0004"}, {"service_date", today()},
                           {"meal_type", meal}, {"components", "Milk,Pear"}},
                          "teacher"));
  };
  EXPECT_EQ(log("am_snack"), "400 child_not_checked_in");

  const ApiReply in = post("/api/attendance/check-in",
                           {{"child_id", "CHD-0004"}, {"room_id", "ROOM-0001"},
                            {"guardian_id", "GUARD-0001"}, {"pickup_pin", "8093"}},
                           "teacher");
  ASSERT_EQ(in.status, 201) << in.body;
  const std::string id = in.json()["attendance_id"];
  EXPECT_EQ(store.row(rowshape::PRESENCE_TABLE, kSeedCorp, id)["created_at"],
            in.json()["created_at"]);
  EXPECT_EQ(present(), 2) << "CHD-0001's open check-in of an earlier day, and CHD-0004";
  EXPECT_EQ(log("am_snack"), "201");

  const ApiReply out = post("/api/attendance/" + id + "/check-out",
                            {{"guardian_id", "GUARD-0001"}, {"pickup_pin", "8093"}}, "teacher");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(present(), 1);
  EXPECT_EQ(log("pm_snack"), "400 child_not_checked_in");
}

TEST_F(NutritionApiTest, AMilkTagNeverMatchesDairy) {
  ASSERT_EQ(post("/api/nutrition/menus", {{"menu_date", today()}, {"meal_type", "breakfast"},
                                          {"items", "Oats, Pear, Milk"},
                                          {"allergen_tags", "milk"}})
                .status,
            201);
  check_in("ATT-0901", "CHD-0003", "ROOM-0002");
  const ApiReply reply = get("/api/nutrition/headcount?room_id=ROOM-0002&meal_type=breakfast");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["present_count"], 1);
  EXPECT_EQ(reply.json()["allergen_substitutions"], Value::array());
  EXPECT_EQ(status_of(post("/api/nutrition/meals",
                           {{"child_id", "CHD-0003"}, {"service_date", today()},
                            {"meal_type", "breakfast"}, {"components", "Oats, Pear, Milk"}},
                           "nurse")),
            "201");
}

TEST_F(NutritionApiTest, TheSeededMealsAndTheirFilters) {
  EXPECT_EQ(listed("/api/nutrition/meals", "meal_id"), "MEAL-0001,MEAL-0002");
  EXPECT_EQ(listed("/api/nutrition/meals?meal_type=am_snack", "meal_id"), "MEAL-0002");
  EXPECT_EQ(listed("/api/nutrition/meals?service_date=2026-01-23", "meal_id"), "MEAL-0001");
  EXPECT_EQ(listed("/api/nutrition/meals?child_id=CHD-0404", "meal_id"), "404 child_not_found");
  EXPECT_EQ(listed("/api/nutrition/meals?as_of=2026-01-11T09:00:00Z", "meal_id"), "MEAL-0002");
}

TEST_F(NutritionApiTest, TheSeededReadingsAndANewOne) {
  EXPECT_EQ(listed("/api/nutrition/haccp?unit_label=fridge", "haccp_id"), "HACCP-0001");
  EXPECT_EQ(listed("/api/nutrition/haccp?check_point=freezer", "haccp_id"), "HACCP-0002");
  const ApiReply seeded = get("/api/nutrition/haccp?staff_id=STF-0001");
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  ASSERT_EQ(seeded.json().size(), 1u);
  EXPECT_EQ(keys_of(seeded.json()[0]),
            std::vector<std::string>(nutrition::kHaccpWrittenFields.begin(),
                                     nutrition::kHaccpWrittenFields.end()))
      << "a seeded row leaves in the declared order too";

  const ApiReply made =
      post("/api/nutrition/haccp", {{"check_point", "fridge"}, {"temp_tenths_f", 395}}, "teacher");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json()["haccp_id"], "HACCP-0003");
  EXPECT_EQ(made.json()["unit_label"], "Main Fridge");
  const Value stored = store.row("haccp_logs", kSeedCorp, "HACCP-0003");
  EXPECT_EQ(stored["unit_label"], "Main Fridge");
  EXPECT_EQ(stored["out_of_range"], false);
  EXPECT_EQ(listed("/api/nutrition/haccp?unit_label=FRIDGE", "haccp_id"), "HACCP-0003,HACCP-0001");
  EXPECT_EQ(header_or(get("/api/nutrition/haccp"), "X-Total-Count"), "3");
}

}  // namespace
}  // namespace tby
