// Which role set may call each API route, and the checks that read it.
#include <array>
#include <cstdint>
#include <span>

#include "app/tenants/tenants.h"
#include "platform/errors/errors.h"

namespace tby::tenants {
namespace {

constexpr int kFirstRoute = 2;
constexpr int kLastRoute = 129;

// Each route appears in exactly one list; build_permissions checks that at
// compile time.
constexpr int kAllRolesRoutes[] = {2,   4,   6,   8,   9,   12,  15,  17,  19,  21,  22,  23,
                                   27,  29,  31,  34,  36,  38,  40,  42,  45,  48,  52,  53,
                                   57,  59,  62,  66,  68,  70,  72,  74,  76,  81,  83,  85,
                                   86,  88,  90,  92,  94,  95,  98,  100, 103, 105, 106, 108,
                                   110, 112, 113, 114, 118, 119, 124, 125, 126, 127, 128, 129};
constexpr int kStaffWriteRoutes[] = {41, 43, 44, 46, 47, 49, 50, 51, 54,  55,  58,  60,  61,  63,
                                     64, 65, 75, 77, 82, 84, 87, 89, 107, 109, 111, 115, 116, 117};
constexpr int kGovernanceRoutes[] = {3,  5,  7,  10, 16, 18,  20,  30,  35,  37,
                                     91, 93, 96, 97, 99, 101, 102, 104, 120, 121};
constexpr int kAdminRoutes[] = {33, 39, 67, 69, 71, 73, 78, 79, 80, 122, 123};
constexpr int kEnrollmentWriteRoutes[] = {11, 13, 14, 24, 25, 26, 28, 32, 56};

// The shared sets, by the index the table stores (0: no route).
const RoleSet* const kRouteSets[] = {nullptr,           &ALL_ROLES,   &STAFF_WRITE_ROLES,
                                     &GOVERNANCE_ROLES, &ADMIN_ROLES, &ENROLLMENT_WRITE_ROLES};

using PermissionTable = std::array<std::uint8_t, kLastRoute + 1>;

constexpr bool assign(PermissionTable& table, std::span<const int> routes, std::uint8_t set) {
  for (int route : routes) {
    if (route < kFirstRoute || route > kLastRoute || table[route] != 0) return false;
    table[route] = set;
  }
  return true;
}

constexpr PermissionTable build_permissions() {
  PermissionTable table{};
  bool ok = assign(table, kAllRolesRoutes, 1) && assign(table, kStaffWriteRoutes, 2) &&
            assign(table, kGovernanceRoutes, 3) && assign(table, kAdminRoutes, 4) &&
            assign(table, kEnrollmentWriteRoutes, 5);
  for (int route = kFirstRoute; route <= kLastRoute; ++route) ok = ok && table[route] != 0;
  if (!ok) throw "every route needs exactly one role set";  // fails constant evaluation
  return table;
}

constexpr PermissionTable ROUTE_PERMISSIONS = build_permissions();

}  // namespace

namespace detail {

const RoleSet* route_permission(int route_no) noexcept {
  if (route_no < kFirstRoute || route_no > kLastRoute) return nullptr;
  return kRouteSets[ROUTE_PERMISSIONS[route_no]];
}

}  // namespace detail

std::string check_role(int route_no, TextArg role) {
  std::string name = require_role(role);
  const RoleSet* allowed = detail::route_permission(route_no);
  if (allowed == nullptr) throw InvalidValue("unknown_route");
  if (!allowed->contains(name)) throw PermissionDenied("insufficient_role");
  return name;
}

std::string authorize(TextArg corp_id, int route_no, TextArg role) {
  check_corp(corp_id);
  return check_role(route_no, role);
}

std::vector<int> allowed_routes(TextArg role) {
  std::string name = require_role(role);
  std::vector<int> routes;
  for (int route = kFirstRoute; route <= kLastRoute; ++route) {
    if (kRouteSets[ROUTE_PERMISSIONS[route]]->contains(name)) routes.push_back(route);
  }
  return routes;
}

}  // namespace tby::tenants
