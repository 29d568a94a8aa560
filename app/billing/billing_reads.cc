// Reads of invoices and the ledger: one invoice at a point in time, and the
// two lists.
#include "app/billing/billing.h"
#include "app/billing/billing_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::billing {

Value get_invoice(std::string_view corp_id, std::string_view invoice_id, const ReadOptions& opts) {
  tenants::check_corp(corp_id);
  const Value row = cloudhold::get_item(INVOICES_TABLE, corp_id, invoice_id);
  if (row.is_null() || rowshape::visible_at({row}, opts.as_of, opts.as_known_at).empty()) {
    return Value::object();
  }
  return detail::wire(row, rowshape::kInvoiceFields);
}

std::vector<Value> list_invoices(std::string_view corp_id, const InvoiceFilters& f,
                                 const ListOptions& opts) {
  const detail::Page page = detail::open_list(corp_id, opts.limit, opts.offset);
  if (rowshape::has_blank_filter(f.guardian_id, f.child_id, f.period, f.status)) return {};
  std::vector<Value> rows = rowshape::visible_at(cloudhold::query_corp(INVOICES_TABLE, corp_id),
                                                 opts.as_of, opts.as_known_at);
  // Checked once the rows are read: a blank filter or a bad stamp wins.
  std::optional<std::int64_t> balance;
  if (!f.balance_cents.is_null()) {
    balance = validation::require_strict_int(f.balance_cents, kInvalidInvoice, -10000000, 10000000);
  }
  const auto equals = [](const Value& row, std::string_view field, std::string_view want) {
    return want.empty() || detail::text_of(row, field) == want;
  };
  return detail::close_list(
      std::move(rows), {}, {},
      [&](const Value& row) {
        return equals(row, "guardian_id", f.guardian_id) && equals(row, "child_id", f.child_id) &&
               equals(row, "period", f.period) && equals(row, "status", f.status) &&
               (!balance || detail::stored_int(row, "balance_cents", true) == *balance);
      },
      "invoice_id", rowshape::kInvoiceFields, page);
}

std::vector<Value> list_payments(std::string_view corp_id, std::string_view invoice_id,
                                 std::string_view method, const ListOptions& opts) {
  const detail::Page page = detail::open_list(corp_id, opts.limit, opts.offset);
  if (rowshape::has_blank_filter(invoice_id, method)) return {};
  if (!invoice_id.empty() && cloudhold::get_item(INVOICES_TABLE, corp_id, invoice_id).is_null()) {
    throw not_found(kInvoiceNotFound);
  }
  return detail::close_list(
      cloudhold::query_corp(PAYMENTS_TABLE, corp_id), opts.as_of, opts.as_known_at,
      [&](const Value& row) {
        return (invoice_id.empty() || detail::text_of(row, "invoice_id") == invoice_id) &&
               (method.empty() || detail::text_of(row, "method") == method);
      },
      "payment_id", rowshape::kPaymentFields, page);
}

}  // namespace tby::billing
