// The life of an incident after its report: a guardian's acknowledgement,
// closing and reopening.
#include <optional>
#include <string>

#include "app/cloudhold/cloudhold.h"
#include "app/health/health_internal.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"

namespace tby::health {
namespace {

using detail::kIncidentFields;
using detail::kIncidents;
using detail::text_of;

// Runs one change of the stored incident in a transaction of its corp.
// `change` edits the row and returns the audit details, or nullopt when the
// row is to stay as it is (nothing is written then). Every change moves
// updated_at to `now`, which may not lie before the incident's creation.
template <class Change>
Value change_incident(std::string_view corp_id, std::string_view incident_id, std::string_view role,
                      std::string_view now, std::string_view action, Change&& change) {
  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    Value current = detail::require_row(kIncidents, corp_id, incident_id, kIncidentNotFound);
    const std::string created = text_of(current, "created_at");
    if (!created.empty() && rowshape::parse_utc_dt_opt(created) > rowshape::parse_iso(now)) {
      throw invalid_incident_transition();
    }
    const std::optional<Value> details = change(current);
    if (!details) return current;
    current["updated_at"] = std::string(now);
    cloudhold::put_item(kIncidents, corp_id, incident_id,
                        rowshape::in_field_order(current, kIncidentFields));
    cloudhold::append_audit(corp_id, "incident", incident_id, role, action, *details, now);
    return current;
  });
  return detail::reply(kIncidents, row, kIncidentFields, role);
}

}  // namespace

Value acknowledge_incident(std::string_view corp_id, std::string_view incident_id,
                           const Value& guardian_id, const ChangeOptions& opts) {
  const std::string role = detail::admit(corp_id, opts.actor_role, tenants::STAFF_WRITE_ROLES);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const std::string guardian = detail::require_id(guardian_id, "GUARD", kInvalidIncident);

  return change_incident(
      corp_id, incident_id, role, now, "acknowledge", [&](Value& row) -> std::optional<Value> {
        detail::require_row("guardians", corp_id, guardian, kGuardianNotFound);
        const std::vector<Value> links = detail::links_of_guardian(corp_id, guardian);
        bool allowed = false;
        for (const char* field : {"child_id", "other_child_id"}) {
          const std::string child = text_of(row, field);
          if (child.empty()) continue;
          const detail::Standing standing = detail::standing_to(links, child);
          allowed = allowed || (standing.linked && !standing.court_ordered);
        }
        if (!allowed) throw guardian_access_denied();
        const std::string before = text_of(row, "acknowledged_by_guardian_id");
        if (before == guardian) return std::nullopt;
        if (!before.empty()) throw incident_already_acknowledged();
        row["acknowledged_by_guardian_id"] = guardian;
        row["acknowledged_at"] = std::string(now);
        return Value{{"guardian_id", guardian}};
      });
}

Value close_incident(std::string_view corp_id, std::string_view incident_id,
                     const Value& resolution_note, const ChangeOptions& opts) {
  const std::string role = detail::admit(corp_id, opts.actor_role, tenants::ADMIN_ROLES);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const std::string note = validation::require_text(resolution_note, kInvalidIncident,
                                                    {.required = true, .max_len = 1000});

  return change_incident(corp_id, incident_id, role, now, "close",
                         [&](Value& row) -> std::optional<Value> {
                           const std::string status = text_of(row, "status");
                           if (status != "open" && status != "reopened") {
                             throw invalid_incident_transition();
                           }
                           row["status"] = "closed";
                           row["resolution_note"] = note;
                           row["closed_at"] = std::string(now);
                           return Value{{"from", status}};
                         });
}

Value reopen_incident(std::string_view corp_id, std::string_view incident_id, const Value& reason,
                      const ChangeOptions& opts) {
  const std::string role = detail::admit(corp_id, opts.actor_role, tenants::ADMIN_ROLES);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const std::string why =
      validation::require_text(reason, kInvalidIncident, {.required = true, .max_len = 240});

  return change_incident(
      corp_id, incident_id, role, now, "reopen", [&](Value& row) -> std::optional<Value> {
        if (text_of(row, "status") != "closed") {
          throw invalid_incident_transition();
        }
        const std::int64_t count = detail::int_of(row, "reopen_count").value_or(0) + 1;
        row["status"] = "reopened";
        row["reopen_count"] = count;
        row["reopen_reason"] = why;
        row["reopened_at"] = std::string(now);
        row["closed_at"] = "";
        return Value{{"reason", why}, {"reopen_count", count}};
      });
}

}  // namespace tby::health
