// Changes after registration: the legal hold and the medical exclusion.
#include "app/children/children.h"
#include "app/children/children_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"

namespace tby::children {
namespace {

// The new end of an exclusion in canonical form; "" clears it.
std::string exclusion_end(const Value& excluded_until) {
  if (excluded_until.is_null()) return "";
  if (!excluded_until.is_string()) throw InvalidValue("invalid_as_of");
  const std::string& raw = excluded_until.get_ref<const std::string&>();
  if (raw.empty()) return "";
  return rowshape::format_canonical(rowshape::parse_iso(raw));
}

}  // namespace

Value get_changeable_child(std::string_view corp_id, std::string_view child_id) {
  Value row = cloudhold::get_item(CHILDREN_TABLE, corp_id, child_id);
  if (row.is_null()) throw child_not_found();
  if (detail::erasure_status_of(row) == ERASURE_SHREDDED) throw child_erased();
  return row;
}

Value set_child_legal_hold(std::string_view corp_id, std::string_view child_id,
                           const Value& legal_hold, const LegalHoldOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::GOVERNANCE_ROLES.contains(role)) throw PermissionDenied("insufficient_role");
  const bool hold = validation::require_strict_bool(legal_hold, kInvalidChild);
  const std::string reason = validation::require_text(opts.reason, kInvalidChild, {.max_len = 240});
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    Value current = get_changeable_child(corp_id, child_id);
    if ((detail::truthy_field(current, "legal_hold") != nullptr) == hold) return current;
    current["legal_hold"] = hold;
    current["updated_at"] = now;
    cloudhold::put_item(CHILDREN_TABLE, corp_id, child_id, current);
    cloudhold::append_audit(corp_id, "child", child_id, role, "legal_hold",
                            Value{{"legal_hold", hold}, {"reason", reason}}, now);
    return current;
  });
  return detail::view_of(corp_id, row, now, role);
}

Value set_child_excluded_until(std::string_view corp_id, std::string_view child_id,
                               const Value& excluded_until, const ExclusionOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::STAFF_WRITE_ROLES.contains(role)) throw PermissionDenied("insufficient_role");
  const std::string now = rowshape::clamp_as_of(opts.as_of);
  const std::string until = exclusion_end(excluded_until);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    Value current = get_changeable_child(corp_id, child_id);
    current["excluded_until"] = until;
    current["updated_at"] = now;
    cloudhold::put_item(CHILDREN_TABLE, corp_id, child_id, current);
    if (opts.write_audit) {
      cloudhold::append_audit(corp_id, "child", child_id, role,
                              until.empty() ? "medical_exclusion_cleared" : "medical_exclusion_set",
                              Value{{"excluded_until", until}}, now);
    }
    return current;
  });
  return detail::view_of(corp_id, row, now, role);
}

}  // namespace tby::children
