// Check-in: admission of a child to a room under eligibility, pickup,
// capacity and ratio rules, idempotent by client event id.
#include "app/attendance/attendance_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_read_ahead.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::attendance {
namespace {

constexpr std::string_view kEnrollmentActive = "active";

struct Accepted {
  std::string child_id;
  std::string room_id;
  std::string actor_staff_id;
  std::string guardian_id;
  std::string pickup_pin;
  std::string pass_code;
  std::string client_event_id;
};

Accepted check_values(const Value& child_id, const Value& room_id, const CheckInOptions& o) {
  using validation::require_text;
  Accepted a;
  a.child_id = require_text(child_id, kChildNotEnrolled,
                            {.required = true, .one_word = true, .pattern = detail::is_child_id});
  a.room_id = require_text(room_id, kChildNotEnrolled,
                           {.required = true, .one_word = true, .pattern = detail::is_room_id});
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

// The client event's dedupe record and the record it names, each null when
// there is none.
struct Earlier {
  Value marker;
  Value record;
};

// A repeated client event names the same child and room.
Earlier earlier_check_in(std::string_view corp_id, const std::string& dedupe_key,
                         const Accepted& a) {
  Earlier earlier;
  if (dedupe_key.empty()) return earlier;
  earlier.marker = detail::read_row(DEDUPE_TABLE, corp_id, dedupe_key);
  if (earlier.marker.is_null()) return earlier;
  earlier.record = detail::read_row(ATTENDANCE_TABLE, corp_id,
                                    detail::text_of(earlier.marker, "attendance_id"));
  if (!earlier.record.is_null() && (detail::text_of(earlier.record, "child_id") != a.child_id ||
                                    detail::text_of(earlier.record, "room_id") != a.room_id)) {
    throw invalid_value(kInvalidAttendance);
  }
  return earlier;
}

// The active enrollment of the child in the room.
std::vector<detail::Equals> enrolled_where(const Accepted& a) {
  return {{"child_id", a.child_id}, {"room_id", a.room_id}, {"status", kEnrollmentActive}};
}

// The reads of a check-in, made ahead under the lock: its partition reads
// side by side; then, presence being known, one call for the rows of the
// replay, the rules, the ratio's children and the commit's counters and
// audit head. Returns the stored presence, when complete.
std::optional<detail::Presence> read_ahead_of(std::string_view corp_id, const Accepted& a,
                                              const std::string& dedupe_key,
                                              const std::string& guardian) {
  std::vector<cloudhold::TableQuery> queries = {
      detail::where_query(rowshape::PRESENCE_TABLE, {}),
      detail::where_query(detail::ENROLLMENTS_TABLE, enrolled_where(a))};
  if (!guardian.empty()) queries.push_back(detail::links_query(a.child_id, guardian));
  cloudhold::query_ahead(corp_id, queries);
  std::optional<detail::Presence> stored = detail::stored_presence(corp_id);
  std::vector<cloudhold::RowKey> rows = {{std::string(DEDUPE_TABLE), dedupe_key},
                                         {std::string(detail::CHILDREN_TABLE), a.child_id},
                                         {std::string(detail::ROOMS_TABLE), a.room_id},
                                         {std::string(detail::STAFF_TABLE), a.actor_staff_id},
                                         {std::string(detail::GUARDIANS_TABLE), guardian},
                                         cloudhold::counter_key(ATTENDANCE_PREFIX)};
  for (cloudhold::RowKey& key : cloudhold::audit_keys()) rows.push_back(std::move(key));
  if (stored) {
    for (const detail::Present& p : stored->children) {
      if (p.room_id == a.room_id) rows.push_back({std::string(detail::CHILDREN_TABLE), p.subject_id});
    }
  }
  cloudhold::read_ahead(corp_id, rows);
  return stored;
}

struct Admission {
  Value child;
  Value room;
};

// The rules of an admission, in order, up to the pickup credentials.
// `guardian` is the guardian the hand-over names.
Admission check_rules(std::string_view corp_id, const Accepted& a, const std::string& guardian,
                  std::string_view now) {
  const Value child = detail::read_row(detail::CHILDREN_TABLE, corp_id, a.child_id);
  if (child.is_null()) throw not_found(kChildNotFound);
  const Value room = detail::read_row(detail::ROOMS_TABLE, corp_id, a.room_id);
  if (room.is_null()) throw not_found(kRoomNotFound);
  if (detail::text_of(child, "erasure_status") == "crypto_shredded") {
    throw invalid_value(kChildErased);
  }
  // A back-dated stamp must not end an exclusion that still runs.
  const std::string excluded_until = detail::text_of(child, "excluded_until");
  if (!excluded_until.empty() && (now < excluded_until || rowshape::utc_now() < excluded_until)) {
    throw invalid_value(kChildMedicallyExcluded);
  }
  if (detail::rows_where(detail::ENROLLMENTS_TABLE, corp_id, enrolled_where(a)).empty()) {
    throw invalid_value(kChildNotEnrolled);
  }
  if (detail::coi_blocked(corp_id, a.child_id, a.actor_staff_id, guardian)) {
    throw invalid_value(kCoiSelfApprovalBlocked);
  }
  if (!a.guardian_id.empty() || !a.pass_code.empty() || !a.pickup_pin.empty()) {
    detail::verify_pickup_credentials(corp_id, a.child_id, a.guardian_id, a.pickup_pin,
                                      a.pass_code, now);
  }
  return {child, room};
}

// Capacity and ratio of the room with the child added.
void check_room(std::string_view corp_id, const Value& room, const Value& child,
                const detail::Presence& presence, std::string_view room_id, std::string_view now) {
  const std::vector<Value> present = presence.children_in(room_id);
  if (static_cast<std::int64_t>(present.size()) + 1 > detail::int_of(room, "licensed_capacity")) {
    throw invalid_value(kRoomCapacityExceeded);
  }
  const std::string age_date = detail::admission_age_date(now);
  const detail::RatioResult ratio =
      detail::effective_ratio(corp_id, room, present, false, detail::admission_count_stamp(now),
                              child, {.age_date = age_date});
  if (detail::required_staff(ratio) > presence.staff_in(room_id)) {
    throw invalid_value(kRoomRatioBreach);
  }
}

}  // namespace

Value check_in_child(std::string_view corp_id, const Value& child_id, const Value& room_id,
                     const CheckInOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::STAFF_WRITE_ROLES.contains(role)) throw insufficient_role();
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const Accepted a = check_values(child_id, room_id, opts);
  detail::refuse_inside_transaction();
  const std::string dedupe_key = a.client_event_id.empty() ? "" : "in:" + a.client_event_id;
  // With a pass code the pass alone decides: a guardian named beside it is
  // neither trusted nor recorded.
  const std::string guardian = a.pass_code.empty() ? a.guardian_id : "";

  struct Outcome {
    Value record;
    bool replay = false;
  };
  const Outcome out = detail::refusing_restricted(corp_id, role, now, [&] {
    return cloudhold::atomic(corp_id, [&]() -> Outcome {
      const std::optional<detail::Presence> stored = read_ahead_of(corp_id, a, dedupe_key, guardian);
      Earlier earlier = earlier_check_in(corp_id, dedupe_key, a);
      if (!earlier.record.is_null()) return {std::move(earlier.record), true};
      const Admission admission = check_rules(corp_id, a, guardian, now);
      // A corp without complete rows has them rebuilt here, past the replay
      // and the rules, as before.
      const detail::Presence presence = stored ? *stored : detail::read_presence(corp_id);
      if (!presence.child_records(a.child_id).empty()) throw invalid_value(kAlreadyCheckedIn);
      check_room(corp_id, admission.room, admission.child, presence, a.room_id, now);

      const std::string id =
          rowshape::new_id(ATTENDANCE_PREFIX, cloudhold::next_seq(corp_id, ATTENDANCE_PREFIX));
      const std::string pin_aad =
          rowshape::sealed_field_aad(corp_id, ATTENDANCE_TABLE, id, "pickup_pin");
      Value record = rowshape::make_row(
          rowshape::kAttendanceFields,
          {id, a.child_id, a.room_id, guardian, cloudhold::encrypt_pii(a.pickup_pin, pin_aad),
           a.pass_code.empty() ? "" : cloudhold::hmac_token(corp_id, "pass_code", a.pass_code),
           a.client_event_id, CHECKED_IN, guardian, "", now, "", now, now});
      cloudhold::put_item(ATTENDANCE_TABLE, corp_id, id, record);
      const Value marker = rowshape::make_row(rowshape::kAttendanceDedupeFields, {id, now});
      if (!earlier.marker.is_null()) {
        // A key left naming a record that is gone names this one from now on.
        cloudhold::put_item(DEDUPE_TABLE, corp_id, dedupe_key, marker);
      } else if (!dedupe_key.empty()) {
        cloudhold::put_if_absent(DEDUPE_TABLE, corp_id, dedupe_key, marker);
      }
      detail::consume_pass_if_used(corp_id, a.child_id, a.pass_code, now);
      detail::put_child_presence(corp_id, id, a.child_id, a.room_id, now);
      cloudhold::append_audit(corp_id, "attendance", id, role, "check_in",
                              Value{{"child_id", a.child_id}, {"room_id", a.room_id}}, now);
      return {std::move(record), false};
    });
  });
  if (!out.replay) return detail::wire_att(out.record, role);
  return Value{{"duplicate", true}, {"attendance", detail::wire_att(out.record, role)}};
}

}  // namespace tby::attendance
