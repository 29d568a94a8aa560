#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/children/children.h"
#include "app/children/children_test_support.h"
#include "app/lanewise/lanewise.h"
#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise {
namespace {

using children::testing_support::ChildrenStoreTest;
using children::testing_support::outcome;
using lanechart::kRouteGetChild;
using lanechart::kRouteListChildren;
using lanechart::kRouteRegisterChild;
using lanechart::kRouteSetChildLegalHold;

class ChildRoutesTest : public ChildrenStoreTest {
 protected:
  DispatchResult call(int route_no, const Value& body = Value::object(), const QueryMap& qs = {},
                      const std::string& id = "", const std::string& role = "owner") {
    PathParams params;
    if (!id.empty()) params["id"] = id;
    return dispatch(route_no, params, qs, body, role, "alpha-corp", headers);
  }
  Value value_of(const DispatchResult& result) { return std::get<Value>(result.value); }
  ListResult page_of(const DispatchResult& result) { return std::get<ListResult>(result.value); }

  std::vector<std::string> listed(const QueryMap& qs) {
    std::vector<std::string> ids;
    for (const Value& v : page_of(call(kRouteListChildren, Value::object(), qs)).items)
      ids.push_back(v["child_id"]);
    return ids;
  }

  Headers headers;
};

TEST_F(ChildRoutesTest, EveryChildRouteReachesItsOperationWithoutRegistration) {
  const Value made = value_of(call(kRouteRegisterChild,
                                   {{"first_name", "Alpha"},
                                    {"last_name", "Omega"},
                                    {"dob", "2024-03-05"},
                                    {"medical_notes", "asthma"},
                                    {"as_of", "2025-01-01T00:00:00Z"}},
                                   {}, "", "director"));
  EXPECT_EQ(made["child_id"], "CHD-0001");
  EXPECT_EQ(audit_entries("alpha-corp").back()["actor_role"], "director");
  EXPECT_EQ(made["gestational_weeks"], 40) << "the adapter's default";
  EXPECT_EQ(made["primary_language"], "en");
  EXPECT_EQ(made["created_at"], "2025-01-01T00:00:00.000000Z");

  const Value got = value_of(call(kRouteGetChild, Value::object(), {}, "CHD-0001", "viewer"));
  EXPECT_EQ(got["last_name"], "Omega");
  EXPECT_EQ(got["medical_notes"], "***") << "the role reaches the operation";

  const Value held =
      value_of(call(kRouteSetChildLegalHold,
                    {{"legal_hold", true}, {"reason", "court"}, {"as_of", "2025-02-01T00:00:00Z"}},
                    {}, "CHD-0001", "director"));
  EXPECT_EQ(held["legal_hold"], true);
  EXPECT_EQ(held["updated_at"], "2025-02-01T00:00:00.000000Z") << "the stamps reach it";
  EXPECT_EQ(audit_entries("alpha-corp").back()["actor_role"], "director");
  EXPECT_EQ(audit_entries("alpha-corp").back()["details"],
            "{\"legal_hold\": true, \"reason\": \"court\"}");

  const ListResult page = page_of(call(kRouteListChildren));
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0]["legal_hold"], true);
  EXPECT_EQ(page.items[0]["medical_notes"], "asthma");
  EXPECT_EQ(page.total, 1);
  const ListResult masked = page_of(call(kRouteListChildren, Value::object(), {}, "", "viewer"));
  ASSERT_EQ(masked.items.size(), 1u);
  EXPECT_EQ(masked.items[0]["medical_notes"], "***") << "the role reaches the list";
}

TEST_F(ChildRoutesTest, ListPagesEveryChildOfTheCorp) {
  // More children than the list operation's own page, written in batches.
  constexpr int kChildren = 201;
  Value requests = Value::array();
  for (int n = 1; n <= kChildren; ++n) {
    const std::string id = fmt::format("CHD-{:04}", n);
    Value row = {{"corp_id", "alpha-corp"}, {"sk", id}, {"child_id", id}};
    for (const char* field : {"first_name", "last_name", "dob"}) {
      const char* plain = std::string_view(field) == "dob" ? "2024-01-01" : "Many";
      row[field] = cloudhold::encrypt_pii(plain, children::field_aad("alpha-corp", id, field));
    }
    row["gestational_weeks"] = 40;
    row["created_at"] = row["updated_at"] = "2025-01-01T00:00:00.000000Z";
    requests.push_back({{"PutRequest", {{"Item", rowshape::from_plain(row)}}}});
    if (requests.size() == 25 || n == kChildren) {
      raw_ddb->call("BatchWriteItem",
                    {{"RequestItems", {{cloudhold::detail::table_name("children"), requests}}}});
      requests = Value::array();
    }
  }
  const ListResult page = page_of(call(kRouteListChildren, Value::object(), {{"limit", {"500"}}}));
  EXPECT_EQ(page.total, kChildren);
  ASSERT_EQ(page.items.size(), static_cast<std::size_t>(kChildren));
  EXPECT_EQ(page.items.front()["child_id"], "CHD-0201");
  EXPECT_EQ(page.items.back()["child_id"], "CHD-0001");
}

TEST_F(ChildRoutesTest, RouteNumbersOutsideTheAdapterAreUnknown) {
  const QueryMap qs;
  const PathParams params;
  const Value body = Value::object();
  for (int route_no : {14, 19, 2, 129}) {
    SCOPED_TRACE(route_no);
    const RouteRequest r{route_no, params, qs, body, "owner", "alpha-corp", "", "", nullptr};
    EXPECT_EQ(outcome([&] { detail::dispatch_children(r); }), "value:unknown_route");
  }
}

TEST_F(ChildRoutesTest, ATestAdapterStandsInForTheAreaUntilRemoved) {
  set_adapter_for_testing(Area::kChildren, [](const RouteRequest& r) -> RouteValue {
    return Value{{"stub", r.route_no}};
  });
  EXPECT_EQ(value_of(call(kRouteGetChild, Value::object(), {}, "CHD-0001")), (Value{{"stub", 17}}));
  set_adapter_for_testing(Area::kChildren, nullptr);
  EXPECT_EQ(outcome([&] { call(kRouteGetChild, Value::object(), {}, "CHD-0001"); }),
            "not_found:child_not_found");
}

TEST_F(ChildRoutesTest, RegistrationBodies) {
  struct Case {
    const char* name;
    Value body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"weeks as a JSON string of digits",
       {{"first_name", "A"}, {"last_name", "B"}, {"dob", "2024-01-01"}, {"gestational_weeks", "38"}},
       "value:invalid_child"},
      {"weeks as a float",
       {{"first_name", "A"}, {"last_name", "B"}, {"dob", "2024-01-01"}, {"gestational_weeks", 38.0}},
       "value:invalid_child"},
      {"first name null", {{"first_name", nullptr}, {"last_name", "B"}, {"dob", "2024-01-01"}},
       "value:invalid_child"},
      {"first name absent", {{"last_name", "B"}, {"dob", "2024-01-01"}}, "value:invalid_child"},
      {"dob a number", {{"first_name", "A"}, {"last_name", "B"}, {"dob", 20240101}},
       "value:invalid_child"},
      {"language not one word",
       {{"first_name", "A"}, {"last_name", "B"}, {"dob", "2024-01-01"}, {"primary_language", "e n"}},
       "bad:invalid_child"},
      {"language null",
       {{"first_name", "A"}, {"last_name", "B"}, {"dob", "2024-01-01"}, {"primary_language", nullptr}},
       "bad:invalid_child"},
      {"notes null",
       {{"first_name", "A"}, {"last_name", "B"}, {"dob", "2024-01-01"}, {"medical_notes", nullptr}},
       "ok"},
      {"unknown key", {{"first_name", "A"}, {"nickname", "B"}}, "bad:unknown_field"},
      {"body not a map", Value::array({1}), "value:invalid_child"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { call(kRouteRegisterChild, c.body); }), c.expected);
  }
  EXPECT_EQ(stored_seq("alpha-corp", "CHD"), 1) << "only the accepted one";
}

TEST_F(ChildRoutesTest, RegistrationReplayReturnsTheFirstChild) {
  const Value first = value_of(call(kRouteRegisterChild, {{"first_name", "Alpha"},
                                                          {"last_name", "Omega"},
                                                          {"dob", "2024-03-05"},
                                                          {"gestational_weeks", 39}}));
  const Value again = value_of(call(kRouteRegisterChild, {{"first_name", "ALPHA"},
                                                          {"last_name", "omega"},
                                                          {"dob", "2024-03-05"},
                                                          {"gestational_weeks", 30}}));
  EXPECT_EQ(again, first);
  EXPECT_EQ(again["gestational_weeks"], 39);
}

TEST_F(ChildRoutesTest, OneChildAndItsLegalHold) {
  call(kRouteRegisterChild, {{"first_name", "Alpha"},
                             {"last_name", "Omega"},
                             {"dob", "2024-03-05"},
                             {"as_of", "2025-01-01T00:00:00Z"}});
  call(kRouteSetChildLegalHold, {{"legal_hold", true}}, {}, "CHD-0001");
  struct Case {
    const char* name;
    int route_no;
    Value body;
    QueryMap qs;
    std::string id, role;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unknown child",
       kRouteGetChild,
       Value::object(),
       {},
       "CHD-0999",
       "owner",
       "not_found:child_not_found"},
      {"before its creation",
       kRouteGetChild,
       Value::object(),
       {{"as_of", {"2024-12-31T00:00:00Z"}}},
       "CHD-0001",
       "owner",
       "not_found:child_not_found"},
      {"hold null",
       kRouteSetChildLegalHold,
       {{"legal_hold", nullptr}},
       {},
       "CHD-0001",
       "owner",
       "value:invalid_child"},
      {"hold as text",
       kRouteSetChildLegalHold,
       {{"legal_hold", "false"}},
       {},
       "CHD-0001",
       "owner",
       "value:invalid_child"},
      {"hold by a teacher",
       kRouteSetChildLegalHold,
       {{"legal_hold", false}},
       {},
       "CHD-0001",
       "teacher",
       "permission:insufficient_role"},
      {"hold of an unknown child",
       kRouteSetChildLegalHold,
       Value::object(),
       {},
       "CHD-0999",
       "owner",
       "not_found:child_not_found"},
      {"hold with an unknown key",
       kRouteSetChildLegalHold,
       {{"hold", true}},
       {},
       "CHD-0001",
       "owner",
       "bad:unknown_field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { call(c.route_no, c.body, c.qs, c.id, c.role); }), c.expected);
  }
  EXPECT_EQ(value_of(call(kRouteGetChild, Value::object(), {}, "CHD-0001"))["legal_hold"], true);
  // Without legal_hold the hold is cleared.
  EXPECT_EQ(value_of(call(kRouteSetChildLegalHold, Value::object(), {}, "CHD-0001"))["legal_hold"],
            false);
  EXPECT_EQ(raw_row("children", "alpha-corp", "CHD-0001")["legal_hold"], false);
}

TEST_F(ChildRoutesTest, ListQueries) {
  for (const auto& [first, last, as_of] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Alpha", "Omega", "2025-01-01T00:00:00Z"},
           {"Bea", "Megan", "2025-06-01T00:00:00Z"},
           {"Cy", "Smith", "2025-07-01T00:00:00Z"}}) {
    call(kRouteRegisterChild,
         {{"first_name", first}, {"last_name", last}, {"dob", "2024-01-01"}, {"as_of", as_of}});
  }
  call(kRouteSetChildLegalHold, {{"legal_hold", true}}, {}, "CHD-0003");
  // A record written without the status counts as active in its view.
  Value bare = raw_row("children", "alpha-corp", "CHD-0001");
  bare.erase("erasure_status");
  raw_put("children", bare);
  struct Case {
    const char* name;
    QueryMap qs;
    std::string expected;  // ids joined by ",", or the error
  };
  const std::vector<Case> cases = {
      {"all, newest first", {}, "CHD-0003,CHD-0002,CHD-0001"},
      {"two letters in any case", {{"last_name", {"EG"}}}, "CHD-0002,CHD-0001"},
      {"blank last name", {{"last_name", {"  "}}}, ""},
      {"empty last name is no filter", {{"last_name", {""}}}, "CHD-0003,CHD-0002,CHD-0001"},
      {"exact erasure status", {{"erasure_status", {"active"}}}, "CHD-0003,CHD-0002,CHD-0001"},
      {"erasure status of no child", {{"erasure_status", {"restricted"}}}, ""},
      {"held", {{"legal_hold", {"true"}}}, "CHD-0003"},
      {"not held, any letter case", {{"legal_hold", {"FALSE"}}}, "CHD-0002,CHD-0001"},
      {"hold yes", {{"legal_hold", {"yes"}}}, "bad:invalid_request"},
      {"hold blank", {{"legal_hold", {""}}}, "bad:invalid_request"},
      {"as_of in the past", {{"as_of", {"2025-06-15T00:00:00Z"}}}, "CHD-0002,CHD-0001"},
      {"as_known_at in the past", {{"as_known_at", {"2025-02-01T00:00:00Z"}}}, "CHD-0001"},
      {"bad as_of", {{"as_of", {"June"}}}, "value:invalid_as_of"},
      {"limit 0", {{"limit", {"0"}}}, "bad:invalid_limit"},
      {"offset -1", {{"offset", {"-1"}}}, "bad:invalid_offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    const std::string result = outcome([&] {
      for (const std::string& id : listed(c.qs)) got += (got.empty() ? "" : ",") + id;
    });
    EXPECT_EQ(result == "ok" ? got : result, c.expected);
  }

  const ListResult page =
      page_of(call(kRouteListChildren, Value::object(), {{"limit", {"1"}}, {"offset", {"1"}}}));
  EXPECT_EQ(page.total, 3);
  EXPECT_EQ(page.limit, 1);
  EXPECT_EQ(page.offset, 1);
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0]["child_id"], "CHD-0002");
  const ListResult blank =
      page_of(call(kRouteListChildren, Value::object(), {{"last_name", {" "}}}));
  EXPECT_EQ(blank.total, 0);
}

}  // namespace
}  // namespace tby::lanewise
