// The dispatch entry and the adapter table of the route ranges.
#include <array>
#include <memory>
#include <mutex>

#include "app/lanewise/lanewise.h"
#include "app/lanewise/lanewise_adapters.h"
#include "app/validation/validation_checks.h"

namespace tby::lanewise {
namespace {

struct RangeRow {
  int last_route;
  Area area;
};

// Upper bounds in the order they are tested.
constexpr std::array<RangeRow, 9> kRanges = {{
    {14, Area::kFamilies},
    {18, Area::kChildren},
    {33, Area::kEnrollment},
    {44, Area::kStaff},
    {65, Area::kAttendanceCare},
    {80, Area::kHealth},
    {89, Area::kLearning},
    {102, Area::kBilling},
    {109, Area::kNutrition},
}};

constexpr std::size_t kAreaCount = static_cast<std::size_t>(Area::kCommsCompliancePortal) + 1;

// Thread-safe: every slot is read and written under table_mutex. A slot holds a
// shared pointer so that a hand-over copies a reference count, not the function.
std::mutex table_mutex;
std::array<std::shared_ptr<const Adapter>, kAreaCount> adapters;

// The registered adapter, else the area's built-in one (held without
// ownership: it lives as long as the library), else null.
std::shared_ptr<const Adapter> find_adapter(Area area) {
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    if (auto registered = adapters[static_cast<std::size_t>(area)]) return registered;
  }
  const Adapter* builtin = detail::builtin_adapter(area);
  if (builtin == nullptr) return nullptr;
  return std::shared_ptr<const Adapter>(std::shared_ptr<const Adapter>(), builtin);
}

// The front end serves 84 and 85 itself, before dispatch.
bool served_through_dispatch(int route_no) {
  return route_no >= lanechart::kFirstRoute && route_no <= lanechart::kLastRoute &&
         route_no != 84 && route_no != 85;
}

}  // namespace

Area area_for_route(int route_no) noexcept {
  for (const RangeRow& row : kRanges) {
    if (route_no <= row.last_route) return row.area;
  }
  return Area::kCommsCompliancePortal;
}

void set_adapter(Area area, Adapter adapter) {
  std::shared_ptr<const Adapter> slot;
  if (adapter) slot = std::make_shared<const Adapter>(std::move(adapter));
  std::lock_guard<std::mutex> lock(table_mutex);
  adapters[static_cast<std::size_t>(area)] = std::move(slot);
}

DispatchResult dispatch(int route_no, const PathParams& params, const QueryMap& qs,
                        const Value& body, std::string_view role, std::string_view corp_id,
                        const Headers& headers) {
  lanechart::check_body_keys(route_no, body);
  lanechart::validate_optional_one_word_body(route_no, body);
  detail::Stamps stamps = detail::as_of_from(qs, body);

  const Area area = area_for_route(route_no);
  std::shared_ptr<const Adapter> adapter =
      served_through_dispatch(route_no) ? find_adapter(area) : nullptr;
  if (!adapter) throw InvalidValue("unknown_route");
  const RouteRequest request{route_no,     params,
                             qs,           body,
                             role,         corp_id,
                             stamps.as_of, stamps.as_known_at,
                             area == Area::kCommsCompliancePortal ? &headers : nullptr};
  RouteValue value = (*adapter)(request);
  return {std::move(value), std::move(stamps.as_of)};
}

namespace detail {

bool stf_id_re(std::string_view text) { return lanechart::is_entity_id(text, "STF"); }
bool inv_id_re(std::string_view text) { return lanechart::is_entity_id(text, "INV"); }

void assert_optional_body_id(const Value& body, std::string_view field, std::string_view expected,
                             const std::function<bool(std::string_view)>& pattern,
                             std::string_view code) {
  if (!body.is_object()) return;
  auto it = body.find(field);
  if (it == body.end()) return;
  const std::string cleaned = validation::require_text(
      *it, code, {.required = true, .one_word = true, .pattern = pattern});
  if (cleaned != expected) throw BadRequest(std::string(code));
}

}  // namespace detail
}  // namespace tby::lanewise
