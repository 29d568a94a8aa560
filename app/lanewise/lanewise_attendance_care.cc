// The adapter of the attendance and care area (routes 45 to 65): the
// attendance routes' table up to the last muster route, the care routes'
// table (lanewise_care.cc) after it.
#include <span>

#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise::detail {
namespace {

// The attendance routes (45 .. 56) join here with their own table; until then
// each of them is "unknown_route".
std::span<const RouteEntry> attendance_route_table() { return {}; }

}  // namespace

RouteValue dispatch_attendance_care(const RouteRequest& r) {
  if (r.route_no <= lanechart::kRouteCloseEmergencyMuster) {
    return run_route(attendance_route_table(), r);
  }
  return run_route(care_routes(), r);
}

}  // namespace tby::lanewise::detail
