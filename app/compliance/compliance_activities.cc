// Compliance activities: scheduling, completion, cancellation, the list and
// the due list.
#include <algorithm>
#include <exception>
#include <utility>

#include "app/cloudhold/cloudhold.h"
#include "app/compliance/compliance.h"
#include "app/compliance/compliance_internal.h"
#include "app/rowshape/rowshape.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::compliance {
namespace {

using detail::require_ref;
using detail::text_of;

// The arguments of a schedule call after every check has passed, as plain strings. An optional
// reference that was not given stays empty.
struct Accepted {
  std::string kind, summary, due_at, child_id, staff_id, enrollment_id, incident_id;
};

// Takes the text half of the parsed pair, where due_activities takes the instant, so
// 2026-03-01T09:30:00+02:00 is stored as 2026-03-01T07:30:00.000000Z. A parse failure becomes the
// activity error and carries the original exception as its cause.
std::string canonical_due(const Value& due_at) {
  try {
    return rowshape::parse_ir_timestamp(due_at).second;
  } catch (const InvalidValue&) {
    throw invalid(kInvalidActivity, std::current_exception());
  }
}

// The reference's form, then its existence, so that a missing child wins
// over a malformed staff id.
std::string existing_ref(std::string_view corp_id, const Value& value, std::string_view prefix,
                         std::string_view table, std::string_view missing) {
  std::string ref = require_ref(value, prefix, kInvalidActivity, false);
  // An empty reference skips the lookup. Only a missing row is refused: the row's status is not
  // read, so a terminated staff member can still be named.
  if (!ref.empty() &&
      cloudhold::get_item(table, corp_id, ref, {.consistent = true}).is_null()) {
    throw not_found(missing);
  }
  return ref;
}

// The first failing check decides the error, so the order of these statements is part of the
// behaviour: kind, summary, due time, child, staff, then the two free references.
Accepted check_values(std::string_view corp_id, const Value& kind, const Value& summary,
                      const Value& due_at, const ScheduleOptions& opts) {
  Accepted a;
  a.kind = validation::require_enum(kind, ACTIVITY_KINDS, kInvalidActivity);
  a.summary = validation::require_text(summary, kInvalidActivity,
                                       {.required = true, .min_len = 2, .max_len = 240});
  a.due_at = canonical_due(due_at);
  a.child_id = existing_ref(corp_id, opts.child_id, "CHD", detail::CHILDREN_TABLE, kChildNotFound);
  a.staff_id = existing_ref(corp_id, opts.staff_id, "STF", detail::STAFF_TABLE, kStaffNotFound);
  // These two are checked for form alone, one word of at most 20 characters, and are not looked up
  // in a table. The pairs hold pointers so that the loop can write into the fields of a.
  for (auto [value, out] : {std::pair{&opts.enrollment_id, &a.enrollment_id},
                            std::pair{&opts.incident_id, &a.incident_id}}) {
    *out = validation::require_text(*value, kInvalidActivity, {.one_word = true, .max_len = 20});
  }
  return a;
}

// What differs between completing and cancelling. The same text goes into the row under text_field
// and into the audit entry under detail_key.
struct Closing {
  std::string_view status, text_field, action, detail_key;
};

// Shared path of complete_activity and cancel_activity. Caller, role, text and time are checked
// before the row is read, so a viewer naming an unknown id gets the role error and not the missing
// activity.
Value close_activity(std::string_view corp_id, std::string_view activity_id, const Value& text,
                     const WriteOptions& opts, const Closing& how) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  // A role that check_caller accepts is not enough to close an activity; "viewer" passes there and
  // is refused here.
  if (!tenants::STAFF_WRITE_ROLES.contains(role)) throw insufficient_role();
  const std::string accepted = validation::require_text(
      text, kInvalidActivity, {.required = true, .min_len = 1, .max_len = 240});
  // Taken once, so that completed_at, updated_at and the audit entry carry the same stamp.
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  // The read, the status test and the write share one atomic block. Split apart, a completion and
  // a cancellation could both find the row open and both succeed.
  const Value row = cloudhold::atomic(corp_id, [&] {
    Value stored = cloudhold::get_item(ACTIVITIES_TABLE, corp_id, activity_id);
    if (stored.is_null()) throw not_found(kActivityNotFound);
    // Both closed states are final: anything but "open" is refused before the row is written, for
    // a cancellation as well.
    if (text_of(stored, "status") != "open") throw invalid(kUncompletableActivity);
    stored["status"] = how.status;
    stored[std::string(how.text_field)] = accepted;
    // A cancelled row keeps the empty completed_at it was created with.
    if (how.status == "completed") stored["completed_at"] = now;
    stored["updated_at"] = now;
    cloudhold::put_item(ACTIVITIES_TABLE, corp_id, activity_id, stored);
    cloudhold::append_audit(corp_id, "activity", activity_id, role, how.action,
                            Value{{std::string(how.detail_key), accepted}}, now);
    return stored;
  });
  return detail::view_of(row, rowshape::kActivityFields);
}

}  // namespace

// Role and time are checked before the fields, so a bad as_of wins over a bad kind. The fields are
// all checked before the atomic block begins, so a refused call takes no sequence number and
// writes nothing.
Value schedule_activity(std::string_view corp_id, const Value& kind, const Value& summary,
                        const Value& due_at, const ScheduleOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(corp_id, kind, summary, due_at, opts);
  const Value row = cloudhold::atomic(corp_id, [&] {
    const std::string id =
        rowshape::new_id(ACTIVITY_PREFIX, cloudhold::next_seq(corp_id, ACTIVITY_PREFIX));
    // The values are matched to kActivityFields by position, so both lists must change together.
    // The three empty strings after "open" are the closing fields, and now fills both created_at
    // and updated_at.
    Value record = rowshape::make_row(
        rowshape::kActivityFields, {id, a.kind, a.summary, a.due_at, a.child_id, a.staff_id,
                                    a.enrollment_id, a.incident_id, "open", "", "", "", now, now});
    cloudhold::put_item(ACTIVITIES_TABLE, corp_id, id, record);
    cloudhold::append_audit(corp_id, "activity", id, role, "create", Value{{"kind", a.kind}}, now);
    return record;
  });
  // The view is limited to the activity fields and leaves out the storage keys of the row.
  return detail::view_of(row, rowshape::kActivityFields);
}

Value complete_activity(std::string_view corp_id, std::string_view activity_id,
                        const Value& resolution_note, const WriteOptions& opts) {
  return close_activity(corp_id, activity_id, resolution_note, opts,
                        {"completed", "resolution_note", "complete", "note"});
}

Value cancel_activity(std::string_view corp_id, std::string_view activity_id,
                      const Value& reason, const WriteOptions& opts) {
  return close_activity(corp_id, activity_id, reason, opts,
                        {"cancelled", "cancel_reason", "cancel", "reason"});
}

// An empty filter matches every row. Limit and offset are checked before the blank filter test, so
// a bad page throws even when the result would be empty.
std::vector<Value> list_activities(std::string_view corp_id, std::string_view kind,
                                   std::string_view status, const ListOptions& opts) {
  tenants::check_corp(corp_id);
  const detail::Page page = detail::page_of(opts.limit, opts.offset);
  // A filter such as " " yields an empty list, neither an error nor the unfiltered list.
  if (rowshape::has_blank_filter(kind, status)) return {};
  return detail::newest_list(
      cloudhold::query_corp(ACTIVITIES_TABLE, corp_id), opts.as_of, opts.as_known_at,
      [&](const Value& row) {
        return (kind.empty() || text_of(row, "kind") == kind) &&
               (status.empty() || text_of(row, "status") == status);
      },
      "activity_id", page,
      [](const Value& row) { return detail::view_of(row, rowshape::kActivityFields); });
}

std::vector<Value> due_activities(std::string_view corp_id, TextArg as_of,
                                  std::string_view as_known_at) {
  tenants::check_corp(corp_id);
  // A null, empty or blank as_of is refused here, as this list has no default moment.
  const rowshape::Instant moment = rowshape::parse_iso(detail::required_moment(as_of));
  // Called only for its exception on a malformed stamp; the result is dropped.
  if (!as_known_at.empty()) rowshape::clamp_as_of(as_known_at);
  std::vector<Value> rows = rowshape::visible_at(cloudhold::query_corp(ACTIVITIES_TABLE, corp_id),
                                                 as_of, as_known_at);
  // Keeps the parsed instant for sorting and a pointer into rows, so rows must stay unchanged
  // until the views are built.
  struct Due {
    rowshape::Instant at;
    std::string id;
    const Value* row;
  };
  std::vector<Due> due;
  for (const Value& row : rows) {
    if (text_of(row, "status") != "open") continue;
    const auto it = row.find("due_at");
    const rowshape::Instant at =
        rowshape::parse_ir_timestamp(it == row.end() ? Value() : *it).first;
    // The bound is inclusive: an activity due at 10:00:00 is listed at 10:00:00, but not a
    // microsecond earlier.
    if (at <= moment) due.push_back({at, text_of(row, "activity_id"), &row});
  }
  // Earliest due first, and on equal times the smaller id, the reverse of the tie order in
  // list_activities.
  std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
    return a.at != b.at ? a.at < b.at : a.id < b.id;
  });
  std::vector<Value> out;
  out.reserve(due.size());
  for (const Due& d : due) out.push_back(detail::view_of(*d.row, rowshape::kActivityFields));
  return out;
}

}  // namespace tby::compliance
