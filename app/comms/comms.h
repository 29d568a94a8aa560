// Comms: short notes about one child between the corp's staff and a guardian
// of the child's household, and the daily care digest of one child.
//
// Message (table "messages", sk = message_id), fields in this order
// (rowshape::kMessageFields, which the demo seed writes too):
//   message_id    "MSG-" + the corp's next "MSG" counter value ("MSG-0001")
//   child_id      "CHD-" id of a stored child
//   household_id  "HH-" id of a stored household holding a link of the child
//   guardian_id   the named guardian; else the sender for a guardian sender;
//                 else ""
//   sender_kind   "staff" or "guardian"
//   sender_id     one word of 2 to 24 characters (a label, checked for form)
//   body          1 to 2000 characters, as given
//   created_at    canonical stamp of the operation's point in time
// Written once, never changed. The message view (kMessageViewFields) is the
// record without corp_id and sk, in that order; messages are not masked by
// role.
//
// Digest: a map of kDigestKeys, in that order; every list entry is a stored
// record in its declared field order without corp_id and sk. Attendance
// entries never carry the check-in credentials (pickup_pin, pass_code,
// pass_code_hash).
//
// A send runs in one store transaction of the corp with one audit entry
// ("message", the id, the caller's role, "send", {household_id}), published
// as an event after the commit. Every check runs before the transaction, so
// a refusal writes nothing. The listing and the digest only read.
//
// Error codes: PermissionDenied "missing_corp", "missing_role",
// "invalid_role" (tenants), "guardian_access_denied"; InvalidValue
// "invalid_as_of", "invalid_limit", "invalid_offset" (rowshape),
// "invalid_message", "child_erased"; NotFound "child_not_found"; the store's
// StoreUnavailable and StoreConflict.
//
// Thread-safe: no state of its own; sends serialise on the corp's lock.
#pragma once

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rowshape/rowshape_records_comms.h"
#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::comms {

inline constexpr std::string_view MESSAGES_TABLE = "messages";
inline constexpr std::string_view MESSAGE_PREFIX = "MSG";

inline constexpr std::string_view SENDER_STAFF = "staff";
inline constexpr std::string_view SENDER_GUARDIAN = "guardian";
inline constexpr std::array<std::string_view, 2> SENDER_KINDS = {SENDER_STAFF, SENDER_GUARDIAN};

inline constexpr std::size_t MAX_BODY = 2000;

inline constexpr std::string_view kInvalidMessage = "invalid_message";
inline constexpr std::string_view kChildErased = "child_erased";
inline constexpr std::string_view kChildNotFound = "child_not_found";
inline constexpr std::string_view kGuardianAccessDenied = "guardian_access_denied";

inline InvalidValue invalid_message(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kInvalidMessage), std::move(cause));
}
inline InvalidValue child_erased() { return InvalidValue(std::string(kChildErased)); }
inline NotFound child_not_found() { return NotFound(std::string(kChildNotFound)); }
inline PermissionDenied guardian_access_denied() {
  return PermissionDenied(std::string(kGuardianAccessDenied));
}

// The message view's members in order: the record's own fields.
inline constexpr const auto& kMessageViewFields = rowshape::kMessageFields;

// The digest's keys in order.
inline constexpr std::array<std::string_view, 8> kDigestKeys = {
    "child_id",       "service_date", "attendance", "care_events",
    "breastmilk",     "sleep_episodes", "meals",    "observations"};

// The members an attendance entry of the digest never carries.
inline constexpr std::array<std::string_view, 3> kDigestDroppedAttendanceFields = {
    "pickup_pin", "pass_code", "pass_code_hash"};

// The record without corp_id and sk, its fields in kMessageViewFields order
// (then any other member in the row's own order).
Value message_view(const Value& record);

// True when a custody link lets its guardian take part in the child's
// messages and daily notes: its restriction_kind is not "court_order" and
// its education_view is the boolean true.
bool guardian_link_qualifies(const Value& link);

// Body-fed values are Values, checked by the operation (null: absent).
// Stamps are texts, "" for not given.
struct SendOptions {
  Value guardian_id = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Stores a message about the child for the household and returns its view.
// The child, household and links are read as stored, whatever the stamps,
// so that no stamp hides a court order or an erasure.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of" (as_of, a non-empty as_known_at); "invalid_message" for a
// child id or household id not one word of the entity pattern; then, after
// reading: "invalid_message" for a missing child or household;
// "child_erased" for a crypto-shredded child; "invalid_message" when no link
// of the child is in the household; "invalid_message" for a sender kind not
// in SENDER_KINDS, a sender id not one word of 2 to 24 characters, a body
// not text of 1 to MAX_BODY characters, a guardian id not one word of at
// most 20 characters; "guardian_access_denied" for a guardian sender when
// the sender or the named guardian has no qualifying link
// (guardian_link_qualifies) in the household, and for a staff sender naming
// a guardian whose link there is court-ordered; the store's errors (the
// transaction is discarded).
Value send_message(std::string_view corp_id, const Value& child_id, const Value& household_id,
                   const Value& sender_kind, const Value& sender_id, const Value& body,
                   const SendOptions& opts = {});

// Query-fed values: texts, "" for no filter.
struct ListOptions {
  std::string_view child_id = {};      // exact
  std::string_view household_id = {};  // exact
  std::string_view sender_kind = {};   // stripped, then "staff" or "guardian"
  Value limit = 200;                   // null: every message from the offset
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The corp's messages visible at the stamps, filtered, newest first by
// (created_at, message_id), sliced to the page, each as message_view; []
// when child_id or household_id is white space only.
// Throws, in this order: "missing_corp"; "invalid_limit"; "invalid_offset";
// "invalid_message" for a sender kind other than the two after stripping
// (nothing is read then); "invalid_as_of"; the store's errors.
std::vector<Value> list_messages(std::string_view corp_id, const ListOptions& opts = {});

struct DigestOptions {
  Value service_date = "";  // "" the UTC date of the point in time; else YYYY-MM-DD
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The child's day (kDigestKeys): attendance by checked_in_at, care events,
// breast milk, sleep episodes and guardian-visible observations by the date
// part of created_at, meals by service_date; each list in the store's order
// and narrowed to the records visible at the stamps. An observation's
// media_doc_ids and visible_media_doc_ids hold the listed documents that are
// stored, visible and whose tagged children (else the document's own child)
// all have active media consent; media_redacted says whether any was
// dropped. Not masked by role; the child's erasure status is not consulted.
// Throws, in this order: "missing_corp"; "invalid_as_of"; "child_not_found"
// for a child not stored or not visible at the stamps; "invalid_message"
// for a service date that is not text, not YYYY-MM-DD or not a real date;
// the store's errors.
Value daily_care_digest(std::string_view corp_id, std::string_view child_id,
                        const DigestOptions& opts = {});

}  // namespace tby::comms
