#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/nutrition/nutrition.h"
#include "app/nutrition/nutrition_test_support.h"

namespace tby::nutrition {
namespace {

using testing_support::kCorp;
using testing_support::outcome;

class MenusTest : public testing_support::NutritionStoreTest {};

std::string spaced(std::size_t n) { return std::string(n, 'x'); }

TEST_F(MenusTest, RefusedPublishesWriteNothing) {
  struct Case {
    const char* name;
    Value date, meal, items, tags;
    std::string as_of, role, expected;
  };
  const std::string tags201_text = "peanut" + std::string(195, ' ');
  const std::vector<Case> cases = {
      {"not a leap year", "2026-02-29", "lunch", "Rice,Peas", nullptr, "", "owner",
       "value:invalid_menu"},
      {"short date", "2026-2-3", "lunch", "Rice,Peas", nullptr, "", "owner", "value:invalid_menu"},
      {"trailing line break", "2026-03-02\n", "lunch", "Rice", nullptr, "", "owner",
       "value:invalid_menu"},
      {"meal letter case", "2026-03-02", "Lunch", "Rice", nullptr, "", "owner",
       "value:invalid_menu"},
      {"one-character text", "2026-03-02", "lunch", " a ", nullptr, "", "owner",
       "value:invalid_menu"},
      {"one-character list", "2026-03-02", "lunch", Value::array({"a"}), nullptr, "", "owner",
       "value:invalid_menu"},
      {"items null", "2026-03-02", "lunch", nullptr, nullptr, "", "owner", "value:invalid_menu"},
      {"items a number", "2026-03-02", "lunch", 7, nullptr, "", "owner", "value:invalid_menu"},
      {"items empty", "2026-03-02", "lunch", Value::array(), nullptr, "", "owner",
       "value:invalid_menu"},
      {"items NaN", "2026-03-02", "lunch", "[NaN]", nullptr, "", "owner", "value:invalid_menu"},
      {"tag text of 201 mostly blank", "2026-03-02", "lunch", "Rice", tags201_text, "", "owner",
       "value:invalid_menu"},
      {"tags joined 201", "2026-03-02", "lunch", "Rice", Value::array({spaced(100), spaced(100)}),
       "", "owner", "value:invalid_menu"},
      {"tags a number", "2026-03-02", "lunch", "Rice", 3, "", "owner", "value:invalid_menu"},
      {"malformed as_of", "2026-03-02", "lunch", "Rice", nullptr, "yesterday", "owner",
       "value:invalid_as_of"},
      {"unknown role", "2026-03-02", "lunch", "Rice", nullptr, "", "chef",
       "permission:invalid_role"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                publish_menu(kCorp, c.date, c.meal, c.items,
                             {.allergen_tags = c.tags, .as_of = c.as_of, .actor_role = c.role});
              }),
              c.expected);
  }
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(outcome([&] { publish_menu("nowhere-corp", "2026-03-02", "lunch", "Rice"); }),
            "permission:missing_corp");
}

TEST_F(MenusTest, AcceptedItemsAndTags) {
  struct Case {
    const char* date;
    Value items, tags;
    std::vector<std::string> stored_items, stored_tags;
  };
  const std::vector<Case> cases = {
      {"2026-03-01", "ab", nullptr, {"ab"}, {}},
      {"2026-03-02", Value::array({"a", "b"}), "", {"a", "b"}, {}},
      {"2026-03-03", "Rice, Peas", Value::array(), {"Rice", "Peas"}, {}},
      {"2026-03-04", "Rice", Value::array({spaced(100), spaced(99)}), {"Rice"},
       {spaced(100), spaced(99)}},
      {"2028-02-29", "Rice", " Peanuts , Tree Nut ", {"Rice"}, {"Peanuts", "Tree Nut"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    const Value menu = publish_menu(kCorp, c.date, "lunch", c.items, {.allergen_tags = c.tags});
    EXPECT_EQ(menu["items"], detail::list_value(c.stored_items));
    EXPECT_EQ(menu["allergen_tags"], detail::list_value(c.stored_tags));
    EXPECT_EQ(detail::wire_clean(raw_row("menus", kCorp, std::string(c.date) + "#lunch"),
                                 rowshape::kMenuFields),
              menu);
    std::vector<std::string> keys;
    for (const auto& [key, v] : menu.items()) keys.push_back(key);
    EXPECT_EQ(keys, std::vector<std::string>(rowshape::kMenuFields.begin(),
                                             rowshape::kMenuFields.end()));
  }
  EXPECT_EQ(stored_seq(kCorp, "MENU"), 5);
}

TEST_F(MenusTest, ARepublishKeepsIdAndCreationAndWritesAgain) {
  const Value first = publish_menu(kCorp, "2026-03-02", "lunch", "Rice,Peas",
                                   {.allergen_tags = "milk", .as_of = "2026-03-01T08:00:00Z"});
  const Value again =
      publish_menu(kCorp, "2026-03-02", "lunch", Value::array({"Soup", "Bread"}),
                   {.allergen_tags = Value::array({"Wheat"}), .as_of = "2026-03-01T09:00:00Z",
                    .actor_role = "director"});
  EXPECT_EQ(again["menu_id"], first["menu_id"]);
  EXPECT_EQ(again["created_at"], "2026-03-01T08:00:00.000000Z");
  EXPECT_EQ(again["updated_at"], "2026-03-01T09:00:00.000000Z");
  EXPECT_EQ(again["items"], Value::array({"Soup", "Bread"}));
  EXPECT_EQ(again["allergen_tags"], Value::array({"Wheat"}));
  EXPECT_EQ(stored_seq(kCorp, "MENU"), 1) << "the counter does not move";

  publish_menu(kCorp, "2026-03-02", "lunch", Value::array({"Soup", "Bread"}),
               {.allergen_tags = Value::array({"Wheat"}), .as_of = "2026-03-01T09:00:00Z"});
  const std::vector<Value> audit = audit_entries(kCorp);
  ASSERT_EQ(audit.size(), 3u) << "the same content is written again";
  EXPECT_EQ(audit[1]["entity_type"], "menu");
  EXPECT_EQ(audit[1]["entity_id"], first["menu_id"]);
  EXPECT_EQ(audit[1]["action"], "publish");
  EXPECT_EQ(audit[1]["actor_role"], "director");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event_type, "menu.publish");
  EXPECT_EQ(rows_of("menus", kCorp).size(), 1u);
}

TEST_F(MenusTest, ListsNewestFirstWithIdsAsBytes) {
  put_menu("2026-03-02", "lunch", Value::array(), "2026-01-05T00:00:00.000000Z", "MENU-10000");
  put_menu("2026-03-02", "breakfast", Value::array(), "2026-01-05T00:00:00.000000Z", "MENU-9999");
  put_menu("2026-03-03", "lunch", Value::array(), "2026-01-04T00:00:00.000000Z", "MENU-0001");
  put_menu("2026-03-04", "lunch", Value::array(), "2026-01-09T00:00:00.000000Z", "MENU-0002");
  const auto ids = [&](const MenuListOptions& opts) {
    std::vector<std::string> out;
    for (const Value& m : list_menus(kCorp, opts)) out.push_back(m["menu_id"]);
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids({}), (Ids{"MENU-0002", "MENU-9999", "MENU-10000", "MENU-0001"}));
  EXPECT_EQ(ids({.menu_date = "2026-03-02"}), (Ids{"MENU-9999", "MENU-10000"}));
  EXPECT_EQ(ids({.menu_date = "2026-03-02", .meal_type = "lunch"}), (Ids{"MENU-10000"}));
  EXPECT_EQ(ids({.meal_type = "  "}), Ids{}) << "a blank filter";
  EXPECT_EQ(ids({.as_of = "2026-01-05T00:00:00Z"}), (Ids{"MENU-9999", "MENU-10000", "MENU-0001"}));
  EXPECT_EQ(ids({.limit = nullptr, .offset = 3}), (Ids{"MENU-0001"}));
  EXPECT_EQ(ids({.limit = 1, .offset = 1}), (Ids{"MENU-9999"}));
  EXPECT_EQ(outcome([&] { list_menus(kCorp, {.limit = 501}); }), "value:invalid_limit");
  EXPECT_EQ(outcome([&] { list_menus(kCorp, {.offset = -1}); }), "value:invalid_offset");
  const Value first = list_menus(kCorp, {.limit = 1})[0];
  EXPECT_FALSE(first.contains("sk"));
  EXPECT_FALSE(first.contains("corp_id"));
}

TEST_F(MenusTest, TwoFirstPublishesAtOnceLeaveOneMenu) {
  std::vector<Value> made(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      made[i] = publish_menu(kCorp, "2026-03-02", "lunch",
                             Value::array({"Rice " + std::to_string(i), "Peas"}));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(made[0]["menu_id"], made[1]["menu_id"]);
  EXPECT_EQ(rows_of("menus", kCorp).size(), 1u);
  EXPECT_EQ(stored_seq(kCorp, "MENU"), 1);
  EXPECT_EQ(audit_entries(kCorp).size(), 2u);
}

}  // namespace
}  // namespace tby::nutrition
