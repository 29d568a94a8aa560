// Clearing a child's medical exclusion, with the reason on record.
#include <string>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/health/health_internal.h"
#include "app/validation/validation_checks.h"

namespace tby::health {

Value clear_medical_exclusion(std::string_view corp_id, std::string_view child_id,
                              const Value& reason, const ChangeOptions& opts) {
  const std::string role = detail::admit(corp_id, opts.actor_role, tenants::ADMIN_ROLES);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const std::string why =
      validation::require_text(reason, kInvalidChild, {.required = true, .max_len = 240});

  // The children operation writes the record; its own audit entry is left
  // out so that the one entry of this change can carry the reason.
  return cloudhold::atomic(corp_id, [&]() -> Value {
    Value view = children::set_child_excluded_until(
        corp_id, child_id, "", {.as_of = now, .actor_role = role, .write_audit = false});
    cloudhold::append_audit(corp_id, "child", child_id, role, "medical_exclusion_cleared",
                            Value{{"excluded_until", ""}, {"reason", why}}, now);
    return view;
  });
}

}  // namespace tby::health
