// Attendance: check-in and check-out with pickup authorisation and
// idempotent client events, the staff-to-child ratio engine and the room
// ratio report, room transfers, and emergency musters.
//
// Attendance record (table "attendance", sk = attendance_id), written in
// rowshape::kAttendanceFields order (the demo seed's rows lack
// checked_in_by_guardian_id: rowshape::kSeedAttendanceFields):
//   attendance_id   "ATT-" + the corp's next "ATT" counter value
//   child_id, room_id
//   guardian_id     the guardian presented at check-in; "" for none, and ""
//                   whenever a pass code was presented (the pass decides)
//   pickup_pin      the PIN presented at check-in ("" too), sealed under
//                   corp "|attendance|" attendance_id "|pickup_pin"; never shown
//   pass_code_hash  hmac_token(corp, "pass_code", code), "" for none; never shown
//   client_event_id "" for none
//   status          "checked_in", then "checked_out" (check-out, reunification)
//   checked_in_by_guardian_id   = guardian_id
//   checked_out_by_guardian_id  "" until check-out; "" for a pickup by pass
//   checked_in_at, checked_out_at ("" while in), created_at, updated_at
// At most one record of a child is "checked_in" (kept by check-in). Records
// are never deleted; a transfer acceptance moves room_id.
//
// Dedupe record (table "attendance_dedupe", sk = "in:" / "out:" + client
// event id): {attendance_id, created_at}, written with its event's change.
//
// Attendance view (kAttendanceViewFields): attendance_id, child_id, room_id,
// guardian_id (the stored one, else checked_in_by_guardian_id, else ""),
// client_event_id, status, checked_in_at, checked_out_at, created_at,
// updated_at; masked for the role by validation::mask_pii_row.
//
// Room transfer (table "room_transfers", sk = transfer_id),
// rowshape::kRoomTransferFields: transfer_id "XFER-" id; child_id;
// from_room_id; to_room_id; reason (one word of at most 80 characters,
// "ratio_balance" by default; at cancellation the cancellation reason, at
// most 160 characters, "cancelled" by default); status "in_transit" ->
// "accepted" | "cancelled" (both final); accepting_staff_id, accepted_at,
// cancelled_at ("" until set); created_at, updated_at. A child has at most
// one transfer in transit. Shown as stored without corp_id and sk.
//
// Emergency muster (table "emergency_musters", sk = muster_id),
// rowshape::kMusterFields: muster_id "MSTR-" id; reason (2 to 160
// characters); status "active" -> "closed"; subjects (the roll call at the
// start: one {subject_kind "child", the child id, room_id, status,
// updated_at} per attendance record checked in, then one "staff" subject per
// open shift, each in the store's key order, rowshape::kMusterSubjectFields);
// closed_at ("" while active); created_at, updated_at. A subject goes from
// "unaccounted" to "accounted" or "reunified", and from "accounted" to
// "reunified"; only a child is reunified, after its pickup is verified, and
// reunification checks out every record of that child still checked in.
// Shown as stored without corp_id and sk, then unaccounted_count.
//
// Ratio report (kRatioReportFields): room_id, is_nap_mode, present_count,
// youngest_age_months (null for no child), base_max_ratio,
// effective_max_ratio, active_staff_count, required_staff, is_compliant.
//
// Presence rows (rowshape_records_presence.h): every write here that checks a
// child in or out, or moves one, keeps the child's presence row in the same
// transaction (staff's clock-in and clock-out keep the shifts' rows); the
// gates of check-in, acceptance and the musters count children present and
// open shifts from them, and checked_in() answers the other areas from
// them. A corp without them has them rebuilt from the attendance and shift
// records, once, inside the first such transaction.
//
// Every write runs in one store transaction of its corp with exactly one
// audit entry, whose event "<entity type>.<action>" is published after the
// commit: "attendance" "check_in" / "check_out"; "transfer" "initiate" /
// "accept" / "cancel"; "muster" "start" / "mark" / "close". A hand-over
// refused for a court order stores only the entry "safeguarding"
// "restricted_pickup_attempt" (the child, details {guardian_id}), in a
// transaction of its own after the refused one was dropped. Any other
// refusal writes nothing: no record, counter step, audit entry or event.
//
// Error codes (InvalidValue unless noted): PermissionDenied "missing_corp",
// "missing_role", "invalid_role", "insufficient_role"; "invalid_as_of",
// "invalid_limit", "invalid_offset"; the module's own constants below;
// decrypt_pii's codes and "invalid_date" for a child's date of birth that
// does not open; RuntimeFailure "nested_transaction"; the store's
// StoreUnavailable and StoreConflict.
//
// Thread-safe: no state of its own; writes serialise on the corp's lock, and
// every check that guards a write is made inside the writing transaction.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rowshape/rowshape_records_attendance.h"
#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::attendance {

inline constexpr std::string_view ATTENDANCE_TABLE = "attendance";
inline constexpr std::string_view DEDUPE_TABLE = "attendance_dedupe";
inline constexpr std::string_view TRANSFERS_TABLE = "room_transfers";
inline constexpr std::string_view MUSTERS_TABLE = "emergency_musters";

inline constexpr std::string_view ATTENDANCE_PREFIX = "ATT";
inline constexpr std::string_view TRANSFER_PREFIX = "XFER";
inline constexpr std::string_view MUSTER_PREFIX = "MSTR";

inline constexpr std::string_view CHECKED_IN = "checked_in";
inline constexpr std::string_view CHECKED_OUT = "checked_out";

inline constexpr std::string_view IN_TRANSIT = "in_transit";
inline constexpr std::string_view ACCEPTED = "accepted";
inline constexpr std::string_view CANCELLED = "cancelled";
inline constexpr std::string_view DEFAULT_TRANSFER_REASON = "ratio_balance";
inline constexpr std::string_view DEFAULT_CANCEL_REASON = "cancelled";

inline constexpr std::string_view MUSTER_ACTIVE = "active";
inline constexpr std::string_view MUSTER_CLOSED = "closed";
inline constexpr std::string_view UNACCOUNTED = "unaccounted";
inline constexpr std::string_view ACCOUNTED = "accounted";
inline constexpr std::string_view REUNIFIED = "reunified";
inline constexpr std::string_view SUBJECT_CHILD = "child";
inline constexpr std::string_view SUBJECT_STAFF = "staff";

// The statutory ratio: the first band whose bound (months) is greater than
// the youngest counted child's age gives the most children per member of
// staff; STATUTORY_OLDER from 60 months on.
struct AgeBand {
  std::int64_t below_months;
  std::int64_t children_per_staff;
};
inline constexpr std::array<AgeBand, 4> STATUTORY = {{{12, 4}, {24, 5}, {36, 6}, {60, 10}}};
inline constexpr std::int64_t STATUTORY_OLDER = 15;

inline constexpr std::array<std::string_view, 10> kAttendanceViewFields = {
    "attendance_id", "child_id",      "room_id",        "guardian_id", "client_event_id",
    "status",        "checked_in_at", "checked_out_at", "created_at",  "updated_at"};

inline constexpr std::array<std::string_view, 9> kRatioReportFields = {
    "room_id",         "is_nap_mode",         "present_count",
    "youngest_age_months", "base_max_ratio",  "effective_max_ratio",
    "active_staff_count",  "required_staff",  "is_compliant"};

// Error codes of the module. Kinds: the *_not_found codes are NotFound,
// kNestedTransaction RuntimeFailure, the rest InvalidValue.
inline constexpr std::string_view kInvalidAttendance = "invalid_attendance";
inline constexpr std::string_view kAttendanceNotFound = "attendance_not_found";
inline constexpr std::string_view kChildNotFound = "child_not_found";
inline constexpr std::string_view kRoomNotFound = "room_not_found";
inline constexpr std::string_view kChildErased = "child_erased";
inline constexpr std::string_view kChildMedicallyExcluded = "child_medically_excluded";
inline constexpr std::string_view kChildNotEnrolled = "child_not_enrolled";
inline constexpr std::string_view kCoiSelfApprovalBlocked = "coi_self_approval_blocked";
inline constexpr std::string_view kAlreadyCheckedIn = "already_checked_in";
inline constexpr std::string_view kRoomCapacityExceeded = "room_capacity_exceeded";
inline constexpr std::string_view kRoomRatioBreach = "room_ratio_breach";
inline constexpr std::string_view kPickupNotAuthorized = "pickup_not_authorized";
inline constexpr std::string_view kPickupRestrictedCourtOrder = "pickup_restricted_court_order";
inline constexpr std::string_view kInvalidPickupPass = "invalid_pickup_pass";
inline constexpr std::string_view kPickupPassExpired = "pickup_pass_expired";
inline constexpr std::string_view kGuardianNotFound = "guardian_not_found";
inline constexpr std::string_view kInvalidPickupPin = "invalid_pickup_pin";
inline constexpr std::string_view kInvalidTransfer = "invalid_transfer";
inline constexpr std::string_view kStaffNotFound = "staff_not_found";
inline constexpr std::string_view kChildNotCheckedIn = "child_not_checked_in";
inline constexpr std::string_view kDuplicateTransfer = "duplicate_transfer";
inline constexpr std::string_view kTransferNotFound = "transfer_not_found";
inline constexpr std::string_view kAcceptingStaffNotInRoom = "accepting_staff_not_in_room";
inline constexpr std::string_view kInvalidMuster = "invalid_muster";
inline constexpr std::string_view kMusterNotFound = "muster_not_found";
inline constexpr std::string_view kUnaccountedSubjectsRemaining = "unaccounted_subjects_remaining";
inline constexpr std::string_view kInsufficientRole = "insufficient_role";
inline constexpr std::string_view kNestedTransaction = "nested_transaction";

inline InvalidValue invalid_value(std::string_view code, std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(code), std::move(cause));
}
inline NotFound not_found(std::string_view code) { return NotFound(std::string(code)); }
inline PermissionDenied insufficient_role() {
  return PermissionDenied(std::string(kInsufficientRole));
}
inline RuntimeFailure nested_transaction() {
  return RuntimeFailure(std::string(kNestedTransaction));
}

// ---- Check-in, check-out and the attendance list ----------------------------------

// Body-fed values are Values checked by the operation (null: absent, as "").
// Stamps are texts, "" for not given.
struct CheckInOptions {
  Value guardian_id = "";
  Value pickup_pin = "";
  Value pass_code = "";
  Value client_event_id = "";
  Value actor_staff_id = "";  // the member doing the check-in, as the client names it
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Checks the child in to the room and returns the new record's view; a
// repeated client event id for the same child and room returns
// {duplicate: true, attendance: the earlier record's view now} and writes
// nothing. Presented credentials (guardian and PIN, or a pass code, which
// then alone decides) are verified and a pass is spent; with none, no pickup
// check is made. Ages count on the earlier of as_of's date and today; the
// child is excluded while as_of or the server's clock is before
// excluded_until.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" outside STAFF_WRITE_ROLES; "invalid_as_of";
// "child_not_enrolled" for a child or room id that is not "CHD-" / "ROOM-"
// and four or more digits; "invalid_attendance" for a staff id (one word, at
// most 40); "pickup_not_authorized" for a guardian id ("GUARD-" id, at most
// 40); "invalid_pickup_pin" for a PIN (4 to 8 digits); "invalid_pickup_pass"
// for a pass code (one word, at most 16); "invalid_attendance" for a client
// event id (one word, at most 64); RuntimeFailure "nested_transaction"
// inside an open transaction; "invalid_attendance" for a replay naming
// another child or room; "child_not_found"; "room_not_found";
// "child_erased"; "child_medically_excluded"; "child_not_enrolled" (no
// active enrollment in this room); "coi_self_approval_blocked"; the pickup
// codes ("pickup_not_authorized", "guardian_not_found", "invalid_pickup_pin",
// "invalid_pickup_pass", "pickup_pass_expired", and
// "pickup_restricted_court_order" after the safeguarding entry);
// "already_checked_in" (in any room); "room_capacity_exceeded";
// "room_ratio_breach"; decrypt_pii's codes; the store's errors.
Value check_in_child(std::string_view corp_id, const Value& child_id, const Value& room_id,
                     const CheckInOptions& opts = {});

struct CheckOutOptions {
  Value guardian_id = "";
  Value pickup_pin = "";
  Value pass_code = "";
  Value client_event_id = "";
  Value actor_staff_id = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Checks the record's child out to the adult the credentials authorise (they
// are always verified) and returns the record's view; a repeated client
// event id for the same record returns its view now, writing nothing.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role"; "invalid_as_of"; "invalid_attendance" (staff id);
// "pickup_not_authorized" (guardian id); "invalid_pickup_pin";
// "invalid_pickup_pass"; "invalid_attendance" (client event id);
// "nested_transaction"; "invalid_attendance" for a replay naming another
// record; "attendance_not_found"; "invalid_attendance" for a record not
// checked in; "coi_self_approval_blocked"; the pickup codes as check-in;
// the store's errors.
Value check_out_child(std::string_view corp_id, std::string_view attendance_id,
                      const CheckOutOptions& opts = {});

struct ListAttendanceOptions {
  std::string_view room_id = {};   // exact; "" no filter
  std::string_view status = {};    // exact; "" no filter
  std::string_view child_id = {};  // exact; "" no filter
  Value limit = 200;               // null: no limit; else 1..500
  Value offset = 0;
  std::string_view actor_role = "owner";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The corp's records visible at the stamps, filtered, newest first by
// (created_at, attendance_id), cut to the page, as views for the role.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_limit"; "invalid_offset"; then a filter of white space only gives
// the empty list; then "invalid_as_of"; the store's errors.
std::vector<Value> list_attendance(std::string_view corp_id, const ListAttendanceOptions& opts = {});

// ---- Who is checked in, for the other areas ------------------------------------------

struct CheckedInOptions {
  std::string_view room_id = {};   // exact; "" every room
  std::string_view child_id = {};  // exact; "" every child
  bool consistent = false;         // a strongly consistent read; always so in a transaction
};

// The corp's attendance records "checked_in" now, whatever their day, as
// {attendance_id, child_id, room_id, created_at} rows (created_at as the
// record stores it, left out when it has none) in record-key order, kept by
// the options. Read from the presence rows, so one small read whatever the
// length of the history; a corp whose rows are not complete is answered
// from the attendance records, and a row written without created_at from
// its record. Writes nothing; takes no role.
// Throws: "missing_corp"; the store's errors.
std::vector<Value> checked_in(std::string_view corp_id, const CheckedInOptions& opts = {});

// The record `attendance_id` when it is a check-in of the child still open,
// else null: a point read, consistent, and inside a transaction the one
// that transaction makes, so that a write gated on the check-in can make
// the test where it writes. Throws: the store's errors.
Value open_check_in(std::string_view corp_id, std::string_view attendance_id,
                    std::string_view child_id);

// ---- Room ratio report --------------------------------------------------------------

struct RatioOptions {
  Value is_nap_mode = false;  // only its truth counts
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The room's live ratio report (kRatioReportFields) at the stamps: the
// children checked in there and the open shifts there, among the records
// visible at the stamps; nap mode relaxes the ratio when every counted child
// (12 months or older) is asleep in the room. Writes nothing; takes no role.
// Throws: "missing_corp"; "invalid_as_of"; "room_not_found" for no room, or
// one not visible at the stamps; decrypt_pii's codes; the store's errors.
Value room_ratio_status(std::string_view corp_id, std::string_view room_id,
                        const RatioOptions& opts = {});

// ---- Room transfers -----------------------------------------------------------------

struct InitiateOptions {
  Value reason = std::string(DEFAULT_TRANSFER_REASON);
  Value actor_staff_id = "";  // checked and looked up, not kept
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Opens a transfer of the child, checked in to the source room, and returns
// it. Applies no role rule.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of"; "invalid_transfer" for a child or room id that is not an
// id of four or more digits, a reason that is not one word of at most 80
// characters, a staff id that is not one word of at most 20;
// "child_not_found"; "room_not_found" (source, then destination);
// "staff_not_found"; "invalid_transfer" when both rooms are one;
// "child_not_checked_in" (not checked in to the source room);
// "duplicate_transfer" (another in transit); the store's errors.
Value initiate_room_transfer(std::string_view corp_id, const Value& child_id,
                             const Value& from_room_id, const Value& to_room_id,
                             const InitiateOptions& opts = {});

struct TransferOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Accepts the transfer in the name of a member on an open shift in the
// destination, moves the child's checked-in record there and returns the
// transfer. The destination's age range (inclusive), infant mixing (under
// 12 and 24 months or more apart, unless allowed), capacity and ratio (the
// acceptor's shift counted) are enforced, with ages on the earlier of
// as_of's date and today. Applies no role rule.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of"; "invalid_transfer" for a blank staff id;
// "transfer_not_found"; "invalid_transfer" when not
// in transit; "accepting_staff_not_in_room"; "room_not_found";
// "child_not_checked_in" when the child is no longer checked in to the
// source room (the transfer stays in transit); "room_capacity_exceeded";
// "invalid_transfer" for the age range or infant mixing;
// "room_ratio_breach"; decrypt_pii's codes; the store's errors.
Value accept_room_transfer(std::string_view corp_id, std::string_view transfer_id,
                           const Value& accepting_staff_id, const TransferOptions& opts = {});

struct CancelOptions {
  Value reason = std::string(DEFAULT_CANCEL_REASON);
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Cancels an open transfer with the reason (replacing the opening reason)
// and returns it. The child's attendance is not touched.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role"; "invalid_as_of"; "invalid_transfer" for a reason that
// is not text of at most 160 characters; "transfer_not_found";
// "invalid_transfer" when not in transit; the store's errors.
Value cancel_room_transfer(std::string_view corp_id, std::string_view transfer_id,
                           const CancelOptions& opts = {});

struct ListTransfersOptions {
  std::string_view room_id = {};       // from or to room; "" no filter
  std::string_view from_room_id = {};  // exact; "" no filter
  std::string_view status = {};        // exact; "" no filter
  Value limit = 200;
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The corp's transfers visible at the stamps, filtered, newest first by
// (created_at, transfer_id), cut to the page. Takes no role.
// Throws, in this order: "missing_corp"; "invalid_limit"; "invalid_offset";
// then a filter of white space only gives the empty list; then
// "invalid_as_of"; the store's errors.
std::vector<Value> list_room_transfers(std::string_view corp_id,
                                       const ListTransfersOptions& opts = {});

// ---- Emergency musters --------------------------------------------------------------

struct MusterOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Starts a muster with everybody on site as subjects, "unaccounted", and
// returns it. Several may be active at once.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" outside STAFF_WRITE_ROLES; "invalid_muster" for a
// reason that is not text of 2 to 160 characters; "invalid_as_of"; the
// store's errors.
Value start_emergency_muster(std::string_view corp_id, const Value& reason,
                             const MusterOptions& opts = {});

struct MarkOptions {
  Value guardian_id = "";
  Value pickup_pin = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Marks one subject "accounted" or "reunified" and returns the muster. A
// reunification verifies the guardian and PIN and checks the child out.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role"; "invalid_muster" for a status other than "accounted"
// or "reunified"; "invalid_as_of"; "invalid_muster" for a guardian id that
// is not one word of at most 40 characters; "invalid_pickup_pin" for a PIN
// that is not one word of at most 64; "nested_transaction";
// "muster_not_found"; "invalid_muster" for a closed muster, no such subject,
// the status held or a step back, or a staff subject reunified; for a
// reunification "pickup_not_authorized" (no guardian, an unknown guardian,
// no unrestricted right), "invalid_pickup_pin", and
// "pickup_restricted_court_order" after the safeguarding entry; the store's
// errors.
Value mark_muster_status(std::string_view corp_id, std::string_view muster_id,
                         const Value& subject_kind, const Value& subject_id, const Value& status,
                         const MarkOptions& opts = {});

// Closes a muster nobody is left unaccounted in and returns it.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" outside ENROLLMENT_WRITE_ROLES; "invalid_as_of";
// "muster_not_found"; "invalid_muster" when not active;
// "unaccounted_subjects_remaining"; the store's errors.
Value close_emergency_muster(std::string_view corp_id, std::string_view muster_id,
                             const MusterOptions& opts = {});

struct ListMustersOptions {
  std::string_view status = {};  // exact; "" no filter
  Value limit = 200;
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The corp's musters visible at the stamps, filtered, newest first by
// (created_at, muster_id), cut to the page, each with unaccounted_count.
// Throws, in this order: "missing_corp"; "invalid_limit"; "invalid_offset";
// then a filter of white space only gives the empty list; then
// "invalid_as_of"; the store's errors.
std::vector<Value> list_emergency_musters(std::string_view corp_id,
                                          const ListMustersOptions& opts = {});

}  // namespace tby::attendance
