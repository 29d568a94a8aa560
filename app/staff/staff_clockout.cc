// Clock-out with the ratio guard, and the room ratio the guard applies.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "app/cloudhold/cloudhold.h"
#include "app/staff/staff.h"
#include "app/staff/staff_internal.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::staff {
namespace detail {
namespace {

struct AgeBand {
  std::int64_t below_months;
  std::int64_t children_per_adult;
};

// Most children per adult by the youngest child's age; 15 from 60 months.
constexpr std::array<AgeBand, 4> kStatutory = {{{12, 4}, {24, 5}, {36, 6}, {60, 10}}};
constexpr std::int64_t kStatutoryOlder = 15;

std::int64_t statutory_ratio(std::int64_t youngest_months) {
  for (const AgeBand& band : kStatutory) {
    if (youngest_months < band.below_months) return band.children_per_adult;
  }
  return kStatutoryOlder;
}

// The room's most children per adult, a fraction cut off; a missing room or
// a maximum that is no number counts as 0, so that the strictest ratio holds.
std::int64_t room_maximum(const Value& room) {
  std::int64_t maximum = 0;
  if (room.is_object()) {
    auto it = room.find("max_ratio_children_per_staff");
    if (it != room.end() && it->is_number_integer()) {
      maximum = it->get<std::int64_t>();
    } else if (it != room.end() && it->is_number_float() && std::isfinite(it->get<double>())) {
      maximum = static_cast<std::int64_t>(std::trunc(std::clamp(it->get<double>(), -1e15, 1e15)));
    }
  }
  return std::max<std::int64_t>(1, maximum);
}

// The child's age in months on `age_date`, or nullopt for no record or one
// whose personal data has been shredded.
std::optional<std::int64_t> age_of(std::string_view corp_id, std::string_view child_id,
                                   std::string_view age_date) {
  const Value child = cloudhold::get_item(CHILDREN_TABLE, corp_id, child_id);
  if (child.is_null() || text_of(child, "erasure_status") == "crypto_shredded") {
    return std::nullopt;
  }
  const std::string dob = cloudhold::decrypt_pii(
      text_of(child, "dob"),
      rowshape::sealed_field_aad(corp_id, CHILDREN_TABLE, text_of(child, "child_id"), "dob"));
  return rowshape::age_months(dob, age_date);
}

}  // namespace

std::pair<std::int64_t, std::int64_t> room_effective_ratio(std::string_view corp_id,
                                                           std::string_view room_id,
                                                           const Value& room,
                                                           std::string_view age_date) {
  const std::int64_t maximum = room_maximum(room);
  const std::vector<Value> present = partition_rows(
      ATTENDANCE_TABLE, corp_id, {{"room_id", room_id}, {"status", "checked_in"}}, {"child_id"});
  std::optional<std::int64_t> youngest;
  for (const Value& row : present) {
    const std::optional<std::int64_t> age = age_of(corp_id, text_of(row, "child_id"), age_date);
    if (age && (!youngest || *age < *youngest)) youngest = age;
  }
  const auto count = static_cast<std::int64_t>(present.size());
  if (!youngest) return {count, maximum};
  return {count, std::min(maximum, statutory_ratio(*youngest))};
}

}  // namespace detail

Value clock_out_staff(std::string_view corp_id, std::string_view shift_id,
                      const ClockOutOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const bool override_asked = validation::require_strict_bool(opts.emergency_override, kInvalidShift);
  const std::string reason = validation::require_text(opts.reason, kInvalidShift, {.max_len = 240});
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    Value row = cloudhold::get_item(SHIFTS_TABLE, corp_id, shift_id);
    if (row.is_null()) throw shift_not_found();
    if (detail::text_of(row, "status") != SHIFT_ACTIVE) throw invalid_shift();
    // A shift must not end before it began.
    if (rowshape::parse_utc_dt_opt(detail::text_of(row, "clocked_in_at")) > rowshape::parse_iso(now)) {
      throw invalid_shift();
    }

    const std::string room_id = detail::text_of(row, "room_id");
    const auto staff_on = static_cast<std::int64_t>(
        detail::partition_rows(SHIFTS_TABLE, corp_id,
                               {{"room_id", room_id}, {"status", SHIFT_ACTIVE}}, {"shift_id"})
            .size());
    const Value room = cloudhold::get_item(detail::ROOMS_TABLE, corp_id, room_id);
    // A future stamp must not age the children into a looser band.
    const std::string age_date = std::min(now.substr(0, 10), rowshape::utc_now().substr(0, 10));
    const auto [present, ratio] = detail::room_effective_ratio(corp_id, room_id, room, age_date);
    const std::int64_t required = present > 0 ? (present + ratio - 1) / ratio : 0;
    if (present > 0 && staff_on - 1 < required) {
      if (!override_asked) throw ratio_breach_on_clockout();
      if (!tenants::GOVERNANCE_ROLES.contains(role)) throw insufficient_role();
      if (reason.empty()) throw invalid_shift();
      row["override_used"] = true;
      row["override_reason"] = reason;
    }
    row["status"] = SHIFT_COMPLETED;
    row["clocked_out_at"] = now;
    row["updated_at"] = now;
    cloudhold::put_item(SHIFTS_TABLE, corp_id, shift_id, row);
    cloudhold::delete_item(rowshape::PRESENCE_TABLE, corp_id, shift_id);
    cloudhold::append_audit(corp_id, "shift", shift_id, role, "clock_out",
                            Value{{"override", detail::is_true(row, "override_used")}}, now);
    return row;
  });
  return detail::view_of(record, rowshape::kStaffShiftFields);
}

}  // namespace tby::staff
