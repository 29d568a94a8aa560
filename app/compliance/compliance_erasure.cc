// Erasure requests: opening one on behalf of a guardian with legal custody,
// and the list.
#include <utility>

#include "app/cloudhold/cloudhold.h"
#include "app/compliance/compliance.h"
#include "app/compliance/compliance_internal.h"
#include "app/rowshape/rowshape.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::compliance {
namespace {

using detail::text_of;

struct Accepted {
  std::string child_id, guardian_id, reason;
};

// Checks the child, then the guardian, then the reason, and stops at the first failure. All three
// share one code, so the caller cannot tell from it which value was refused.
Accepted check_values(const Value& child_id, const Value& guardian_id, const Value& reason) {
  Accepted a;
  a.child_id = detail::require_ref(child_id, "CHD", kInvalidErasure, true);
  a.guardian_id = detail::require_ref(guardian_id, "GUARD", kInvalidErasure, true);
  a.reason = validation::require_text(reason, kInvalidErasure,
                                      {.required = true, .min_len = 2, .max_len = 240});
  return a;
}

// No court order on any of the guardian's links to the child, and legal
// custody on at least one. Read inside the transaction, so consistently: a
// court order entered a moment ago counts.
bool has_custody_authority(std::string_view corp_id, const Accepted& a) {
  // Stays false when the guardian has no link to the child at all.
  bool legal = false;
  for (const Value& link : cloudhold::query_corp(
           detail::CUSTODY_TABLE, corp_id,
           {.where = Value{{"child_id", a.child_id}, {"guardian_id", a.guardian_id}}})) {
    // Returns at once, so a court order on any link outweighs legal custody on another, whichever
    // is read first.
    if (text_of(link, "restriction_kind") == "court_order") return false;
    legal = legal || detail::is_true(link, "legal_custody");
  }
  return legal;
}

// A request in either of these states is still running, and request_erasure hands it back instead
// of opening a second one.
bool is_open(const Value& request) {
  const std::string status = text_of(request, "status");
  return status == "pending_review" || status == "blocked_retention";
}

}  // namespace

// Opens a request and restricts the child, or returns the open request the child already has, so
// repeating the call does not create duplicates.
Value request_erasure(std::string_view corp_id, const Value& child_id,
                      const Value& requested_by_guardian_id, const Value& reason,
                      const WriteOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  // The request's values are checked before its own stamp, after the bound.
  if (!opts.as_known_at.empty()) rowshape::clamp_as_of(opts.as_known_at);
  const Accepted a = check_values(child_id, requested_by_guardian_id, reason);
  // Taken once, before the transaction, so that the child, the request and the audit entry carry
  // the same stamp.
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  // The child, guardian and custody checks come before the first write, so a refusal leaves
  // nothing to undo.
  const Value row = cloudhold::atomic(corp_id, [&]() -> Value {
    Value child = cloudhold::get_item(detail::CHILDREN_TABLE, corp_id, a.child_id);
    if (child.is_null()) throw not_found(kChildNotFound);
    if (text_of(child, "erasure_status") == "crypto_shredded") throw invalid(kChildErased);
    if (cloudhold::get_item(detail::GUARDIANS_TABLE, corp_id, a.guardian_id).is_null()) {
      throw not_found(kGuardianNotFound);
    }
    if (!has_custody_authority(corp_id, a)) throw invalid(kCustodyAuthorityRequired);
    for (const Value& request : cloudhold::query_corp(
             ERASURES_TABLE, corp_id, {.where = Value{{"child_id", a.child_id}}})) {
      // This comes after the custody check, so a guardian without authority is not shown the open
      // request. The new reason is not kept, and no id is drawn and no audit entry written.
      if (is_open(request)) return request;
    }
    child["erasure_status"] = "restricted";
    child["updated_at"] = now;
    // Writes back the whole row read above with two fields changed, so the child's other fields
    // are kept.
    cloudhold::put_item(detail::CHILDREN_TABLE, corp_id, a.child_id, child);
    const std::string id =
        rowshape::new_id(ERASURE_PREFIX, cloudhold::next_seq(corp_id, ERASURE_PREFIX));
    Value record = rowshape::make_row(
        rowshape::kErasureRequestFields,
        {id, a.child_id, text_of(child, "subject_ref"), a.guardian_id, a.reason,
         "pending_review", Value::array(), "", now, now});
    cloudhold::put_item(ERASURES_TABLE, corp_id, id, record);
    // Appended inside the same transaction as the request it records. The details name only the
    // child; the reason stays out of the log.
    cloudhold::append_audit(corp_id, "erasure", id, role, "request",
                            Value{{"child_id", a.child_id}}, now);
    return record;
  });
  // New and already open requests pass through the same view, so the caller gets the same form
  // either way.
  return detail::view_of(row, kCompletedErasureFields);
}

std::vector<Value> list_erasure_requests(std::string_view corp_id, std::string_view status,
                                         const ListOptions& opts) {
  tenants::check_corp(corp_id);
  // Checked before the blank filter, so a bad limit or offset is an error even where the answer
  // would be an empty list.
  const detail::Page page = detail::page_of(opts.limit, opts.offset);
  if (rowshape::has_blank_filter(status)) return {};
  return detail::newest_list(
      cloudhold::query_corp(ERASURES_TABLE, corp_id), opts.as_of, opts.as_known_at,
      [&](const Value& row) { return status.empty() || text_of(row, "status") == status; },
      "erasure_id", page,
      [](const Value& row) { return detail::view_of(row, kCompletedErasureFields); });
}

}  // namespace tby::compliance
