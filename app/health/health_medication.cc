// Medication authorizations: a guardian's consent to give a child a
// medication, with its dosing limits.
#include <string>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/health/health_internal.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"

namespace tby::health {
namespace {

using detail::kMedAuthorizationFields;
using detail::kMedAuthorizations;

struct Accepted {
  std::string child_id, med_name, dosage, route, expires_at, guardian_id, prescriber_name;
  std::int64_t min_interval_hours = 0, max_daily_doses = 0;
  bool requires_witness = true;
};

Accepted check_values(const Value& child_id, const Value& med_name, const Value& dosage,
                      const Value& route, const Value& min_interval_hours,
                      const Value& max_daily_doses, const AuthorizationOptions& opts,
                      std::string_view now) {
  constexpr std::string_view kCode = kInvalidMedication;
  Accepted a;
  a.child_id = detail::require_id(child_id, "CHD", kCode);
  a.med_name = validation::require_text(med_name, kCode, {.required = true, .max_len = 80});
  a.dosage = validation::require_text(dosage, kCode, {.required = true, .pattern = is_dose_text});
  a.route =
      validation::require_text(route, kCode, {.required = true, .one_word = true, .max_len = 40});
  a.min_interval_hours = validation::require_strict_int(min_interval_hours, kCode, 1, 168);
  a.max_daily_doses = validation::require_strict_int(max_daily_doses, kCode, 1, 24);
  a.requires_witness = validation::require_strict_bool(opts.requires_witness, kCode);
  a.expires_at = detail::optional_stamp(opts.expires_at, kCode);
  // An authorization that has already run out could never be used.
  if (!a.expires_at.empty() && (a.expires_at <= now || a.expires_at <= rowshape::utc_now())) {
    throw invalid_medication();
  }
  a.guardian_id = detail::require_id(opts.guardian_id, "GUARD", kCode);
  a.prescriber_name = validation::require_text(opts.prescriber_name, kCode, {.max_len = 120});
  return a;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_dose_text(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > from;
  };
  if (!digits()) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  const std::size_t unit = i;
  while (i < text.size() && is_letter(text[i])) ++i;
  return i > unit && i == text.size();
}

std::vector<Value> list_medication_authorizations(std::string_view corp_id,
                                                  const ListOptions& opts) {
  return detail::list_rows(corp_id, {kMedAuthorizations, kMedAuthorizationFields, false},
                           opts.child_id, opts.limit, opts.offset, opts.as_of, opts.as_known_at);
}

Value authorize_medication(std::string_view corp_id, const Value& child_id, const Value& med_name,
                           const Value& dosage, const Value& route, const Value& min_interval_hours,
                           const Value& max_daily_doses, const AuthorizationOptions& opts) {
  const std::string role = detail::admit(corp_id, opts.actor_role, tenants::ADMIN_ROLES);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(child_id, med_name, dosage, route, min_interval_hours,
                                  max_daily_doses, opts, now);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    children::get_changeable_child(corp_id, a.child_id);
    detail::require_row("guardians", corp_id, a.guardian_id, kGuardianNotFound);
    const detail::Standing standing =
        detail::standing_to(detail::links_of_guardian(corp_id, a.guardian_id), a.child_id);
    if (!standing.consenting || standing.court_ordered) {
      throw guardian_access_denied();
    }
    const std::string id = rowshape::new_id("MED", cloudhold::next_seq(corp_id, "MED"));
    const Value record = rowshape::make_row(
        kMedAuthorizationFields,
        {id, a.child_id, a.guardian_id, a.med_name, a.dosage, a.route, a.prescriber_name,
         a.requires_witness, a.min_interval_hours, a.max_daily_doses, a.expires_at, now});
    cloudhold::put_item(kMedAuthorizations, corp_id, id, record);
    cloudhold::append_audit(corp_id, "med_authorization", id, role, "create",
                            Value{{"child_id", a.child_id}, {"guardian_id", a.guardian_id}}, now);
    return record;
  });
  return detail::reply(kMedAuthorizations, row, kMedAuthorizationFields, role);
}

}  // namespace tby::health
