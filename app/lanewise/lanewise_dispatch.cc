// The dispatch entry and the table of areas: each route range with the
// adapter that serves it.
#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "app/lanewise/lanewise.h"
#include "app/lanewise/lanewise_internal.h"

namespace tby::lanewise {
namespace {

struct AreaRow {
  int last_route;
  Area area;
  detail::RouteFn adapter;  // null until the area is built
};

// Upper bounds in the order they are tested, one row per Area in its order.
constexpr std::array<AreaRow, 10> kAreas = {{
    {lanechart::kRouteRevokePickupPass, Area::kFamilies, detail::dispatch_families},
    {lanechart::kRouteSetChildLegalHold, Area::kChildren, detail::dispatch_children},
    {lanechart::kRouteWaiveEnrollmentRequirement, Area::kEnrollment, detail::dispatch_enrollment},
    {lanechart::kRouteClockOutStaff, Area::kStaff, detail::dispatch_staff},
    {lanechart::kRouteEndSleepEpisode, Area::kAttendanceCare, detail::dispatch_attendance_care},
    {lanechart::kRouteClearMedicalExclusion, Area::kHealth, detail::dispatch_health},
    {lanechart::kRouteRecordScreening, Area::kLearning, detail::dispatch_learning},
    {lanechart::kRouteTransitionSubsidyClaim, Area::kBilling, detail::dispatch_billing},
    {lanechart::kRouteLogHaccpTemp, Area::kNutrition, detail::dispatch_nutrition},
    {lanechart::kLastRoute, Area::kCommsCompliancePortal,
     detail::dispatch_comms_compliance_portal},
}};

constexpr bool rows_follow_the_areas() {
  for (std::size_t i = 0; i < kAreas.size(); ++i) {
    if (static_cast<std::size_t>(kAreas[i].area) != i) return false;
    if (i > 0 && kAreas[i].last_route <= kAreas[i - 1].last_route) return false;
  }
  return true;
}
static_assert(rows_follow_the_areas(), "one row per area, in Area order, bounds ascending");

const AreaRow& row_for(int route_no) {
  for (const AreaRow& row : kAreas) {
    if (route_no <= row.last_route) return row;
  }
  return kAreas.back();
}

// Thread-safe: every slot is read and written under seam_mutex. A slot holds
// a shared pointer so that a hand-over copies a reference count, not the
// function.
std::mutex seam_mutex;
std::array<std::shared_ptr<const Adapter>, kAreas.size()> test_adapters;

std::shared_ptr<const Adapter> test_adapter(Area area) {
  std::lock_guard<std::mutex> lock(seam_mutex);
  return test_adapters[static_cast<std::size_t>(area)];
}

// The front end serves the document byte routes itself, before dispatch.
bool served_through_dispatch(int route_no) {
  return route_no >= lanechart::kFirstRoute && route_no <= lanechart::kLastRoute &&
         route_no != lanechart::kRouteUploadDocumentContent &&
         route_no != lanechart::kRouteDownloadDocumentContent;
}

}  // namespace

Area area_for_route(int route_no) noexcept { return row_for(route_no).area; }

void set_adapter_for_testing(Area area, Adapter adapter) {
  std::shared_ptr<const Adapter> slot;
  if (adapter) slot = std::make_shared<const Adapter>(std::move(adapter));
  std::lock_guard<std::mutex> lock(seam_mutex);
  test_adapters[static_cast<std::size_t>(area)] = std::move(slot);
}

DispatchResult dispatch(int route_no, const PathParams& params, const QueryMap& qs,
                        const Value& body, std::string_view role, std::string_view corp_id,
                        const Headers& headers) {
  lanechart::check_body_keys(route_no, body);
  lanechart::validate_optional_one_word_body(route_no, body);
  Stamps stamps = as_of_from(qs, body);

  if (!served_through_dispatch(route_no)) throw InvalidValue("unknown_route");
  const AreaRow& row = row_for(route_no);
  const std::shared_ptr<const Adapter> replaced = test_adapter(row.area);
  if (!replaced && row.adapter == nullptr) throw InvalidValue("unknown_route");
  const RouteRequest request{route_no,
                             params,
                             qs,
                             body,
                             role,
                             corp_id,
                             stamps.as_of,
                             stamps.as_known_at,
                             row.area == Area::kCommsCompliancePortal ? &headers : nullptr};
  RouteValue value = replaced ? (*replaced)(request) : row.adapter(request);
  return {std::move(value), std::move(stamps.as_of)};
}

namespace detail {

RouteValue run_route(std::span<const RouteEntry> routes, const RouteRequest& r) {
  const auto entry = std::find_if(routes.begin(), routes.end(),
                                  [&](const RouteEntry& e) { return e.route_no == r.route_no; });
  if (entry == routes.end()) throw InvalidValue("unknown_route");
  return entry->run(r);
}

}  // namespace detail
}  // namespace tby::lanewise
