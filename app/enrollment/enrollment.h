// Rooms, the waitlist, enrollments with their day-one requirements, and the
// month-by-month capacity forecast of a room.
//
// Room (table "rooms", sk = room_id), fields in rowshape::kRoomFields order:
//   room_id            "ROOM-" + the corp's next "ROOM" counter value
//   name               2 to 80 characters
//   age_min_months     0..216;  age_max_months  age_min_months..216
//   licensed_capacity  1..100;  max_ratio_children_per_staff  1..25
//   nap_ratio_children_per_staff  0..40 (0: no nap ratio)
//   allow_infant_mixing  boolean
//   created_at, updated_at  the operation's point in time (equal)
// Rooms are never changed or removed.
//
// Waitlist entry (table "waitlist", sk = waitlist_id), rowshape::kWaitlistEntryFields order:
//   waitlist_id "WAIT-n"; child_id; room_id; priority_tier (a TIERS name);
//   priority_rank (its rank, 1 best); desired_start_date (YYYY-MM-DD);
//   status "waiting" -> "offered" -> "accepted" | "declined" (final);
//   offer_expires_at, offered_at, accepted_at, resolved_at (canonical
//   timestamps, "" until set); created_at; updated_at.
// Offers never lapse by themselves: an entry past its expiry stays "offered",
// may be declined, and can no longer be accepted or offered again. Enrolling
// the entry's child in the entry's room naming the entry also accepts it
// (whatever its expiry).
//
// Enrollment (table "enrollments", sk = enrollment_id), rowshape::kEnrollmentFields:
//   enrollment_id "ENR-n"; child_id; room_id; schedule_pattern (SCHEDULES);
//   start_date (YYYY-MM-DD or ""); waitlist_id (as given, or ""); sibling_rank
//   1..10; status "pending" | "active" | "on_leave" | "graduated" |
//   "withdrawn" along TRANSITIONS; enrolled_at (the first activation's time,
//   "" before it, never changed after); created_at; updated_at.
//
// Requirement (table "enrollment_requirements", sk = requirement_id),
// rowshape::kEnrollmentRequirementFields order:
//   requirement_id "REQ-n"; enrollment_id; child_id; req_kind (REQ_KINDS);
//   status "open" -> "received" | "waived" (final); due_at (midnight UTC
//   seven days after the start date, or after the enrolling call's date);
//   is_overdue (stored false, always recomputed for replies); document_id;
//   waive_reason; resolved_at; created_at; updated_at.
// enroll_child writes the five requirements, one per kind in REQ_KINDS order.
//
// Replies: records without corp_id and sk, members in the record's field
// order (whatever order the store hands back), then any member the record
// holds beyond its fields. The waitlist entry adds is_offer_expired last
// ("offered", an expiry, and the point in time strictly later than it); the
// requirement carries is_overdue in place ("open", a due time, and the point
// in time strictly later than it). Both compare instants, and compare the
// texts when either side does not read as a timestamp. No masking by role.
// Forecast row: month_index, month_date, licensed_capacity,
// projected_enrolled, projected_open_seats, age_out_child_ids.
//
// Ids given as input must be the prefix, "-" and four or more ASCII digits
// (lanechart::is_entity_id); record ids addressed by a path are looked up as
// given.
//
// Points in time: a writer's time is clamp_as_of(as_of) and a non-empty
// as_known_at is only checked; readers pass both stamps to visible_at, and
// with neither every record is visible. Offers and acceptances are held
// against the later of the stamped time and the clock, so a back-dated as_of
// cannot revive an expired offer; stored times keep the stamp. The gates of
// enroll_child and transition_enrollment read every record as it is now,
// whatever the stamps.
//
// Every write runs in one store transaction of its corp with exactly one
// audit entry, whose domain event the store publishes after the commit:
// ("room", "create"); ("waitlist", "create" | "offer" | "offer_accepted" |
// "offer_declined"); ("enrollment", "create" | "transition_" + new status);
// ("requirement", "receive" | "day1_waiver"). The waitlist entry accepted by
// an enrollment and the requirements it creates have no entry of their own.
// A refused call writes nothing (no row, counter step or audit entry). The
// reads that decide a write (the entry, enrollment or requirement changed,
// the duplicate, capacity and day-one gates) are read as the store holds
// them now (detail::gate_get in enrollment_internal.h).
//
// Error codes: PermissionDenied "missing_corp", "missing_role",
// "invalid_role", "insufficient_role"; InvalidValue "invalid_as_of",
// "invalid_limit", "invalid_offset" and the constants below; NotFound the
// *_NOT_FOUND constants; WrongType "invalid_record" for a stored room or entry
// whose integer field does not read as one; decrypt_pii's codes (forecast);
// the store's StoreConflict and StoreUnavailable.
//
// Thread-safe: no state of its own; writes serialise on the corp's lock.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rowshape/rowshape_records_enrollment.h"
#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::enrollment {

inline constexpr std::string_view ROOMS_TABLE = "rooms";
inline constexpr std::string_view WAITLIST_TABLE = "waitlist";
inline constexpr std::string_view ENROLLMENTS_TABLE = "enrollments";
inline constexpr std::string_view REQUIREMENTS_TABLE = "enrollment_requirements";

inline constexpr std::string_view ROOM_PREFIX = "ROOM";
inline constexpr std::string_view WAITLIST_PREFIX = "WAIT";
inline constexpr std::string_view ENROLLMENT_PREFIX = "ENR";
inline constexpr std::string_view REQUIREMENT_PREFIX = "REQ";

// Stored orders: rowshape::kRoomFields, kWaitlistEntryFields, kEnrollmentFields
// and kEnrollmentRequirementFields (the seed writes them too). The waitlist
// reply appends its flag; the forecast row has its own members.
inline constexpr std::array<std::string_view, 14> kWaitlistViewFields = {
    "waitlist_id",        "child_id",   "room_id",          "priority_tier",   "priority_rank",
    "desired_start_date", "status",     "offer_expires_at", "offered_at",      "accepted_at",
    "resolved_at",        "created_at", "updated_at",       "is_offer_expired"};
inline constexpr std::array<std::string_view, 6> kForecastRowFields = {
    "month_index",        "month_date",           "licensed_capacity",
    "projected_enrolled", "projected_open_seats", "age_out_child_ids"};

inline constexpr std::array<std::string_view, 4> SCHEDULES = {"full_time", "part_time_mwf",
                                                              "part_time_tth", "morning_only"};
// Tier name and its priority rank, best first.
inline constexpr std::array<std::pair<std::string_view, std::int64_t>, 5> TIERS = {
    {{"sibling", 1}, {"staff_child", 2}, {"subsidized", 3}, {"returning", 4}, {"standard", 5}}};
inline constexpr std::array<std::string_view, 5> REQ_KINDS = {"immunization_record",
                                                              "physical_exam", "emergency_contacts",
                                                              "tuition_agreement", "media_consent"};
// The allowed (from, to) moves of an enrollment; every other pair is refused.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> TRANSITIONS = {
    {{"pending", "active"},
     {"active", "on_leave"},
     {"on_leave", "active"},
     {"active", "graduated"},
     {"active", "withdrawn"},
     {"on_leave", "withdrawn"}}};

inline constexpr std::string_view WAITING = "waiting";
inline constexpr std::string_view OFFERED = "offered";
inline constexpr std::string_view ACCEPTED = "accepted";
inline constexpr std::string_view DECLINED = "declined";
inline constexpr std::string_view PENDING = "pending";
inline constexpr std::string_view ACTIVE = "active";
inline constexpr std::string_view ON_LEAVE = "on_leave";
inline constexpr std::string_view OPEN = "open";
inline constexpr std::string_view RECEIVED = "received";
inline constexpr std::string_view WAIVED = "waived";

inline constexpr std::string_view kInvalidRoom = "invalid_room";
inline constexpr std::string_view kInvalidChild = "invalid_child";
inline constexpr std::string_view kChildErased = "child_erased";
inline constexpr std::string_view kInvalidWaitlist = "invalid_waitlist";
inline constexpr std::string_view kWaitlistOfferExpired = "waitlist_offer_expired";
inline constexpr std::string_view kInvalidEnrollment = "invalid_enrollment";
inline constexpr std::string_view kDuplicateEnrollment = "duplicate_enrollment";
inline constexpr std::string_view kInvalidTransition = "invalid_enrollment_transition";
inline constexpr std::string_view kDay1Incomplete = "day1_compliance_incomplete";
inline constexpr std::string_view kRoomCapacityExceeded = "room_capacity_exceeded";
inline constexpr std::string_view kInvalidWaiver = "invalid_waiver";
inline constexpr std::string_view kIrreversibleRequirement = "irreversible_requirement";
inline constexpr std::string_view kMissingAsOf = "missing_as_of";
inline constexpr std::string_view kInvalidForecast = "invalid_forecast";
inline constexpr std::string_view kInsufficientRole = "insufficient_role";
inline constexpr std::string_view kRoomNotFound = "room_not_found";
inline constexpr std::string_view kWaitlistNotFound = "waitlist_not_found";
inline constexpr std::string_view kEnrollmentNotFound = "enrollment_not_found";
inline constexpr std::string_view kRequirementNotFound = "requirement_not_found";
inline constexpr std::string_view kInvalidRecord = "invalid_record";

inline InvalidValue invalid_room(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kInvalidRoom), std::move(cause));
}
inline InvalidValue invalid_child(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kInvalidChild), std::move(cause));
}
inline InvalidValue child_erased(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kChildErased), std::move(cause));
}
inline InvalidValue invalid_waitlist(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kInvalidWaitlist), std::move(cause));
}
inline InvalidValue waitlist_offer_expired(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kWaitlistOfferExpired), std::move(cause));
}
inline InvalidValue invalid_enrollment(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kInvalidEnrollment), std::move(cause));
}
inline InvalidValue duplicate_enrollment(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kDuplicateEnrollment), std::move(cause));
}
inline InvalidValue invalid_enrollment_transition(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kInvalidTransition), std::move(cause));
}
inline InvalidValue day1_compliance_incomplete(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kDay1Incomplete), std::move(cause));
}
inline InvalidValue room_capacity_exceeded(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kRoomCapacityExceeded), std::move(cause));
}
inline InvalidValue invalid_waiver(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kInvalidWaiver), std::move(cause));
}
inline InvalidValue irreversible_requirement(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kIrreversibleRequirement), std::move(cause));
}
inline InvalidValue missing_as_of(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kMissingAsOf), std::move(cause));
}
inline InvalidValue invalid_forecast(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kInvalidForecast), std::move(cause));
}
inline PermissionDenied insufficient_role() {
  return PermissionDenied(std::string(kInsufficientRole));
}
inline NotFound room_not_found() { return NotFound(std::string(kRoomNotFound)); }
inline NotFound waitlist_not_found() { return NotFound(std::string(kWaitlistNotFound)); }
inline NotFound enrollment_not_found() { return NotFound(std::string(kEnrollmentNotFound)); }
inline NotFound requirement_not_found() { return NotFound(std::string(kRequirementNotFound)); }
inline WrongType invalid_record() { return WrongType(std::string(kInvalidRecord)); }

// Stamps of a read; "" for not given.
struct ReadOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// Stamps and role of a write.
struct WriteOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// ---- Rooms -------------------------------------------------------------------

// Body-fed values are Values, checked by the operation (null: absent).
struct CreateRoomOptions {
  Value nap_ratio_children_per_staff = 0;
  Value allow_infant_mixing = false;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Creates a room (every call a new one) and returns its reply.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of" (as_of, a non-empty as_known_at); kInvalidRoom for the name,
// the minimum age, the maximum age (bounded below by the minimum), the
// capacity, the ratio, the nap ratio, then the mixing flag (a strict JSON
// integer or boolean each: "12", 12.0, 1 for true are refused); the store's
// errors.
Value create_room(std::string_view corp_id, const Value& name, const Value& age_min_months,
                  const Value& age_max_months, const Value& licensed_capacity,
                  const Value& max_ratio_children_per_staff, const CreateRoomOptions& opts = {});

// The room's reply, or an empty map when it is not stored or not visible at
// the stamps. The id is looked up as given.
// Throws: "missing_corp"; "invalid_as_of" for as_of, and for as_known_at
// only when the room exists; the store's errors.
Value get_room(std::string_view corp_id, std::string_view room_id, const ReadOptions& opts = {});

struct ListRoomsOptions {
  Value allow_infant_mixing = nullptr;  // null: no filter; else a strict boolean
  Value limit = 200;                    // null: no limit
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The corp's rooms visible at the stamps, newest first by (created_at,
// room_id), a missing or unreadable created_at last; filtered by the mixing
// flag (a missing flag counts as false) and cut to the page.
// Throws: "missing_corp"; "invalid_limit"; "invalid_offset"; "invalid_as_of";
// kInvalidRoom for a filter that is not a boolean; the store's errors.
std::vector<Value> list_rooms(std::string_view corp_id, const ListRoomsOptions& opts = {});

// ---- Waitlist ------------------------------------------------------------------

struct AddWaitlistOptions {
  Value priority_tier = "standard";
  Value desired_start_date = "";  // required all the same: "" is refused
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Adds a "waiting" entry (no duplicate rule) and returns its reply.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of"; kInvalidChild for a child id that is not a CHD id;
// kInvalidRoom for a room id that is not a ROOM id; kInvalidChild when no
// such child is stored; kChildErased for a crypto-shredded child;
// kInvalidRoom when no such room is stored; kInvalidWaitlist for a tier
// outside TIERS, or a desired start date that is not one word of at most 20
// characters naming a calendar date as YYYY-MM-DD; the store's errors.
Value add_waitlist_entry(std::string_view corp_id, const Value& child_id, const Value& room_id,
                         const AddWaitlistOptions& opts = {});

// Offers the "waiting" entry a place until offer_expires_at (a timestamp, or
// a date followed by "T" for its midnight UTC, stored in canonical form).
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" outside ENROLLMENT_WRITE_ROLES; "invalid_as_of";
// kInvalidWaitlist for an expiry that is empty, unreadable, or not later than
// both the stamped time and the clock; kWaitlistNotFound; kInvalidWaitlist
// for an entry that is not "waiting"; the store's errors.
Value offer_waitlist_spot(std::string_view corp_id, std::string_view waitlist_id,
                          const Value& offer_expires_at, const WriteOptions& opts = {});

// Answers the offer with "accepted" or "declined" (exact text).
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" outside ENROLLMENT_WRITE_ROLES; "invalid_as_of";
// kInvalidWaitlist for another decision; kWaitlistNotFound; kInvalidWaitlist
// for an entry that is not "offered"; kWaitlistOfferExpired for an
// acceptance when the later of the stamped time and the clock is past the
// expiry (at the expiry it is accepted; a decline is never late); the store's
// errors.
Value respond_waitlist_offer(std::string_view corp_id, std::string_view waitlist_id,
                             const Value& decision, const WriteOptions& opts = {});

struct ListWaitlistOptions {
  std::string_view room_id = {};        // each filter: exact; "" none;
  std::string_view priority_tier = {};  // white space only: an empty list
  std::string_view status = {};
  Value limit = 200;
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The entries visible at the stamps, ascending by (priority_rank, created_at,
// waitlist_id), a missing or unreadable created_at first within its rank; the
// expiry flag is taken at clamp_as_of(as_of).
// Throws: "missing_corp"; "invalid_limit"; "invalid_offset"; "invalid_as_of";
// WrongType "invalid_record" for a stored rank that is not an integer; the
// store's errors.
std::vector<Value> list_waitlist(std::string_view corp_id, const ListWaitlistOptions& opts = {});

// ---- Enrollments ------------------------------------------------------------------

struct EnrollOptions {
  Value schedule_pattern = "full_time";
  Value start_date = "";
  Value waitlist_id = "";
  Value sibling_rank = 1;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Creates a "pending" enrollment with its five open requirements and returns
// its reply. A named waitlist entry of the same child and room that is
// "waiting" or "offered" becomes "accepted" (expired or not, its accepted_at
// and resolved_at kept when set); any other id is only stored. The child's
// age is not compared with the room's range.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of"; kInvalidEnrollment for a child id or room id of the wrong
// form, no such child; kChildErased; kInvalidEnrollment for no such room, a
// schedule outside SCHEDULES, a rank not a JSON integer 1..10, a start date
// or waitlist id that is not one word of at most 20 characters, a start date
// that is not YYYY-MM-DD of a calendar date; kDuplicateEnrollment when the
// child is "pending", "active" or "on_leave" in the room; the store's errors.
Value enroll_child(std::string_view corp_id, const Value& child_id, const Value& room_id,
                   const EnrollOptions& opts = {});

// The enrollment's reply, or an empty map when it is not stored or not
// visible at the stamps.
// Throws: "missing_corp"; "invalid_as_of"; the store's errors.
Value get_enrollment(std::string_view corp_id, std::string_view enrollment_id,
                     const ReadOptions& opts = {});

struct ListEnrollmentsOptions {
  std::string_view room_id = {};  // exact; "" none; white space only: empty list
  std::string_view status = {};
  Value limit = 200;
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The enrollments visible at the stamps, newest first by (created_at,
// enrollment_id), a missing or unreadable created_at last, cut to the page.
// Throws: "missing_corp"; "invalid_limit"; "invalid_offset"; "invalid_as_of";
// the store's errors.
std::vector<Value> list_enrollments(std::string_view corp_id,
                                    const ListEnrollmentsOptions& opts = {});

struct TransitionOptions {
  Value reason = "";  // kept only in the audit entry
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Moves the enrollment to to_status along TRANSITIONS and returns its reply.
// Pending to active needs no open requirement; every move to active needs
// fewer "active" enrollments in the room than its licensed capacity (no room
// record: no limit). The first activation sets enrolled_at.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" unless owner or director; kInvalidTransition for a
// to_status that is not a non-empty text, a reason over 240 characters;
// "invalid_as_of"; kEnrollmentNotFound; kInvalidTransition for a pair
// outside TRANSITIONS; kDay1Incomplete; kRoomCapacityExceeded; WrongType
// "invalid_record" for a stored capacity that is not an integer; the store's
// errors.
Value transition_enrollment(std::string_view corp_id, std::string_view enrollment_id,
                            const Value& to_status, const TransitionOptions& opts = {});

// ---- Requirements ------------------------------------------------------------------

struct SatisfyOptions {
  Value document_id = "";  // stored as given; no document is looked up
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Marks the open requirement received and returns its reply.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" outside ENROLLMENT_WRITE_ROLES; "invalid_as_of";
// kRequirementNotFound; kIrreversibleRequirement when it is no longer open,
// then for a document id that is not one word of at most 20 characters; the
// store's errors.
Value satisfy_enrollment_requirement(std::string_view corp_id, std::string_view requirement_id,
                                     const SatisfyOptions& opts = {});

// Waives the open requirement with a reason and returns its reply.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" unless owner, director or nurse; kInvalidWaiver for a
// reason that is absent, empty or over 240 characters; "invalid_as_of";
// kRequirementNotFound; kIrreversibleRequirement; the store's errors.
Value waive_enrollment_requirement(std::string_view corp_id, std::string_view requirement_id,
                                   const Value& reason, const WriteOptions& opts = {});

struct ListRequirementsOptions {
  std::string_view req_kind = {};  // exact; "" none; white space only: empty list
  std::string_view status = {};
  Value limit = 200;
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The enrollment's requirements visible at the stamps, ascending by
// (req_kind, requirement_id), is_overdue taken at clamp_as_of(as_of).
// Throws: "missing_corp"; "invalid_limit"; "invalid_offset"; "invalid_as_of";
// kEnrollmentNotFound when the enrollment is not stored or not visible; the
// store's errors.
std::vector<Value> list_enrollment_requirements(std::string_view corp_id,
                                                std::string_view enrollment_id,
                                                const ListRequirementsOptions& opts = {});

// ---- Forecast --------------------------------------------------------------------

struct ForecastOptions {
  Value horizon_months = 6;
  std::string_view as_known_at = {};
};

// One row per month m in 0..horizon-1, dated add_months(the as_of date, m):
// of the room's "active" enrollments visible at the stamps whose child is
// stored and visible, those no older than age_max_months on that date are
// projected, the others listed as age-outs (ascending ids). Each child is read
// and opened once per call. Writes nothing; no role.
// Throws, in this order: "missing_corp"; kMissingAsOf for an empty or blank
// as_of; "invalid_as_of"; kInvalidForecast for a horizon that is not a JSON
// integer 1..24; kRoomNotFound when the room is not stored or not visible;
// WrongType "invalid_record" for a stored capacity or age bound that is not an
// integer; decrypt_pii's codes and "invalid_date" for a date of birth that
// does not open to a date; the store's errors.
std::vector<Value> forecast_room_capacity(std::string_view corp_id, std::string_view room_id,
                                          std::string_view as_of, const ForecastOptions& opts = {});

}  // namespace tby::enrollment
