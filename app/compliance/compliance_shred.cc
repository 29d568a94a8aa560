// Executing an erasure request: the retention holds, then either a block or
// the crypto-shredding of the child with its signed receipt, and after the
// commit the deletion of the shredded documents' objects.
#include <algorithm>
#include <chrono>
#include <utility>

#include "app/cloudhold/cloudhold.h"
#include "app/compliance/compliance.h"
#include "app/compliance/compliance_internal.h"
#include "app/rowshape/rowshape.h"
#include "app/tenants/tenants.h"

namespace tby::compliance {
namespace {

using detail::text_of;
using rowshape::Instant;

// A stamp parse_iso refuses, or an anniversary out of range, counts as young.
bool young(const Value& row, Instant as_dt) {
  try {
    const auto it = row.find("created_at");
    // A missing created_at is passed on as empty text, which parse_iso refuses, so a record
    // without a date ends in the catch and keeps its hold.
    return within_8_calendar_years(rowshape::parse_iso(it == row.end() ? Value("") : *it), as_dt);
  } catch (const InvalidValue&) {
    return true;
  }
}

// Every stored record counts, whatever its creation time.
std::vector<std::string> hold_reasons(std::string_view corp_id, const Value& child,
                                      Instant as_dt) {
  const std::string child_id = text_of(child, "child_id");
  const Value of_child{{"child_id", child_id}};
  std::vector<std::string> holds;
  // Reasons are added in the order of kHoldReasons, and each at most once. The stored list, the
  // audit entry and the result all show this order.
  if (detail::is_true(child, "legal_hold")) holds.emplace_back(kHoldReasons[0]);
  // Incidents are read for the whole corp, because the child may stand in either of two fields and
  // a filter on child_id would miss those where it is the other child.
  for (const Value& incident : cloudhold::query_corp("incidents", corp_id)) {
    const std::string status = text_of(incident, "status");
    if ((text_of(incident, "child_id") == child_id ||
         text_of(incident, "other_child_id") == child_id) &&
        (status == "open" || status == "reopened")) {
      holds.emplace_back(kHoldReasons[1]);
      break;
    }
  }
  // The two financial reasons are collected as flags and added after all the tables are read,
  // since several rows may give the same reason and retention must come after the unpaid balance.
  bool unpaid = false;
  bool retained = false;
  for (const Value& invoice : cloudhold::query_corp("invoices", corp_id, {.where = of_child})) {
    const auto balance = invoice.find("balance_cents");
    // Only a whole number above zero counts as unpaid, so a credit or a settled invoice does not,
    // though it may still be retained for its age.
    unpaid = unpaid || (balance != invoice.end() && balance->is_number_integer() &&
                        balance->get<std::int64_t>() > 0);
    retained = retained || young(invoice, as_dt);
  }
  for (std::string_view table : {"subsidies", "subsidy_claims"}) {
    for (const Value& row : cloudhold::query_corp(table, corp_id, {.where = of_child})) {
      retained = retained || young(row, as_dt);
    }
  }
  if (unpaid) holds.emplace_back(kHoldReasons[2]);
  if (retained) holds.emplace_back(kHoldReasons[3]);
  return holds;
}

// Gives the stored reasons in a form that can be compared with freshly computed ones. Anything but
// an array becomes an empty list, and an entry that is not text is dumped, so it cannot match a
// reason name.
std::vector<std::string> sorted_texts(const Value& list) {
  std::vector<std::string> out;
  if (list.is_array()) {
    for (const Value& v : list) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Works on its own copy of the child and must run inside the caller's atomic block, together with
// the document changes and the request's new status.
void shred_child(std::string_view corp_id, Value child, const std::string& now) {
  const std::string child_id = text_of(child, "child_id");
  for (auto [field, placeholder] : {std::pair{"first_name", "REDACTED"},
                                    std::pair{"last_name", "REDACTED"},
                                    std::pair{"dob", "1900-01-01"}}) {
    // The placeholders are sealed like real values, bound to the same corp, table, child and
    // field, so readers can go on decrypting these fields without a special case for shredded
    // children.
    child[field] = cloudhold::encrypt_pii(
        placeholder, rowshape::sealed_field_aad(corp_id, detail::CHILDREN_TABLE, child_id, field));
  }
  child["medical_notes"] = "";
  child["erasure_status"] = "crypto_shredded";
  child["updated_at"] = now;
  cloudhold::put_item(detail::CHILDREN_TABLE, corp_id, child_id, child);
  const std::string dedupe = text_of(child, "dedupe_hash");
  // The dedupe row is keyed by the hash, so it has to be found through the child's own
  // dedupe_hash.
  if (!dedupe.empty()) cloudhold::delete_item(detail::DEDUPE_TABLE, corp_id, dedupe);
}

// Strips the child's own documents and untags it elsewhere; returns the
// objects to delete: each own document's recorded key, then its whole
// folder, where replaced uploads leave older objects.
Value shred_documents(std::string_view corp_id, const std::string& child_id,
                      const std::string& now) {
  Value pending = Value::array();
  for (Value doc : cloudhold::query_corp(detail::DOCUMENTS_TABLE, corp_id)) {
    const std::string doc_id = text_of(doc, "document_id");
    if (text_of(doc, "child_id") == child_id) {
      // The closing slash marks the entry as a folder for delete_objects, and keeps the prefix of
      // DOC-0001 from also covering DOC-00010.
      const std::string folder = std::string(corp_id) + "/" + doc_id + "/";
      const std::string key = text_of(doc, "s3_key");
      // A document without a recorded key still adds its folder. One document with a key and two
      // without give four entries.
      if (!key.empty()) pending.push_back(key);
      pending.push_back(folder);
      doc["has_bytes"] = false;
      for (const char* field : {"s3_key", "content_ref", "sha256"}) doc[field] = "";
      doc["size_bytes"] = 0;
    } else {
      Value& tags = doc["tagged_child_ids"];
      // On a document with no tag list the lookup above only adds a null to this local copy, which
      // is dropped here unsaved.
      if (!tags.is_array()) continue;
      const auto before = tags.size();
      Value kept = Value::array();
      for (const Value& tag : tags) {
        // Leaves out every repetition of the child's tag, and keeps the other tags in their order.
        if (!(tag.is_string() && tag.get<std::string>() == child_id)) kept.push_back(tag);
      }
      // A document that did not name the child is not written, so its updated_at stays as it was.
      if (kept.size() == before) continue;
      tags = std::move(kept);
    }
    doc["updated_at"] = now;
    cloudhold::put_item(detail::DOCUMENTS_TABLE, corp_id, doc_id, doc);
  }
  return pending;
}

// Deletes the objects: single keys first (DeleteObject), then each folder.
void delete_objects(const Value& pending) {
  std::vector<rowshape::ObjectKey> keys;
  std::vector<std::string> folders;
  for (const Value& entry : pending) {
    const std::string text = entry.get<std::string>();
    // Relies on the closing slash that shred_documents puts on folders.
    if (text.ends_with("/")) {
      folders.push_back(text);
    } else {
      keys.push_back({std::string(rowshape::S3_BUCKET), text});
    }
  }
  cloudhold::delete_s3_objects(keys, folders);
}

// What the transaction hands over to the deletion after the commit. An empty pending list, as
// after a block, means there is nothing to delete.
struct Executed {
  Value request;
  Value pending = Value::array();
};

// One transaction decides between three outcomes: a new or changed block, a completed shredding,
// or the leftover objects of an earlier completion. Reading the status inside it is what lets just
// one of two concurrent executions shred.
Executed run_execution(std::string_view corp_id, std::string_view erasure_id,
                       const std::string& role, const std::string& now, Instant hold_at) {
  return cloudhold::atomic(corp_id, [&]() -> Executed {
    Value request = cloudhold::get_item(ERASURES_TABLE, corp_id, erasure_id);
    if (request.is_null()) throw not_found(kErasureNotFound);
    const std::string status = text_of(request, "status");
    if (status != "pending_review" && status != "blocked_retention") {
      const auto pending = request.find("pending_object_keys");
      // A completed request that still lists objects is one whose deletion did not finish. It is
      // returned unchanged, so the retry neither shreds nor signs again; a completed request with
      // an empty list is refused below.
      if (status == "completed" && pending != request.end() && pending->is_array() &&
          !pending->empty()) {
        return {request, *pending};
      }
      throw invalid(kInvalidErasure);
    }
    const std::string child_id = text_of(request, "child_id");
    const Value child = cloudhold::get_item(detail::CHILDREN_TABLE, corp_id, child_id);
    if (child.is_null()) throw not_found(kChildNotFound);
    // Holds are computed afresh on each execution, so a blocked request can go through once its
    // reasons are gone.
    const std::vector<std::string> holds = hold_reasons(corp_id, child, hold_at);
    // A sorted copy is compared, while holds keeps the order in which the reasons are reported and
    // stored.
    std::vector<std::string> sorted_holds = holds;
    std::sort(sorted_holds.begin(), sorted_holds.end());
    // The same set of reasons as last time is refused, so repeated attempts do not pile up audit
    // entries.
    if (status == "blocked_retention" && sorted_holds == sorted_texts(request["hold_reasons"])) {
      throw invalid(kInvalidErasure);
    }
    if (!holds.empty()) {
      request["status"] = "blocked_retention";
      request["hold_reasons"] = holds;
      request["updated_at"] = now;
      cloudhold::put_item(ERASURES_TABLE, corp_id, erasure_id, request);
      cloudhold::append_audit(corp_id, "erasure", erasure_id, role, "blocked",
                              Value{{"holds", holds}}, now);
      return {request};
    }
    shred_child(corp_id, child, now);
    Value pending = shred_documents(corp_id, child_id, now);
    const std::string subject_ref = text_of(request, "subject_ref");
    // The signed moment and references are the ones stored on the request, so the signed text can
    // be rebuilt later from the row. Signing comes before the request is written, so no completed
    // row is written without its signature.
    const sealcraft::ReceiptSignature sig =
        cloudhold::sign_receipt(Value{{"erasure_id", std::string(erasure_id)},
                                      {"subject_ref", subject_ref},
                                      {"child_id", child_id},
                                      {"shredded_at", now}});
    request["status"] = "completed";
    request["hold_reasons"] = Value::array();
    request["shredded_at"] = now;
    request["updated_at"] = now;
    request["shred_signature"] = sig.signature;
    request["shred_key_id"] = sig.key_id;
    request["shred_algorithm"] = sig.signing_algorithm;
    // The list is saved together with the completed status. If the process stops before the
    // objects are deleted, the next execution finds here what is left.
    request["pending_object_keys"] = pending;
    cloudhold::put_item(ERASURES_TABLE, corp_id, erasure_id, request);
    cloudhold::append_audit(corp_id, "erasure", erasure_id, role, "erasure_completed",
                            Value{{"subject_ref", subject_ref}}, now);
    return {request, pending};
  });
}

// After the objects are gone: the request forgets them, once.
Value clear_pending(std::string_view corp_id, std::string_view erasure_id,
                    const std::string& role, const std::string& now) {
  return cloudhold::atomic(corp_id, [&] {
    Value request = cloudhold::get_item(ERASURES_TABLE, corp_id, erasure_id);
    // This is a copy, since the count is needed for the audit after the field has been emptied.
    const Value pending = request.value("pending_object_keys", Value::array());
    // If another execution has already cleared the list, the row is returned as it is, without a
    // second audit entry.
    if (!pending.is_array() || pending.empty()) return request;
    request["pending_object_keys"] = Value::array();
    request["updated_at"] = now;
    cloudhold::put_item(ERASURES_TABLE, corp_id, erasure_id, request);
    cloudhold::append_audit(corp_id, "erasure", erasure_id, role, "objects_deleted",
                            Value{{"count", pending.size()}}, now);
    return request;
  });
}

}  // namespace

bool within_8_calendar_years(Instant created, Instant as_dt) {
  using namespace std::chrono;
  const sys_days day = floor<days>(created);
  const year_month_day ymd{day};
  year_month_day cut{ymd.year() + years(8), ymd.month(), ymd.day()};
  // Only 29 February can turn invalid here, and only when the year eight years on is not a leap
  // year: 2092-02-29 becomes 2100-02-28, while 2024-02-29 stays 2032-02-29.
  if (!cut.ok()) cut = year_month_day{cut.year(), cut.month(), std::chrono::day(28)};
  // The error reaches direct callers; in the hold check, young catches it and counts the record as
  // retained.
  if (int(cut.year()) > 9999) throw invalid("invalid_as_of");
  // The time of day is carried over, so a record made at noon ages out at noon.
  const Instant cutoff = sys_days(cut) + (created - day);
  // At the exact anniversary the period is over.
  return as_dt < cutoff;
}

Value execute_erasure(std::string_view corp_id, std::string_view erasure_id,
                      const WriteOptions& opts) {
  // The role is settled before the stamps are parsed and before the request is looked up, so a
  // caller without it learns nothing about either.
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::GOVERNANCE_ROLES.contains(role)) throw insufficient_role();
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  // A stamp in the future must not age a record out of its retention.
  const Instant hold_at =
      std::min(rowshape::parse_iso(now), rowshape::parse_iso(rowshape::utc_now()));
  // The holds use hold_at, while the rows, the audit and the receipt are stamped with now, even if
  // that lies in the future.
  Executed done = run_execution(corp_id, erasure_id, role, now, hold_at);
  if (!done.pending.empty()) {
    // Deleted objects cannot be brought back by a rollback, so this waits for the commit. If it
    // throws, clear_pending is not reached and the list stays on the request for the next try.
    delete_objects(done.pending);
    done.request = clear_pending(corp_id, erasure_id, role, now);
  }
  return detail::view_of(done.request, kCompletedErasureFields);
}

}  // namespace tby::compliance
