// Room transfers: opening, acceptance under the destination's rules,
// cancellation, and the list.
#include <algorithm>

#include "app/attendance/attendance_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::attendance {
namespace {

// Ages from 12 to 23 months fall in neither band, so such a child may join both an infant and a
// two-year-old in a room that forbids mixing.
constexpr std::int64_t kInfantBelowMonths = 12;
constexpr std::int64_t kOlderFromMonths = 24;

Value wire_transfer(const Value& row) { return detail::view_of(row, rowshape::kRoomTransferFields); }

// Refuses a transfer that is absent and one that is no longer in transit, with a different error
// for each. Accept and cancel call it inside their atomic block, so a second attempt to end a
// transfer meets the status the first one stored.
Value read_transfer(std::string_view corp_id, std::string_view transfer_id) {
  Value row = detail::read_row(TRANSFERS_TABLE, corp_id, transfer_id);
  if (row.is_null()) throw not_found(kTransferNotFound);
  if (detail::text_of(row, "status") != IN_TRANSIT) throw invalid_value(kInvalidTransfer);
  return row;
}

// The destination's age range (inclusive) and, unless it allows infant
// mixing, no infant beside a child of two or more, either way round.
void check_room_compatibility(std::string_view corp_id, const Value& room, const Value& child,
                              const std::vector<Value>& present, std::string_view age_date) {
  // A child with no stored row skips the age and mixing rules here; the caller still applies
  // capacity and ratio.
  if (child.is_null()) return;
  const std::int64_t age = detail::age_of(corp_id, child, age_date);
  // Both ends admit: in a room for 12 to 36 months, ages 12 and 36 pass while 11 and 37 are
  // refused.
  if (age < detail::int_of(room, "age_min_months") || age > detail::int_of(room, "age_max_months")) {
    throw invalid_value(kInvalidTransfer);
  }
  if (detail::is_true(room, "allow_infant_mixing")) return;
  for (const Value& row : present) {
    const Value other = detail::read_row(detail::CHILDREN_TABLE, corp_id,
                                         detail::text_of(row, "child_id"));
    if (other.is_null()) continue;
    const std::int64_t other_age = detail::age_of(corp_id, other, age_date);
    // The newcomer is compared with each occupant, never the occupants with each other. Age 11
    // beside 24 is refused, and so is 24 beside 11, but 12 passes beside both.
    if ((age < kInfantBelowMonths && other_age >= kOlderFromMonths) ||
        (age >= kOlderFromMonths && other_age < kInfantBelowMonths)) {
      throw invalid_value(kInvalidTransfer);
    }
  }
}

}  // namespace

// Opens a transfer without moving anyone: the attendance record keeps its room until acceptance.
// Role, stamps and the form of the inputs are checked before the atomic block, and what depends on
// stored rows inside it, so the order of the checks decides which error a call with several faults
// gets.
Value initiate_room_transfer(std::string_view corp_id, const Value& child_id,
                             const Value& from_room_id, const Value& to_room_id,
                             const InitiateOptions& opts) {
  using validation::require_text;
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  const std::string child = require_text(
      child_id, kInvalidTransfer, {.required = true, .one_word = true, .pattern = detail::is_child_id});
  const validation::TextOptions room_rule{
      .required = true, .one_word = true, .pattern = detail::is_room_id};
  const std::string from = require_text(from_room_id, kInvalidTransfer, room_rule);
  const std::string to = require_text(to_room_id, kInvalidTransfer, room_rule);
  // The reason is optional, so an empty one passes the check and takes the default afterwards. It
  // must be one word of at most 80 characters, stricter than the reason for a cancellation.
  std::string reason = require_text(opts.reason, kInvalidTransfer, {.one_word = true, .max_len = 80});
  if (reason.empty()) reason = DEFAULT_TRANSFER_REASON;
  const std::string staff_id =
      require_text(opts.actor_staff_id, kInvalidTransfer, {.one_word = true, .max_len = 20});

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    if (detail::read_row(detail::CHILDREN_TABLE, corp_id, child).is_null()) {
      throw not_found(kChildNotFound);
    }
    if (detail::read_row(detail::ROOMS_TABLE, corp_id, from).is_null() ||
        detail::read_row(detail::ROOMS_TABLE, corp_id, to).is_null()) {
      throw not_found(kRoomNotFound);
    }
    if (!staff_id.empty() && detail::read_row(detail::STAFF_TABLE, corp_id, staff_id).is_null()) {
      throw not_found(kStaffNotFound);
    }
    // This stands after the lookups, so a call with equal rooms and an unknown staff id reports
    // the staff id.
    if (from == to) throw invalid_value(kInvalidTransfer);
    const std::vector<detail::Present> records = detail::read_presence(corp_id).child_records(child);
    // A child may have several presence records; one in the source room is enough.
    if (std::none_of(records.begin(), records.end(),
                     [&](const detail::Present& p) { return p.room_id == from; })) {
      throw invalid_value(kChildNotCheckedIn);
    }
    // The match is on child and status alone, so an open transfer blocks a new one between any
    // pair of rooms. One that was accepted or cancelled no longer blocks.
    if (!detail::rows_where(TRANSFERS_TABLE, corp_id, {{"child_id", child}, {"status", IN_TRANSIT}})
             .empty()) {
      throw invalid_value(kDuplicateTransfer);
    }
    // The number is drawn once every check has passed, so a refusal above does not reach the
    // counter.
    const std::string id =
        rowshape::new_id(TRANSFER_PREFIX, cloudhold::next_seq(corp_id, TRANSFER_PREFIX));
    // Values are matched to the field list by position and must keep its order. The empty strings
    // hold the places that acceptance or cancellation fills in.
    Value row = rowshape::make_row(rowshape::kRoomTransferFields,
                                   {id, child, from, to, reason, IN_TRANSIT, "", "", "", now, now});
    cloudhold::put_item(TRANSFERS_TABLE, corp_id, id, row);
    cloudhold::append_audit(corp_id, "transfer", id, role, "initiate", Value{{"child_id", child}},
                            now);
    return row;
  });
  return wire_transfer(record);
}

// Moves the child once the destination's rules hold, checked in this order: acceptor on shift
// there, room exists, child still in the source room, a free seat, age and mixing, staff ratio.
// The writes come after the last check and change the attendance record, its presence row and the
// transfer together.
Value accept_room_transfer(std::string_view corp_id, std::string_view transfer_id,
                           const Value& accepting_staff_id, const TransferOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  // Just a non-blank id is asked for here; whether the person may accept is settled by the shift
  // check below.
  const std::string acceptor = validation::require_non_empty_id(accepting_staff_id, kInvalidTransfer);

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    Value transfer = read_transfer(corp_id, transfer_id);
    const std::string to = detail::text_of(transfer, "to_room_id");
    const std::string from = detail::text_of(transfer, "from_room_id");
    const std::string child_id = detail::text_of(transfer, "child_id");
    // This one reading of presence supplies the acceptor, the child, the occupants and the staff
    // count, so the rules all judge the same state.
    const detail::Presence presence = detail::read_presence(corp_id);
    if (std::none_of(presence.staff.begin(), presence.staff.end(), [&](const detail::Present& p) {
          return p.subject_id == acceptor && p.room_id == to;
        })) {
      throw invalid_value(kAcceptingStaffNotInRoom);
    }
    const Value room = detail::read_row(detail::ROOMS_TABLE, corp_id, to);
    if (room.is_null()) throw not_found(kRoomNotFound);
    // The child must still be where the transfer takes it from: a hand-over
    // of a child who has left is refused, not recorded.
    const std::vector<detail::Present> records = presence.child_records(child_id);
    const auto moving = std::find_if(records.begin(), records.end(),
                                     [&](const detail::Present& p) { return p.room_id == from; });
    if (moving == records.end()) throw invalid_value(kChildNotCheckedIn);

    const std::vector<Value> present = presence.children_in(to);
    // The list does not yet count the arriving child, hence the 1. With 3 seats, 2 present gives 3
    // and passes, while 3 present gives 4 and is refused.
    if (static_cast<std::int64_t>(present.size()) + 1 > detail::int_of(room, "licensed_capacity")) {
      throw invalid_value(kRoomCapacityExceeded);
    }
    const Value child = detail::read_row(detail::CHILDREN_TABLE, corp_id, child_id);
    const std::string age_date = detail::admission_age_date(now);
    check_room_compatibility(corp_id, room, child, present, age_date);
    // The arriving child is passed beside the occupants so that the ratio covers the room as it
    // will be. At a maximum of 2 per staff member, 3 present plus 1 needs 2 staff, and 4 present
    // plus 1 needs 3.
    const detail::RatioResult ratio =
        detail::effective_ratio(corp_id, room, present, false, detail::admission_count_stamp(now),
                                child, {.age_date = age_date});
    if (detail::required_staff(ratio) > presence.staff_in(to)) {
      throw invalid_value(kRoomRatioBreach);
    }

    // The same attendance row is rewritten under its own key, so its id stays valid for a later
    // check-out.
    Value attendance = detail::read_row(ATTENDANCE_TABLE, corp_id, moving->sk);
    attendance["room_id"] = to;
    attendance["updated_at"] = now;
    cloudhold::put_item(ATTENDANCE_TABLE, corp_id, moving->sk, attendance);
    // Presence is stored apart from attendance and has to move with it, or later capacity and
    // ratio checks would still count the child in the old room.
    detail::put_child_presence(corp_id, moving->sk, child_id, to,
                               attendance.value("created_at", Value()));
    transfer["status"] = ACCEPTED;
    transfer["accepting_staff_id"] = acceptor;
    transfer["accepted_at"] = now;
    transfer["updated_at"] = now;
    cloudhold::put_item(TRANSFERS_TABLE, corp_id, transfer_id, transfer);
    cloudhold::append_audit(corp_id, "transfer", transfer_id, role, "accept",
                            Value{{"to_room_id", to}}, now);
    return transfer;
  });
  return wire_transfer(record);
}

// Ends a transfer in transit without touching attendance, so the child stays where it is. Unlike
// opening and accepting, it demands a role from STAFF_WRITE_ROLES, and does so before looking at
// stamps, reason or transfer.
Value cancel_room_transfer(std::string_view corp_id, std::string_view transfer_id,
                           const CancelOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  if (!tenants::STAFF_WRITE_ROLES.contains(role)) throw insufficient_role();
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  std::string reason = validation::require_text(opts.reason, kInvalidTransfer, {.max_len = 160});
  if (reason.empty()) reason = DEFAULT_CANCEL_REASON;

  const Value record = cloudhold::atomic(corp_id, [&]() -> Value {
    Value transfer = read_transfer(corp_id, transfer_id);
    transfer["status"] = CANCELLED;
    transfer["cancelled_at"] = now;
    // The reason given at opening is overwritten; the row keeps just the one for cancelling.
    transfer["reason"] = reason;
    transfer["updated_at"] = now;
    cloudhold::put_item(TRANSFERS_TABLE, corp_id, transfer_id, transfer);
    cloudhold::append_audit(corp_id, "transfer", transfer_id, role, "cancel",
                            Value{{"reason", reason}}, now);
    return transfer;
  });
  return wire_transfer(record);
}

// Reads the corp's transfers, then filters, sorts and pages them in memory. Limit and offset are
// validated first, so a bad one fails even when a blank filter would give an empty list.
std::vector<Value> list_room_transfers(std::string_view corp_id, const ListTransfersOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  // A filter of spaces matches nothing, whereas an empty filter is not applied.
  if (rowshape::has_blank_filter(opts.room_id, opts.from_room_id, opts.status)) return {};

  std::vector<Value> rows = rowshape::visible_at(cloudhold::query_corp(TRANSFERS_TABLE, corp_id),
                                                 opts.as_of, opts.as_known_at);
  // A row must pass each filter that is set. The room filter accepts either end of the transfer,
  // the source filter the source alone.
  std::erase_if(rows, [&](const Value& row) {
    const std::string from = detail::text_of(row, "from_room_id");
    return (!opts.room_id.empty() && from != opts.room_id &&
            detail::text_of(row, "to_room_id") != opts.room_id) ||
           (!opts.from_room_id.empty() && from != opts.from_room_id) ||
           (!opts.status.empty() && detail::text_of(row, "status") != opts.status);
  });
  rowshape::sort_newest_first(rows, "transfer_id");
  // Paging follows filtering and sorting, so the offset counts matching rows, newest first.
  rows = rowshape::slice_page(std::move(rows), offset, limit);
  for (Value& row : rows) row = wire_transfer(row);
  return rows;
}

}  // namespace tby::attendance
