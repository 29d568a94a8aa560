#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/comms/comms.h"
#include "app/lanewise/lanewise.h"
#include "app/lanewise/lanewise_internal.h"
#include "tests/support/module_store_test.h"
#include "tests/support/nimbrel_clients.h"

namespace tby::lanewise {
namespace {

using tby::testing::outcome;

constexpr const char* kCorp = "alpha-corp";

// The adapter's own choices, reached through dispatch without the front end.
class CommsRoutesTest : public tby::testing::ModuleStoreTest {
 protected:
  DispatchResult call(int route_no, const Value& body = Value::object(), const QueryMap& qs = {},
                      const PathParams& params = {}) {
    return dispatch(route_no, params, qs, body, "teacher", kCorp, headers);
  }
  std::int64_t reads() {
    return tby::testing::served_calls(nimbrel, "dynamodb", "GetItem") +
           tby::testing::served_calls(nimbrel, "dynamodb", "Query");
  }
  Headers headers;
};

TEST_F(CommsRoutesTest, RefusalsMadeBeforeTheOperationReadNothing) {
  struct Case {
    const char* name;
    int route;
    Value body;
    QueryMap qs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Even for a child that does not exist: the claim is refused first.
      {"a guardian sender", lanechart::kRouteSendMessage,
       {{"child_id", "CHD-0404"}, {"household_id", "HH-0404"}, {"sender_kind", "guardian"},
        {"sender_id", "GUARD-0001"}, {"body", "Hello"}},
       {}, "permission:guardian_access_denied"},
      {"an unknown sender kind", lanechart::kRouteListMessages, Value::object(),
       {{"sender_kind", {"parent"}}}, "value:invalid_message"},
      {"a sender kind of blanks", lanechart::kRouteListMessages, Value::object(),
       {{"sender_kind", {"  "}}}, "value:invalid_message"},
  };
  const std::int64_t before = reads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { call(c.route, c.body, c.qs); }), c.expected);
  }
  EXPECT_EQ(reads(), before);
}

TEST_F(CommsRoutesTest, TheDigestTakesTheQuerysDate) {
  raw_put("children", {{"corp_id", kCorp}, {"sk", "CHD-0001"}, {"child_id", "CHD-0001"},
                       {"created_at", "2026-01-01T00:00:00.000000Z"}});
  const DispatchResult got = call(lanechart::kRouteDailyCareDigest, Value::object(),
                                  {{"service_date", {"2026-03-02", "2026-03-03"}}},
                                  {{"id", "CHD-0001"}});
  EXPECT_EQ(std::get<Value>(got.value)["service_date"], "2026-03-02");
  EXPECT_EQ(outcome([&] {
              call(lanechart::kRouteDailyCareDigest, Value::object(), {{"service_date", {"2026-03-32"}}},
                   {{"id", "CHD-0001"}});
            }),
            "value:invalid_message");
}

}  // namespace
}  // namespace tby::lanewise
