// Shifts: clock-in and the list.
#include "app/cloudhold/cloudhold.h"
#include "app/staff/staff.h"
#include "app/staff/staff_internal.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::staff {
namespace {

// Throws the first reason of the member's eligibility at `at`.
void require_eligible(const Value& member, const std::vector<Value>& clearances,
                      std::string_view at) {
  const std::optional<Value> result = detail::eligibility_of(member, clearances, at, "", at);
  if (!result) throw staff_not_found();
  const Value& reasons = (*result)["reasons"];
  if (!reasons.empty()) throw not_eligible(reasons.front().get<std::string>());
}

}  // namespace

Value clock_in_staff(std::string_view corp_id, const Value& staff_id, const Value& room_id,
                     const ClockInOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string sid = validation::require_text(
      staff_id, kClearanceMissing,
      {.required = true, .one_word = true, .pattern = detail::is_staff_id});
  const std::string rid = validation::require_text(
      room_id, kClearanceMissing, {.required = true, .one_word = true, .pattern = detail::is_room_id});
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    const Value member = cloudhold::get_item(STAFF_TABLE, corp_id, sid);
    if (member.is_null()) throw staff_not_found();
    if (cloudhold::get_item(detail::ROOMS_TABLE, corp_id, rid).is_null()) {
      throw room_not_found();
    }
    const std::vector<Value> clearances = detail::member_clearances(corp_id, sid);
    require_eligible(member, clearances, now);
    // A back-dated clock-in must not pass on a clearance that has lapsed since.
    const std::string server_now = rowshape::utc_now();
    if (now < server_now) require_eligible(member, clearances, server_now);

    if (!detail::partition_rows(SHIFTS_TABLE, corp_id,
                                {{"staff_id", sid}, {"status", SHIFT_ACTIVE}}, {"shift_id"})
             .empty()) {
      throw already_clocked_in();
    }
    const bool needs_briefing = detail::text_of(member, "role_title") == TITLE_FLOATER ||
                                rid != detail::text_of(member, "home_room_id");
    if (needs_briefing) {
      const std::vector<Value> briefing = detail::partition_rows(
          BRIEFINGS_TABLE, corp_id, {{"staff_id", sid}, {"room_id", rid}}, {"is_valid"});
      if (briefing.empty() || !detail::is_true(briefing.front(), "is_valid")) {
        throw room_briefing_required();
      }
    }

    const std::string shift_id =
        rowshape::new_id(SHIFT_PREFIX, cloudhold::next_seq(corp_id, SHIFT_PREFIX));
    const Value row = rowshape::make_row(
        rowshape::kStaffShiftFields, {shift_id, sid, rid, SHIFT_ACTIVE, now, "", false, "", now, now});
    cloudhold::put_item(SHIFTS_TABLE, corp_id, shift_id, row);
    cloudhold::put_item(rowshape::PRESENCE_TABLE, corp_id, shift_id,
                        rowshape::shift_presence_row(sid, rid, now));
    cloudhold::append_audit(corp_id, "shift", shift_id, role, "clock_in",
                            Value{{"staff_id", sid}, {"room_id", rid}}, now);
    return row;
  });
  return detail::view_of(record, rowshape::kStaffShiftFields);
}

std::vector<Value> list_staff_shifts(std::string_view corp_id, const ShiftListOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  rowshape::operation_now(opts.as_of, opts.as_known_at);
  if (rowshape::has_blank_filter(opts.room_id, opts.status)) return {};
  const bool active_only = validation::require_strict_bool(opts.active_only, kInvalidShift);

  std::vector<detail::Equals> where;
  if (!opts.room_id.empty()) where.push_back({"room_id", opts.room_id});
  if (!opts.status.empty()) where.push_back({"status", opts.status});
  if (active_only) where.push_back({"status", SHIFT_ACTIVE});
  std::vector<Value> rows = rowshape::visible_at(
      detail::partition_rows(SHIFTS_TABLE, corp_id, where), opts.as_of, opts.as_known_at);
  rowshape::sort_newest_first(rows, "shift_id");
  rows = rowshape::slice_page(std::move(rows), offset, limit);
  for (Value& row : rows) row = detail::view_of(row, rowshape::kStaffShiftFields);
  return rows;
}

}  // namespace tby::staff
