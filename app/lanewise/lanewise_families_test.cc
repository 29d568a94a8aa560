#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/households/households.h"
#include "app/households/households_test_support.h"
#include "app/lanechart/lanechart.h"
#include "app/lanewise/lanewise.h"
#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise {
namespace {

using households::testing_support::HouseholdsStoreTest;
using households::testing_support::kCorp;
using households::testing_support::outcome;

class FamilyRoutesTest : public HouseholdsStoreTest {
 protected:
  DispatchResult call(int route_no, const Value& body = Value::object(), const QueryMap& qs = {},
                      const std::string& id = "", const std::string& role = "owner") {
    PathParams params;
    if (!id.empty()) params["id"] = id;
    return dispatch(route_no, params, qs, body, role, kCorp, headers);
  }
  Value value_of(const DispatchResult& result) { return std::get<Value>(result.value); }
  ListResult page_of(const DispatchResult& result) { return std::get<ListResult>(result.value); }
  std::string run(int route_no, const Value& body, const QueryMap& qs = {},
                  const std::string& id = "", const std::string& role = "owner") {
    return outcome([&] { call(route_no, body, qs, id, role); });
  }
  std::vector<std::string> listed(int route_no, const QueryMap& qs, const std::string& field,
                                  const std::string& id = "") {
    std::vector<std::string> out;
    for (const Value& v : page_of(call(route_no, Value::object(), qs, id)).items) {
      out.push_back(v[field]);
    }
    return out;
  }

  Headers headers;
};

using Ids = std::vector<std::string>;

TEST_F(FamilyRoutesTest, HouseholdRoutes) {
  const Value made = value_of(call(lanechart::kRouteCreateHousehold, {{"name", "Maple Court"}, {"as_of", "2026-01-01T00:00:00Z"}},
                                   {}, "", "teacher"));
  EXPECT_EQ(made["household_id"], "HH-0001");
  EXPECT_EQ(made["street_address"], "") << "the adapter's default";
  EXPECT_EQ(audit_entries().back()["actor_role"], "teacher");
  call(lanechart::kRouteCreateHousehold, {{"name", "Birch End"}, {"street_address", "2 Birch"}});
  put_invoice("INV-0001", guardian_id("Ann", "1111", "HH-0002"), 300);

  EXPECT_EQ(value_of(call(lanechart::kRouteGetHousehold, {}, {}, "HH-0002"))["open_balance_cents"], 300);
  EXPECT_EQ(run(lanechart::kRouteGetHousehold, {}, {}, "HH-0404"), "not_found:household_not_found");
  EXPECT_EQ(run(lanechart::kRouteGetHousehold, {}, {{"as_of", {"2025-12-01T00:00:00Z"}}}, "HH-0001"),
            "not_found:household_not_found");

  EXPECT_EQ(listed(lanechart::kRouteListHouseholds, {}, "household_id"), (Ids{"HH-0002", "HH-0001"}));
  EXPECT_EQ(listed(lanechart::kRouteListHouseholds, {{"name", {"maple"}}}, "household_id"), (Ids{"HH-0001"}));
  EXPECT_EQ(listed(lanechart::kRouteListHouseholds, {{"open_balance_cents", {"0"}}}, "household_id"), (Ids{"HH-0001"}));
  EXPECT_EQ(listed(lanechart::kRouteListHouseholds, {{"open_balance_cents", {"300"}}}, "household_id"), (Ids{"HH-0002"}));
  EXPECT_EQ(run(lanechart::kRouteListHouseholds, {}, {{"open_balance_cents", {" "}}}), "bad:invalid_request");
  const ListResult page = page_of(call(lanechart::kRouteListHouseholds, {}, {{"limit", {"1"}}}));
  EXPECT_EQ(page.total, 2);
  EXPECT_EQ(page.items.size(), 1u);

  EXPECT_EQ(run(lanechart::kRouteDeleteHousehold, {}, {}, "HH-0001", "teacher"), "permission:insufficient_role");
  EXPECT_EQ(value_of(call(lanechart::kRouteDeleteHousehold, {}, {}, "HH-0001", "director")),
            (Value{{"deleted", true}, {"household_id", "HH-0001"}}));
  EXPECT_EQ(run(lanechart::kRouteDeleteHousehold, {}, {}, "HH-0001"), "not_found:household_not_found");
}

TEST_F(FamilyRoutesTest, GuardianRoutes) {
  const std::string hh = household("Oak");
  struct Case {
    const char* name;
    Value body;
    std::string expected;
  };
  const Value person = {{"first_name", "Ann"}, {"last_name", "Lee"}, {"email", "ann@example.org"},
                        {"pickup_pin", "1111"}};
  auto with = [&](Value extra) {
    Value body = person;
    for (const auto& [k, v] : extra.items()) body[k] = v;
    return body;
  };
  const auto before = footprint();
  const std::vector<Case> refused = {
      {"household of two digits", with({{"household_id", "HH-12"}}), "value:invalid_household"},
      {"household check before the fields", {{"household_id", "HH-12"}}, "value:invalid_household"},
      {"household of four or more digits, not stored", with({{"household_id", "HH-00001"}}),
       "value:invalid_household"},
      {"household blank", with({{"household_id", ""}}), "bad:invalid_household"},
      {"phone of two words", with({{"phone", "555 0101"}}), "bad:invalid_guardian"},
      {"an unknown key", with({{"nickname", "A"}}), "bad:unknown_field"},
      {"names absent", {{"email", "x@example.org"}, {"pickup_pin", "1111"}},
       "value:invalid_guardian"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(lanechart::kRouteRegisterGuardian, c.body), c.expected);
  }
  EXPECT_EQ(footprint(), before);

  const Value without = value_of(call(lanechart::kRouteRegisterGuardian, person, {}, "", "viewer"));
  EXPECT_EQ(without["household_id"], "");
  EXPECT_EQ(without["email"], "***") << "the role reaches the operation";
  EXPECT_TRUE(without.contains("access_key"));
  const Value with_home =
      value_of(call(lanechart::kRouteRegisterGuardian, with({{"last_name", "Okafor"},
                             {"email", "bo@example.org"},
                             {"pickup_pin", "2222"},
                             {"household_id", hh},
                             {"phone", "555"}})));
  EXPECT_EQ(with_home["household_id"], hh);

  EXPECT_EQ(value_of(call(lanechart::kRouteGetGuardian, {}, {}, without["guardian_id"], "viewer"))["phone"], "");
  EXPECT_EQ(value_of(call(lanechart::kRouteGetGuardian, {}, {}, with_home["guardian_id"], "viewer"))["phone"], "***");
  EXPECT_EQ(run(lanechart::kRouteGetGuardian, {}, {}, "GUARD-0404"), "not_found:guardian_not_found");
  EXPECT_EQ(listed(lanechart::kRouteListGuardians, {}, "guardian_id"), (Ids{with_home["guardian_id"], without["guardian_id"]}));
  EXPECT_EQ(listed(lanechart::kRouteListGuardians, {{"last_name", {"LE"}}}, "guardian_id"), (Ids{without["guardian_id"]}));
}

TEST_F(FamilyRoutesTest, CustodyAndConsentRoutes) {
  const std::string kid = child("Kit");
  const std::string hh = household("Oak");
  const std::string ann = guardian_id("Ann", "1111", hh);
  const std::string ben = guardian_id("Ben", "2222", hh);

  const Value plain = value_of(call(lanechart::kRouteLinkChildGuardian, {{"guardian_id", ann}, {"household_id", hh}}, {}, kid));
  for (const char* right : {"legal_custody", "pickup_right", "medical_consent", "education_view"}) {
    EXPECT_EQ(plain[right], true) << right;
  }
  EXPECT_EQ(plain["media_publish"], false);
  EXPECT_EQ(plain["financial_payer"], false);
  EXPECT_EQ(plain["relationship"], "parent");
  EXPECT_EQ(plain["restriction_kind"], "none");
  EXPECT_EQ(
      run(lanechart::kRouteLinkChildGuardian, {{"guardian_id", ben}, {"household_id", hh}, {"pickup_right", "true"}}, {}, kid),
      "value:invalid_custody_link");
  EXPECT_EQ(run(lanechart::kRouteLinkChildGuardian, {{"guardian_id", ben}, {"household_id", hh}, {"court_document_id", "a b"}}, {},
                kid),
            "bad:invalid_custody_link");
  call(lanechart::kRouteLinkChildGuardian, {{"guardian_id", ben}, {"household_id", hh}, {"media_publish", true},
            {"relationship", "stepparent"}},
       {}, kid);

  EXPECT_EQ(listed(lanechart::kRouteListChildGuardians, {}, "custody_id", kid), (Ids{"CUST-0002", "CUST-0001"}));
  EXPECT_EQ(listed(lanechart::kRouteListChildGuardians, {{"media_publish", {"TRUE"}}}, "custody_id", kid), (Ids{"CUST-0002"}));
  EXPECT_EQ(listed(lanechart::kRouteListChildGuardians, {{"relationship", {"parent"}}}, "custody_id", kid), (Ids{"CUST-0001"}));
  EXPECT_EQ(run(lanechart::kRouteListChildGuardians, {}, {{"limit", {"0"}}}, "CHD-0404"), "not_found:child_not_found")
      << "the operation's error before any paging";
  EXPECT_EQ(run(lanechart::kRouteListChildGuardians, {}, {{"financial_payer", {"yes"}}}, kid), "bad:invalid_request");

  const Value revoked = value_of(call(lanechart::kRouteRevokeMediaConsent, {{"guardian_id", ann}}, {}, kid, "lead_teacher"));
  EXPECT_EQ(revoked, (Value{{"revoked", true}, {"child_id", kid}, {"reason", "guardian_opt_out"}}));
  EXPECT_EQ(audit_entries().back()["details"],
            "{\"guardian_id\": \"" + ann + "\", \"reason\": \"guardian_opt_out\"}");
  EXPECT_EQ(run(lanechart::kRouteRevokeMediaConsent, {{"guardian_id", ann}}, {}, kid), "value:invalid_custody_link");
}

TEST_F(FamilyRoutesTest, PassRoutes) {
  const std::string kid = child("Kit");
  const std::string hh = household("Oak");
  const std::string ann = guardian_id("Ann", "1111", hh);
  link(kid, ann, hh);
  const std::string expiry = rowshape::add_days(rowshape::utc_now().substr(0, 10), 30) + "T";
  const Value body = {{"child_id", kid}, {"issued_by_guardian_id", ann},
                      {"delegate_name", "Aunt Sofia"}, {"pass_code", "4718"},
                      {"expires_at", expiry}, {"as_of", "2026-06-01T00:00:00Z"}};
  const Value pass = value_of(call(lanechart::kRouteIssuePickupPass, body));
  EXPECT_EQ(pass["pass_id"], "PASS-0001");
  EXPECT_FALSE(pass.contains("pass_code"));
  EXPECT_EQ(run(lanechart::kRouteIssuePickupPass, body), "conflict:duplicate_pickup_pass");
  EXPECT_EQ(run(lanechart::kRouteIssuePickupPass, {{"child_id", kid}}), "value:invalid_pickup_pass") << "absent values are empty";

  EXPECT_EQ(listed(lanechart::kRouteListPickupPasses, {}, "pass_id"), (Ids{"PASS-0001"}));
  EXPECT_EQ(listed(lanechart::kRouteListPickupPasses, {{"as_of", {"2026-05-31T00:00:00Z"}}}, "pass_id"), Ids{})
      << "temporal: the query's as_of bounds the page";
  EXPECT_EQ(listed(lanechart::kRouteListPickupPasses, {{"status", {"revoked"}}}, "pass_id"), Ids{});
  EXPECT_EQ(listed(lanechart::kRouteListPickupPasses, {{"child_id", {kid}}}, "pass_id"), (Ids{"PASS-0001"}));

  EXPECT_EQ(run(lanechart::kRouteRevokePickupPass, {}, {}, "PASS-0001", "teacher"), "permission:insufficient_role");
  const Value revoked = value_of(call(lanechart::kRouteRevokePickupPass, {}, {}, "PASS-0001", "director"));
  EXPECT_EQ(revoked["cancel_reason"], "revoked_by_guardian");
  EXPECT_EQ(listed(lanechart::kRouteListPickupPasses, {{"status", {"revoked"}}}, "pass_id"), (Ids{"PASS-0001"}));
}

TEST_F(FamilyRoutesTest, OtherNumbersAreUnknownRoutes) {
  const QueryMap qs;
  const PathParams params;
  const Value body = Value::object();
  for (int route_no : {1, 15, 18, 19}) {
    SCOPED_TRACE(route_no);
    const RouteRequest r{route_no, params, qs, body, "owner", kCorp, "", "", nullptr};
    EXPECT_EQ(outcome([&] { detail::dispatch_families(r); }), "value:unknown_route");
  }
}

}  // namespace
}  // namespace tby::lanewise
