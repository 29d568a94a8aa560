// Incident reports: opening one, and reading them.
#include <string>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/health/health_internal.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"

namespace tby::health {
namespace {

using detail::kIncidentFields;
using detail::kIncidents;

struct Accepted {
  std::string child_id, incident_kind, summary, action_taken, other_child_id, room_id;
  std::int64_t temp_tenths_f = 0;
};

Accepted check_values(const Value& child_id, const Value& incident_kind, const Value& summary,
                      const Value& action_taken, const IncidentOptions& opts) {
  constexpr std::string_view kCode = kInvalidIncident;
  Accepted a;
  a.child_id = detail::require_id(child_id, "CHD", kCode);
  a.incident_kind = validation::require_enum(
      incident_kind, {"minor_injury", "biting", "illness_fever", "behavioral"}, kCode);
  a.summary = validation::require_text(summary, kCode, {.required = true, .max_len = 1000});
  a.action_taken = validation::require_text(action_taken, kCode, {.max_len = 1000});
  a.other_child_id = detail::require_id(opts.other_child_id, "CHD", kCode, false);
  if (a.other_child_id == a.child_id) throw invalid_incident();
  a.temp_tenths_f = validation::require_strict_int(opts.temp_tenths_f, kCode, 0, 1150);
  // 0 means no temperature was taken; anything else is a body temperature.
  if (a.temp_tenths_f != 0 && a.temp_tenths_f < 800) throw invalid_incident();
  a.room_id = detail::require_id(opts.room_id, "ROOM", kCode, false);
  return a;
}

}  // namespace

std::vector<Value> list_incidents(std::string_view corp_id, const PageOptions& opts) {
  return detail::list_rows(corp_id, {kIncidents, kIncidentFields, true}, "", opts.limit,
                           opts.offset, opts.as_of, opts.as_known_at);
}

Value get_incident(std::string_view corp_id, std::string_view incident_id,
                   const ReadOptions& opts) {
  tenants::check_corp(corp_id);
  rowshape::operation_now(opts.as_of, opts.as_known_at);
  Value row = cloudhold::get_item(kIncidents, corp_id, incident_id);
  if (row.is_null()) return Value::object();
  std::vector<Value> seen = rowshape::visible_at({row}, opts.as_of, opts.as_known_at);
  if (seen.empty()) return Value::object();
  return rowshape::in_field_order(seen.front(), kIncidentFields);
}

Value report_incident(std::string_view corp_id, const Value& child_id, const Value& incident_kind,
                      const Value& summary, const Value& action_taken,
                      const IncidentOptions& opts) {
  const std::string role = detail::admit(corp_id, opts.actor_role, tenants::STAFF_WRITE_ROLES);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(child_id, incident_kind, summary, action_taken, opts);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    children::get_changeable_child(corp_id, a.child_id);
    if (!a.other_child_id.empty()) children::get_changeable_child(corp_id, a.other_child_id);
    if (!a.room_id.empty()) detail::require_row("rooms", corp_id, a.room_id, kRoomNotFound);
    const std::string id = rowshape::new_id("INC", cloudhold::next_seq(corp_id, "INC"));
    const std::string other_summary =
        a.other_child_id.empty() ? std::string() : std::string(kOtherGuardianSummary);
    const Value record = rowshape::make_row(kIncidentFields, {id,
                                                               a.child_id,
                                                               a.other_child_id,
                                                               a.room_id,
                                                               a.incident_kind,
                                                               a.summary,
                                                               a.summary,
                                                               other_summary,
                                                               a.action_taken,
                                                               a.temp_tenths_f,
                                                               "open",
                                                               "",
                                                               "",
                                                               "",
                                                               0,
                                                               "",
                                                               "",
                                                               "",
                                                               now,
                                                               now});
    cloudhold::put_item(kIncidents, corp_id, id, record);
    cloudhold::append_audit(corp_id, "incident", id, role, "report",
                            Value{{"child_id", a.child_id}, {"incident_kind", a.incident_kind}},
                            now);
    return record;
  });
  return detail::reply(kIncidents, row, kIncidentFields, role);
}

}  // namespace tby::health
