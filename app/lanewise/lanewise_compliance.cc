// Compliance: activities, alerts, erasure, the binder and the audit log, routes 113 to 123.
// Routes not yet in the table answer "unknown_route".
#include <array>

#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise::detail {
namespace {

constexpr std::array<RouteEntry, 0> kComplianceRoutes = {};

}  // namespace

std::span<const RouteEntry> compliance_routes() { return kComplianceRoutes; }

}  // namespace tby::lanewise::detail
