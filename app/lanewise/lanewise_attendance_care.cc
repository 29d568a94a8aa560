// The adapter of the attendance and care area (routes 45 to 65): the
// attendance routes' table (lanewise_attendance.cc) up to the last muster
// route, the care routes' table after it.
#include <span>

#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise::detail {
namespace {

// The care routes (57 .. 65) join here with their own table; until then
// each of them is "unknown_route".
std::span<const RouteEntry> care_route_table() { return {}; }

}  // namespace

RouteValue dispatch_attendance_care(const RouteRequest& r) {
  if (r.route_no <= lanechart::kRouteCloseEmergencyMuster) return run_route(attendance_routes(), r);
  return run_route(care_route_table(), r);
}

}  // namespace tby::lanewise::detail
