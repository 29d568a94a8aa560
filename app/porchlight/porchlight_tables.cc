#include "app/porchlight/porchlight_tables.h"

#include <algorithm>
#include <array>

#include "app/cloudhold/cloudhold.h"
#include "app/porchlight/porchlight_errors.h"
#include "app/porchlight/porchlight_handler.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::porchlight {
namespace {

constexpr std::array<EntityLookupRow, 32> kRouteEntityLookup = {{
    {5, "households", "household_not_found"},
    {10, "children", "child_not_found"},
    {11, "children", "child_not_found"},
    {14, "pickup_passes", "pickup_pass_not_found"},
    {18, "children", "child_not_found"},
    {25, "waitlist", "waitlist_not_found"},
    {26, "waitlist", "waitlist_not_found"},
    {30, "enrollments", "enrollment_not_found"},
    {32, "enrollment_requirements", "requirement_not_found"},
    {33, "enrollment_requirements", "requirement_not_found"},
    {37, "staff", "staff_not_found"},
    {39, "staff", "staff_not_found"},
    {41, "staff", "staff_not_found"},
    {44, "staff_shifts", "shift_not_found"},
    {47, "attendance", "attendance_not_found"},
    {50, "room_transfers", "transfer_not_found"},
    {51, "room_transfers", "transfer_not_found"},
    {55, "emergency_musters", "muster_not_found"},
    {56, "emergency_musters", "muster_not_found"},
    {61, "breastmilk", "breastmilk_not_found"},
    {64, "sleep_episodes", "sleep_not_found"},
    {65, "sleep_episodes", "sleep_not_found"},
    {77, "incidents", "incident_not_found"},
    {78, "incidents", "incident_not_found"},
    {79, "incidents", "incident_not_found"},
    {80, "children", "child_not_found"},
    {96, "invoices", "invoice_not_found"},
    {97, "invoices", "invoice_not_found"},
    {102, "subsidy_claims", "claim_not_found"},
    {116, "activities", "activity_not_found"},
    {117, "activities", "activity_not_found"},
    {121, "erasure_requests", "erasure_not_found"},
}};

constexpr std::array<PkRouteRow, 38> kCreatePkRoutes = {{
    {3, "households", "household_id"},
    {7, "guardians", "guardian_id"},
    {10, "custody_links", "custody_id"},
    {13, "pickup_passes", "pass_id"},
    {16, "children", "child_id"},
    {20, "rooms", "room_id"},
    {24, "waitlist", "waitlist_id"},
    {28, "enrollments", "enrollment_id"},
    {35, "staff", "staff_id"},
    {39, "staff_clearances", "clearance_id"},
    {41, "room_briefings", "briefing_id"},
    {43, "staff_shifts", "shift_id"},
    {46, "attendance", "attendance_id"},
    {49, "room_transfers", "transfer_id"},
    {54, "emergency_musters", "muster_id"},
    {58, "care_events", "care_id"},
    {60, "breastmilk", "bottle_id"},
    {63, "sleep_episodes", "sleep_id"},
    {67, "allergies", "allergy_id"},
    {69, "immunizations", "immunization_id"},
    {71, "med_authorizations", "med_auth_id"},
    {73, "mar_logs", "mar_id"},
    {75, "incidents", "incident_id"},
    {82, "documents", "document_id"},
    {87, "observations", "observation_id"},
    {89, "screenings", "screening_id"},
    {91, "tuition_plans", "plan_id"},
    {93, "invoices", "invoice_id"},
    {96, "payments", "payment_id"},
    {97, "payments", "payment_id"},
    {99, "subsidies", "subsidy_id"},
    {101, "subsidy_claims", "claim_id"},
    {104, "menus", "menu_id"},
    {107, "meals_served", "meal_id"},
    {109, "haccp_logs", "haccp_id"},
    {111, "messages", "message_id"},
    {115, "activities", "activity_id"},
    {120, "erasure_requests", "erasure_id"},
}};

constexpr std::array<PkRouteRow, 9> kSnapshotRoutes = {{
    {7, "guardians", "guardian_id"},
    {10, "custody_links", "custody_id"},
    {16, "children", "child_id"},
    {39, "staff_clearances", "clearance_id"},
    {41, "room_briefings", "briefing_id"},
    {93, "invoices", "invoice_id"},
    {101, "subsidy_claims", "claim_id"},
    {104, "menus", "menu_id"},
    {120, "erasure_requests", "erasure_id"},
}};

constexpr std::array<int, 28> kMint201 = {3,  13, 20, 24, 28, 35, 43,  49,  54,  58,
                                          60, 63, 67, 69, 71, 73, 75,  82,  87,  89,
                                          91, 96, 97, 99, 107, 109, 111, 115};

// Path family to invalid code; a family is a pattern prefix ending at a
// segment boundary, the longest one that matches counts.
struct InvalidCodeRow {
  std::string_view prefix;
  std::string_view code;
};

constexpr std::array<InvalidCodeRow, 36> kInvalidCodes = {{
    {"/api/activities", "invalid_activity"},
    {"/api/allergies", "invalid_allergy"},
    {"/api/attendance", "invalid_attendance"},
    {"/api/billing/plans", "invalid_plan"},
    {"/api/breastmilk", "invalid_breastmilk"},
    {"/api/care-events", "invalid_care_event"},
    {"/api/children", "invalid_child"},
    {"/api/documents", "invalid_document"},
    {"/api/enrollments", "invalid_enrollment"},
    {"/api/erasure-requests", "invalid_erasure"},
    {"/api/guardians", "invalid_guardian"},
    {"/api/households", "invalid_household"},
    {"/api/immunizations", "invalid_immunization"},
    {"/api/incidents", "invalid_incident"},
    {"/api/invoices", "invalid_invoice"},
    {"/api/medications", "invalid_medication"},
    {"/api/messages", "invalid_message"},
    {"/api/musters", "invalid_muster"},
    {"/api/nutrition/haccp", "invalid_haccp"},
    {"/api/nutrition/meals", "invalid_meal"},
    {"/api/nutrition/menus", "invalid_menu"},
    {"/api/observations", "invalid_observation"},
    {"/api/payments", "invalid_payment"},
    {"/api/pickup-passes", "invalid_pickup_pass"},
    {"/api/requirements", "invalid_requirement"},
    {"/api/rooms", "invalid_room"},
    {"/api/screenings", "invalid_screening"},
    {"/api/shifts", "invalid_shift"},
    {"/api/sleep", "invalid_sleep"},
    {"/api/staff", "invalid_staff"},
    {"/api/subsidies", "invalid_subsidy"},
    {"/api/subsidy-claims", "invalid_claim"},
    {"/api/transfers", "invalid_transfer"},
    {"/api/waitlist", "invalid_waitlist"},
    {"/api/nutrition/headcount", "invalid_request"},
    {"/api/compliance", "invalid_request"},
}};

bool is_id_name(std::string_view name) { return name == "id" || name.ends_with("_id"); }

bool too_long(const Value& v) {
  return v.is_string() && v.get_ref<const std::string&>().size() > kMaxIdBytes;
}

// True when `value` holds an over-long id anywhere (see check_id_lengths).
bool holds_long_id(const Value& value) {
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(), [](const Value& v) { return holds_long_id(v); });
  }
  if (!value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (is_id_name(it.key()) && too_long(*it)) return true;
    if (it.key().ends_with("_ids") && it->is_array() &&
        std::any_of(it->begin(), it->end(), too_long)) {
      return true;
    }
    if (holds_long_id(*it)) return true;
  }
  return false;
}

template <class Row, std::size_t N>
const Row* find_row(const std::array<Row, N>& rows, int route_no) {
  auto it = std::lower_bound(rows.begin(), rows.end(), route_no,
                             [](const Row& r, int n) { return r.route_no < n; });
  return (it != rows.end() && it->route_no == route_no) ? &*it : nullptr;
}

}  // namespace

std::string key_text(const Value& row, std::string_view column) {
  if (!row.is_object()) return {};
  auto it = row.find(column);
  if (it == row.end() || it->is_null()) return {};
  return text_form(*it);
}

std::span<const EntityLookupRow> route_entity_lookup_rows() noexcept { return kRouteEntityLookup; }
std::span<const PkRouteRow> create_pk_route_rows() noexcept { return kCreatePkRoutes; }
std::span<const PkRouteRow> snapshot_route_rows() noexcept { return kSnapshotRoutes; }
std::span<const int> mint_201_routes() noexcept { return kMint201; }

const EntityLookupRow* find_route_entity_lookup(int route_no) noexcept {
  return find_row(kRouteEntityLookup, route_no);
}
const PkRouteRow* find_create_pk_route(int route_no) noexcept {
  return find_row(kCreatePkRoutes, route_no);
}
const PkRouteRow* find_snapshot_route(int route_no) noexcept {
  return find_row(kSnapshotRoutes, route_no);
}
bool is_mint_201(int route_no) noexcept {
  return std::binary_search(kMint201.begin(), kMint201.end(), route_no);
}

void check_route_exists(int route_no, const lanechart::RouteParams& params,
                        std::string_view corp_id) {
  const EntityLookupRow* row = find_route_entity_lookup(route_no);
  if (row == nullptr) return;
  auto id = params.find("id");
  const std::string key = id == params.end() ? std::string() : id->second;
  if (cloudhold::get_item(row->table, corp_id, key).is_null()) {
    throw NotFound(std::string(row->not_found_code));
  }
}

void check_client_pk(int route_no, std::string_view corp_id, const Value& body) {
  if (!body.is_object()) return;
  const PkRouteRow* row = find_create_pk_route(route_no);
  if (row == nullptr) return;
  auto member = body.find(row->pk_column);
  if (member == body.end()) return;
  if (member->is_string()) {
    const std::string candidate(platform::text::strip(member->get<std::string>()));
    if (!candidate.empty()) {
      // Only the key column, as in key_snapshot.
      for (const Value& stored :
           cloudhold::query_corp_field(row->table, corp_id, row->pk_column)) {
        if (key_text(stored, row->pk_column) == candidate) throw StoreConflict("duplicate_pk");
      }
    }
  }
  throw HttpError(400, "invalid_request");
}

std::set<std::string> key_snapshot(std::string_view table, std::string_view pk_column,
                                   std::string_view corp_id) {
  std::set<std::string> keys;
  // Only the key column: the partition can be large and is read twice.
  for (const Value& row : cloudhold::query_corp_field(table, corp_id, pk_column)) {
    keys.insert(key_text(row, pk_column));
  }
  return keys;
}

std::string_view route_invalid_code(int route_no) noexcept {
  std::string_view pattern;
  for (const lanechart::detail::RouteRow& row : lanechart::detail::route_patterns()) {
    if (row.route_no == route_no) pattern = row.pattern;
  }
  std::string_view best = "invalid_request";
  std::size_t best_length = 0;
  for (const InvalidCodeRow& row : kInvalidCodes) {
    const bool matches = pattern.starts_with(row.prefix) &&
                         (pattern.size() == row.prefix.size() || pattern[row.prefix.size()] == '/');
    if (matches && row.prefix.size() > best_length) {
      best = row.code;
      best_length = row.prefix.size();
    }
  }
  return best;
}

void check_id_lengths(int route_no, const lanechart::RouteParams& params, const Value& body) {
  auto id = params.find("id");
  if (id != params.end() && id->second.size() > kMaxIdBytes) {
    throw InvalidValue(std::string(route_invalid_code(route_no)));
  }
  if (!body.is_object()) return;
  for (auto it = body.begin(); it != body.end(); ++it) {
    Value member = Value::object();
    member[it.key()] = *it;
    if (!holds_long_id(member)) continue;
    // A field with a one-word code of its own keeps it.
    std::string_view code = route_invalid_code(route_no);
    for (const lanechart::OneWordField& f : lanechart::optional_one_word_fields(route_no)) {
      if (f.field == it.key()) code = f.code;
    }
    throw InvalidValue(std::string(code));
  }
}

void SpaHandler::check_route_preconditions(int route_no, const PathParams& params,
                                           std::string_view corp_id) {
  check_route_exists(route_no, params, corp_id);
}

void SpaHandler::check_duplicate_pk(int route_no, std::string_view corp_id, const Value& body) {
  check_client_pk(route_no, corp_id, body);
}

}  // namespace tby::porchlight
