// Day-one requirements: receipt, waiver and the list of one enrollment.
#include <algorithm>
#include <tuple>

#include "app/cloudhold/cloudhold.h"
#include "app/enrollment/enrollment.h"
#include "app/enrollment/enrollment_internal.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"

namespace tby::enrollment {
namespace {

// The requirement to resolve, read inside the transaction.
Value open_requirement(std::string_view corp_id, std::string_view requirement_id) {
  Value req = detail::gate_get(REQUIREMENTS_TABLE, corp_id, requirement_id);
  if (req.is_null()) throw requirement_not_found();
  if (detail::text_field(req, "status") != OPEN) {
    throw irreversible_requirement();
  }
  return req;
}

// Resolves the requirement with `status`, the one member it sets and the
// audit entry, all in one transaction; returns the stored record.
template <class Check>
Value resolve(std::string_view corp_id, std::string_view requirement_id, std::string_view role,
              std::string_view now, std::string_view status, const char* member, const char* action,
              const char* detail_key, Check check_value) {
  return cloudhold::atomic(corp_id, [&]() -> Value {
    Value req = open_requirement(corp_id, requirement_id);
    const std::string value = check_value();
    req["status"] = status;
    req[member] = value;
    req["resolved_at"] = now;
    req["updated_at"] = now;
    Value stored = cloudhold::put_item(REQUIREMENTS_TABLE, corp_id, requirement_id, req);
    cloudhold::append_audit(corp_id, "requirement", requirement_id, role, action,
                            Value{{detail_key, value}}, now);
    return stored;
  });
}

}  // namespace

Value satisfy_enrollment_requirement(std::string_view corp_id, std::string_view requirement_id,
                                     const SatisfyOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::ENROLLMENT_WRITE_ROLES.contains(role)) {
    throw insufficient_role();
  }
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  // The document id is checked once the requirement is known to be open, so
  // that a resolved requirement answers so whatever the id.
  const Value row = resolve(
      corp_id, requirement_id, role, now, RECEIVED, "document_id", "receive", "document_id", [&] {
        return validation::require_text(opts.document_id, kIrreversibleRequirement,
                                        {.one_word = true, .max_len = 20});
      });
  return detail::requirement_view(row, now);
}

Value waive_enrollment_requirement(std::string_view corp_id, std::string_view requirement_id,
                                   const Value& reason, const WriteOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::ADMIN_ROLES.contains(role)) {
    throw insufficient_role();
  }
  const std::string why =
      validation::require_text(reason, kInvalidWaiver, {.required = true, .max_len = 240});
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Value row = resolve(corp_id, requirement_id, role, now, WAIVED, "waive_reason",
                            "day1_waiver", "reason", [&] { return why; });
  return detail::requirement_view(row, now);
}

std::vector<Value> list_enrollment_requirements(std::string_view corp_id,
                                                std::string_view enrollment_id,
                                                const ListRequirementsOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  if (rowshape::has_blank_filter(opts.req_kind, opts.status)) return {};

  const Value parent = cloudhold::get_item(ENROLLMENTS_TABLE, corp_id, enrollment_id);
  if (parent.is_null() || !detail::visible(parent, opts.as_of, opts.as_known_at)) {
    throw enrollment_not_found();
  }
  const std::string now = rowshape::clamp_as_of(opts.as_of);
  std::vector<Value> rows = rowshape::visible_at(
      cloudhold::query_gsi(REQUIREMENTS_TABLE, corp_id, "enrollment_id", Value(enrollment_id)),
      opts.as_of, opts.as_known_at);
  std::erase_if(rows, [&](const Value& row) {
    return (!opts.req_kind.empty() && detail::text_field(row, "req_kind") != opts.req_kind) ||
           (!opts.status.empty() && detail::text_field(row, "status") != opts.status);
  });
  return detail::ordered_page(
      rows,
      [](const Value& row) {
        return std::tuple{detail::text_field(row, "req_kind"),
                          detail::text_field(row, "requirement_id")};
      },
      false, offset, limit, [&](const Value& row) { return detail::requirement_view(row, now); });
}

}  // namespace tby::enrollment
