// Check-out, idempotent by client event id, and the attendance list.
#include "app/attendance/attendance_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_read_ahead.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::attendance {
namespace {

struct Accepted {
  std::string actor_staff_id;
  std::string guardian_id;
  std::string pickup_pin;
  std::string pass_code;
  std::string client_event_id;
};

Accepted check_values(const CheckOutOptions& o) {
  using validation::require_text;
  Accepted a;
  a.actor_staff_id = require_text(o.actor_staff_id, kInvalidAttendance,
                                  {.one_word = true, .max_len = 40});
  a.guardian_id = require_text(o.guardian_id, kPickupNotAuthorized,
                               {.one_word = true, .max_len = 40, .pattern = detail::is_guardian_id});
  a.pickup_pin = require_text(o.pickup_pin, kInvalidPickupPin,
                              {.one_word = true, .max_len = 8, .pattern = detail::is_pin});
  a.pass_code = require_text(o.pass_code, kInvalidPickupPass, {.one_word = true, .max_len = 16});
  a.client_event_id = require_text(o.client_event_id, kInvalidAttendance,
                                   {.one_word = true, .max_len = 64});
  return a;
}

}  // namespace

Value check_out_child(std::string_view corp_id, std::string_view attendance_id,
                      const CheckOutOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::STAFF_WRITE_ROLES.contains(role)) throw insufficient_role();
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(opts);
  detail::refuse_inside_transaction();
  const std::string dedupe_key = a.client_event_id.empty() ? "" : "out:" + a.client_event_id;
  // A pickup by pass records no collector, whoever else is named.
  const std::string guardian = a.pass_code.empty() ? a.guardian_id : "";

  const Value record = detail::refusing_restricted(corp_id, role, now, [&] {
    return cloudhold::atomic(corp_id, [&]() -> Value {
      // The point reads of the replay and the checks, in one call.
      cloudhold::read_ahead(corp_id, {{std::string(DEDUPE_TABLE), dedupe_key},
                                      {std::string(ATTENDANCE_TABLE), std::string(attendance_id)},
                                      {std::string(detail::STAFF_TABLE), a.actor_staff_id},
                                      {std::string(detail::GUARDIANS_TABLE), guardian}});
      if (!dedupe_key.empty()) {
        const Value marker = detail::read_row(DEDUPE_TABLE, corp_id, dedupe_key);
        if (!marker.is_null()) {
          if (detail::text_of(marker, "attendance_id") != attendance_id) {
            throw invalid_value(kInvalidAttendance);
          }
          Value earlier = detail::read_row(ATTENDANCE_TABLE, corp_id, attendance_id);
          if (!earlier.is_null()) return earlier;
        }
      }
      Value row = detail::read_row(ATTENDANCE_TABLE, corp_id, attendance_id);
      if (row.is_null()) throw not_found(kAttendanceNotFound);
      if (detail::text_of(row, "status") != CHECKED_IN) throw invalid_value(kInvalidAttendance);
      const std::string child_id = detail::text_of(row, "child_id");
      if (detail::coi_blocked(corp_id, child_id, a.actor_staff_id, guardian)) {
        throw invalid_value(kCoiSelfApprovalBlocked);
      }
      detail::verify_pickup_credentials(corp_id, child_id, a.guardian_id, a.pickup_pin,
                                        a.pass_code, now);

      row["status"] = CHECKED_OUT;
      row["checked_out_by_guardian_id"] = guardian;
      row["checked_out_at"] = now;
      row["updated_at"] = now;
      cloudhold::put_item(ATTENDANCE_TABLE, corp_id, attendance_id, row);
      if (!dedupe_key.empty()) {
        cloudhold::put_if_absent(DEDUPE_TABLE, corp_id, dedupe_key,
                                 rowshape::make_row(rowshape::kAttendanceDedupeFields,
                                                    {std::string(attendance_id), now}));
      }
      detail::consume_pass_if_used(corp_id, child_id, a.pass_code, now);
      detail::drop_presence(corp_id, attendance_id);
      cloudhold::append_audit(corp_id, "attendance", attendance_id, role, "check_out",
                              Value{{"child_id", child_id}}, now);
      return row;
    });
  });
  return detail::wire_att(record, role);
}

std::vector<Value> list_attendance(std::string_view corp_id, const ListAttendanceOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  if (rowshape::has_blank_filter(opts.room_id, opts.status, opts.child_id)) return {};

  std::vector<Value> rows = rowshape::visible_at(
      cloudhold::query_corp(ATTENDANCE_TABLE, corp_id), opts.as_of, opts.as_known_at);
  std::erase_if(rows, [&](const Value& row) {
    return (!opts.room_id.empty() && detail::text_of(row, "room_id") != opts.room_id) ||
           (!opts.status.empty() && detail::text_of(row, "status") != opts.status) ||
           (!opts.child_id.empty() && detail::text_of(row, "child_id") != opts.child_id);
  });
  rowshape::sort_newest_first(rows, "attendance_id");
  rows = rowshape::slice_page(std::move(rows), offset, limit);
  for (Value& row : rows) row = detail::wire_att(row, role);
  return rows;
}

}  // namespace tby::attendance
