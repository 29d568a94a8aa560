// The billing module's records: tuition plans, invoices with their payer
// splits, payments, subsidies and subsidy claims. Each list is the record's
// fields in stored order, after the key fields corp_id and sk; every writer
// (the module and the demo seed) builds its rows from it with make_row, and
// readers may rely on the order.
//
// Thread-safe: constants.
#pragma once

#include <array>
#include <string_view>

namespace tby::rowshape {

// Table "tuition_plans", prefix "PLAN".
inline constexpr std::array<std::string_view, 10> kTuitionPlanFields = {"plan_id",
                                                                        "name",
                                                                        "age_band",
                                                                        "schedule_pattern",
                                                                        "monthly_rate_cents",
                                                                        "sibling_discount_bps",
                                                                        "late_fee_cents_per_min",
                                                                        "late_grace_mins",
                                                                        "created_at",
                                                                        "updated_at"};

// Table "invoices", prefix "INV"; payer_splits is a list of kPayerSplitFields
// maps.
inline constexpr std::array<std::string_view, 17> kInvoiceFields = {
    "invoice_id",   "child_id",      "guardian_id",    "plan_id",       "period",
    "payer_splits", "split_percent", "late_minutes",   "tuition_cents", "late_fee_cents",
    "total_cents",  "paid_cents",    "credited_cents", "balance_cents", "status",
    "created_at",   "updated_at"};

// One member of an invoice's payer_splits.
inline constexpr std::array<std::string_view, 2> kPayerSplitFields = {"guardian_id", "percent"};

// Table "payments", prefix "PAY"; no updated_at.
inline constexpr std::array<std::string_view, 9> kPaymentFields = {
    "payment_id", "invoice_id", "entry_type", "amount_cents", "method",
    "reference",  "reason",     "paid_at",    "created_at"};

// Table "subsidies", prefix "SUB"; no updated_at.
inline constexpr std::array<std::string_view, 10> kSubsidyFields = {"subsidy_id",
                                                                    "child_id",
                                                                    "agency_name",
                                                                    "voucher_no",
                                                                    "authorized_daily_rate_cents",
                                                                    "monthly_cap_cents",
                                                                    "max_monthly_absences",
                                                                    "valid_from",
                                                                    "valid_to",
                                                                    "created_at"};

// Table "subsidy_claims", prefix "CLM".
inline constexpr std::array<std::string_view, 14> kSubsidyClaimFields = {
    "claim_id",         "subsidy_id",    "child_id",
    "period",           "attended_days", "excused_absence_days",
    "counted_absences", "billable_days", "claim_cents",
    "paid_cents",       "status",        "paid_at",
    "created_at",       "updated_at"};

}  // namespace tby::rowshape
