// Messages, the daily care digest and the dashboard tallies: routes 110 to 112 and 129.
// Routes not yet in the table answer "unknown_route".
#include <array>

#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise::detail {
namespace {

constexpr std::array<RouteEntry, 0> kCommsRoutes = {};

}  // namespace

std::span<const RouteEntry> comms_routes() { return kCommsRoutes; }

}  // namespace tby::lanewise::detail
