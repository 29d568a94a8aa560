#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/tenants/tenants.h"
#include "platform/errors/errors.h"
#include "tests/support/outcome.h"
#include "tests/support/scoped_env.h"

namespace tby::tenants {
namespace {

// The kind and code of the error a call raises, "" when it returns
// `expected_role`, "returned <other>" when it returns something else.
template <class Fn>
std::string result_of(Fn&& fn, const std::string& expected_role) {
  std::string role;
  std::string got = tby::testing::outcome([&] { role = fn(); });
  if (got != "ok") return got;
  return role == expected_role ? "" : "returned " + role;
}

struct SetRoutes {
  const char* name;
  const RoleSet* set;
  std::vector<int> routes;
};

// The routes of each role set, as the permission table should hold them.
const std::vector<SetRoutes>& expected_sets() {
  static const std::vector<SetRoutes> sets = {
      {"ALL_ROLES", &ALL_ROLES, {2,   4,   6,   8,   9,   12,  15,  17,  19,  21,  22,  23,
                                 27,  29,  31,  34,  36,  38,  40,  42,  45,  48,  52,  53,
                                 57,  59,  62,  66,  68,  70,  72,  74,  76,  81,  83,  85,
                                 86,  88,  90,  92,  94,  95,  98,  100, 103, 105, 106, 108,
                                 110, 112, 113, 114, 118, 119, 124, 125, 126, 127, 128, 129}},
      {"STAFF_WRITE_ROLES", &STAFF_WRITE_ROLES, {41, 43, 44,  46,  47,  49,  50,  51, 54, 55,
                                                 58, 60, 61,  63,  64,  65,  75,  77, 82, 84,
                                                 87, 89, 107, 109, 111, 115, 116, 117}},
      {"GOVERNANCE_ROLES", &GOVERNANCE_ROLES, {3,  5,  7,  10, 16, 18,  20,  30,  35,  37,
                                               91, 93, 96, 97, 99, 101, 102, 104, 120, 121}},
      {"ADMIN_ROLES", &ADMIN_ROLES, {33, 39, 67, 69, 71, 73, 78, 79, 80, 122, 123}},
      {"ENROLLMENT_WRITE_ROLES", &ENROLLMENT_WRITE_ROLES, {11, 13, 14, 24, 25, 26, 28, 32, 56}},
  };
  return sets;
}

TEST(RoutePermissions, EveryRouteHasOneSharedSet) {
  const std::vector<size_t> counts = {60, 28, 20, 11, 9};
  std::vector<int> seen;
  for (size_t i = 0; i < expected_sets().size(); ++i) {
    const SetRoutes& s = expected_sets()[i];
    EXPECT_EQ(s.routes.size(), counts[i]) << s.name;
    for (int route : s.routes) {
      // The shared object itself, so ALL_ROLES is never confused with ROLES.
      EXPECT_EQ(detail::route_permission(route), s.set) << s.name << " route " << route;
      seen.push_back(route);
    }
  }
  std::sort(seen.begin(), seen.end());
  std::vector<int> every;
  for (int route = 2; route <= 129; ++route) every.push_back(route);
  EXPECT_EQ(seen, every);
  for (int route : {-1, 0, 1, 130, 1000})
    EXPECT_EQ(detail::route_permission(route), nullptr) << route;
}

TEST(AllowedRoutes, CountsAndOrderPerRole) {
  struct Case {
    std::string_view role;
    size_t count;
  };
  for (const Case& c : std::vector<Case>{{"owner", 128},
                                         {"director", 128},
                                         {"nurse", 99},
                                         {"lead_teacher", 97},
                                         {"teacher", 88},
                                         {"viewer", 60}}) {
    std::vector<int> routes = allowed_routes(c.role);
    EXPECT_EQ(routes.size(), c.count) << c.role;
    EXPECT_TRUE(std::is_sorted(routes.begin(), routes.end())) << c.role;
    std::vector<int> expected;
    for (const SetRoutes& s : expected_sets()) {
      if (s.set->contains(c.role))
        expected.insert(expected.end(), s.routes.begin(), s.routes.end());
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(routes, expected) << c.role;
  }
  EXPECT_EQ(allowed_routes("viewer"), expected_sets()[0].routes);
}

TEST(AllowedRoutes, RefusesInvalidRoles) {
  for (auto [role, code] : std::vector<std::pair<Value, std::string>>{{nullptr, "missing_role"},
                                                                      {"", "missing_role"},
                                                                      {"Owner", "invalid_role"},
                                                                      {5, "invalid_role"}}) {
    try {
      allowed_routes(role);
      ADD_FAILURE() << role.dump();
    } catch (const PermissionDenied& e) {
      EXPECT_EQ(e.code(), code) << role.dump();
    }
  }
}

TEST(CheckRole, RoleFirstThenRouteThenSet) {
  struct Case {
    const char* name;
    int route;
    Value role;
    std::string expected;  // "" when the role comes back unchanged
  };
  std::vector<Case> cases = {
      {"route 1 with a valid role", 1, "owner", "value:unknown_route"},
      {"route 0 with a valid role", 0, "viewer", "value:unknown_route"},
      {"route 130 with a valid role", 130, "director", "value:unknown_route"},
      {"route 1 with an invalid role", 1, "Owner", "permission:invalid_role"},
      {"route 130 with no role", 130, nullptr, "permission:missing_role"},
      {"route 0 with blank role", 0, "  ", "permission:missing_role"},
      {"valid route, padded role", 2, "owner ", "permission:invalid_role"},
      {"binder refuses teacher", 122, "teacher", "permission:insufficient_role"},
      {"binder refuses lead teacher", 122, "lead_teacher", "permission:insufficient_role"},
      {"binder refuses viewer", 122, "viewer", "permission:insufficient_role"},
      {"audit log refuses teacher", 123, "teacher", "permission:insufficient_role"},
      {"audit log refuses lead teacher", 123, "lead_teacher", "permission:insufficient_role"},
      {"audit log refuses viewer", 123, "viewer", "permission:insufficient_role"},
      {"waive admits nurse", 33, "nurse", ""},
      {"waive refuses lead teacher", 33, "lead_teacher", "permission:insufficient_role"},
      {"receive admits lead teacher", 32, "lead_teacher", ""},
      {"receive refuses nurse", 32, "nurse", "permission:insufficient_role"},
      {"content upload refuses viewer", 84, "viewer", "permission:insufficient_role"},
      {"governance refuses nurse", 16, "nurse", "permission:insufficient_role"},
      {"governance refuses lead teacher", 3, "lead_teacher", "permission:insufficient_role"},
      {"governance admits director", 121, "director", ""},
  };
  for (std::string_view role : {"owner", "director", "nurse"}) {
    cases.push_back({"binder admits", 122, role, ""});
    cases.push_back({"audit log admits", 123, role, ""});
  }
  for (std::string_view role : kRoleNames) {
    cases.push_back({"content download admits all", 85, role, ""});
    for (int portal = 124; portal <= 128; ++portal)
      cases.push_back({"portal admits all", portal, role, ""});
    if (role != "viewer") cases.push_back({"content upload admits staff", 84, role, ""});
  }
  for (const Case& c : cases) {
    std::string want_role = c.role.is_string() ? c.role.get<std::string>() : "";
    EXPECT_EQ(result_of([&] { return check_role(c.route, c.role); }, want_role), c.expected)
        << c.name << " (route " << c.route << ", role " << c.role.dump() << ")";
  }
}

TEST(Authorize, CorpBeforeRoleBeforeRoute) {
  // The default allow-list, whatever the environment held.
  tby::testing::ScopedEnv env("ALLOWED_CORPS", nullptr);
  struct Case {
    const char* name;
    Value corp;
    int route;
    Value role;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"bad corp and invalid role", "nope-corp", 2, "Owner", "permission:missing_corp"},
      {"absent corp and unknown route", nullptr, 1, "owner", "permission:missing_corp"},
      {"good corp, invalid role, unknown route", "alpha-corp", 1, "x", "permission:invalid_role"},
      {"good corp, unknown route", " alpha-corp ", 130, "owner", "value:unknown_route"},
      {"good corp, insufficient role", "beta-corp", 123, "viewer", "permission:insufficient_role"},
      {"good corp, allowed role", "zz-probe\t", 16, "director", ""},
  };
  for (const Case& c : cases) {
    std::string want_role = c.role.is_string() ? c.role.get<std::string>() : "";
    EXPECT_EQ(result_of([&] { return authorize(c.corp, c.route, c.role); }, want_role), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace tby::tenants
