// Allergies and immunizations: the clinical facts kept per child.
#include <string>
#include <vector>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/health/health_internal.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace tby::health {
namespace {

using detail::kAllergies;
using detail::kAllergyFields;
using detail::kImmunizationFields;
using detail::kImmunizations;

struct AcceptedAllergy {
  std::string child_id, allergen, severity, reaction_plan, epipen_expires_at;
  bool epipen_required = false;
};

AcceptedAllergy check_allergy(const Value& child_id, const Value& allergen, const Value& severity,
                              const Value& reaction_plan, const AllergyOptions& opts) {
  AcceptedAllergy a;
  a.child_id = detail::require_id(child_id, "CHD", kInvalidAllergy);
  a.allergen = platform::text::lower(validation::require_text(
      allergen, kInvalidAllergy, {.required = true, .one_word = true, .max_len = 60}));
  a.severity = validation::require_enum(severity, {"mild", "severe_anaphylaxis"}, kInvalidAllergy);
  a.reaction_plan = validation::require_text(reaction_plan, kInvalidAllergy, {.max_len = 400});
  a.epipen_required = validation::require_strict_bool(opts.epipen_required, kInvalidAllergy);
  a.epipen_expires_at = detail::optional_stamp(opts.epipen_expires_at, kInvalidAllergy);
  // The alert feed can only warn of an injector's expiry that is recorded.
  if (a.epipen_required && a.epipen_expires_at.empty()) {
    throw invalid_allergy();
  }
  return a;
}

struct AcceptedImmunization {
  std::string child_id, vaccine_code, administered_date, exemption_kind, grace_expires_at;
  std::int64_t dose_no = 1;
};

AcceptedImmunization check_immunization(const Value& child_id, const Value& vaccine_code,
                                        const ImmunizationOptions& opts, std::string_view now) {
  AcceptedImmunization a;
  a.child_id = detail::require_id(child_id, "CHD", kInvalidImmunization);
  a.vaccine_code = validation::require_text(vaccine_code, kInvalidImmunization,
                                            {.required = true, .one_word = true, .max_len = 32});
  a.dose_no = validation::require_strict_int(opts.dose_no, kInvalidImmunization, 1, 99);
  a.administered_date = detail::optional_date(opts.administered_date, kInvalidImmunization);
  // A dose cannot have been given after the day it is recorded for.
  if (a.administered_date > now.substr(0, 10)) {
    throw invalid_immunization();
  }
  a.exemption_kind =
      validation::require_enum(opts.exemption_kind, {"none", "medical"}, kInvalidImmunization);
  a.grace_expires_at = detail::optional_date(opts.grace_expires_at, kInvalidImmunization);
  return a;
}

}  // namespace

std::vector<Value> list_allergies(std::string_view corp_id, const ListOptions& opts) {
  return detail::list_rows(corp_id, {kAllergies, kAllergyFields, false}, opts.child_id, opts.limit,
                           opts.offset, opts.as_of, opts.as_known_at);
}

std::vector<Value> list_immunizations(std::string_view corp_id, const ListOptions& opts) {
  return detail::list_rows(corp_id, {kImmunizations, kImmunizationFields, false}, opts.child_id,
                           opts.limit, opts.offset, opts.as_of, opts.as_known_at);
}

Value register_allergy(std::string_view corp_id, const Value& child_id, const Value& allergen,
                       const Value& severity, const Value& reaction_plan,
                       const AllergyOptions& opts) {
  const std::string role = detail::admit(corp_id, opts.actor_role, tenants::ADMIN_ROLES);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const AcceptedAllergy a = check_allergy(child_id, allergen, severity, reaction_plan, opts);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    children::get_changeable_child(corp_id, a.child_id);
    // The kitchen headcount reads only a child's first matching allergy, so a
    // second plan for the same allergen would never reach the kitchen.
    const std::vector<Value> known = cloudhold::query_corp(
        kAllergies, corp_id, {.where = {{"child_id", a.child_id}}, .fields = {"allergen"}});
    for (const Value& allergy : known) {
      if (platform::text::lower(detail::text_of(allergy, "allergen")) == a.allergen) {
        throw duplicate_allergy();
      }
    }
    const std::string id = rowshape::new_id("ALRG", cloudhold::next_seq(corp_id, "ALRG"));
    const Value record = rowshape::make_row(
        kAllergyFields, {id, a.child_id, a.allergen, a.severity, a.reaction_plan, a.epipen_required,
                         a.epipen_expires_at, now, now});
    cloudhold::put_item(kAllergies, corp_id, id, record);
    cloudhold::append_audit(corp_id, "allergy", id, role, "create",
                            Value{{"child_id", a.child_id}, {"allergen", a.allergen}}, now);
    return record;
  });
  return detail::reply(kAllergies, row, kAllergyFields, role);
}

Value record_immunization(std::string_view corp_id, const Value& child_id,
                          const Value& vaccine_code, const ImmunizationOptions& opts) {
  const std::string role = detail::admit(corp_id, opts.actor_role, tenants::ADMIN_ROLES);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const AcceptedImmunization a = check_immunization(child_id, vaccine_code, opts, now);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    children::get_changeable_child(corp_id, a.child_id);
    const std::string id = rowshape::new_id("IMM", cloudhold::next_seq(corp_id, "IMM"));
    const Value record = rowshape::make_row(
        kImmunizationFields, {id, a.child_id, a.vaccine_code, a.dose_no, a.administered_date,
                              a.exemption_kind, a.grace_expires_at, now});
    cloudhold::put_item(kImmunizations, corp_id, id, record);
    cloudhold::append_audit(corp_id, "immunization", id, role, "create",
                            Value{{"child_id", a.child_id}, {"vaccine_code", a.vaccine_code}}, now);
    return record;
  });
  return detail::reply(kImmunizations, row, kImmunizationFields, role);
}

}  // namespace tby::health
