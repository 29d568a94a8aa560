// The medication administration log: one row per dose given under an
// authorization, within its witness, interval and daily limits.
#include <chrono>
#include <string>
#include <vector>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_read_ahead.h"
#include "app/health/health_internal.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"
#include "platform/value/value_helpers.h"

namespace tby::health {
namespace {

using detail::kMarLogFields;
using detail::kMarLogs;
using detail::kMedAuthorizations;
using detail::text_of;

struct Accepted {
  std::string med_auth_id, giver, witness, dose_given, note;
};

Accepted check_values(const Value& med_auth_id, const Value& administering_staff_id,
                      const DoseOptions& opts, std::string_view now) {
  constexpr std::string_view kCode = kInvalidMedication;
  Accepted a;
  a.med_auth_id = detail::require_id(med_auth_id, "MED", kCode);
  a.giver = detail::require_id(administering_staff_id, "STF", kCode);
  a.witness = detail::require_id(opts.witness_staff_id, "STF", kCode, false);
  a.dose_given = validation::require_text(opts.dose_given, kCode, {.pattern = is_dose_text});
  a.note = validation::require_text(opts.note, kCode, {.max_len = 400});
  // Doses are logged when given, or later for a past time; never ahead.
  if (now > rowshape::utc_now()) throw invalid_medication();
  return a;
}

// The dose time of a logged row: administered_at, else created_at.
rowshape::Instant dose_time(const Value& row) {
  const std::string at = text_of(row, "administered_at");
  return rowshape::parse_utc_dt_opt(at.empty() ? text_of(row, "created_at") : at);
}

// The interval and daily limits against every dose already logged under the
// authorization, earlier or later than this one.
void check_limits(std::string_view corp_id, const Value& auth, std::string_view now) {
  const std::string auth_id = text_of(auth, "med_auth_id");
  // A limit the row lacks counts as the strictest.
  const auto interval = std::chrono::hours(detail::int_of(auth, "min_interval_hours").value_or(24));
  const std::int64_t daily_max = detail::int_of(auth, "max_daily_doses").value_or(0);
  const rowshape::Instant at = rowshape::parse_iso(now);
  const auto day = std::chrono::floor<std::chrono::days>(at);

  std::int64_t same_day = 0;
  // The service filters the corp's doses to this authorization and sends
  // only their times; in the transaction the read is consistent.
  const std::vector<Value> doses = cloudhold::query_corp(
      kMarLogs, corp_id,
      {.where = {{"med_auth_id", auth_id}}, .fields = {"administered_at", "created_at"}});
  for (const Value& dose : doses) {
    const rowshape::Instant given = dose_time(dose);
    const auto gap = given > at ? given - at : at - given;
    if (gap < interval) throw dose_interval_not_met();
    if (std::chrono::floor<std::chrono::days>(given) == day) ++same_day;
  }
  if (same_day >= daily_max) throw max_daily_doses_reached();
}

// The authorization in force at the dose time and at the present.
void check_in_force(const Value& auth, std::string_view now) {
  const std::string created = text_of(auth, "created_at");
  if (!created.empty() && rowshape::parse_utc_dt_opt(created) > rowshape::parse_iso(now)) {
    throw invalid_medication();
  }
  const std::string expires = text_of(auth, "expires_at");
  if (expires.empty()) return;
  // An unreadable end counts as run out.
  const rowshape::Instant end = rowshape::parse_utc_dt_opt(expires);
  const rowshape::Instant present = rowshape::parse_iso(rowshape::utc_now());
  if (end <= rowshape::parse_iso(now) || end <= present) {
    throw medication_authorization_expired();
  }
}

}  // namespace

std::vector<Value> list_mar_logs(std::string_view corp_id, const ListOptions& opts) {
  return detail::list_rows(corp_id, {kMarLogs, kMarLogFields, true}, opts.child_id, opts.limit,
                           opts.offset, opts.as_of, opts.as_known_at);
}

Value administer_medication(std::string_view corp_id, const Value& med_auth_id,
                            const Value& administering_staff_id, const DoseOptions& opts) {
  const std::string role = detail::admit(corp_id, opts.actor_role, tenants::ADMIN_ROLES);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(med_auth_id, administering_staff_id, opts, now);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    // The rows named by the request come in one batch; absent ones still fail
    // below, in the order of the checks.
    cloudhold::read_ahead(corp_id, {{std::string(kMedAuthorizations), a.med_auth_id},
                                    {"staff", a.giver},
                                    {"staff", a.witness}});
    const Value auth =
        detail::require_row(kMedAuthorizations, corp_id, a.med_auth_id, kMedAuthorizationNotFound);
    check_in_force(auth, now);
    const std::string child_id = text_of(auth, "child_id");
    children::get_changeable_child(corp_id, child_id);
    detail::require_row("staff", corp_id, a.giver, kStaffNotFound);
    if (!a.witness.empty()) detail::require_row("staff", corp_id, a.witness, kStaffNotFound);
    const auto witness_rule = auth.find("requires_witness");
    const bool needs_witness = witness_rule == auth.end() || truthy(*witness_rule);
    if (a.witness == a.giver || (needs_witness && a.witness.empty())) {
      throw witness_required();
    }
    check_limits(corp_id, auth, now);

    const std::string id = rowshape::new_id("MAR", cloudhold::next_seq(corp_id, "MAR"));
    const std::string given = a.dose_given.empty() ? text_of(auth, "dosage") : a.dose_given;
    const Value record = rowshape::make_row(
        kMarLogFields, {id, a.med_auth_id, child_id, a.giver, a.witness, given, a.note, now, now});
    cloudhold::put_item(kMarLogs, corp_id, id, record);
    cloudhold::append_audit(corp_id, "mar_log", id, role, "administer",
                            Value{{"med_auth_id", a.med_auth_id}, {"child_id", child_id}}, now);
    return record;
  });
  return detail::reply(kMarLogs, row, kMarLogFields, role);
}

}  // namespace tby::health
