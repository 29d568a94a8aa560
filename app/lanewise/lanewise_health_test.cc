// The health adapter's own rules; the routes themselves are driven over HTTP
// in tests/api_health.
#include <gtest/gtest.h>

#include "app/lanewise/lanewise_internal.h"
#include "tests/support/outcome.h"

namespace tby::lanewise::detail {
namespace {

using tby::testing::outcome;

TEST(HealthAdapter, NumbersItDoesNotOwnAreUnknownRoutes) {
  const PathParams params;
  const QueryMap qs;
  const Value body = Value::object();
  for (int route_no : {65, 81, 84, 0, 200}) {
    const RouteRequest r{route_no, params, qs, body, "owner", "alpha-corp", "", "", nullptr};
    EXPECT_EQ(outcome([&] { dispatch_health(r); }), "value:unknown_route") << route_no;
  }
}

}  // namespace
}  // namespace tby::lanewise::detail
