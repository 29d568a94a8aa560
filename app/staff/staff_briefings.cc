// Room briefings: acknowledgement and renewal, and invalidation of a room's
// briefings.
#include "app/cloudhold/cloudhold.h"
#include "app/staff/staff.h"
#include "app/staff/staff_internal.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::staff {
Value acknowledge_room_briefing(std::string_view corp_id, std::string_view staff_id,
                                const Value& room_id, const BriefingOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  // The member and the room are named before the stamps are looked at.
  if (cloudhold::get_item(STAFF_TABLE, corp_id, staff_id).is_null()) {
    throw staff_not_found();
  }
  const std::string rid = validation::require_text(
      room_id, kInvalidBriefing, {.required = true, .one_word = true, .pattern = detail::is_room_id});
  if (cloudhold::get_item(detail::ROOMS_TABLE, corp_id, rid).is_null()) throw room_not_found();
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    const std::vector<Value> held = detail::partition_rows(
        BRIEFINGS_TABLE, corp_id, {{"staff_id", staff_id}, {"room_id", rid}});
    if (!held.empty()) {
      Value row = held.front();
      row["acknowledged_at"] = now;
      row["is_valid"] = true;
      row["updated_at"] = now;
      const std::string briefing_id = detail::text_of(row, "sk");
      cloudhold::put_item(BRIEFINGS_TABLE, corp_id, briefing_id, row);
      cloudhold::append_audit(corp_id, "room_briefing", briefing_id, role, "renew",
                              Value{{"room_id", rid}}, now);
      return row;
    }
    const std::string briefing_id =
        rowshape::new_id(BRIEFING_PREFIX, cloudhold::next_seq(corp_id, BRIEFING_PREFIX));
    const Value row = rowshape::make_row(
        rowshape::kRoomBriefingFields, {briefing_id, std::string(staff_id), rid, now, true, now, now});
    cloudhold::put_item(BRIEFINGS_TABLE, corp_id, briefing_id, row);
    cloudhold::append_audit(corp_id, "room_briefing", briefing_id, role, "create",
                            Value{{"staff_id", staff_id}, {"room_id", rid}}, now);
    return row;
  });
  return detail::view_of(record, rowshape::kRoomBriefingFields);
}

std::int64_t invalidate_room_briefings(std::string_view corp_id, std::string_view room_id,
                                       const InvalidateOptions& opts) {
  tenants::check_corp(corp_id);
  const std::string now = rowshape::operation_now(opts.as_of, {});
  return cloudhold::atomic(corp_id, [&]() -> std::int64_t {
    std::int64_t changed = 0;
    for (Value& row : detail::partition_rows(BRIEFINGS_TABLE, corp_id, {{"room_id", room_id}})) {
      if (!detail::is_true(row, "is_valid")) continue;
      row["is_valid"] = false;
      row["updated_at"] = now;
      cloudhold::put_item(BRIEFINGS_TABLE, corp_id, detail::text_of(row, "sk"), row);
      ++changed;
    }
    return changed;
  });
}

}  // namespace tby::staff
