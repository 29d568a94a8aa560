// What the attendance operations share among themselves: the tables of other
// areas they read, id patterns, the store reads that guard writes, the wire
// forms, the presence rows, the ratio engine and pickup authorisation. Not
// for other modules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/attendance/attendance.h"
#include "app/cloudhold/cloudhold_read_ahead.h"
#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::attendance::detail {

using FieldList = std::span<const std::string_view>;

// The tables of other areas read here (guardians, links and passes are
// households'; rooms and enrollments enrollment's; sleep episodes care's).
inline constexpr std::string_view CHILDREN_TABLE = "children";
inline constexpr std::string_view ROOMS_TABLE = "rooms";
inline constexpr std::string_view ENROLLMENTS_TABLE = "enrollments";
inline constexpr std::string_view STAFF_TABLE = "staff";
inline constexpr std::string_view SHIFTS_TABLE = "staff_shifts";
inline constexpr std::string_view GUARDIANS_TABLE = "guardians";
inline constexpr std::string_view CUSTODY_TABLE = "custody_links";
inline constexpr std::string_view PASSES_TABLE = "pickup_passes";
inline constexpr std::string_view SLEEP_TABLE = "sleep_episodes";

// "CHD-" / "ROOM-" / "GUARD-" and four or more ASCII digits, the whole text.
bool is_child_id(std::string_view text);
bool is_room_id(std::string_view text);
bool is_guardian_id(std::string_view text);
// Four to eight ASCII digits, the whole text.
bool is_pin(std::string_view text);

// A field of a record as text: the text itself, "" when missing or not text.
std::string text_of(const Value& row, std::string_view field);
// True when the field is exactly the boolean true.
bool is_true(const Value& row, std::string_view field);
// A field read as an integer (an integer, a float cut toward zero, a text of
// an optionally signed decimal integer, a boolean as 0 / 1); 0 for anything
// else, so that a gate reading it fails closed.
std::int64_t int_of(const Value& row, std::string_view field);
// True when the one record is visible at the stamps.
// Throws: InvalidValue "invalid_as_of".
bool visible(const Value& row, std::string_view as_of, std::string_view as_known_at);

// The earlier of the date of `now` and today: the date ages are taken on
// where they decide an admission, so that a stamp cannot age a child into a
// looser band.
std::string admission_age_date(std::string_view now);

// The later of `now` and the server clock: the stamp the children already
// present must be visible at where they decide an admission, so that a
// back-dated stamp cannot leave them out of the ratio count.
std::string admission_count_stamp(std::string_view now);

// ---- store reads ---------------------------------------------------------------

// One record by key, as a gate reads it: consistent, with the transaction's
// staged writes seen. Null when absent. Throws: the store's errors.
Value read_row(std::string_view table, std::string_view corp_id, std::string_view sk);

// One equality condition of a partition read: the field holds this text.
struct Equals {
  std::string_view field;
  std::string_view value;
};

// The corp's rows of `table` (with corp_id and sk) whose every condition
// holds, in key order, the transaction's staged writes laid over, read
// consistently. Throws: the store's errors.
std::vector<Value> rows_where(std::string_view table, std::string_view corp_id,
                              const std::vector<Equals>& where);

// The store query rows_where makes, to be run ahead of it.
cloudhold::TableQuery where_query(std::string_view table, const std::vector<Equals>& where);

// The query of the custody links of a guardian to a child, whatever their
// rights, as the pickup checks read them.
cloudhold::TableQuery links_query(std::string_view child_id, std::string_view guardian_id);

// RuntimeFailure "nested_transaction" when the calling thread has a store
// transaction open: a court-order refusal must commit its safeguarding
// entry on its own, which an outer block would roll back with the rest.
void refuse_inside_transaction();

// ---- wire forms ------------------------------------------------------------------

// The record without corp_id and sk: the present fields of `fields` in that
// order, then any other fields in the order they come.
Value view_of(const Value& row, FieldList fields);
// The attendance view (kAttendanceViewFields) masked for the role.
Value wire_att(const Value& row, std::string_view role);
// The muster as stored, its subjects in kMusterSubjectFields order, then
// unaccounted_count.
Value wire_muster(const Value& row);

// ---- presence rows ---------------------------------------------------------------

// One presence row: the source record's sk, the child or staff id, the
// room, and the source record's created_at (null on a row written without it).
struct Present {
  std::string sk;
  std::string subject_id;
  std::string room_id;
  Value created_at = nullptr;
};

// Who is on site: children checked in (by attendance record) and open shifts,
// each in the key order of its record table.
struct Presence {
  std::vector<Present> children;
  std::vector<Present> staff;

  // The attendance records checked in to the room, as {attendance_id,
  // child_id, room_id} rows in key order.
  std::vector<Value> children_in(std::string_view room_id) const;
  // The number of open shifts in the room.
  std::int64_t staff_in(std::string_view room_id) const;
  // The child's records checked in, in any room.
  std::vector<Present> child_records(std::string_view child_id) const;
};

// The corp's presence as the open transaction sees it. A corp whose rows
// are not complete gets them rebuilt from the attendance and shift records
// (staged in the transaction, with the completion marker), and the result is
// what those records say.
// REQUIRES: a transaction of the corp is open.
// Throws: the store's errors.
Presence read_presence(std::string_view corp_id);

// True once the presence rows carry the marker of a finished rebuild: only
// then do they hold every check-in.
bool presence_complete(const std::vector<Value>& rows);

// The presence as its rows stand, or none while they are not complete (the
// first read_presence of the corp then rebuilds them); one read, nothing
// staged. REQUIRES: a transaction of the corp is open.
// Throws: the store's errors.
std::optional<Presence> stored_presence(std::string_view corp_id);

// Stages the presence row of an attendance record checked in to the room;
// created_at is the record's.
void put_child_presence(std::string_view corp_id, std::string_view attendance_id,
                        std::string_view child_id, std::string_view room_id,
                        const Value& created_at);
// Stages the removal of the presence row `sk`.
void drop_presence(std::string_view corp_id, std::string_view sk);

// ---- ratio engine ----------------------------------------------------------------

struct RatioResult {
  std::optional<std::int64_t> youngest;  // months; nullopt when no child counted
  std::int64_t base = 1;
  std::int64_t effective = 1;
  std::int64_t present_count = 0;
};

struct EngineOptions {
  std::string_view as_known_at = {};
  // The date ages are taken on; "" for the first ten characters of as_of.
  std::string_view age_date = {};
};

// The effective ratio of the room for the present rows (their child_id is
// all that is read; a row whose child record is missing or not visible at
// as_of / as_known_at counts nowhere) and the entering child (null for none,
// counted without a visibility test). Nap mode applies only when asked, the
// room has a nap ratio, the youngest is 12 months or more and every counted
// child is asleep in this room; only then are sleep episodes read.
// Throws: decrypt_pii's codes, InvalidValue "invalid_date", "invalid_as_of";
// the store's errors.
RatioResult effective_ratio(std::string_view corp_id, const Value& room,
                            const std::vector<Value>& present_rows, bool is_nap_mode,
                            std::string_view as_of, const Value& extra_child = nullptr,
                            const EngineOptions& opts = {});

// The staff the counted children need: 0 for none, else the ceiling of
// present_count / effective.
std::int64_t required_staff(const RatioResult& ratio);

// The child's age in whole months on `date` (YYYY-MM-DD), from its sealed
// date of birth. Throws: decrypt_pii's codes, InvalidValue "invalid_date".
std::int64_t age_of(std::string_view corp_id, const Value& child, std::string_view date);

// ---- pickup authorisation --------------------------------------------------------

// The court-order refusal of a hand-over, carrying the child and the guardian
// whose link bears the order (for a pass, its issuer) out of the refused
// transaction. Code "pickup_restricted_court_order".
class RestrictedPickupError : public InvalidValue {
 public:
  RestrictedPickupError(std::string child_id, std::string guardian_id)
      : InvalidValue(std::string(kPickupRestrictedCourtOrder)),
        child_id_(std::move(child_id)),
        guardian_id_(std::move(guardian_id)) {}
  const std::string& child_id() const { return child_id_; }
  const std::string& guardian_id() const { return guardian_id_; }

 private:
  std::string child_id_;
  std::string guardian_id_;
};

// Nothing when the hand-over of the child is authorised: by the pass with
// this code (a non-empty code decides alone), else by the guardian and PIN.
// A pass is expired when as_of or the server's clock is past its expiry.
// Throws: "invalid_pickup_pass"; "pickup_pass_expired"; NotFound
// "guardian_not_found"; "pickup_not_authorized"; "invalid_pickup_pin";
// RestrictedPickupError; the store's errors.
void verify_pickup_credentials(std::string_view corp_id, std::string_view child_id,
                               std::string_view guardian_id, std::string_view pickup_pin,
                               std::string_view pass_code, std::string_view as_of);

// Nothing when the guardian holds an unrestricted pickup right for the child.
// Throws: "pickup_not_authorized"; RestrictedPickupError; the store's errors.
void check_guardian_links(std::string_view corp_id, std::string_view child_id,
                          std::string_view guardian_id);

// True when the acting member of staff may not approve this hand-over: its
// linked guardian holds a link to the child and the hand-over names no
// guardian or that one. Throws: the store's errors.
bool coi_blocked(std::string_view corp_id, std::string_view child_id,
                 std::string_view actor_staff_id, std::string_view guardian_id);

// Stages the child's active pass with this code as used at as_of; nothing
// for an empty code or no such pass. Throws: the store's errors.
void consume_pass_if_used(std::string_view corp_id, std::string_view child_id,
                          std::string_view pass_code, std::string_view as_of);

// Commits the safeguarding entry of a refused restricted hand-over, in a
// transaction of its own. REQUIRES: no transaction open.
// Throws: the store's errors.
void record_restricted_pickup(std::string_view corp_id, const RestrictedPickupError& refusal,
                              std::string_view role, std::string_view as_of);

// Runs `hand_over` (which opens its own transaction) and turns a court-order
// refusal leaving it into the safeguarding entry, then InvalidValue
// "pickup_restricted_court_order" with the refusal as its cause.
template <class F>
auto refusing_restricted(std::string_view corp_id, std::string_view role, std::string_view as_of,
                         F&& hand_over) -> decltype(hand_over()) {
  std::exception_ptr refused;
  try {
    return hand_over();
  } catch (const RestrictedPickupError& refusal) {
    refused = std::current_exception();
    record_restricted_pickup(corp_id, refusal, role, as_of);
  }
  throw invalid_value(kPickupRestrictedCourtOrder, refused);
}

}  // namespace tby::attendance::detail
