// The adapter of the attendance and care area (routes 45 to 65): the
// attendance routes' table first, then the care routes (lanewise_care.cc).
#include <array>

#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise::detail {
namespace {

// Routes 45 to 56, {lanechart::kRoute..., function} as in the care table;
// a number missing here is "unknown_route".
constexpr std::array<RouteEntry, 0> kAttendanceRoutes = {};

}  // namespace

RouteValue dispatch_attendance_care(const RouteRequest& r) {
  if (r.route_no <= lanechart::kRouteCloseEmergencyMuster) return run_route(kAttendanceRoutes, r);
  return run_route(care_routes(), r);
}

}  // namespace tby::lanewise::detail
