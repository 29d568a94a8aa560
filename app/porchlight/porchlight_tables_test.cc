#include "app/porchlight/porchlight_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "app/lanechart/lanechart.h"
#include "app/porchlight/porchlight_errors.h"
#include "app/rowshape/rowshape.h"

namespace tby::porchlight {
namespace {

using cloudhold::testing_support::server_fault;
using cloudhold::testing_support::StoreTest;

template <class Rows>
std::set<int> route_set(const Rows& rows) {
  std::set<int> out;
  for (const auto& r : rows) out.insert(r.route_no);
  return out;
}

const lanechart::detail::RouteRow& route_row(int route_no) {
  for (const auto& r : lanechart::detail::route_patterns()) {
    if (r.route_no == route_no) return r;
  }
  throw std::out_of_range("no route");
}

std::string_view pk_of(std::string_view entity) {
  for (const auto& r : rowshape::ENTITY_PK_MAP) {
    if (r.entity == entity) return r.pk_field;
  }
  return {};
}

TEST(RouteTables, SizesAndOrder) {
  EXPECT_EQ(route_entity_lookup_rows().size(), 32u);
  EXPECT_EQ(create_pk_route_rows().size(), 38u);
  EXPECT_EQ(snapshot_route_rows().size(), 9u);
  EXPECT_EQ(mint_201_routes().size(), 28u);
  auto ascending = [](const auto& rows) {
    return std::adjacent_find(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
             return a.route_no >= b.route_no;
           }) == rows.end();
  };
  EXPECT_TRUE(ascending(route_entity_lookup_rows()));
  EXPECT_TRUE(ascending(create_pk_route_rows()));
  EXPECT_TRUE(ascending(snapshot_route_rows()));
  EXPECT_TRUE(std::adjacent_find(mint_201_routes().begin(), mint_201_routes().end(),
                                 std::greater_equal<int>()) == mint_201_routes().end());
}

TEST(RouteTables, SnapshotAndMintSplitTheCreatesAroundCheckIn) {
  const std::set<int> creates = route_set(create_pk_route_rows());
  const std::set<int> snaps = route_set(snapshot_route_rows());
  const std::set<int> mint(mint_201_routes().begin(), mint_201_routes().end());
  std::set<int> joined = snaps;
  for (int r : mint) EXPECT_TRUE(joined.insert(r).second) << "route " << r << " in both";
  EXPECT_TRUE(joined.insert(kCheckInRoute).second);
  EXPECT_EQ(joined, creates);
  for (const PkRouteRow& s : snapshot_route_rows()) {
    const PkRouteRow* c = find_create_pk_route(s.route_no);
    ASSERT_NE(c, nullptr) << s.route_no;
    EXPECT_EQ(c->table, s.table) << s.route_no;
    EXPECT_EQ(c->pk_column, s.pk_column) << s.route_no;
  }
}

TEST(RouteTables, AgreeWithTheRouteTableAndTheStore) {
  for (const EntityLookupRow& r : route_entity_lookup_rows()) {
    const auto& route = route_row(r.route_no);
    EXPECT_NE(route.method, "GET") << r.route_no;
    EXPECT_NE(route.pattern.find("{id}"), std::string_view::npos) << r.route_no;
    EXPECT_TRUE(rowshape::find_table(r.table).has_value()) << r.table;
    EXPECT_TRUE(r.not_found_code.ends_with("_not_found")) << r.route_no;
  }
  for (const PkRouteRow& r : create_pk_route_rows()) {
    EXPECT_EQ(route_row(r.route_no).method, "POST") << r.route_no;
    EXPECT_EQ(pk_of(r.table), r.pk_column) << r.route_no;
  }

  // Every writing route is a create, an action on an existing record, or
  // the document upload, and never two of the last two.
  const std::set<int> creates = route_set(create_pk_route_rows());
  const std::set<int> lookups = route_set(route_entity_lookup_rows());
  int actions = 0;
  for (const auto& route : lanechart::detail::route_patterns()) {
    const int n = route.route_no;
    const bool listed = creates.contains(n) || lookups.contains(n);
    if (route.method == "GET") {
      EXPECT_FALSE(listed) << n;
      continue;
    }
    if (n == 84) {
      EXPECT_FALSE(listed);
      continue;
    }
    EXPECT_TRUE(listed) << "writing route " << n << " is in no table";
    if (!creates.contains(n)) ++actions;
  }
  EXPECT_EQ(actions, 27);
  int parents = 0;
  for (int n : lookups) parents += creates.contains(n);
  EXPECT_EQ(parents, 5);
}

TEST(RouteTables, EveryRouteThatTakesAnIdHasAnInvalidCodeOfItsFamily) {
  for (const lanechart::detail::RouteRow& row : lanechart::detail::route_patterns()) {
    const std::string_view code = route_invalid_code(row.route_no);
    const bool takes_id = row.pattern.find("{id}") != std::string_view::npos ||
                          (row.body_keys && row.body_keys->find("_id") != std::string_view::npos);
    if (takes_id) {
      EXPECT_NE(code, "invalid_request") << row.route_no << " " << row.pattern;
    }
    EXPECT_TRUE(code.starts_with("invalid_")) << row.route_no;
  }
  struct Case {
    int route_no;
    const char* code;
  };
  for (const Case& c : {Case{17, "invalid_child"}, Case{104, "invalid_menu"},
                        Case{107, "invalid_meal"}, Case{91, "invalid_plan"},
                        Case{102, "invalid_claim"}, Case{101, "invalid_claim"},
                        Case{99, "invalid_subsidy"}, Case{129, "invalid_request"},
                        Case{124, "invalid_request"}, Case{1, "invalid_request"}}) {
    EXPECT_EQ(route_invalid_code(c.route_no), c.code) << c.route_no;
  }
}

TEST(RouteTables, Lookups) {
  ASSERT_NE(find_route_entity_lookup(18), nullptr);
  EXPECT_EQ(find_route_entity_lookup(18)->not_found_code, "child_not_found");
  EXPECT_EQ(find_route_entity_lookup(3), nullptr);
  EXPECT_EQ(find_create_pk_route(18), nullptr);
  ASSERT_NE(find_create_pk_route(46), nullptr);
  EXPECT_EQ(find_create_pk_route(46)->pk_column, "attendance_id");
  EXPECT_TRUE(is_mint_201(3));
  EXPECT_FALSE(is_mint_201(7));
  EXPECT_FALSE(is_mint_201(46));
  EXPECT_NE(find_snapshot_route(7), nullptr);
  EXPECT_EQ(find_snapshot_route(3), nullptr);
}

constexpr const char* kCorp = "alpha-corp";

// "ok" or "<kind>:<code>" of a check.
std::string check_code(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const HttpError& e) {
    return std::to_string(e.status()) + ":" + e.code();
  } catch (const StoreConflict& e) {
    return "conflict:" + e.code();
  } catch (const NotFound& e) {
    return "not_found:" + e.code();
  } catch (const AppError& e) {
    return "other:" + e.code();
  }
}

class RouteChecksTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cloudhold::put_item("households", kCorp, "HH-0001", Value{{"household_id", "HH-0001"}});
    cloudhold::put_item("households", kCorp, "HH-0002", Value{{"name", "no key field"}});
    cloudhold::put_item("children", kCorp, "CHD-0001", Value{{"child_id", "CHD-0001"}});
    cloudhold::put_item("households", "beta-corp", "HH-0009", Value{{"household_id", "HH-0009"}});
  }
};

TEST_F(RouteChecksTest, AddressedRecordMustExist) {
  struct Case {
    const char* name;
    int route;
    lanechart::RouteParams params;
    std::string expected;
  };
  const Case cases[] = {
      {"existing household", 5, {{"id", "HH-0001"}}, "ok"},
      {"missing household", 5, {{"id", "HH-0404"}}, "not_found:household_not_found"},
      {"another corp's household", 5, {{"id", "HH-0009"}}, "not_found:household_not_found"},
      {"legal hold of a missing child", 18, {{"id", "CHD-0404"}}, "not_found:child_not_found"},
      {"clearance of missing staff", 39, {{"id", "STF-0001"}}, "not_found:staff_not_found"},
      {"no id parameter", 18, {}, "not_found:child_not_found"},
      {"route outside the table", 3, {{"id", "whatever"}}, "ok"},
      {"a GET route", 17, {{"id", "CHD-0404"}}, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_code([&] { check_route_exists(c.route, c.params, kCorp); }), c.expected)
        << c.name;
  }
}

TEST_F(RouteChecksTest, ClientMayNotChooseThePrimaryKey) {
  struct Case {
    const char* name;
    int route;
    Value body;
    std::string expected;
  };
  const Case cases[] = {
      {"taken key", 3, {{"household_id", "HH-0001"}}, "conflict:duplicate_pk"},
      {"taken key with spaces", 3, {{"household_id", "  HH-0001\t"}}, "conflict:duplicate_pk"},
      {"unused key", 3, {{"household_id", "HH-0404"}}, "400:invalid_request"},
      {"another corp's key", 3, {{"household_id", "HH-0009"}}, "400:invalid_request"},
      {"spaces only", 3, {{"household_id", "   "}}, "400:invalid_request"},
      {"empty text", 3, {{"household_id", ""}}, "400:invalid_request"},
      {"null", 3, {{"household_id", nullptr}}, "400:invalid_request"},
      {"number", 3, {{"household_id", 1}}, "400:invalid_request"},
      {"list", 3, {{"household_id", Value::array({"HH-0001"})}}, "400:invalid_request"},
      {"check-in with attendance_id", 46, {{"attendance_id", "ATT-0001"}}, "400:invalid_request"},
      {"no key member", 3, {{"name", "Rivera"}}, "ok"},
      {"body not a map", 3, Value::array({"household_id"}), "ok"},
      {"not a create route", 18, {{"child_id", "CHD-0001"}}, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_code([&] { check_client_pk(c.route, kCorp, c.body); }), c.expected) << c.name;
  }
}

TEST_F(RouteChecksTest, SnapshotHoldsEveryRowsKeyText) {
  EXPECT_EQ(key_snapshot("households", "household_id", kCorp),
            (std::set<std::string>{"", "HH-0001"}));
  EXPECT_TRUE(key_snapshot("guardians", "guardian_id", kCorp).empty());
}

TEST_F(RouteChecksTest, StoreFailuresPassThrough) {
  nimbrel.add_fault(server_fault("dynamodb", "GetItem"));
  EXPECT_EQ(check_code([&] { check_route_exists(5, {{"id", "HH-0001"}}, kCorp); }),
            "other:sim_unavailable");
  nimbrel.add_fault(server_fault("dynamodb", "Query"));
  EXPECT_EQ(check_code([&] { check_client_pk(3, kCorp, Value{{"household_id", "HH-0001"}}); }),
            "other:sim_unavailable");
}

}  // namespace
}  // namespace tby::porchlight
