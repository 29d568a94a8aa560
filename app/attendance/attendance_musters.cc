// Emergency musters: the roll call, marks with reunification, closing, and
// the list.
#include <algorithm>
#include <array>

#include "app/attendance/attendance_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::attendance {
namespace {

constexpr std::array<std::string_view, 2> kMarks = {ACCOUNTED, REUNIFIED};

Value subject_of(std::string_view kind, const detail::Present& p, std::string_view now) {
  return rowshape::make_row(rowshape::kMusterSubjectFields,
                            {kind, p.subject_id, p.room_id, UNACCOUNTED, now});
}

Value read_active_muster(std::string_view corp_id, std::string_view muster_id) {
  Value muster = detail::read_row(MUSTERS_TABLE, corp_id, muster_id);
  if (muster.is_null()) throw not_found(kMusterNotFound);
  if (detail::text_of(muster, "status") != MUSTER_ACTIVE) throw invalid_value(kInvalidMuster);
  if (!muster.contains("subjects") || !muster["subjects"].is_array()) {
    muster["subjects"] = Value::array();
  }
  return muster;
}

// Hands the child to the guardian and checks out every record of the child
// still checked in.
void reunify(std::string_view corp_id, const std::string& child_id, const std::string& guardian,
             const std::string& pin, std::string_view now) {
  try {
    detail::verify_pickup_credentials(corp_id, child_id, guardian, pin, "", now);
  } catch (const NotFound&) {
    throw invalid_value(kPickupNotAuthorized, std::current_exception());
  }
  for (const detail::Present& p : detail::read_presence(corp_id).child_records(child_id)) {
    Value row = detail::read_row(ATTENDANCE_TABLE, corp_id, p.sk);
    row["status"] = CHECKED_OUT;
    row["checked_out_by_guardian_id"] = guardian;
    row["checked_out_at"] = now;
    row["updated_at"] = now;
    cloudhold::put_item(ATTENDANCE_TABLE, corp_id, p.sk, row);
    detail::drop_presence(corp_id, p.sk);
  }
}

}  // namespace

Value start_emergency_muster(std::string_view corp_id, const Value& reason,
                             const MusterOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::STAFF_WRITE_ROLES.contains(role)) throw insufficient_role();
  const std::string text = validation::require_text(
      reason, kInvalidMuster, {.required = true, .min_len = 2, .max_len = 160});
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    const detail::Presence presence = detail::read_presence(corp_id);
    Value subjects = Value::array();
    for (const detail::Present& p : presence.children) subjects.push_back(subject_of(SUBJECT_CHILD, p, now));
    for (const detail::Present& p : presence.staff) subjects.push_back(subject_of(SUBJECT_STAFF, p, now));
    const std::string id =
        rowshape::new_id(MUSTER_PREFIX, cloudhold::next_seq(corp_id, MUSTER_PREFIX));
    Value row = rowshape::make_row(rowshape::kMusterFields,
                                   {id, text, MUSTER_ACTIVE, std::move(subjects), "", now, now});
    cloudhold::put_item(MUSTERS_TABLE, corp_id, id, row);
    cloudhold::append_audit(corp_id, "muster", id, role, "start", Value{{"reason", text}}, now);
    return row;
  });
  return detail::wire_muster(record);
}

Value mark_muster_status(std::string_view corp_id, std::string_view muster_id,
                         const Value& subject_kind, const Value& subject_id, const Value& status,
                         const MarkOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::STAFF_WRITE_ROLES.contains(role)) throw insufficient_role();
  const std::string mark = validation::require_enum(status, kMarks, kInvalidMuster);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const std::string guardian = validation::require_text(opts.guardian_id, kInvalidMuster,
                                                        {.one_word = true, .max_len = 40});
  const std::string pin = validation::require_text(opts.pickup_pin, kInvalidPickupPin,
                                                   {.one_word = true, .max_len = 64});
  detail::refuse_inside_transaction();

  const Value record = detail::refusing_restricted(corp_id, role, now, [&] {
    return cloudhold::atomic(corp_id, [&]() -> Value {
      Value muster = read_active_muster(corp_id, muster_id);
      Value& subjects = muster["subjects"];
      const auto subject = std::find_if(subjects.begin(), subjects.end(), [&](const Value& s) {
        return s.is_object() && s.contains("subject_kind") && s["subject_kind"] == subject_kind &&
               s.contains("subject_id") && s["subject_id"] == subject_id;
      });
      if (subject == subjects.end()) throw invalid_value(kInvalidMuster);
      const std::string held = detail::text_of(*subject, "status");
      if (held == mark || (held == REUNIFIED && mark == ACCOUNTED)) {
        throw invalid_value(kInvalidMuster);
      }
      if (mark == REUNIFIED) {
        if (detail::text_of(*subject, "subject_kind") != SUBJECT_CHILD) {
          throw invalid_value(kInvalidMuster);
        }
        reunify(corp_id, detail::text_of(*subject, "subject_id"), guardian, pin, now);
      }
      (*subject)["status"] = mark;
      (*subject)["updated_at"] = now;
      muster["updated_at"] = now;
      cloudhold::put_item(MUSTERS_TABLE, corp_id, muster_id, muster);
      cloudhold::append_audit(corp_id, "muster", muster_id, role, "mark",
                              Value{{"subject_id", subject_id}, {"status", mark}}, now);
      return muster;
    });
  });
  return detail::wire_muster(record);
}

Value close_emergency_muster(std::string_view corp_id, std::string_view muster_id,
                             const MusterOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::ENROLLMENT_WRITE_ROLES.contains(role)) throw insufficient_role();
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    Value muster = read_active_muster(corp_id, muster_id);
    const Value& subjects = muster["subjects"];
    if (std::any_of(subjects.begin(), subjects.end(), [](const Value& s) {
          return detail::text_of(s, "status") == UNACCOUNTED;
        })) {
      throw invalid_value(kUnaccountedSubjectsRemaining);
    }
    muster["status"] = MUSTER_CLOSED;
    muster["closed_at"] = now;
    muster["updated_at"] = now;
    cloudhold::put_item(MUSTERS_TABLE, corp_id, muster_id, muster);
    cloudhold::append_audit(corp_id, "muster", muster_id, role, "close",
                            Value{{"muster_id", std::string(muster_id)}}, now);
    return muster;
  });
  return detail::wire_muster(record);
}

std::vector<Value> list_emergency_musters(std::string_view corp_id, const ListMustersOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  if (rowshape::has_blank_filter(opts.status)) return {};

  std::vector<Value> rows = rowshape::visible_at(cloudhold::query_corp(MUSTERS_TABLE, corp_id),
                                                 opts.as_of, opts.as_known_at);
  std::erase_if(rows, [&](const Value& row) {
    return !opts.status.empty() && detail::text_of(row, "status") != opts.status;
  });
  rowshape::sort_newest_first(rows, "muster_id");
  rows = rowshape::slice_page(std::move(rows), offset, limit);
  for (Value& row : rows) row = detail::wire_muster(row);
  return rows;
}

}  // namespace tby::attendance
