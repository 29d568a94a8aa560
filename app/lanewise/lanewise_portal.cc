// The guardian portal, routes 124 to 128.
// Routes not yet in the table answer "unknown_route".
#include <array>

#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise::detail {
namespace {

constexpr std::array<RouteEntry, 0> kPortalRoutes = {};

}  // namespace

std::span<const RouteEntry> portal_routes() { return kPortalRoutes; }

}  // namespace tby::lanewise::detail
