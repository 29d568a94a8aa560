// Registration of staff members and changes of their employment status.
#include "app/cloudhold/cloudhold.h"
#include "app/staff/staff.h"
#include "app/staff/staff_internal.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::staff {
namespace {

struct Accepted {
  std::string full_name, role_title, home_room_id, linked_guardian_id;
};

Accepted check_values(const Value& full_name, const Value& role_title,
                      const RegisterOptions& opts) {
  Accepted a;
  a.full_name = validation::require_text(full_name, kInvalidStaff,
                                         {.required = true, .min_len = 2, .max_len = 120});
  a.role_title = validation::require_enum(role_title, TITLES, kInvalidStaff);
  // The member always starts active; no other status may be asked for.
  if (!opts.status.is_string() || (!opts.status.get_ref<const std::string&>().empty() &&
                                   opts.status.get_ref<const std::string&>() != STATUS_ACTIVE)) {
    throw invalid_staff();
  }
  const validation::TextOptions id_rule{.one_word = true, .max_len = 20};
  a.home_room_id = validation::require_text(opts.home_room_id, kInvalidStaff, id_rule);
  a.linked_guardian_id = validation::require_text(opts.linked_guardian_id, kInvalidStaff, id_rule);
  return a;
}

}  // namespace

Value register_staff(std::string_view corp_id, const Value& full_name, const Value& role_title,
                     const RegisterOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(full_name, role_title, opts);

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    const std::string staff_id =
        rowshape::new_id(STAFF_PREFIX, cloudhold::next_seq(corp_id, STAFF_PREFIX));
    const Value row = rowshape::make_row(
        rowshape::kStaffFields, {staff_id, a.full_name, a.role_title, a.home_room_id, a.linked_guardian_id,
                       STATUS_ACTIVE, "", now, now});
    cloudhold::put_item(STAFF_TABLE, corp_id, staff_id, row);
    cloudhold::append_audit(corp_id, "staff", staff_id, role, "create",
                            Value{{"staff_id", staff_id}}, now);
    return row;
  });
  return detail::staff_view(record, false, {});
}

Value set_staff_status(std::string_view corp_id, std::string_view staff_id, const Value& status,
                       const StatusOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::GOVERNANCE_ROLES.contains(role)) throw insufficient_role();
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const std::string next = validation::require_enum(status, STATUSES, kInvalidStaff);
  const std::string reason = validation::require_text(opts.reason, kInvalidStaff, {.max_len = 240});

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    Value row = cloudhold::get_item(STAFF_TABLE, corp_id, staff_id);
    if (row.is_null()) throw staff_not_found();
    const std::string held = detail::text_of(row, "status");
    if (held == STATUS_TERMINATED || held == next) throw invalid_staff();
    // A change dated before the member existed would be stored and then be
    // invisible to the member's own eligibility.
    if (!detail::visible(row, now, "")) throw invalid_staff();
    row["status"] = next;
    row["status_reason"] = reason;
    row["updated_at"] = now;
    cloudhold::put_item(STAFF_TABLE, corp_id, staff_id, row);
    cloudhold::append_audit(corp_id, "staff", staff_id, role, "staff_status",
                            Value{{"status", next}, {"reason", reason}}, now);
    return row;
  });
  const bool eligible = detail::is_eligible(
      record, detail::member_clearances(corp_id, staff_id), now, "", now);
  return detail::staff_view(
      record, eligible,
      detail::partition_rows(BRIEFINGS_TABLE, corp_id, {{"staff_id", staff_id}}));
}

}  // namespace tby::staff
