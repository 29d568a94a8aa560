#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/lanewise/lanewise.h"
#include "app/lanewise/lanewise_internal.h"
#include "app/portal/portal_test_support.h"

namespace tby::lanewise {
namespace {

using lanechart::kRoutePortalChildren;
using lanechart::kRoutePortalDailyDigest;
using lanechart::kRoutePortalIncidents;
using lanechart::kRoutePortalInvoices;
using lanechart::kRoutePortalMessages;
using portal::testing::joined;
using portal::testing::kKey1;
using portal::testing::kKey2;
using tby::testing::outcome;

constexpr std::string_view kDenied = "permission:guardian_access_denied";

TEST(ExtractPortalKey, OnlyTheAccessKeyHeaderCarriesTheKey) {
  struct Case {
    const char* name;
    Headers headers;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the header", {{"X-Access-Key", "key-1"}}, "key-1"},
      {"beside a bearer value", {{"X-Access-Key", "key-1"}, {"Authorization", "Bearer key-2"}},
       "key-1"},
      {"trimmed", {{"X-Access-Key", " \tkey-1  "}}, "key-1"},
      {"name in lower case", {{"x-access-key", "key-1"}}, "key-1"},
      {"name in capitals", {{"X-ACCESS-KEY", "key-1"}}, "key-1"},
      {"blanks beside a bearer value", {{"X-Access-Key", "   "}, {"Authorization", "bearer key-2"}},
       ""},
      {"a bearer value alone", {{"Authorization", "Bearer key-2"}}, ""},
      {"a bearer value in capitals", {{"AUTHORIZATION", "BEARER key-2"}}, ""},
      {"another scheme", {{"Authorization", "Basic a2V5LTI6"}}, ""},
      {"no headers", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::extract_portal_key(c.headers), c.expected) << c.name;
  }
}

class PortalRoutesTest : public portal::testing::PortalTest {
 protected:
  RouteValue call(int route_no, QueryMap qs, const Headers& headers) {
    return dispatch(route_no, {}, qs, Value::object(), "portal", "alpha-corp", headers).value;
  }
  // A request of GUARD-0001 with its key and `extra` query keys.
  RouteValue as_guardian1(int route_no, QueryMap extra = {}) {
    extra.emplace("guardian_id", std::vector<std::string>{"GUARD-0001"});
    return call(route_no, extra, {{"x-access-key", kKey1}});
  }
  static ListResult page(const RouteValue& v) { return std::get<ListResult>(v); }
};

TEST_F(PortalRoutesTest, EachRouteReachesItsOperationForTheNamedGuardian) {
  EXPECT_EQ(joined(page(as_guardian1(kRoutePortalChildren)).items, "child_id"),
            "CHD-0001,CHD-0004");
  EXPECT_EQ(joined(page(as_guardian1(kRoutePortalIncidents)).items, "incident_id"), "INC-0001");
  EXPECT_EQ(joined(page(as_guardian1(kRoutePortalInvoices)).items, "invoice_id"), "INV-0001");
  EXPECT_EQ(joined(page(as_guardian1(kRoutePortalMessages)).items, "message_id"), "MSG-0001");
  EXPECT_EQ(
      page(as_guardian1(kRoutePortalMessages, {{"child_id", {"CHD-0004"}}})).items.size(), 0u);

  // The digest is not paged, whatever the query says.
  const RouteValue digest =
      as_guardian1(kRoutePortalDailyDigest, {{"child_id", {"CHD-0004"}},
                                             {"service_date", {"2026-01-12"}},
                                             {"limit", {"0"}},
                                             {"offset", {"9"}}});
  ASSERT_TRUE(std::holds_alternative<Value>(digest));
  EXPECT_EQ(std::get<Value>(digest)["service_date"], "2026-01-12");
  EXPECT_EQ(std::get<Value>(digest)["child_id"], "CHD-0004");
}

TEST_F(PortalRoutesTest, FullListPagesCutTheWholeList) {
  struct Case {
    const char* limit;
    const char* offset;
    std::string ids;
  };
  for (const Case& c : std::vector<Case>{{"1", "0", "CHD-0001"},
                                         {"1", "1", "CHD-0004"},
                                         {"500", "2", ""},
                                         {"5", "99999999999999999999999", ""}}) {
    SCOPED_TRACE(std::string(c.limit) + "/" + c.offset);
    const ListResult p =
        page(as_guardian1(kRoutePortalChildren, {{"limit", {c.limit}}, {"offset", {c.offset}}}));
    EXPECT_EQ(joined(p.items, "child_id"), c.ids);
    EXPECT_EQ(p.total, 2);
    EXPECT_EQ(p.limit, std::stoll(c.limit));
  }
}

TEST_F(PortalRoutesTest, TheKeyIsCheckedBeforeThePageAndAfterTheStamps) {
  struct Case {
    const char* name;
    QueryMap qs;
    Headers headers;
    std::string expected;
  };
  const QueryMap guardian1 = {{"guardian_id", {"GUARD-0001"}}};
  const Headers key1 = {{"X-Access-Key", kKey1}};
  const std::vector<Case> cases = {
      {"bad limit, good key", {{"guardian_id", {"GUARD-0001"}}, {"limit", {"0"}}}, key1,
       "bad:invalid_limit"},
      {"bad limit, bad key", {{"guardian_id", {"GUARD-0001"}}, {"limit", {"0"}}},
       {{"X-Access-Key", kKey2}}, std::string(kDenied)},
      {"bad offset, good key", {{"guardian_id", {"GUARD-0001"}}, {"offset", {"-1"}}}, key1,
       "bad:invalid_offset"},
      {"no guardian id", {}, key1, std::string(kDenied)},
      {"no key", guardian1, {}, std::string(kDenied)},
      {"the key as a bearer value", guardian1, {{"Authorization", std::string("Bearer ") + kKey1}},
       std::string(kDenied)},
      {"bad as_of, bad key", {{"guardian_id", {"GUARD-0001"}}, {"as_of", {"soon"}}},
       {{"X-Access-Key", kKey2}}, "value:invalid_as_of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int route : {kRoutePortalChildren, kRoutePortalIncidents, kRoutePortalInvoices,
                      kRoutePortalMessages}) {
      EXPECT_EQ(outcome([&] { call(route, c.qs, c.headers); }), c.expected) << route;
    }
  }
  // Only the first good key ran scrypt; no refused key reached it.
  EXPECT_EQ(portal::detail::scrypt_stats().runs, 1);
}

}  // namespace
}  // namespace tby::lanewise
