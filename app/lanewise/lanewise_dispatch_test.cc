#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/lanewise/lanewise.h"
#include "app/lanewise/lanewise_internal.h"
#include "tests/support/outcome.h"

namespace tby::lanewise {
namespace {

// What the test adapter saw of its last call.
struct Seen {
  int calls = 0;
  int route_no = 0;
  std::string id, role, corp, as_of, as_known_at;
  bool had_headers = false;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Area area : {Area::kFamilies, Area::kChildren, Area::kStaff, Area::kBilling,
                      Area::kCommsCompliancePortal}) {
      set_adapter_for_testing(area, [this, area](const RouteRequest& r) -> RouteValue {
        ++seen.calls;
        seen.route_no = r.route_no;
        auto id = r.params.find("id");
        seen.id = id == r.params.end() ? "" : id->second;
        seen.role = r.role;
        seen.corp = r.corp_id;
        seen.as_of = r.as_of;
        seen.as_known_at = r.as_known_at;
        seen.had_headers = r.headers != nullptr;
        if (area == Area::kStaff && r.route_no == 39) {
          detail::assert_optional_body_id(r.body, "staff_id", seen.id, detail::stf_id_re,
                                          "invalid_clearance");
        }
        if (area == Area::kBilling && r.route_no == 96) {
          detail::assert_optional_body_id(r.body, "invoice_id", seen.id, detail::inv_id_re,
                                          "invalid_payment");
        }
        if (r.route_no == 2) return ListResult{{Value{{"n", 1}}}, 1, 200, 0};
        return Value{{"route", r.route_no}};
      });
    }
  }
  void TearDown() override {
    for (int a = 0; a <= static_cast<int>(Area::kCommsCompliancePortal); ++a) {
      set_adapter_for_testing(static_cast<Area>(a), nullptr);
    }
  }

  // The outcome of dispatching: "ok", "bad:<code>" or "value:<code>".
  std::string run(int route_no, const Value& body, const QueryMap& qs = {},
                  PathParams params = {}) {
    return tby::testing::outcome(
        [&] { dispatch(route_no, params, qs, body, "owner", "alpha-corp", headers); });
  }

  Seen seen;
  Headers headers = {{"X-Access-Key", "key-1"}};
};

TEST_F(DispatchTest, BodyChecksInOrder) {
  struct Case {
    const char* name;
    int route_no;
    Value body;
    QueryMap qs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"only a stamp on an empty key set", 5, {{"as_of", "2026-01-01T00:00:00Z"}}, {}, "ok"},
      {"other key on an empty key set", 5, {{"name", "x"}}, {}, "bad:unknown_field"},
      {"keys are case-sensitive", 16, {{"First_name", "x"}}, {}, "bad:unknown_field"},
      {"GET route takes any key", 17, {{"anything", 1}}, {}, "ok"},
      {"unknown key before bad stamp", 3, {{"nope", 1}, {"as_of", "x"}}, {}, "bad:unknown_field"},
      {"null guardian counts as present", 46, {{"guardian_id", nullptr}}, {},
       "bad:pickup_not_authorized"},
      {"first field in table order", 46, {{"pass_code", ""}, {"pickup_pin", "1 2"}}, {},
       "bad:invalid_pickup_pin"},
      {"client event id", 46, {{"client_event_id", "a b"}}, {}, "bad:invalid_attendance"},
      {"number is no word", 16, {{"primary_language", 7}}, {}, "bad:invalid_child"},
      {"no-break space", 7, {{"phone", "555\u00a01"}}, {}, "bad:invalid_guardian"},
      {"zero width space passes", 7, {{"phone", "555\u200b1"}}, {}, "ok"},
      {"one-word before stamp", 46, {{"pickup_pin", " "}, {"as_of", "bad"}}, {},
       "bad:invalid_pickup_pin"},
      {"bad body stamp", 7, {{"as_of", nullptr}}, {}, "bad:invalid_as_of"},
      {"bad query stamp", 3, Value::object(), {{"as_of", {"x"}}}, "value:invalid_as_of"},
      {"body not a map", 16, Value::array({1}), {}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = seen.calls;
    EXPECT_EQ(run(c.route_no, c.body, c.qs), c.expected);
    EXPECT_EQ(seen.calls - before, c.expected == "ok" ? 1 : 0) << "adapter reached";
  }
}

TEST_F(DispatchTest, HandOverCarriesRequestAndStamps) {
  const PathParams params = {{"id", "CHD-0001"}};
  const QueryMap qs = {{"as_known_at", {"2026-02-01T00:00:00+01:00"}}};
  const Value body = {{"as_of", "2026-01-01T00:00:00Z"}};
  DispatchResult result = dispatch(17, params, qs, body, "viewer", "beta-corp", headers);
  EXPECT_EQ(seen.route_no, 17);
  EXPECT_EQ(seen.id, "CHD-0001");
  EXPECT_EQ(seen.role, "viewer");
  EXPECT_EQ(seen.corp, "beta-corp");
  EXPECT_EQ(seen.as_of, "2026-01-01T00:00:00Z");
  EXPECT_EQ(seen.as_known_at, "2026-02-01T00:00:00+01:00");
  EXPECT_FALSE(seen.had_headers);
  EXPECT_EQ(result.as_of, seen.as_of);
  EXPECT_EQ(std::get<Value>(result.value), (Value{{"route", 17}}));

  result = dispatch(2, {}, {}, Value::object(), "owner", "alpha-corp", headers);
  ASSERT_TRUE(std::holds_alternative<ListResult>(result.value));
  EXPECT_EQ(std::get<ListResult>(result.value).total, 1);
  EXPECT_EQ(result.as_of, "");

  dispatch(129, {}, {}, Value::object(), "owner", "alpha-corp", headers);
  EXPECT_TRUE(seen.had_headers);
}

TEST_F(DispatchTest, UnservedNumbersAndMissingAdaptersAreUnknownRoutes) {
  for (int route_no : {1, 0, -3, 84, 85, 130, 1000}) {
    SCOPED_TRACE(route_no);
    EXPECT_EQ(run(route_no, Value::object()), "value:unknown_route");
  }
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(run(84, {{"as_of", 5}}), "bad:invalid_as_of") << "stamps come before the hand-over";
}

TEST(RangeTable, BoundsPickTheArea) {
  const std::vector<std::pair<int, Area>> cases = {
      {-1, Area::kFamilies},        {2, Area::kFamilies},         {14, Area::kFamilies},
      {15, Area::kChildren},        {18, Area::kChildren},        {19, Area::kEnrollment},
      {33, Area::kEnrollment},      {34, Area::kStaff},           {44, Area::kStaff},
      {45, Area::kAttendanceCare},  {65, Area::kAttendanceCare},  {66, Area::kHealth},
      {80, Area::kHealth},          {81, Area::kLearning},        {89, Area::kLearning},
      {90, Area::kBilling},         {102, Area::kBilling},        {103, Area::kNutrition},
      {109, Area::kNutrition},      {110, Area::kCommsCompliancePortal},
      {129, Area::kCommsCompliancePortal}, {500, Area::kCommsCompliancePortal},
  };
  for (const auto& [route_no, area] : cases) {
    EXPECT_EQ(area_for_route(route_no), area) << route_no;
  }
}

TEST_F(DispatchTest, OptionalBodyIdMustEqualThePathId) {
  struct Case {
    const char* name;
    int route_no;
    const char* path_id;
    Value body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"absent is not checked", 39, "STF-0001", Value::object(), "ok"},
      {"equal", 39, "STF-0001", {{"staff_id", "STF-0001"}}, "ok"},
      {"five digits", 39, "STF-10000", {{"staff_id", "STF-10000"}}, "ok"},
      {"other staff", 39, "STF-0001", {{"staff_id", "STF-0002"}}, "bad:invalid_clearance"},
      {"not an id", 39, "STF-0001", {{"staff_id", "STF-1"}}, "value:invalid_clearance"},
      {"trailing newline", 39, "STF-0001", {{"staff_id", "STF-0001\n"}},
       "value:invalid_clearance"},
      {"null", 39, "STF-0001", {{"staff_id", nullptr}}, "value:invalid_clearance"},
      {"other invoice", 96, "INV-0001", {{"invoice_id", "INV-0009"}}, "bad:invalid_payment"},
      {"staff id on invoice", 96, "INV-0001", {{"invoice_id", "STF-0001"}},
       "value:invalid_payment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.route_no, c.body, {}, {{"id", c.path_id}}), c.expected);
  }
}

}  // namespace
}  // namespace tby::lanewise
