// The comms, compliance and portal area, routes 110 to 129. Each third keeps
// its own route table in its own file; this adapter only picks the table.
#include "app/lanewise/lanewise_internal.h"
#include "app/lanechart/lanechart.h"

namespace tby::lanewise::detail {

RouteValue dispatch_comms_compliance_portal(const RouteRequest& r) {
  if (r.route_no >= lanechart::kRouteListActivities &&
      r.route_no <= lanechart::kRouteListAuditLogs) {
    return run_route(compliance_routes(), r);
  }
  if (r.route_no >= lanechart::kRoutePortalChildren && r.route_no <= lanechart::kRoutePortalMessages) {
    return run_route(portal_routes(), r);
  }
  return run_route(comms_routes(), r);
}

}  // namespace tby::lanewise::detail
