#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/compliance/compliance.h"
#include "app/compliance/compliance_test_support.h"
#include "app/lanewise/lanewise.h"
#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise {
namespace {

using compliance::testing_support::kCorp;
using compliance::testing_support::outcome;

// The adapter's own decisions, reached through dispatch without the front
// end (whose preconditions would answer some of them first).
class ComplianceRoutesTest : public compliance::testing_support::ComplianceStoreTest {
 protected:
  DispatchResult call(int route_no, const QueryMap& qs = {}, const Value& body = Value::object(),
                      const std::string& role = "owner") {
    return dispatch(route_no, {}, qs, body, role, kCorp, headers);
  }
  ListResult page(int route_no, const QueryMap& qs) {
    return std::get<ListResult>(call(route_no, qs).value);
  }
  Headers headers;
};

TEST_F(ComplianceRoutesTest, FullListPagesCutTheOperationsList) {
  for (const char* due : {"2026-03-01T", "2026-03-02T", "2026-03-03T"}) {
    call(lanechart::kRouteScheduleActivity, {{"as_of", {"2026-01-01T00:00:00Z"}}},
         {{"kind", "follow_up"}, {"summary", "Due soon"}, {"due_at", due}});
  }
  const QueryMap at = {{"as_of", {"2026-03-05T00:00:00Z"}}};
  QueryMap cut = at;
  cut["limit"] = {"2"};
  cut["offset"] = {"1"};
  const ListResult second = page(lanechart::kRouteDueActivities, cut);
  EXPECT_EQ(second.total, 3);
  ASSERT_EQ(second.items.size(), 2u);
  EXPECT_EQ(second.items[0]["due_at"], "2026-03-02T00:00:00.000000Z");
  QueryMap past = at;
  past["offset"] = {"9"};
  const ListResult beyond = page(lanechart::kRouteDueActivities, past);
  EXPECT_EQ(beyond.total, 3);
  EXPECT_TRUE(beyond.items.empty());
  // The alert feed's page: no visibility step or filter of the list pipeline.
  QueryMap alerts = {{"as_of", {"2026-03-05T00:00:00Z"}}, {"window_days", {"30"}},
                     {"status", {"x"}}};
  EXPECT_EQ(page(lanechart::kRouteComplianceAlerts, alerts).total, 0);
}

TEST_F(ComplianceRoutesTest, RequiredAsOfAndTheWindow) {
  struct Case {
    int route;
    QueryMap qs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {lanechart::kRouteDueActivities, {}, "bad:missing_as_of"},
      // A blank one is refused by the dispatch core before the route reads it.
      {lanechart::kRouteDueActivities, {{"as_of", {"  "}}}, "bad:invalid_as_of"},
      {lanechart::kRouteInspectionBinder, {}, "bad:missing_as_of"},
      {lanechart::kRouteComplianceAlerts, {{"as_of", {"soon"}}, {"window_days", {"x"}}},
       "value:invalid_as_of"},
      {lanechart::kRouteComplianceAlerts,
       {{"as_of", {"2026-03-01T00:00:00Z"}}, {"window_days", {"week"}}},
       "bad:invalid_alert_window"},
      {lanechart::kRouteComplianceAlerts,
       {{"as_of", {"2026-03-01T00:00:00Z"}}, {"window_days", {""}}}, "bad:invalid_alert_window"},
      {lanechart::kRouteComplianceAlerts,
       {{"as_of", {"2026-03-01T00:00:00Z"}}, {"window_days", {"366"}}},
       "value:invalid_alert_window"},
      {lanechart::kRouteComplianceAlerts, {{"as_of", {"2026-03-01T00:00:00Z"}}}, "ok"},
      {lanechart::kRouteDueActivities, {{"as_of", {"2026-03-01T00:00:00Z"}}, {"limit", {"0"}}},
       "bad:invalid_limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    EXPECT_EQ(outcome([&] { call(c.route, c.qs); }), c.expected);
  }
}

TEST_F(ComplianceRoutesTest, ScheduleDefaultsToEmptyReferences) {
  const Value made = std::get<Value>(
      call(lanechart::kRouteScheduleActivity, {},
           {{"kind", "follow_up"}, {"summary", "No refs"}, {"due_at", "2026-03-01T"}},
           "teacher")
          .value);
  for (const char* field : {"child_id", "staff_id", "enrollment_id", "incident_id"}) {
    EXPECT_EQ(made[field], "");
  }
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteScheduleActivity, {},
                   {{"kind", "follow_up"}, {"summary", "Null ref"}, {"due_at", "2026-03-01T"},
                    {"child_id", 5}});
            }),
            "bad:invalid_activity")
      << "the one-word check of the dispatch core";
}

}  // namespace
}  // namespace tby::lanewise
