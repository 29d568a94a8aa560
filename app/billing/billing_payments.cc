// The ledger: payments and credit memos against an invoice, and the
// invoice status rule.
#include "app/billing/billing.h"
#include "app/billing/billing_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::billing {
namespace {

// The invoice as the transaction reads it (consistent, by key alone).
Value invoice_in_tx(std::string_view corp_id, std::string_view invoice_id) {
  Value invoice = cloudhold::get_item(INVOICES_TABLE, corp_id, invoice_id);
  if (invoice.is_null()) throw not_found(kInvoiceNotFound);
  return invoice;
}

}  // namespace

std::string_view status_for(std::int64_t paid, std::int64_t credited, std::int64_t total) {
  if (total - paid <= 0) return STATUS_PAID;
  if (paid - credited > 0) return STATUS_PARTIAL;
  if (credited > 0) return STATUS_CREDIT_ADJUSTED;
  return STATUS_OPEN;
}

Value record_payment(std::string_view corp_id, std::string_view invoice_id,
                     const Value& amount_cents, const PaymentOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const std::int64_t amount =
      validation::require_strict_int(amount_cents, kInvalidPayment, 1, 10000000);
  const std::string method = validation::require_enum(opts.method, METHODS, kInvalidPayment);
  const std::string reference =
      validation::require_text(opts.reference, kInvalidPayment, {.max_len = 120});

  const Value entry = cloudhold::atomic(corp_id, [&]() -> Value {
    Value invoice = invoice_in_tx(corp_id, invoice_id);
    const std::int64_t total = detail::stored_int(invoice, "total_cents");
    const std::int64_t paid =
        detail::checked_add(detail::stored_int(invoice, "paid_cents"), amount);
    if (paid > total) throw invalid(kOverpaymentRejected);
    const std::int64_t credited = detail::stored_int(invoice, "credited_cents", true);
    const std::string payment_id =
        rowshape::new_id(PAYMENT_PREFIX, cloudhold::next_seq(corp_id, PAYMENT_PREFIX));
    Value row = rowshape::make_row(
        rowshape::kPaymentFields,
        {payment_id, std::string(invoice_id), "payment", amount, method, reference, "", now, now});
    cloudhold::put_item(PAYMENTS_TABLE, corp_id, payment_id, row);
    invoice["paid_cents"] = paid;
    invoice["balance_cents"] = total - paid;
    invoice["status"] = status_for(paid, credited, total);
    invoice["updated_at"] = now;
    cloudhold::put_item(INVOICES_TABLE, corp_id, invoice_id, invoice);
    cloudhold::append_audit(
        corp_id, "payment", payment_id, role, "record",
        Value{{"invoice_id", std::string(invoice_id)}, {"amount_cents", amount}}, now);
    return row;
  });
  return detail::wire(entry, rowshape::kPaymentFields);
}

Value issue_credit_memo(std::string_view corp_id, std::string_view invoice_id,
                        const Value& amount_cents, const Value& reason_value,
                        const CreditOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::GOVERNANCE_ROLES.contains(role)) throw insufficient_role();
  const std::string reason = validation::require_text(
      reason_value, kInvalidCredit, {.required = true, .min_len = 1, .max_len = 240});
  const std::int64_t amount =
      validation::require_strict_int(amount_cents, kInvalidCredit, 1, 10000000);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);

  const Value entry = cloudhold::atomic(corp_id, [&]() -> Value {
    Value invoice = invoice_in_tx(corp_id, invoice_id);
    if (amount > detail::stored_int(invoice, "balance_cents", true)) throw invalid(kInvalidCredit);
    const std::int64_t total = detail::stored_int(invoice, "total_cents");
    const std::int64_t credited =
        detail::checked_add(detail::stored_int(invoice, "credited_cents", true), amount);
    const std::int64_t paid =
        detail::checked_add(detail::stored_int(invoice, "paid_cents"), amount);
    const std::string payment_id =
        rowshape::new_id(PAYMENT_PREFIX, cloudhold::next_seq(corp_id, PAYMENT_PREFIX));
    Value row = rowshape::make_row(rowshape::kPaymentFields,
                                   {payment_id, std::string(invoice_id), "credit_memo", amount,
                                    "ach", "CREDIT:" + payment_id, reason, now, now});
    cloudhold::put_item(PAYMENTS_TABLE, corp_id, payment_id, row);
    invoice["credited_cents"] = credited;
    invoice["paid_cents"] = paid;
    invoice["balance_cents"] = total - paid;
    invoice["status"] = STATUS_CREDIT_ADJUSTED;
    invoice["updated_at"] = now;
    cloudhold::put_item(INVOICES_TABLE, corp_id, invoice_id, invoice);
    cloudhold::append_audit(corp_id, "billing", invoice_id, role, "credit_memo_issued",
                            Value{{"amount_cents", amount}}, now);
    return row;
  });
  return detail::wire(entry, rowshape::kPaymentFields);
}

}  // namespace tby::billing
