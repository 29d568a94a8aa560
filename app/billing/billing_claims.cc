// Subsidy claims: the monthly claim of a subsidy, its moves, and the list.
#include <algorithm>
#include <set>

#include "app/billing/billing.h"
#include "app/billing/billing_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/rowshape/rowshape_records_replays.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::billing {
namespace {

// The number of distinct UTC dates of the child's check-ins in the period,
// among those visible at the stamps.
std::int64_t attended_days(std::string_view corp_id, const std::string& child_id,
                           const std::string& period, std::string_view as_of,
                           std::string_view as_known_at) {
  // Only the projected fields come back, so a field read in the loop below must also be named in
  // this list.
  const std::vector<Value> rows = rowshape::visible_at(
      cloudhold::query_corp(detail::ATTENDANCE_TABLE, corp_id,
                            {.where = Value{{"child_id", child_id}},
                             .fields = {"child_id", "checked_in_at", "created_at"}}),
      as_of, as_known_at);
  // The set collapses repeated check-ins: a child checked in twice on one day still counts as one
  // attended day.
  std::set<std::string> dates;
  for (const Value& row : rows) {
    const std::string at = detail::text_of(row, "checked_in_at");
    // A stamp with an offset counts on its UTC date.
    const rowshape::Instant instant = rowshape::parse_utc_dt_opt(at);
    // A stamp that cannot be parsed falls back to the first ten characters of its text. A readable
    // one is moved to UTC first, so "2024-03-31T23:30:00-05:00" becomes 2024-04-01 and counts for
    // April, not March.
    const std::string date = instant == rowshape::LEAST_INSTANT
                                 ? at.substr(0, 10)
                                 : rowshape::format_canonical(instant).substr(0, 10);
    // The length test drops empty and shortened stamps.
    if (date.size() == 10 && date.substr(0, 7) == period) dates.insert(date);
  }
  return static_cast<std::int64_t>(dates.size());
}

// Day counts and amount of one claim: counted is the excused days left after the subsidy's absence
// limit, billable is attended plus counted, and cents is the amount after the monthly cap.
struct Figures {
  std::int64_t attended = 0, counted = 0, billable = 0, cents = 0;
};

// With 18 attended and 7 excused days, a limit of 5 absences, a daily rate of 4,000 and a cap of
// 90,000: counted is 5, billable 23, the product 92,000 and cents 90,000. The product is computed
// before the cap applies, so an overflow is refused even when the cap would have been the smaller
// figure.
Figures claim_figures(const Value& subsidy, std::int64_t attended, std::int64_t excused) {
  Figures f;
  f.attended = attended;
  f.counted = std::min(excused, detail::stored_int(subsidy, "max_monthly_absences"));
  f.billable = detail::checked_add(attended, f.counted);
  f.cents = std::min(
      detail::stored_int(subsidy, "monthly_cap_cents"),
      detail::checked_mul(f.billable, detail::stored_int(subsidy, "authorized_daily_rate_cents")));
  return f;
}

// Only exact pairs of the table pass. No pair repeats its own status or starts from "denied" or
// "paid", so repeating a move is refused and those two statuses are final.
bool allowed_move(std::string_view from, std::string_view to) {
  return std::any_of(CLAIM_TRANSITIONS.begin(), CLAIM_TRANSITIONS.end(),
                     [&](const ClaimMove& m) { return m.from == from && m.to == to; });
}

}  // namespace

Value generate_subsidy_claim(std::string_view corp_id, const Value& subsidy_id_value,
                             const Value& period_value, const ClaimOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string subsidy_id =
      detail::require_id(subsidy_id_value, SUBSIDY_PREFIX, kInvalidClaim);
  const std::string period = detail::require_period(period_value, kInvalidClaim);
  const std::int64_t excused =
      validation::require_strict_int(opts.excused_absence_days, kInvalidClaim, 0, 31);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    const Value subsidy = cloudhold::get_item(SUBSIDIES_TABLE, corp_id, subsidy_id);
    if (subsidy.is_null()) throw not_found(kSubsidyNotFound);
    // Validity is compared by whole months: a subsidy starting 2024-03-15 accepts the period
    // 2024-03. Comparing as text works because both sides are zero-padded YYYY-MM.
    const std::string from = detail::text_of(subsidy, "valid_from").substr(0, 7);
    std::string to = detail::text_of(subsidy, "valid_to").substr(0, 7);
    // An empty end would sort below every period and refuse them all, so an open end becomes the
    // highest possible month.
    if (to.empty()) to = "9999-12";
    if (period < from || period > to) throw invalid(kInvalidClaim);

    const std::string replay_sk = rowshape::claim_replay_sk(subsidy_id, period);
    const std::vector<Value> held = detail::replayed_records(corp_id, CLAIMS_TABLE, replay_sk);
    if (!held.empty()) {
      // The requested days are compared, not the capped ones: with a limit of 5, a repeat with 6
      // after 7 is refused although both would count 5. A match returns the claim before
      // attendance is read, so later check-ins do not change its figures.
      if (detail::stored_int(held.front(), "excused_absence_days", true) != excused) {
        throw invalid(kInvalidClaim);
      }
      return held.front();
    }
    const std::string child_id = detail::text_of(subsidy, "child_id");
    const Figures f = claim_figures(
        subsidy, attended_days(corp_id, child_id, period, opts.as_of, opts.as_known_at), excused);
    const std::string claim_id =
        rowshape::new_id(CLAIM_PREFIX, cloudhold::next_seq(corp_id, CLAIM_PREFIX));
    // The values are positional and must follow the order of kSubsidyClaimFields.
    Value record = rowshape::make_row(rowshape::kSubsidyClaimFields,
                                      {claim_id, subsidy_id, child_id, period, f.attended, excused,
                                       f.counted, f.billable, f.cents, 0, "draft", "", now, now});
    cloudhold::put_item(CLAIMS_TABLE, corp_id, claim_id, record);
    // Without this row the next call for the same subsidy and period would find nothing held and
    // create a second claim.
    detail::put_replay(corp_id, replay_sk, {claim_id}, now);
    cloudhold::append_audit(corp_id, "subsidy_claim", claim_id, role, "create",
                            Value{{"subsidy_id", subsidy_id}}, now);
    return record;
  });
  return detail::wire(row, rowshape::kSubsidyClaimFields);
}

Value transition_subsidy_claim(std::string_view corp_id, std::string_view claim_id,
                               const Value& to_status_value, const TransitionOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::GOVERNANCE_ROLES.contains(role)) throw insufficient_role();
  if (!to_status_value.is_string() || to_status_value.get_ref<const std::string&>().empty()) {
    throw invalid(kInvalidClaim);
  }
  const std::string to_status = to_status_value.get<std::string>();
  // The result is dropped on purpose: this refuses a malformed amount for every target status
  // before the store is touched. The upper bound needs the stored claim and is checked inside the
  // transaction.
  validation::require_strict_int(opts.paid_cents, kInvalidClaim, 0);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);

  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    // Reading inside the transaction ties the status check to the record that is then changed in
    // place and written back, so fields not touched here keep their values.
    Value claim = cloudhold::get_item(CLAIMS_TABLE, corp_id, claim_id);
    if (claim.is_null()) throw not_found(kClaimNotFound);
    if (!allowed_move(detail::text_of(claim, "status"), to_status)) throw invalid(kInvalidClaim);
    if (to_status == STATUS_PAID) {
      const std::int64_t highest = detail::stored_int(claim, "claim_cents");
      // For a claim of 90,000 this accepts 1 to 90,000; for a claim of 0 both bounds are 0.
      claim["paid_cents"] = validation::require_strict_int(opts.paid_cents, kInvalidClaim,
                                                           highest == 0 ? 0 : 1, highest);
      if (detail::text_of(claim, "paid_at").empty()) claim["paid_at"] = now;
    }
    claim["status"] = to_status;
    claim["updated_at"] = now;
    cloudhold::put_item(CLAIMS_TABLE, corp_id, claim_id, claim);
    cloudhold::append_audit(corp_id, "subsidy_claim", claim_id, role, "transition_" + to_status,
                            Value::object(), now);
    return claim;
  });
  return detail::wire(row, rowshape::kSubsidyClaimFields);
}

std::vector<Value> list_subsidy_claims(std::string_view corp_id, std::string_view period,
                                       std::string_view status, const ListOptions& opts) {
  const detail::Page page = detail::open_list(corp_id, opts.limit, opts.offset);
  // The page is checked first, so a bad limit or offset is refused even with a blank filter, while
  // the stamps are not looked at before this return.
  if (rowshape::has_blank_filter(period, status)) return {};
  return detail::close_list(
      cloudhold::query_corp(CLAIMS_TABLE, corp_id), opts.as_of, opts.as_known_at,
      [&](const Value& row) {
        return (period.empty() || detail::text_of(row, "period") == period) &&
               (status.empty() || detail::text_of(row, "status") == status);
      },
      "claim_id", rowshape::kSubsidyClaimFields, page);
}

}  // namespace tby::billing
