// The lifecycle of an enrollment behind its two gates: day-one compliance and
// the room's licensed capacity.
#include <algorithm>
#include <set>

#include "app/cloudhold/cloudhold.h"
#include "app/enrollment/enrollment.h"
#include "app/enrollment/enrollment_internal.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"

namespace tby::enrollment {
namespace {

bool allowed(std::string_view from, std::string_view to) {
  return std::find(TRANSITIONS.begin(), TRANSITIONS.end(), std::pair{from, to}) !=
         TRANSITIONS.end();
}

bool any_open(const std::vector<Value>& requirements) {
  return std::any_of(requirements.begin(), requirements.end(),
                     [](const Value& req) { return detail::text_field(req, "status") == OPEN; });
}

// Whether the enrollment still has an open requirement. The requirement index
// answers first; it may lag behind the table, but a requirement never goes
// back to "open", so only two things need the table: each requirement the
// index shows open (it may have been resolved since), and an enrollment whose
// five kinds the index does not all show yet (a new one).
bool has_open_requirement(std::string_view corp_id, std::string_view enrollment_id) {
  const std::vector<Value> indexed =
      cloudhold::query_gsi(REQUIREMENTS_TABLE, corp_id, "enrollment_id", Value(enrollment_id));
  std::set<std::string> kinds;
  for (const Value& req : indexed) kinds.insert(detail::text_field(req, "req_kind"));
  const bool every_kind = std::all_of(REQ_KINDS.begin(), REQ_KINDS.end(), [&](std::string_view k) {
    return kinds.contains(std::string(k));
  });
  if (!every_kind) {
    return any_open(
        detail::gate_where(REQUIREMENTS_TABLE, corp_id, "enrollment_id", enrollment_id));
  }
  for (const Value& req : indexed) {
    if (detail::text_field(req, "status") != OPEN) continue;
    const Value now =
        detail::gate_get(REQUIREMENTS_TABLE, corp_id, detail::text_field(req, "requirement_id"));
    if (!now.is_null() && detail::text_field(now, "status") == OPEN &&
        detail::text_field(now, "enrollment_id") == enrollment_id) {
      return true;
    }
  }
  return false;
}

// Whether the room's active enrollments already fill its licensed capacity;
// a room without a record sets no limit.
bool room_is_full(std::string_view corp_id, std::string_view room_id) {
  const Value room = detail::gate_get(ROOMS_TABLE, corp_id, room_id);
  const std::vector<Value> in_room =
      detail::gate_where(ENROLLMENTS_TABLE, corp_id, "room_id", room_id);
  if (room.is_null()) return false;
  const auto active = std::count_if(in_room.begin(), in_room.end(), [](const Value& e) {
    return detail::text_field(e, "status") == ACTIVE;
  });
  return active >= detail::stored_int(room, "licensed_capacity");
}

}  // namespace

Value transition_enrollment(std::string_view corp_id, std::string_view enrollment_id,
                            const Value& to_status, const TransitionOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::GOVERNANCE_ROLES.contains(role)) {
    throw insufficient_role();
  }
  if (!to_status.is_string() || to_status.get_ref<const std::string&>().empty()) {
    throw invalid_enrollment_transition();
  }
  const std::string to = to_status.get<std::string>();
  const std::string reason =
      validation::require_text(opts.reason, kInvalidTransition, {.max_len = 240});
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    Value record = detail::gate_get(ENROLLMENTS_TABLE, corp_id, enrollment_id);
    if (record.is_null()) throw enrollment_not_found();
    const std::string from = detail::text_field(record, "status");
    if (!allowed(from, to)) throw invalid_enrollment_transition();
    // The gates count every record as it is now, whatever the stamps.
    if (from == PENDING && to == ACTIVE && has_open_requirement(corp_id, enrollment_id)) {
      throw day1_compliance_incomplete();
    }
    if (to == ACTIVE && room_is_full(corp_id, detail::text_field(record, "room_id"))) {
      throw room_capacity_exceeded();
    }
    if (to == ACTIVE && detail::text_field(record, "enrolled_at").empty()) {
      record["enrolled_at"] = now;
    }
    record["status"] = to;
    record["updated_at"] = now;
    Value stored = cloudhold::put_item(ENROLLMENTS_TABLE, corp_id, enrollment_id, record);
    cloudhold::append_audit(corp_id, "enrollment", enrollment_id, role, "transition_" + to,
                            Value{{"reason", reason}}, now);
    return stored;
  });
  return detail::enrollment_view(row);
}

}  // namespace tby::enrollment
