// The portal's reads of records kept by other areas: children, incidents and
// invoices, cut to what a guardian may see.
#include <string>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/portal/portal_internal.h"
#include "app/rowshape/rowshape.h"
#include "app/rowshape/rowshape_records_billing.h"

namespace tby::portal {
namespace {

using detail::text_of;

// Builds the child, incident and invoice lists a guardian may read. Each read opens the portal
// first, then takes rows visible at the same stamps, keeps those tied to the guardian's children
// and cuts each to the fields meant for them. Children and incidents are built up from named
// fields, with this lookup filling the gaps, while invoices start from the full field list and
// have a field removed.
Value member_or(const Value& row, std::string_view field, Value fallback) {
  auto it = row.find(field);
  return it == row.end() ? fallback : *it;
}

// The incident as the guardian of `child_id` sees it: the other child's
// guardian gets the summary written for them and no action taken.
Value incident_for(const Value& row, const std::string& child_id, bool other) {
  // Starting from an empty object means a stored field not named below, such as the id of the
  // child on the other side, is not passed on.
  Value out = Value::object();
  out["incident_id"] = member_or(row, "incident_id", "");
  out["child_id"] = child_id;
  out["incident_kind"] = member_or(row, "incident_kind", "");
  out["summary"] = member_or(row, other ? "other_guardian_summary" : "primary_guardian_summary", "");
  out["action_taken"] = other ? Value("") : member_or(row, "action_taken", "");
  out["status"] = member_or(row, "status", "");
  out["created_at"] = member_or(row, "created_at", nullptr);
  out["updated_at"] = member_or(row, "updated_at", nullptr);
  return out;
}

}  // namespace

std::vector<Value> portal_children(std::string_view corp_id, std::string_view guardian_id,
                                   const PortalOptions& opts) {
  const detail::Guardian g =
      detail::open_portal(corp_id, guardian_id, opts.access_key, opts.as_of, opts.as_known_at);
  std::vector<Value> out;
  for (const auto& [child_id, view] : g.children) {
    Value item = Value::object();
    // A field missing from the view becomes null, so each item has the same keys.
    for (std::string_view field : kPortalChildFields) item[field] = member_or(view, field, nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<Value> portal_incidents(std::string_view corp_id, std::string_view guardian_id,
                                    const PortalOptions& opts) {
  const detail::Guardian g =
      detail::open_portal(corp_id, guardian_id, opts.access_key, opts.as_of, opts.as_known_at);
  std::vector<Value> out;
  if (g.children.empty()) return out;
  for (const Value& row : rowshape::visible_at(cloudhold::query_corp("incidents", g.corp_id),
                                               opts.as_of, opts.as_known_at)) {
    const std::string primary = text_of(row, "child_id");
    const std::string other = text_of(row, "other_child_id");
    // The primary side is tried first, so a guardian of both children gets the incident once, with
    // the primary summary and the action taken.
    if (g.has_child(primary)) {
      out.push_back(incident_for(row, primary, false));
    } else if (g.has_child(other)) {
      out.push_back(incident_for(row, other, true));
    }
  }
  // Sorting the cut rows works because incident_for keeps created_at and incident_id, which
  // sort_newest reads.
  detail::sort_newest(out, "incident_id");
  return out;
}

std::vector<Value> portal_invoices(std::string_view corp_id, std::string_view guardian_id,
                                   const PortalOptions& opts) {
  const detail::Guardian g =
      detail::open_portal(corp_id, guardian_id, opts.access_key, opts.as_of, opts.as_known_at);
  std::vector<Value> out;
  if (g.children.empty()) return out;
  Value where = Value::object();
  where["guardian_id"] = g.guardian_id;
  for (const Value& row :
       rowshape::visible_at(cloudhold::query_corp("invoices", g.corp_id, {.where = where}),
                            opts.as_of, opts.as_known_at)) {
    // Being the invoice's guardian is not enough: the child must also be among those the guardian
    // may see at these stamps.
    if (!g.has_child(text_of(row, "child_id"))) continue;
    Value item = rowshape::in_field_order(row, rowshape::kInvoiceFields);
    // A field added to kInvoiceFields reaches guardians unless it is erased here as well.
    item.erase("payer_splits");
    out.push_back(std::move(item));
  }
  detail::sort_newest(out, "invoice_id");
  return out;
}

}  // namespace tby::portal
