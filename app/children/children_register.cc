// Registration of a child and its dedupe index entry.
#include <exception>

#include "app/children/children.h"
#include "app/children/children_internal.h"
#include "app/tenants/tenants.h"
#include "app/cloudhold/cloudhold.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"

namespace tby::children {
namespace {

rowshape::Date read_date(std::string_view text) {
  try {
    return rowshape::parse_date(text);
  } catch (const AppError&) {
    throw invalid_child(std::current_exception());
  }
}

struct Accepted {
  std::string first, last, dob, language, notes;
  std::int64_t weeks = 0;
};

Accepted check_values(const Value& first_name, const Value& last_name, const Value& dob,
                      const RegisterOptions& opts, std::string_view now) {
  const validation::TextOptions name_rule{
      .required = true, .one_word = true, .min_len = 1, .max_len = 80};
  Accepted a;
  a.first = validation::require_text(first_name, kInvalidChild, name_rule);
  a.last = validation::require_text(last_name, kInvalidChild, name_rule);
  // read_date refuses every other shape, whitespace included.
  a.dob = validation::require_text(dob, kInvalidChild, {.required = true});
  const rowshape::Date born = read_date(a.dob);
  const rowshape::Date today = read_date(now.substr(0, 10));
  if (born > today) throw invalid_child();
  a.weeks = validation::require_strict_int(opts.gestational_weeks, kInvalidChild, 22, 44);
  a.language =
      validation::require_text(opts.primary_language, kInvalidChild,
                               {.required = true, .one_word = true, .min_len = 2, .max_len = 8});
  a.notes = validation::require_text(opts.medical_notes, kInvalidChild, {.max_len = 400});
  return a;
}

}  // namespace

Value register_child(std::string_view corp_id, const Value& first_name, const Value& last_name,
                     const Value& dob, const RegisterOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(first_name, last_name, dob, opts, now);
  const std::string token = dedupe_token(corp_id, a.first, a.last, a.dob);

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    const Value prior = cloudhold::get_item(CHILD_DEDUPE_TABLE, corp_id, token);
    if (!prior.is_null()) {
      Value existing = cloudhold::get_item(CHILDREN_TABLE, corp_id, detail::child_id_of(prior));
      if (!existing.is_null()) return existing;
    }
    const std::string child_id =
        rowshape::new_id(CHILD_PREFIX, cloudhold::next_seq(corp_id, CHILD_PREFIX));
    Value row = rowshape::make_row(
        rowshape::kChildFields,
        {child_id, cloudhold::encrypt_pii(a.first, field_aad(corp_id, child_id, "first_name")),
         cloudhold::encrypt_pii(a.last, field_aad(corp_id, child_id, "last_name")),
         cloudhold::encrypt_pii(a.dob, field_aad(corp_id, child_id, "dob")), token,
         rowshape::new_subject_ref(), rowshape::new_party_ref(), a.weeks, a.language, a.notes, "",
         ERASURE_ACTIVE, false, now, now});
    Value stored = cloudhold::put_item(CHILDREN_TABLE, corp_id, child_id, row);

    const Value entry = rowshape::make_row(rowshape::kChildDedupeFields, {child_id, now});
    if (prior.is_null()) {
      cloudhold::put_if_absent(CHILD_DEDUPE_TABLE, corp_id, token, entry);
    } else {
      // The entry named a child that is gone: point it at this one, so that
      // the next registration of the same child finds it.
      cloudhold::put_item(CHILD_DEDUPE_TABLE, corp_id, token, entry);
    }
    cloudhold::append_audit(corp_id, "child", child_id, role, "create",
                            Value{{"child_id", child_id}}, now);
    return stored;
  });
  return detail::view_of(corp_id, record, now, role);
}

}  // namespace tby::children
