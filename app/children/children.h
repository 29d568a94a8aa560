// Children: one record per child of a corp with sealed names and date of
// birth, the keyed dedupe index that makes registration idempotent, reads at
// a point in time, the list, legal hold and medical exclusion.
//
// Child record (table "children", sk = child_id), fields in this order
// (rowshape::kChildFields, which the demo seed writes too):
//   child_id          "CHD-" + the corp's next "CHD" counter value ("CHD-0001")
//   first_name, last_name, dob
//                     sealed fields (cloudhold::encrypt_pii); aad = corp "|children|"
//                     child_id "|" field name (field_aad); dob opens to YYYY-MM-DD
//   dedupe_hash       the record's own index key (64 lower-case hex digits)
//   subject_ref       random UUID4 text;  party_ref  "pty-" + 24 hex digits
//   gestational_weeks integer 22..44
//   primary_language  one word of 2 to 8 characters
//   medical_notes     at most 400 characters, as given
//   excluded_until    canonical timestamp, or "" for no exclusion
//   erasure_status    "active", "restricted" or "crypto_shredded" (missing or ""
//                     counts as "active")
//   legal_hold        boolean (missing counts as false)
//   created_at, updated_at   canonical timestamps of the operation's point in time
// Only child_id, the sealed fields, gestational_weeks, created_at and
// updated_at are sure to be present; readers default the others.
//
// Dedupe entry (table "child_dedupe", sk = dedupe token): {child_id,
// created_at} (rowshape::kChildDedupeFields). Token:
// cloudhold::hmac_token(corp, "child_dedupe", lower(first) "|" lower(last)
// "|" dob), full Unicode lower-case mapping.
// An entry naming a child record that no longer exists is re-pointed at the
// next child registered under it.
//
// Child view (what every operation here returns), 17 fields in this order
// (kChildViewFields): child_id, first_name, last_name, dob (opened),
// subject_ref, party_ref, gestational_weeks, age_months, age_band,
// primary_language ("en" when missing), medical_notes, excluded_until,
// is_medically_excluded (now < excluded_until as canonical texts),
// erasure_status, legal_hold, created_at, updated_at; then masked for the
// role by validation::mask_pii_row. Ages and the exclusion flag are taken at
// the operation's point in time.
//
// Every write runs in one store transaction of its corp together with its
// audit entry (entity type "child"; actions "create", "legal_hold",
// "medical_exclusion_set", "medical_exclusion_cleared"), whose domain event
// is published after the commit. Operations check the corp and go on with
// corp_id as passed.
//
// Error codes: PermissionDenied "missing_corp", "missing_role",
// "invalid_role", "insufficient_role" (tenants); InvalidValue "invalid_as_of",
// "invalid_limit", "invalid_offset" (rowshape), and decrypt_pii's codes for a
// sealed field that does not open; this module's own, named below:
// InvalidValue "invalid_child", "child_erased"; NotFound "child_not_found";
// WrongType "invalid_record" for a stored record whose gestational_weeks is
// missing or not a number; the store's StoreUnavailable and StoreConflict.
//
// Thread-safe: no state of its own; writes serialise on the corp's lock.
#pragma once

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rowshape/rowshape_records_children.h"
#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::children {

inline constexpr std::string_view kInvalidChild = "invalid_child";
inline constexpr std::string_view kChildErased = "child_erased";
inline constexpr std::string_view kChildNotFound = "child_not_found";
inline constexpr std::string_view kInvalidRecord = "invalid_record";

inline InvalidValue invalid_child(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kInvalidChild), std::move(cause));
}
inline InvalidValue child_erased() { return InvalidValue(std::string(kChildErased)); }
inline NotFound child_not_found() { return NotFound(std::string(kChildNotFound)); }
inline WrongType invalid_record() { return WrongType(std::string(kInvalidRecord)); }

// The view's members in order.
inline constexpr std::array<std::string_view, 17> kChildViewFields = {
    "child_id",       "first_name",       "last_name",     "dob",
    "subject_ref",    "party_ref",        "gestational_weeks", "age_months",
    "age_band",       "primary_language", "medical_notes", "excluded_until",
    "is_medically_excluded", "erasure_status", "legal_hold", "created_at",
    "updated_at"};

inline constexpr std::string_view CHILDREN_TABLE = "children";
inline constexpr std::string_view CHILD_DEDUPE_TABLE = "child_dedupe";
inline constexpr std::string_view CHILD_PREFIX = "CHD";
inline constexpr std::string_view ERASURE_ACTIVE = "active";
inline constexpr std::string_view ERASURE_RESTRICTED = "restricted";
inline constexpr std::string_view ERASURE_SHREDDED = "crypto_shredded";

// Body-fed values are Values, checked by the operation: null stands for a
// value that is absent. Stamps are texts, "" for not given.
struct RegisterOptions {
  Value gestational_weeks = 40;
  Value primary_language = "en";
  Value medical_notes = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// The view of the new child, or of the child already registered under the
// same names (any letter case) and date of birth, whose stored values win
// over this request's (nothing is written then, whatever its erasure status
// or visibility at as_of). The new child is dated clamp_as_of(as_of).
// Throws, in this order and before anything is read: "missing_corp";
// "missing_role" / "invalid_role"; "invalid_as_of" (as_of, a non-empty
// as_known_at); "invalid_child" for a name that is not one word of 1 to 80
// characters, a dob not YYYY-MM-DD, not a calendar date or after the date of
// the point in time, weeks not a JSON integer 22..44, a language not one word
// of 2 to 8 characters, notes over 400 characters. Then the key ring's and
// the store's errors (the transaction is discarded) and decrypt_pii's codes
// for a registered child that does not open.
Value register_child(std::string_view corp_id, const Value& first_name, const Value& last_name,
                     const Value& dob, const RegisterOptions& opts = {});

struct ReadOptions {
  std::string_view actor_role = "owner";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The stored record as it is (corp_id and sk included, sealed fields sealed),
// or null when none. Checks no corp and no role, applies no point in time;
// inside an open transaction it sees that transaction's staged writes.
// Throws: the store's errors.
Value get_child_raw(std::string_view corp_id, std::string_view child_id);

// The stored record (as get_child_raw) of a child that may still be changed:
// one that exists and is not crypto-shredded, whatever its created_at. For
// the writes of other modules that name a child.
// Throws: NotFound "child_not_found"; InvalidValue "child_erased"; the
// store's errors.
Value get_changeable_child(std::string_view corp_id, std::string_view child_id);

// The masked view of the child at the point in time, or an empty map when it
// is not stored or its created_at is later than the earlier non-empty stamp.
// Throws: "missing_corp"; "missing_role" / "invalid_role"; "invalid_as_of";
// decrypt_pii's codes; the store's errors.
Value get_child(std::string_view corp_id, std::string_view child_id, const ReadOptions& opts = {});

struct ListOptions {
  std::string_view last_name = {};       // substring of the opened name, any case
  std::string_view erasure_status = {};  // exact; missing status counts as "active"
  Value legal_hold = nullptr;            // null: no filter; else a strict boolean
  Value limit = 200;                     // null: no limit; else 1..500
  Value offset = 0;
  std::string_view actor_role = "owner";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The corp's children visible at the stamps, newest first by (created_at,
// child_id) with a missing or unreadable created_at last, as masked views,
// filtered and cut to the page. An empty filter text is no filter; one of
// white space only gives an empty list.
// Throws: "missing_corp"; "missing_role" / "invalid_role"; "invalid_limit";
// "invalid_offset"; "invalid_as_of"; then, after the corp's records are read,
// "invalid_child" for a legal_hold that is not a boolean; decrypt_pii's codes
// (the whole list fails); the store's errors.
std::vector<Value> list_children(std::string_view corp_id, const ListOptions& opts = {});

struct LegalHoldOptions {
  Value reason = "";  // kept only in the audit entry
  std::string_view actor_role = "owner";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// Sets or clears the legal hold and returns the view. Asking for the current
// value writes nothing (no audit entry, updated_at kept, the reason lost).
// The change is dated clamp_as_of(as_of); the point in time does not hide
// the child.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" unless owner or director; "invalid_child" for a
// legal_hold that is not a boolean or a reason over 240 characters;
// "invalid_as_of"; "child_not_found"; "child_erased" for a crypto-shredded
// child; the store's errors.
Value set_child_legal_hold(std::string_view corp_id, std::string_view child_id,
                           const Value& legal_hold, const LegalHoldOptions& opts = {});

struct ExclusionOptions {
  std::string_view as_of = {};
  std::string_view actor_role = "owner";
  bool write_audit = true;
};

// Sets the end of the medical exclusion (a timestamp stored in canonical UTC
// form) or, for null or "", clears it, and returns the view. Every call
// rewrites the record with a new updated_at, also when nothing changes.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" for a viewer; "invalid_as_of" for as_of or an
// excluded_until that is not text or not a timestamp; "child_not_found";
// "child_erased"; the store's errors.
Value set_child_excluded_until(std::string_view corp_id, std::string_view child_id,
                               const Value& excluded_until, const ExclusionOptions& opts = {});

// The associated data of a child's sealed field: corp "|children|" child_id
// "|" field, e.g. "alpha-corp|children|CHD-0001|dob".
std::string field_aad(std::string_view corp_id, std::string_view child_id,
                      std::string_view field);

// The opened text of a sealed field (first_name, last_name or dob) of a
// stored child record. Throws: decrypt_pii's codes (a missing or non-text
// field is "invalid_ciphertext"); the key ring's errors.
std::string open_child_field(std::string_view corp_id, const Value& record,
                             std::string_view field);

// The dedupe token of the accepted names and date of birth.
// Throws: the key ring's errors.
std::string dedupe_token(std::string_view corp_id, std::string_view first_name,
                         std::string_view last_name, std::string_view dob);

}  // namespace tby::children
