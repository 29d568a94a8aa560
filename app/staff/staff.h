// Staff: staff members and their employment status, clearances and the
// eligibility to work, room briefings, and shifts with the ratio guard on
// clock-out.
//
// Staff record (table "staff", sk = staff_id), fields in rowshape::kStaffFields order:
//   staff_id            "STF-" + the corp's next "STF" counter value
//   full_name           2 to 120 characters, spaces allowed
//   role_title          one of TITLES (employment data, not an access role)
//   home_room_id, linked_guardian_id
//                       one word of at most 20 characters, or ""; never looked up
//   status              "active" (at registration), "suspended", "terminated"
//   status_reason       the reason of the latest status change, at most 240
//                       characters; "" at registration and without a reason
//   created_at, updated_at
// Status moves: active <-> suspended, either -> terminated (final); never to
// the status held. A change touches nothing else: open shifts stay open.
//
// Clearance (table "staff_clearances", sk = clearance_id), rowshape::kStaffClearanceFields:
//   clearance_id "CRED-" id; staff_id; clearance_kind (one of KINDS);
//   certificate_no (2 to 40 ASCII letters, digits or hyphens); issued_at,
//   expires_at (YYYY-MM-DD, issued_at <= expires_at); created_at, updated_at.
// At most one per (staff_id, clearance_kind): a later upsert changes it in
// place, and one with the same number and dates writes nothing.
//
// Room briefing (table "room_briefings", sk = briefing_id), rowshape::kRoomBriefingFields:
//   briefing_id "BRIEF-" id; staff_id; room_id; acknowledged_at (the latest
//   acknowledgement); is_valid (boolean); created_at, updated_at.
// At most one per (staff_id, room_id): a repeated acknowledgement renews it.
//
// Shift (table "staff_shifts", sk = shift_id), rowshape::kStaffShiftFields:
//   shift_id "SHIFT-" id; staff_id; room_id; status "active" (open) or
//   "completed"; clocked_in_at; clocked_out_at ("" while open);
//   override_used (boolean); override_reason ("" unless an override was
//   used); created_at (= clocked_in_at), updated_at.
// A member has at most one open shift in the corp (kept by clock-in).
// Clock-in and clock-out also keep the shift's presence row (table
// "presence", rowshape_records_presence.h) in the same transaction: written
// at clock-in, removed at clock-out.
//
// Eligibility of a member at a point in time: {eligible, reasons}, reasons
// holding at most one code: "staff_suspended" / "staff_terminated" by status;
// else "clearance_missing" when a kind of REQUIRED has no clearance visible
// then; else "clearance_expired" when such a clearance expired before that
// day (one expiring that day still counts). Other kinds never count.
//
// Staff view (StaffView): the record's fields in rowshape::kStaffFields order, then
// is_eligible (eligibility now; false for a member the check cannot see),
// briefings_count (the member's valid briefings), last_briefing_at (the
// greatest acknowledged_at of all the member's briefings as text, "" for
// none), room_briefings (all of them, in the table's order). Every record leaves
// without corp_id and sk, its fields in declared order, unmasked.
//
// Dates are YYYY-MM-DD texts compared as text; "today" is the first ten
// characters of the operation's point in time (clamp_as_of of as_of).
//
// Every write runs in one store transaction of its corp with exactly one
// audit entry, whose event "<entity type>.<action>" is published after the
// commit: "staff" "create" / "staff_status" / "clearance_upsert" /
// "clearance_update"; "room_briefing" "create" / "renew"; "shift" "clock_in"
// / "clock_out". invalidate_room_briefings alone writes without an entry.
// A refusal writes nothing: no record, counter step or audit entry.
//
// Error codes: PermissionDenied "missing_corp", "missing_role",
// "invalid_role", "insufficient_role"; InvalidValue "invalid_as_of",
// "invalid_limit", "invalid_offset", "invalid_staff", "invalid_clearance",
// "invalid_briefing", "invalid_shift", "clearance_missing",
// "clearance_expired", "staff_suspended", "staff_terminated",
// "already_clocked_in", "room_briefing_required",
// "ratio_breach_on_clockout", decrypt_pii's codes and "invalid_date" for a
// child's date of birth that does not open; NotFound "staff_not_found",
// "room_not_found", "shift_not_found"; the store's StoreUnavailable and
// StoreConflict.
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

#include "app/rowshape/rowshape_records_staff.h"
#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::staff {

inline constexpr std::string_view STAFF_TABLE = "staff";
inline constexpr std::string_view CLEARANCES_TABLE = "staff_clearances";
inline constexpr std::string_view BRIEFINGS_TABLE = "room_briefings";
inline constexpr std::string_view SHIFTS_TABLE = "staff_shifts";

inline constexpr std::string_view STAFF_PREFIX = "STF";
inline constexpr std::string_view CLEARANCE_PREFIX = "CRED";
inline constexpr std::string_view BRIEFING_PREFIX = "BRIEF";
inline constexpr std::string_view SHIFT_PREFIX = "SHIFT";

inline constexpr std::array<std::string_view, 6> TITLES = {
    "lead_teacher", "teacher", "assistant", "floater", "nurse", "director"};
inline constexpr std::string_view TITLE_FLOATER = "floater";

inline constexpr std::string_view STATUS_ACTIVE = "active";
inline constexpr std::string_view STATUS_SUSPENDED = "suspended";
inline constexpr std::string_view STATUS_TERMINATED = "terminated";
inline constexpr std::array<std::string_view, 3> STATUSES = {STATUS_ACTIVE, STATUS_SUSPENDED,
                                                             STATUS_TERMINATED};

inline constexpr std::array<std::string_view, 4> KINDS = {"background_check", "cpr_first_aid",
                                                          "food_handler", "tb_screening"};
// The kinds eligibility needs, in the order they are looked at.
inline constexpr std::array<std::string_view, 2> REQUIRED = {"background_check",
                                                             "cpr_first_aid"};

inline constexpr std::string_view SHIFT_ACTIVE = "active";
inline constexpr std::string_view SHIFT_COMPLETED = "completed";

// Error codes of the module and their errors (the kinds are listed at the top
// of this file). Stored orders: rowshape_records_staff.h.
inline constexpr std::string_view kInvalidStaff = "invalid_staff";
inline constexpr std::string_view kInvalidClearance = "invalid_clearance";
inline constexpr std::string_view kInvalidBriefing = "invalid_briefing";
inline constexpr std::string_view kInvalidShift = "invalid_shift";
inline constexpr std::string_view kStaffNotFound = "staff_not_found";
inline constexpr std::string_view kRoomNotFound = "room_not_found";
inline constexpr std::string_view kShiftNotFound = "shift_not_found";
inline constexpr std::string_view kStaffSuspended = "staff_suspended";
inline constexpr std::string_view kStaffTerminated = "staff_terminated";
inline constexpr std::string_view kClearanceMissing = "clearance_missing";
inline constexpr std::string_view kClearanceExpired = "clearance_expired";
inline constexpr std::string_view kAlreadyClockedIn = "already_clocked_in";
inline constexpr std::string_view kRoomBriefingRequired = "room_briefing_required";
inline constexpr std::string_view kRatioBreachOnClockout = "ratio_breach_on_clockout";
inline constexpr std::string_view kInsufficientRole = "insufficient_role";

inline InvalidValue invalid_staff() { return InvalidValue(std::string(kInvalidStaff)); }
inline InvalidValue invalid_clearance(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kInvalidClearance), std::move(cause));
}
inline InvalidValue invalid_shift() { return InvalidValue(std::string(kInvalidShift)); }
inline NotFound staff_not_found() { return NotFound(std::string(kStaffNotFound)); }
inline NotFound room_not_found() { return NotFound(std::string(kRoomNotFound)); }
inline NotFound shift_not_found() { return NotFound(std::string(kShiftNotFound)); }
inline InvalidValue already_clocked_in() { return InvalidValue(std::string(kAlreadyClockedIn)); }
inline InvalidValue room_briefing_required() {
  return InvalidValue(std::string(kRoomBriefingRequired));
}
inline InvalidValue ratio_breach_on_clockout() {
  return InvalidValue(std::string(kRatioBreachOnClockout));
}
inline PermissionDenied insufficient_role() {
  return PermissionDenied(std::string(kInsufficientRole));
}
// The refusal of an ineligible member: its eligibility reason as the code.
inline InvalidValue not_eligible(std::string_view reason) {
  return InvalidValue(std::string(reason));
}

// ---- Staff records ----------------------------------------------------------

// Body-fed values are Values checked by the operation (null: absent). Stamps
// are texts, "" for not given.
struct RegisterOptions {
  Value home_room_id = "";
  Value linked_guardian_id = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
  Value status = "active";  // "" or "active" only; the member starts active
};

// Registers a new active member dated clamp_as_of(as_of) and returns the
// view, shown not eligible and without briefings. The same name twice gives
// two members. Applies no role rule.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of" (as_of, a non-empty as_known_at); "invalid_staff" for a
// name that is not text of 2 to 120 characters, a title not in TITLES
// (letter case counts), a status other than "" or "active", a home room or
// linked guardian that is not text of one word of at most 20 characters;
// the store's errors.
Value register_staff(std::string_view corp_id, const Value& full_name, const Value& role_title,
                     const RegisterOptions& opts = {});

struct ReadOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The member's view at the point in time, or an empty map when there is no
// such member or it was created after the earlier non-empty stamp. Takes no
// role. Briefings are those visible at the stamps.
// Throws: "missing_corp"; "invalid_as_of"; the store's errors.
Value get_staff(std::string_view corp_id, std::string_view staff_id,
                const ReadOptions& opts = {});

struct ListOptions {
  std::string_view role_title = {};  // exact; "" no filter
  std::string_view status = {};      // exact; "" no filter
  Value limit = 200;                 // null: no limit; else 1..500
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The corp's members visible at the stamps, newest first by (created_at,
// staff_id), a missing or unreadable created_at last, as views, cut to the
// page. A filter of white space only gives an empty list; one that nothing
// holds matches nothing. Reads the staff, briefing and clearance tables once
// each, whatever the number of members. Takes no role.
// Throws: "missing_corp"; "invalid_limit"; "invalid_offset";
// "invalid_as_of"; the store's errors.
std::vector<Value> list_staff(std::string_view corp_id, const ListOptions& opts = {});

struct StatusOptions {
  Value reason = "";
  std::string_view actor_role = "owner";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// Moves the member to `status` with the reason (stored, "" for none) and
// returns the view after the change (eligibility at the change's point in
// time; every briefing of the member, whatever its stamp).
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" unless owner or director; "invalid_as_of";
// "invalid_staff" for a status outside STATUSES or a reason that is not text
// of at most 240 characters; "staff_not_found" (whatever the stamps);
// "invalid_staff" for a terminated member, the status already held, or a
// point in time before the member's created_at; the store's errors.
Value set_staff_status(std::string_view corp_id, std::string_view staff_id, const Value& status,
                       const StatusOptions& opts = {});

// ---- Clearances and eligibility -----------------------------------------------

struct UpsertOptions {
  std::string_view actor_role = "owner";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// Creates the member's clearance of the kind, changes the one held (keeping
// its id and created_at), or returns it unchanged when number and dates are
// the same (nothing written, no audit entry). Returns the clearance without
// is_active. Audit entries name the member (entity "staff", the staff id);
// the clearance id goes in the details.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" unless owner, director or nurse; "staff_not_found"
// (any stored member, whatever the stamps); "invalid_as_of";
// "invalid_clearance" for a kind not in KINDS, a certificate number that is
// not 2 to 40 ASCII letters, digits or hyphens, a date that is not exactly
// YYYY-MM-DD of a real day, an issue date after the expiry date; the store's
// errors.
Value upsert_staff_clearance(std::string_view corp_id, std::string_view staff_id,
                             const Value& clearance_kind, const Value& certificate_no,
                             const Value& issued_at, const Value& expires_at,
                             const UpsertOptions& opts = {});

struct ClearanceListOptions {
  std::string_view clearance_kind = {};  // exact; "" no filter
  std::string_view certificate_no = {};  // exact; "" no filter
  Value limit = 200;                     // null: no limit
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The member's clearances visible at the stamps, newest first by
// (created_at, clearance_id), each with is_active (today <= expires_at).
// Throws, in this order: "missing_corp"; "invalid_limit"; "invalid_offset";
// "invalid_as_of"; then a blank filter gives the empty list; then
// "staff_not_found" for no member or one not visible at the stamps; the
// store's errors.
std::vector<Value> list_staff_clearances(std::string_view corp_id, std::string_view staff_id,
                                         const ClearanceListOptions& opts = {});

struct EligibilityOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// {eligible, reasons} of the member at the point in time (see the top of
// this file). Writes nothing and takes no role.
// Throws: "missing_corp"; "invalid_as_of"; "staff_not_found" for no member
// or one not visible at the stamps; the store's errors.
Value check_staff_eligibility(std::string_view corp_id, std::string_view staff_id,
                              const EligibilityOptions& opts = {});

// ---- Room briefings ----------------------------------------------------------------

struct BriefingOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Records the member's briefing for the room, or renews the one held (valid
// or not: acknowledged_at and updated_at become now, is_valid true; every
// renewal writes and audits). Any role may acknowledge, any member status.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "staff_not_found"; "invalid_briefing" for a room id that is not text
// "ROOM-" and four or more digits; "room_not_found"; "invalid_as_of"; the
// store's errors.
Value acknowledge_room_briefing(std::string_view corp_id, std::string_view staff_id,
                                const Value& room_id, const BriefingOptions& opts = {});

struct InvalidateOptions {
  std::string_view as_of = {};
};

// Marks every valid briefing of the room (compared as given) invalid, in one
// transaction, and returns how many it changed. Checks no role, looks no
// room up and writes no audit entry.
// Throws: "missing_corp"; "invalid_as_of"; the store's errors.
std::int64_t invalidate_room_briefings(std::string_view corp_id, std::string_view room_id,
                                       const InvalidateOptions& opts = {});

// ---- Shifts ------------------------------------------------------------------------

struct ClockInOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Opens a shift of the member in the room and returns it. The member must be
// eligible at the point in time and, when that lies before the server's
// clock, also now; a floater, or anyone outside the home room, needs a valid
// briefing for the room.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "clearance_missing" for a staff or room id that is not text "STF-" / "ROOM-"
// and four or more digits; "invalid_as_of"; "staff_not_found";
// "room_not_found"; "staff_not_found" for a member created after the point
// in time; the first eligibility reason; "already_clocked_in" (an open shift
// in any room); "room_briefing_required"; the store's errors.
Value clock_in_staff(std::string_view corp_id, const Value& staff_id, const Value& room_id,
                     const ClockInOptions& opts = {});

struct ClockOutOptions {
  Value emergency_override = false;
  Value reason = "";
  std::string_view actor_role = "owner";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// Closes the shift and returns it. The guard: with P children checked in to
// the room and a ratio R (the smaller of the room's maximum, at least 1, and
// the statutory value for the youngest present child's age: below 12 months
// 4, below 24 5, below 36 6, below 60 10, else 15), the open shifts left
// after this one must be at least ceil(P / R). Ages are taken on the earlier
// of the point in time's date and today. A guard that fires needs the
// override from an owner or director with a reason, which is then stored;
// when the guard does not fire, a given override is checked but not stored.
// The member's record is not read.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_shift" for an override that is not a boolean or a reason that is
// not text of at most 240 characters; "invalid_as_of"; "shift_not_found";
// "invalid_shift" for a shift not open or a point in time before its
// clock-in; then, when the guard fires: "ratio_breach_on_clockout" without
// override, "insufficient_role", "invalid_shift" for an empty reason;
// decrypt_pii's codes and "invalid_date" for a child's date of birth; the
// store's errors.
Value clock_out_staff(std::string_view corp_id, std::string_view shift_id,
                      const ClockOutOptions& opts = {});

struct ShiftListOptions {
  std::string_view room_id = {};  // exact; "" no filter
  std::string_view status = {};   // exact; "" no filter
  Value active_only = false;      // a strict boolean
  Value limit = 200;              // null: no limit
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The corp's shifts visible at the stamps, filtered, newest first by
// (created_at, shift_id), cut to the page.
// Throws, in this order: "missing_corp"; "invalid_limit"; "invalid_offset";
// "invalid_as_of"; then a blank filter gives the empty list; then
// "invalid_shift" for an active_only that is not a boolean; the store's
// errors.
std::vector<Value> list_staff_shifts(std::string_view corp_id, const ShiftListOptions& opts = {});

}  // namespace tby::staff
