// Billing: tuition plans, invoices split among paying guardians, the payment
// ledger with credit memos, subsidies and monthly subsidy claims.
//
// Money is int64 cents end to end: request amounts pass require_strict_int
// (a digit text is refused), stored amounts pass one reader (detail::
// stored_int), and every sum and product is checked, never wrapped
// (InvalidValue "invalid_number"). Discounts are basis points (10,000 =
// 100 %), late fees cents per minute.
//
// Records (stored orders: rowshape_records_billing.h), each leaving the
// module as the record without corp_id and sk, declared fields first in
// their order, unmasked:
//   tuition plan (table "tuition_plans", "PLAN-" id): created once, never changed.
//   invoice ("invoices", "INV-" id): one per child, period and paying
//     guardian; payer_splits is the generation's split list; status "open",
//     "partial", "credit_adjusted" or "paid"; after every ledger entry
//     balance = total - paid and 0 <= credited <= paid <= total.
//   ledger entry ("payments", "PAY-" id): a payment or a credit memo (method
//     "ach", reference "CREDIT:" + its own id); never changed.
//   subsidy ("subsidies", "SUB-" id): never changed.
//   subsidy claim ("subsidy_claims", "CLM-" id): figures fixed at creation;
//     status draft -> submitted -> approved | denied, approved -> paid.
//
// Ids given to the operations ("CHD-", "PLAN-", "SUB-") take four or more
// digits. Periods are "YYYY-MM" with a month 01..12.
//
// Every write runs in one store transaction of its corp with exactly one
// audit entry, published as the event "<entity>.<action>" after the commit:
// "tuition_plan.create", "invoice.create" (one per generation, naming its
// first invoice), "payment.record", "billing.credit_memo_issued" (naming the
// invoice), "subsidy.create", "subsidy_claim.create",
// "subsidy_claim.transition_<to>". A replay (an invoice generation or claim
// already made) and every refusal write nothing: no record, counter step or
// audit entry. A generation and a claim write, in the same transaction, a
// look-up row keyed by (child, period) or (subsidy, period)
// (rowshape_records_replays.h) naming the records made; a replay finds them
// through it. Reads that decide a write are consistent: the look-up row and
// the ledger's invoice are read by key inside the transaction, and the
// custody links, enrollments and children are read with ConsistentRead.
//
// Error codes: PermissionDenied "missing_corp", "missing_role",
// "invalid_role", "insufficient_role"; InvalidValue "invalid_as_of",
// "invalid_limit", "invalid_offset", "invalid_number", "invalid_tuition_plan",
// "invalid_invoice", "invalid_split_allocation", "guardian_not_payer",
// "invalid_payment", "overpayment_rejected", "invalid_credit",
// "invalid_subsidy", "child_erased", "invalid_claim"; NotFound
// "child_not_found", "tuition_plan_not_found", "invoice_not_found",
// "subsidy_not_found", "claim_not_found"; the store's StoreUnavailable and
// StoreConflict.
//
// Thread-safe: no state of its own; writes serialise on the corp's lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/rowshape/rowshape_records_billing.h"
#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::billing {

inline constexpr std::string_view PLANS_TABLE = "tuition_plans";
inline constexpr std::string_view INVOICES_TABLE = "invoices";
inline constexpr std::string_view PAYMENTS_TABLE = "payments";
inline constexpr std::string_view SUBSIDIES_TABLE = "subsidies";
inline constexpr std::string_view CLAIMS_TABLE = "subsidy_claims";
inline constexpr std::string_view REPLAYS_TABLE = "billing_replays";

inline constexpr std::string_view PLAN_PREFIX = "PLAN";
inline constexpr std::string_view INVOICE_PREFIX = "INV";
inline constexpr std::string_view PAYMENT_PREFIX = "PAY";
inline constexpr std::string_view SUBSIDY_PREFIX = "SUB";
inline constexpr std::string_view CLAIM_PREFIX = "CLM";

inline constexpr std::array<std::string_view, 4> AGE_BANDS = {"infant", "toddler", "preschool",
                                                              "school_age"};
inline constexpr std::array<std::string_view, 4> SCHEDULES = {"full_time", "morning_only",
                                                              "part_time_mwf", "part_time_tth"};
inline constexpr std::array<std::string_view, 5> METHODS = {"ach", "card", "cash", "check",
                                                            "subsidy_copay"};

inline constexpr std::string_view STATUS_OPEN = "open";
inline constexpr std::string_view STATUS_PARTIAL = "partial";
inline constexpr std::string_view STATUS_CREDIT_ADJUSTED = "credit_adjusted";
inline constexpr std::string_view STATUS_PAID = "paid";

struct ClaimMove {
  std::string_view from, to;
};
inline constexpr std::array<ClaimMove, 4> CLAIM_TRANSITIONS = {{{"draft", "submitted"},
                                                                {"submitted", "approved"},
                                                                {"submitted", "denied"},
                                                                {"approved", "paid"}}};

inline constexpr std::string_view kInvalidTuitionPlan = "invalid_tuition_plan";
inline constexpr std::string_view kInvalidInvoice = "invalid_invoice";
inline constexpr std::string_view kInvalidSplitAllocation = "invalid_split_allocation";
inline constexpr std::string_view kGuardianNotPayer = "guardian_not_payer";
inline constexpr std::string_view kInvalidPayment = "invalid_payment";
inline constexpr std::string_view kOverpaymentRejected = "overpayment_rejected";
inline constexpr std::string_view kInvalidCredit = "invalid_credit";
inline constexpr std::string_view kInvalidSubsidy = "invalid_subsidy";
inline constexpr std::string_view kChildErased = "child_erased";
inline constexpr std::string_view kInvalidClaim = "invalid_claim";
inline constexpr std::string_view kInvalidNumber = "invalid_number";
inline constexpr std::string_view kInsufficientRole = "insufficient_role";
inline constexpr std::string_view kChildNotFound = "child_not_found";
inline constexpr std::string_view kTuitionPlanNotFound = "tuition_plan_not_found";
inline constexpr std::string_view kInvoiceNotFound = "invoice_not_found";
inline constexpr std::string_view kSubsidyNotFound = "subsidy_not_found";
inline constexpr std::string_view kClaimNotFound = "claim_not_found";

inline InvalidValue invalid(std::string_view code) { return InvalidValue(std::string(code)); }
inline NotFound not_found(std::string_view code) { return NotFound(std::string(code)); }
inline PermissionDenied insufficient_role() {
  return PermissionDenied(std::string(kInsufficientRole));
}

// Stamps are texts, "" for not given; body-fed values are Values checked by
// the operation. limit: null for no limit, else 1..500 (a digit text too).
struct ListOptions {
  Value limit = 200;
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// ---- Tuition plans ------------------------------------------------------------

struct PlanOptions {
  Value sibling_discount_bps = 1000;
  Value late_fee_cents_per_min = 200;
  Value late_grace_mins = 5;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Creates a plan dated clamp_as_of(as_of) and returns it.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" (not owner or director); "invalid_as_of";
// "invalid_tuition_plan" (name 2..120 code points, age band, schedule, rate
// 1..10,000,000, discount 0..5,000, fee 0..5,000, grace 0..60); the store's.
Value create_tuition_plan(std::string_view corp_id, const Value& name, const Value& age_band,
                          const Value& schedule_pattern, const Value& monthly_rate_cents,
                          const PlanOptions& opts = {});

// The visible plans, newest first (created_at instant, then plan_id as text,
// both descending; unreadable stamps last), paged. age_band "" for all.
// Throws, in this order: "missing_corp"; "invalid_limit"; "invalid_offset";
// "invalid_as_of"; the store's. A blank age_band gives [] before any read.
std::vector<Value> list_tuition_plans(std::string_view corp_id, std::string_view age_band = {},
                                      const ListOptions& opts = {});

// ---- Invoices -------------------------------------------------------------------

struct GenerateOptions {
  Value payer_splits = nullptr;  // null, a JSON text, or a list of {guardian_id, percent}
  Value late_minutes = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// The invoices of the child for the period, one per guardian of the payer
// split, ascending invoice_id as text. The tuition (less the sibling
// discount when the child's newest active enrollment ranks 2 or more) and
// the late fee are each split by the largest remainder. A repeat that leads
// to the same guardians, plan and totals returns the stored invoices as they
// are now. No role rule of its own.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of"; "invalid_invoice" (child id, plan id); "child_not_found";
// "tuition_plan_not_found"; "invalid_invoice" (period, late minutes
// 0..1440); "invalid_split_allocation" / "guardian_not_payer";
// "invalid_number" (an amount past 64 bits); "invalid_invoice" (a different
// generation of the child and period exists); the store's.
std::vector<Value> generate_invoice(std::string_view corp_id, const Value& child_id,
                                    const Value& plan_id, const Value& period,
                                    const GenerateOptions& opts = {});

struct ReadOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The invoice, or an empty map when there is none or it is not visible.
// Throws: "missing_corp"; "invalid_as_of" (only for an existing invoice);
// the store's.
Value get_invoice(std::string_view corp_id, std::string_view invoice_id,
                  const ReadOptions& opts = {});

struct InvoiceFilters {
  std::string_view guardian_id = {};
  std::string_view child_id = {};
  std::string_view period = {};
  std::string_view status = {};
  Value balance_cents = nullptr;  // null: no balance filter
};

// The visible invoices matching every non-empty filter, newest first, paged.
// Throws, in this order: "missing_corp"; "invalid_limit"; "invalid_offset";
// "invalid_as_of"; "invalid_invoice" (balance_cents not an integer within
// +-10,000,000); the store's. A blank text filter gives [] before any read.
std::vector<Value> list_invoices(std::string_view corp_id, const InvoiceFilters& filters = {},
                                 const ListOptions& opts = {});

// ---- Ledger ---------------------------------------------------------------------

struct PaymentOptions {
  Value method = "ach";
  Value reference = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Books a payment on the invoice (found by key alone) and returns the entry.
// No role rule of its own.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of"; "invalid_payment" (amount 1..10,000,000, method,
// reference of at most 120 code points); "invoice_not_found";
// "overpayment_rejected" (paid + amount > total); "invalid_number"; the
// store's.
Value record_payment(std::string_view corp_id, std::string_view invoice_id,
                     const Value& amount_cents, const PaymentOptions& opts = {});

struct CreditOptions {
  std::string_view actor_role = "owner";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// Writes part of the invoice's balance off and returns the credit memo
// entry; the invoice becomes "credit_adjusted" whatever its balance.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role"; "invalid_credit" (reason 1..240 code points, amount
// 1..10,000,000); "invalid_as_of"; "invoice_not_found"; "invalid_credit"
// (amount above the stored balance); "invalid_number"; the store's.
Value issue_credit_memo(std::string_view corp_id, std::string_view invoice_id,
                        const Value& amount_cents, const Value& reason,
                        const CreditOptions& opts = {});

// The visible ledger entries, newest first, paged; invoice_id and method ""
// for all.
// Throws, in this order: "missing_corp"; "invalid_limit"; "invalid_offset";
// "invoice_not_found" (a non-empty invoice_id naming no invoice);
// "invalid_as_of"; the store's. A blank filter gives [] before any read.
std::vector<Value> list_payments(std::string_view corp_id, std::string_view invoice_id = {},
                                 std::string_view method = {}, const ListOptions& opts = {});

// The status an invoice takes by the rule after a payment.
std::string_view status_for(std::int64_t paid, std::int64_t credited, std::int64_t total);

// ---- Subsidies -------------------------------------------------------------------

struct SubsidyOptions {
  Value max_monthly_absences = 5;
  Value valid_from = "";
  Value valid_to = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Registers a subsidy of the child and returns it. No role rule of its own.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_subsidy" (child id); "child_not_found"; "child_erased"
// (crypto-shredded); "invalid_as_of"; "invalid_subsidy" (agency 2..120,
// voucher one word 2..64, rate 1..500,000, cap 1..5,000,000, absences 0..31,
// both dates real YYYY-MM-DD, from <= to); the store's.
Value register_subsidy(std::string_view corp_id, const Value& child_id, const Value& agency_name,
                       const Value& voucher_no, const Value& authorized_daily_rate_cents,
                       const Value& monthly_cap_cents, const SubsidyOptions& opts = {});

// The visible subsidies, newest first, paged; child_id exact, agency_name a
// case-insensitive substring (trimmed), "" for all.
// Throws, in this order: "missing_corp"; "invalid_limit"; "invalid_offset";
// "child_not_found"; "invalid_as_of"; the store's.
std::vector<Value> list_subsidies(std::string_view corp_id, std::string_view child_id = {},
                                  std::string_view agency_name = {}, const ListOptions& opts = {});

// ---- Subsidy claims -----------------------------------------------------------------

struct ClaimOptions {
  Value excused_absence_days = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// The claim of the subsidy for the period: attended days are the distinct
// UTC dates of the child's visible check-ins in the period, absences are
// capped by the subsidy, then the amount by its monthly cap. A repeat with
// the same excused days returns the stored claim. No role rule of its own.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_claim" (subsidy id, period, excused days 0..31); "invalid_as_of";
// "subsidy_not_found"; "invalid_claim" (period outside the validity months,
// or a claim of the subsidy and period with other excused days);
// "invalid_number"; the store's.
Value generate_subsidy_claim(std::string_view corp_id, const Value& subsidy_id, const Value& period,
                             const ClaimOptions& opts = {});

struct TransitionOptions {
  Value paid_cents = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Moves the claim along CLAIM_TRANSITIONS; to "paid" it takes paid_cents
// (1..claim_cents, or exactly 0 on a 0-cent claim) and sets paid_at once.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role"; "invalid_claim" (to_status not non-empty text,
// paid_cents not an integer >= 0); "invalid_as_of"; "claim_not_found";
// "invalid_claim" (move not allowed, paid amount out of bounds); the store's.
Value transition_subsidy_claim(std::string_view corp_id, std::string_view claim_id,
                               const Value& to_status, const TransitionOptions& opts = {});

// The visible claims, newest first, paged; period and status exact, "" for all.
// Throws, in this order: "missing_corp"; "invalid_limit"; "invalid_offset";
// "invalid_as_of"; the store's. A blank filter gives [] before any read.
std::vector<Value> list_subsidy_claims(std::string_view corp_id, std::string_view period = {},
                                       std::string_view status = {}, const ListOptions& opts = {});

}  // namespace tby::billing
