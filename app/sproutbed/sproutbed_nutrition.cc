// Kitchen, message and compliance rows of the demo corp, then its audit
// chain: two menus, two meals served (one with a peanut-free substitution),
// two in-range temperature readings, a message each way, three open
// activities and two erasure requests (one blocked by the legal hold).
#include <array>
#include <string>
#include <string_view>

#include "app/rowshape/rowshape.h"
#include "app/sproutbed/sproutbed_internal.h"

namespace tby::sproutbed::detail {
namespace {

// Menus are keyed by date and meal, the key the kitchen looks a menu up by.
std::string menu_sk(const Value& row) {
  return row["menu_date"].get<std::string>() + "#" + row["meal_type"].get<std::string>();
}

// One service per child, date and meal: the key refuses a second one.
std::string meal_sk(const Value& row) {
  return row["child_id"].get<std::string>() + "#" + row["service_date"].get<std::string>() + "#" +
         row["meal_type"].get<std::string>();
}

Value activity_row(std::string_view id, std::string_view kind, std::string_view summary,
                   std::string_view child, std::string_view staff, std::string_view due_at,
                   std::string_view stamp) {
  return rowshape::make_row(rowshape::kActivityFields, {id, kind, summary, due_at, child, staff,
                                                        "", "", "open", "", "", "", stamp, stamp});
}

}  // namespace

void seed_nutrition_and_compliance(const SeedContext& ctx) {
  const std::string menus = table_for(ctx.tables, "menus");
  for (const Value& row :
       {rowshape::make_row(rowshape::kMenuFields, {"MENU-0001", "2026-01-23", "lunch",
                                                   Value::array({"Turkey Pasta", "Steamed Peas",
                                                                 "Apple Slices", "Whole Milk"}),
                                                   Value::array({"wheat", "milk"}), kT12, kT12}),
        rowshape::make_row(rowshape::kMenuFields, {"MENU-0002", "2026-01-24", "breakfast",
                                                   Value::array({"Oatmeal", "Banana", "Milk"}),
                                                   Value::array({"milk"}), kT11, kT11})}) {
    put_if_absent(ctx.ddb, menus, menu_sk(row), row);
  }

  const std::string meals = table_for(ctx.tables, "meals_served");
  for (const Value& row :
       {rowshape::make_row(rowshape::kMealServedFields,
                           {"MEAL-0001", "CHD-0001", "2026-01-23", "breakfast",
                            Value::array({"Oatmeal", "Banana", "Milk"}), "", kT12}),
        rowshape::make_row(rowshape::kMealServedFields,
                           {"MEAL-0002", "CHD-0002", "2026-01-22", "am_snack",
                            Value::array({"Apple Slices", "Whole Grain Crackers"}),
                            "Peanut-free prep table", kT11})}) {
    put_if_absent(ctx.ddb, meals, meal_sk(row), row);
  }

  const std::string haccp = table_for(ctx.tables, "haccp_logs");
  put_row(ctx, haccp,
          rowshape::make_row(rowshape::kHaccpLogFields, {"HACCP-0001", "fridge", "Main-Fridge-1",
                                                         380, false, "STF-0001", "", kT12}));
  put_row(
      ctx, haccp,
      rowshape::make_row(rowshape::kHaccpLogFields, {"HACCP-0002", "freezer", "Walk-In-Freezer-1",
                                                     -20, false, "STF-0002", "", kT11}));

  const std::string messages = table_for(ctx.tables, "messages");
  put_row(ctx, messages,
          rowshape::make_row(rowshape::kMessageFields,
                             {"MSG-0001", "CHD-0001", "HH-0001", "GUARD-0001", "guardian",
                              "GUARD-0001", "Dropped off extra sleepers in cubby.", kT12}));
  put_row(ctx, messages,
          rowshape::make_row(rowshape::kMessageFields,
                             {"MSG-0002", "CHD-0002", "HH-0002", "GUARD-0002", "staff", "STF-0001",
                              "EpiPen batch verified with nurse.", kT11}));

  // Due times without fraction digits, as the compliance writer takes them in.
  const std::string activities = table_for(ctx.tables, "activities");
  put_row(ctx, activities,
          activity_row("ACT-0001", "follow_up", "Nurse follow-up on playground scrape", "CHD-0001",
                       "STF-0003", "2026-02-20T09:00:00Z", kT12));
  put_row(ctx, activities,
          activity_row("ACT-0002", "clearance_renewal", "Verify annual CPR refresher roster", "",
                       "STF-0002", "2026-03-15T12:00:00Z", kT11));
  put_row(ctx, activities,
          activity_row("ACT-0003", "licensing_audit", "Quarterly allergen binder audit", "",
                       "STF-0001", "2026-01-12T16:00:00Z", kT10));

  const std::string erasures = table_for(ctx.tables, "erasure_requests");
  put_row(ctx, erasures,
          rowshape::make_row(rowshape::kErasureRequestFields,
                             {"ERAS-0001", "CHD-0002", "seed-subject-chd-0002", "GUARD-0002",
                              "Transfer archive closure", "blocked_retention",
                              Value::array({"legal_hold"}), "", kT11, kT11}));
  put_row(ctx, erasures,
          rowshape::make_row(
              rowshape::kErasureRequestFields,
              {"ERAS-0002", "CHD-0004", "seed-subject-chd-0004", "GUARD-0001",
               "Parent archive request", "pending_review", Value::array(), "", kT12, kT12}));

  seed_audit_chain(ctx.ddb, table_for(ctx.tables, "audit_logs"));
}

}  // namespace tby::sproutbed::detail
