// Invoice generation: the sibling rank, the amounts, one invoice per paying
// guardian, and the replay of a generation already made.
#include <algorithm>

#include "app/billing/billing.h"
#include "app/billing/billing_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/rowshape/rowshape_records_replays.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::billing {
namespace {

// The sibling_rank of the child's newest active enrollment visible at the
// stamps (as given, unclamped), or 1.
std::int64_t sibling_rank(std::string_view corp_id, const std::string& child_id,
                          std::string_view as_of, std::string_view as_known_at) {
  // The field list must keep created_at, which the newest-first sort needs, and enrollment_id,
  // which breaks its ties.
  std::vector<Value> rows = rowshape::visible_at(
      cloudhold::query_corp(detail::ENROLLMENTS_TABLE, corp_id,
                            {.where = Value{{"child_id", child_id}, {"status", "active"}},
                             .fields = {"enrollment_id", "sibling_rank", "status", "created_at"},
                             .consistent = true}),
      as_of, as_known_at);
  // Rank 1 earns no sibling discount, so a child without a visible active enrollment pays the full
  // rate.
  if (rows.empty()) return 1;
  detail::sort_newest_first(rows, "enrollment_id");
  // A missing rank on the chosen enrollment is refused as an invalid number, not taken as 1.
  return detail::stored_int(rows.front(), "sibling_rank");
}

// Both maps are keyed by guardian id and built from the same split entries, so a guardian found in
// one can be looked up in the other.
struct Amounts {
  std::map<std::string, std::int64_t> tuition, late_fee;
};

// With a rate of 100000, 1000 basis points and rank 2, the discount is 100000 * 1000 / 10000 =
// 10000 and 90000 is shared out. With 25 minutes late, 10 of grace and 100 cents a minute, the fee
// is 15 * 100 = 1500.
Amounts amounts(const Value& plan, std::int64_t rank, std::int64_t late,
                const detail::SplitList& splits) {
  const std::int64_t rate = detail::stored_int(plan, "monthly_rate_cents");
  // Multiplying before dividing keeps the precision, and the division drops any part of a cent:
  // 1234.5 becomes 1234. The discount field is read only from rank 2 on, so a plan without it
  // still works for rank 1.
  const std::int64_t discount =
      rank >= 2
          ? detail::checked_mul(rate, detail::stored_int(plan, "sibling_discount_bps")) / 10000
          : 0;
  // Lateness within the grace gives 0, never a negative fee, which the allocation below could not
  // take.
  const std::int64_t late_fee = detail::checked_mul(
      std::max<std::int64_t>(0, late - detail::stored_int(plan, "late_grace_mins")),
      detail::stored_int(plan, "late_fee_cents_per_min"));
  return {detail::allocate_largest_remainder(rate - discount, splits.entries),
          detail::allocate_largest_remainder(late_fee, splits.entries)};
}

bool by_invoice_id(const Value& a, const Value& b) {
  return detail::text_of(a, "invoice_id") < detail::text_of(b, "invoice_id");
}

// The stored generation answers the request when it has the same guardians,
// plan and per-guardian totals.
bool same_generation(const std::vector<Value>& stored, const std::string& plan_id,
                     const std::map<std::string, std::int64_t>& totals) {
  std::set<std::string> guardians;
  for (const Value& row : stored) {
    const std::string guardian = detail::text_of(row, "guardian_id");
    guardians.insert(guardian);
    const auto want = totals.find(guardian);
    // Late minutes are not compared as such: with 10 minutes of grace, requests for 3 and for 5
    // minutes late both have a fee of 0 and match the same stored invoices.
    if (want == totals.end() || detail::text_of(row, "plan_id") != plan_id ||
        detail::stored_int(row, "total_cents") != want->second) {
      return false;
    }
  }
  // Each stored guardian was found in totals above, so equal counts mean equal sets; one stored
  // guardian against two wanted is a mismatch.
  return guardians.size() == totals.size();
}

}  // namespace

std::vector<Value> generate_invoice(std::string_view corp_id, const Value& child_id_value,
                                    const Value& plan_id_value, const Value& period_value,
                                    const GenerateOptions& opts) {
  // The order of these checks decides which refusal a request with several faults gets: role
  // first, then stamps, ids, child, plan, and only then the period and the minutes.
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const std::string child_id = detail::require_id(child_id_value, "CHD", kInvalidInvoice);
  const std::string plan_id = detail::require_id(plan_id_value, PLAN_PREFIX, kInvalidInvoice);
  if (cloudhold::get_item(detail::CHILDREN_TABLE, corp_id, child_id, {.consistent = true})
          .is_null()) {
    throw not_found(kChildNotFound);
  }
  const Value plan = cloudhold::get_item(PLANS_TABLE, corp_id, plan_id, {.consistent = true});
  if (plan.is_null()) throw not_found(kTuitionPlanNotFound);
  const std::string period = detail::require_period(period_value, kInvalidInvoice);
  const std::int64_t late =
      validation::require_strict_int(opts.late_minutes, kInvalidInvoice, 0, 1440);
  const detail::SplitList splits =
      detail::validate_splits(opts.payer_splits, detail::payer_guardian_ids(corp_id, child_id));
  // The caller's own stamps are passed on here, not the resolved now, which serves only to stamp
  // what is written.
  const std::int64_t rank = sibling_rank(corp_id, child_id, opts.as_of, opts.as_known_at);
  const Amounts shares = amounts(plan, rank, late, splits);
  std::map<std::string, std::int64_t> totals;
  // Totals are worked out before the transaction because a replay is judged against them as well
  // as a new generation being built from them.
  for (const auto& [guardian, tuition] : shares.tuition) {
    totals[guardian] = detail::checked_add(tuition, shares.late_fee.at(guardian));
  }
  const Value split_list = detail::splits_value(splits);

  std::vector<Value> rows = cloudhold::atomic(corp_id, [&]() -> std::vector<Value> {
    // By key inside the transaction, so consistent; the child index would
    // lag the commit of a generation made a moment ago.
    const std::string replay_sk = rowshape::invoice_replay_sk(child_id, period);
    std::vector<Value> stored = detail::replayed_records(corp_id, INVOICES_TABLE, replay_sk);
    if (!stored.empty()) {
      // A request that differs from what is stored is refused; the existing invoices are neither
      // changed nor added to.
      if (!same_generation(stored, plan_id, totals)) throw invalid(kInvalidInvoice);
      return stored;
    }
    std::vector<Value> made;
    std::vector<std::string> made_ids;
    // The map runs in ascending guardian id, so invoice numbers are handed out in that order
    // whatever the order of the splits.
    for (const auto& [guardian, total] : totals) {
      const std::string invoice_id =
          rowshape::new_id(INVOICE_PREFIX, cloudhold::next_seq(corp_id, INVOICE_PREFIX));
      // The search finds its entry because the guardians in totals come from these same splits, so
      // the result is used without an end check.
      const auto entry =
          std::find_if(splits.entries.begin(), splits.entries.end(),
                       [&](const detail::Split& s) { return s.guardian_id == guardian; });
      // Values are matched to the fields by position, so a change to kInvoiceFields must be
      // repeated here. Each invoice carries the whole split list and the full late minutes, but
      // only its own guardian's percent and amounts.
      Value row = rowshape::make_row(
          rowshape::kInvoiceFields,
          {invoice_id, child_id, guardian, plan_id, period, split_list, entry->percent, late,
           shares.tuition.at(guardian), shares.late_fee.at(guardian), total, 0, 0, total,
           STATUS_OPEN, now, now});
      cloudhold::put_item(INVOICES_TABLE, corp_id, invoice_id, row);
      made.push_back(std::move(row));
      made_ids.push_back(invoice_id);
    }
    // No condition needed: the INV counter's own condition fails a commit
    // that another writer of this corp overtook.
    detail::put_replay(corp_id, replay_sk, made_ids, now);
    // One audit entry covers the whole generation and names its first invoice; a replay has
    // returned before this and adds none.
    cloudhold::append_audit(corp_id, "invoice", detail::text_of(made.front(), "invoice_id"), role,
                            "create", Value{{"child_id", child_id}, {"period", period}}, now);
    return made;
  });
  // New and replayed rows are sorted alike, so repeating a request gives the invoices in the same
  // order.
  std::sort(rows.begin(), rows.end(), by_invoice_id);
  std::vector<Value> out;
  out.reserve(rows.size());
  for (Value& row : rows) out.push_back(detail::wire(std::move(row), rowshape::kInvoiceFields));
  return out;
}

}  // namespace tby::billing
