// Care log: the small events of a child's day, the breast-milk inventory with
// its storage-mode expiry and barcodes, and safe-sleep episodes with their
// timed checks.
//
// Care event (table "care_events", sk = care_id; rowshape::kCareEventFields):
//   care_id      "CARE-" + the corp's next "CARE" counter value
//   child_id     the checked child id
//   room_id      a free reference: one word of at most 20 characters or "";
//                never looked up
//   care_kind    one of kCareKinds
//   details      at most 240 characters; a bottle feed reads "barcode BMK-…"
//   quantity_ml  integer 0..1000; a bottle feed carries the bottle's volume
//   created_at   the operation's point in time (no updated_at)
//
// Bottle (table "breastmilk", sk = bottle_id; kBottleFields, which is
// rowshape::kBreastmilkFields with discarded_at after served_at: the demo
// seed's rows lack that field, this module writes it):
//   bottle_id    "MILK-" + the corp's next "MILK" counter value
//   barcode      "BMK-" + the number part of bottle_id (MILK-12345: BMK-12345)
//   child_id, volume_ml (1..500), storage_mode (one of kStorageModes)
//   pumped_at    canonical text of rowshape::parse_ir_timestamp ("2026-01-10T"
//                is midnight; a bare date is refused)
//   expires_at   expiry_of(pumped_at, storage_mode)
//   status       "stored", then "served" or "discarded" (both final)
//   served_at, discarded_at   "" until that action, then its time
//   staff_id     the receiver, or ""; after a serve or discard the staff id
//                given to it ("" through the API)
//   created_at, updated_at
//
// Sleep episode (table "sleep_episodes", sk = sleep_id;
// rowshape::kSleepEpisodeFields):
//   sleep_id, child_id, room_id ("ROOM-" id), position (kPositions)
//   status         "sleeping", then "awake" (final)
//   last_check_at  the latest check's time; the start time before the first
//   check_count    entries in checks (0 at start)
//   checks         list of {check_ts, breathing_normal, position_ok,
//                  staff_id} (kSleepCheckFields), in the order logged, never
//                  earlier than the one before or than the start
//   staff_id       who put the child down ("" through the API)
//   ended_at       "" while sleeping; the end time once awake
//   created_at, updated_at
// At most one episode of a child is "sleeping".
//
// Views: a stored record without corp_id and sk, its fields in the declared
// order (then any others it holds). A bottle adds is_expired: status "stored"
// and now strictly after expires_at (instants; compared as texts when either
// does not read). An episode shows check_count as an integer (the length of
// checks when the record has none) and adds check_overdue: status "sleeping"
// and now more than 900 s after a non-empty last_check_at (a last check that
// does not read counts as long ago). Nothing is masked.
//
// Every write runs in one store transaction of its corp with exactly one
// audit entry, whose domain event the store publishes after the commit:
// ("care_event", "create") {child_id}; ("breastmilk", "receive" | "served" |
// "discarded") {child_id}; ("sleep", "start") {child_id, position},
// ("sleep", "check") {check_ts}, ("sleep", "end") {sleep_id}. A serve also
// writes the bottle-feed care event on the shared "CARE" counter, without an
// audit entry of its own. No operation checks a role: the route table gates
// them, and the role goes to the audit entry only. Operations check the corp
// and go on with corp_id as passed.
//
// Stamps cannot lift a gate: a bottle is too old to serve when the request's
// now or the server clock is past expires_at; pumped_at may not be later than
// the earlier of the two; the infant rule takes the age on the earlier of the
// stamp's date and today; a sleep start or check more than
// clock_allowance_seconds() ahead of the server clock is refused.
//
// Error codes: PermissionDenied "missing_corp", "missing_role",
// "invalid_role" (tenants); InvalidValue "invalid_as_of", "invalid_limit",
// "invalid_offset" (rowshape); decrypt_pii's codes for a date of birth that
// does not open; this module's own, named below; the store's
// StoreUnavailable and StoreConflict.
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

#include "app/rowshape/rowshape_records_care.h"
#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::care {

inline constexpr std::string_view kInvalidCareEvent = "invalid_care_event";
inline constexpr std::string_view kInvalidBreastmilk = "invalid_breastmilk";
inline constexpr std::string_view kInvalidSleep = "invalid_sleep";
inline constexpr std::string_view kChildErased = "child_erased";
inline constexpr std::string_view kWrongChildBreastmilk = "wrong_child_breastmilk";
inline constexpr std::string_view kBreastmilkExpired = "breastmilk_expired";
inline constexpr std::string_view kUnsafeSleepPosition = "unsafe_sleep_position";
inline constexpr std::string_view kSleepBackfillRejected = "sleep_backfill_rejected";
inline constexpr std::string_view kChildNotFound = "child_not_found";
inline constexpr std::string_view kRoomNotFound = "room_not_found";
inline constexpr std::string_view kStaffNotFound = "staff_not_found";
inline constexpr std::string_view kBreastmilkNotFound = "breastmilk_not_found";
inline constexpr std::string_view kSleepNotFound = "sleep_not_found";

inline InvalidValue invalid(std::string_view code, std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(code), std::move(cause));
}
inline NotFound not_found(std::string_view code) { return NotFound(std::string(code)); }

inline constexpr std::string_view CARE_EVENTS_TABLE = "care_events";
inline constexpr std::string_view BREASTMILK_TABLE = "breastmilk";
inline constexpr std::string_view SLEEP_EPISODES_TABLE = "sleep_episodes";
inline constexpr std::string_view CARE_PREFIX = "CARE";
inline constexpr std::string_view MILK_PREFIX = "MILK";
inline constexpr std::string_view SLEEP_PREFIX = "SLP";

inline constexpr std::array<std::string_view, 9> kCareKinds = {
    "diaper_wet",    "diaper_dry",    "diaper_bm", "bottle",  "solid_meal",
    "potty_attempt", "potty_success", "mood",      "activity"};
inline constexpr std::array<std::string_view, 4> kStorageModes = {"fresh_room", "refrigerated",
                                                                  "thawed", "frozen"};
inline constexpr std::array<std::string_view, 3> kPositions = {"back", "side", "stomach"};

inline constexpr std::string_view BOTTLE_STORED = "stored";
inline constexpr std::string_view BOTTLE_SERVED = "served";
inline constexpr std::string_view BOTTLE_DISCARDED = "discarded";
inline constexpr std::string_view SLEEP_SLEEPING = "sleeping";
inline constexpr std::string_view SLEEP_AWAKE = "awake";

// The bottle as this module writes it.
inline constexpr std::array<std::string_view, 13> kBottleFields = {
    "bottle_id",  "barcode", "child_id",  "volume_ml",    "storage_mode", "pumped_at", "expires_at",
    "status",     "served_at", "discarded_at", "staff_id", "created_at",   "updated_at"};
// One entry of an episode's checks.
inline constexpr std::array<std::string_view, 4> kSleepCheckFields = {
    "check_ts", "breathing_normal", "position_ok", "staff_id"};

inline constexpr std::int64_t kInfantMonths = 12;
inline constexpr std::int64_t kCheckWindowSeconds = 300;
inline constexpr std::int64_t kOverdueSeconds = 900;
inline constexpr std::size_t kStaffIdMaxLen = 20;
inline constexpr std::size_t kRoomRefMaxLen = 20;
inline constexpr std::size_t kDetailsMaxLen = 240;

// How far ahead of the server clock a sleep start or check may be stamped, for
// client clocks that run fast: SLEEP_CLOCK_ALLOWANCE_SECONDS (ASCII digits,
// read at each call), else 60.
inline constexpr std::string_view kClockAllowanceVar = "SLEEP_CLOCK_ALLOWANCE_SECONDS";
inline constexpr std::int64_t kDefaultClockAllowanceSeconds = 60;
std::int64_t clock_allowance_seconds();

// ---- care events -------------------------------------------------------------

// Body-fed values are Values, checked by the operation. Stamps are texts, ""
// for not given.
struct CareEventOptions {
  Value details = "";
  Value quantity_ml = 0;
  Value room_id = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// The view of the new care event.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_care_event" for a child id that is not "CHD-" and four or more
// digits; "child_not_found"; "child_erased" (crypto-shredded); "invalid_as_of"
// (as_of, a non-empty as_known_at); "invalid_care_event" for a kind not in
// kCareKinds, a quantity not a JSON integer 0..1000, details over 240
// characters, a room reference not one word of at most 20; the store's errors.
Value log_care_event(std::string_view corp_id, const Value& child_id, const Value& care_kind,
                     const CareEventOptions& opts = {});

// Filters are exact; "" is no filter and white space only gives an empty list.
struct CareListOptions {
  std::string_view child_id = {};
  std::string_view care_kind = {};
  Value limit = 200;  // null: no limit
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The corp's care events created no later than the earlier stamp, newest
// first by (created_at, care_id), a missing or unreadable created_at last,
// cut to the page.
// Throws: "missing_corp"; "invalid_limit"; "invalid_offset"; "invalid_as_of";
// the store's errors.
std::vector<Value> list_care_events(std::string_view corp_id, const CareListOptions& opts = {});

// ---- breast milk -------------------------------------------------------------

struct ReceiveOptions {
  Value received_by_staff_id = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// The view of the new bottle (stored; expired already when pumped long ago).
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_breastmilk" for a bad child id; "child_not_found";
// "child_erased"; "invalid_as_of"; "invalid_breastmilk" for a volume not a
// JSON integer 1..500 (null included), a storage mode not in kStorageModes
// (exact case), a staff id not one word of at most 20; "staff_not_found";
// "invalid_breastmilk" for a pumped_at that does not read (cause kept) or is
// later than the earlier of now and the server clock; the store's errors.
Value receive_breastmilk(std::string_view corp_id, const Value& child_id, const Value& volume_ml,
                         const Value& storage_mode, const Value& pumped_at,
                         const ReceiveOptions& opts = {});

struct ServeOptions {
  Value action = "served";  // or "discarded"
  Value staff_id = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Serves the bottle to its child (writing the bottle-feed care event) or
// discards it, and returns its view (is_expired false). A shredded child's
// bottle may be served and discarded.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_breastmilk" for a bad child id; "child_not_found";
// "invalid_as_of"; "invalid_breastmilk" for an action other than "served" /
// "discarded"; "invalid_breastmilk" for a bad staff id; "staff_not_found";
// then in the transaction: "breastmilk_not_found"; "invalid_breastmilk"
// unless "stored"; "wrong_child_breastmilk"; "invalid_breastmilk" for a now
// before the bottle's created_at; for a serve, "breastmilk_expired" when now
// or the server clock is after expires_at; the store's errors.
Value serve_breastmilk(std::string_view corp_id, std::string_view bottle_id,
                       const Value& child_id, const ServeOptions& opts = {});

struct MilkListOptions {
  std::string_view child_id = {};
  std::string_view storage_mode = {};
  Value limit = 200;
  Value offset = 0;
  std::string_view as_of = {};  // also the time is_expired is judged at
  std::string_view as_known_at = {};
};

// The corp's bottles as list_care_events lists events, newest first by
// (created_at, bottle_id), as views judged at clamp_as_of(as_of).
// Throws: "missing_corp"; "invalid_limit"; "invalid_offset"; "invalid_as_of";
// the store's errors.
std::vector<Value> list_breastmilk(std::string_view corp_id, const MilkListOptions& opts = {});

// The expiry of milk pumped at `pumped_at` (a canonical stamp) kept in
// `storage_mode`: 4 hours (fresh_room), 96 (refrigerated), 24 (thawed), or
// for frozen the same clock text 180 calendar days later.
// Throws: InvalidValue "invalid_breastmilk" for an unknown mode;
// rowshape's date and time errors for a pumped_at that does not read.
std::string expiry_of(std::string_view pumped_at, std::string_view storage_mode);

// ---- safe sleep --------------------------------------------------------------

struct StartOptions {
  Value position = "back";
  Value staff_id = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Puts the child down to sleep and returns the episode's view.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_sleep" for a child id or room id of the wrong form;
// "child_not_found"; "child_erased"; "room_not_found"; "invalid_sleep" for a
// position not in kPositions; "invalid_sleep" for a bad staff id;
// "staff_not_found"; "invalid_as_of"; "invalid_sleep" for a now further
// ahead of the server clock than the allowance; decrypt_pii's codes;
// "unsafe_sleep_position" for a child under 12 months not on the back; in
// the transaction "invalid_sleep" when the child has a "sleeping" episode;
// the store's errors.
Value start_sleep_episode(std::string_view corp_id, const Value& child_id, const Value& room_id,
                          const StartOptions& opts = {});

struct CheckOptions {
  Value breathing_normal = true;
  Value position_ok = true;
  Value staff_id = "";
  Value check_ts = "";  // "": the operation's now
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Appends one check to a sleeping episode and returns its view.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of"; "invalid_sleep" for a check_ts that is not text or does
// not read (white space included), a flag that is not a JSON boolean, a bad
// staff id; "staff_not_found"; then in the transaction: "sleep_not_found";
// "invalid_sleep" unless "sleeping"; "sleep_backfill_rejected" for a check
// time after now, further ahead of the server clock than the allowance, more
// than 300 s before now, or before last_check_at; the store's errors.
Value log_sleep_check(std::string_view corp_id, std::string_view sleep_id,
                      const CheckOptions& opts = {});

struct EndOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Ends a sleeping episode and returns its view.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of"; then in the transaction: "sleep_not_found";
// "invalid_sleep" unless "sleeping", and for a now before the episode's
// created_at or last_check_at; the store's errors.
Value end_sleep_episode(std::string_view corp_id, std::string_view sleep_id,
                        const EndOptions& opts = {});

struct SleepListOptions {
  std::string_view child_id = {};
  std::string_view room_id = {};
  std::string_view position = {};
  Value limit = 200;
  Value offset = 0;
  std::string_view as_of = {};  // also the time check_overdue is judged at
  std::string_view as_known_at = {};
};

// The corp's episodes as list_care_events lists events, newest first by
// (created_at, sleep_id), as views judged at clamp_as_of(as_of).
// Throws: "missing_corp"; "invalid_limit"; "invalid_offset"; "invalid_as_of";
// the store's errors.
std::vector<Value> list_sleep_episodes(std::string_view corp_id,
                                       const SleepListOptions& opts = {});

}  // namespace tby::care
