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
  if (!result) throw detail::not_found(STAFF_NOT_FOUND);
  const Value& reasons = (*result)["reasons"];
  if (!reasons.empty()) throw detail::invalid(reasons.front().get<std::string>());
}

}  // namespace

Value clock_in_staff(std::string_view corp_id, const Value& staff_id, const Value& room_id,
                     const ClockInOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string sid = validation::require_text(
      staff_id, CLEARANCE_MISSING,
      {.required = true, .one_word = true, .pattern = detail::is_staff_id});
  const std::string rid = validation::require_text(
      room_id, CLEARANCE_MISSING, {.required = true, .one_word = true, .pattern = detail::is_room_id});
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    const Value member = cloudhold::get_item(STAFF_TABLE, corp_id, sid);
    if (member.is_null()) throw detail::not_found(STAFF_NOT_FOUND);
    if (cloudhold::get_item(detail::ROOMS_TABLE, corp_id, rid).is_null()) {
      throw detail::not_found(ROOM_NOT_FOUND);
    }
    const std::vector<Value> clearances = detail::member_clearances(corp_id, sid);
    require_eligible(member, clearances, now);
    // A back-dated clock-in must not pass on a clearance that has lapsed since.
    const std::string server_now = rowshape::utc_now();
    if (now < server_now) require_eligible(member, clearances, server_now);

    if (!detail::partition_rows(SHIFTS_TABLE, corp_id,
                                {{"staff_id", sid}, {"status", SHIFT_ACTIVE}}, {"shift_id"})
             .empty()) {
      throw detail::invalid(ALREADY_CLOCKED_IN);
    }
    const bool needs_briefing = detail::text_of(member, "role_title") == TITLE_FLOATER ||
                                rid != detail::text_of(member, "home_room_id");
    if (needs_briefing) {
      const std::vector<Value> briefing = detail::partition_rows(
          BRIEFINGS_TABLE, corp_id, {{"staff_id", sid}, {"room_id", rid}}, {"is_valid"});
      if (briefing.empty() || !detail::is_true(briefing.front(), "is_valid")) {
        throw detail::invalid(ROOM_BRIEFING_REQUIRED);
      }
    }

    const std::string shift_id =
        rowshape::new_id(SHIFT_PREFIX, cloudhold::next_seq(corp_id, SHIFT_PREFIX));
    const Value row = detail::record_of(
        SHIFT_FIELDS, {shift_id, sid, rid, SHIFT_ACTIVE, now, "", false, "", now, now});
    cloudhold::put_item(SHIFTS_TABLE, corp_id, shift_id, row);
    cloudhold::append_audit(corp_id, "shift", shift_id, role, "clock_in",
                            Value{{"staff_id", sid}, {"room_id", rid}}, now);
    return row;
  });
  return detail::view_of(record, SHIFT_FIELDS);
}

std::vector<Value> list_staff_shifts(std::string_view corp_id, const ShiftListOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  rowshape::operation_now(opts.as_of, opts.as_known_at);
  if (rowshape::has_blank_filter(opts.room_id, opts.status)) return {};
  const bool active_only = validation::require_strict_bool(opts.active_only, INVALID_SHIFT);

  std::vector<detail::Equals> where;
  if (!opts.room_id.empty()) where.push_back({"room_id", opts.room_id});
  if (!opts.status.empty()) where.push_back({"status", opts.status});
  if (active_only) where.push_back({"status", SHIFT_ACTIVE});
  std::vector<Value> rows = rowshape::visible_at(
      detail::partition_rows(SHIFTS_TABLE, corp_id, where), opts.as_of, opts.as_known_at);
  detail::sort_newest_first(rows, "shift_id");
  rows = rowshape::slice_page(std::move(rows), offset, limit);
  for (Value& row : rows) row = detail::view_of(row, SHIFT_FIELDS);
  return rows;
}

}  // namespace tby::staff
