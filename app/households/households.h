// Households, guardians, custody links, media consent and delegate pickup
// passes of a corp.
//
// Household (table "households", sk = household_id), fields in
// rowshape::kHouseholdFields order: household_id "HH-" + the corp's next "HH"
// value; name 2..120 code points; street_address at most 200 ("" when not
// given); open_balance_cents 0, never maintained; created_at = updated_at.
// Created and deleted, never changed. Every read returns the projection
// (project_household).
//
// Guardian (table "guardians", sk = guardian_id), rowshape::kGuardianFields
// order: guardian_id "GUARD-" + next "GUARD"; household_id (or ""); first_name,
// last_name, email, pickup_pin sealed (cloudhold::encrypt_pii, aad corp
// "|guardians|" id "|" field); email_hash = hmac_token(corp,
// "guardian_email", lower(email)); pickup_pin_hash = hmac_token(corp,
// "guardian_pin", pin); phone plain; access_key_hash = scrypt hash of the
// portal access key; access_key_lookup = hmac_token(corp, "access_key", key);
// created_at = updated_at. The key itself is never stored; the PIN is never
// opened or returned. Only household deletion changes a guardian (household_id
// and updated_at).
// E-mail index (table "guardian_dedupe", sk = email_hash) and key index
// (table "guardian_key_index", sk = access_key_lookup): {guardian_id,
// created_at} (rowshape::kGuardianDedupeFields, kGuardianKeyIndexFields).
// An e-mail entry naming a missing guardian is re-pointed at the next
// guardian registered under it.
//
// Custody link (table "custody_links", sk = custody_id, index on child_id),
// rowshape::kCustodyLinkFields order: custody_id "CUST-" + next "CUST";
// child_id, guardian_id, household_id (the triple: one link each, never changed);
// relationship (RELATIONSHIPS); the six rights of RIGHTS (booleans);
// restriction_kind (RESTRICTIONS); restriction_expires_at ("", a date, or a
// canonical timestamp; it lifts nothing); court_document_id ("" or one word
// of at most 20); created_at; updated_at.
//
// Pickup pass (table "pickup_passes", sk = pass_id), rowshape::kPickupPassFields
// order: pass_id "PASS-" + next "PASS"; child_id; issued_by_guardian_id;
// delegate_name 2..100; pass_code_hash = hmac_token(corp, "pass_code", code);
// expires_at canonical; status "active" -> "revoked" (here) or "used" (by
// attendance); used_at, cancelled_at, cancel_reason ("" until set);
// created_at; updated_at. No two active passes of a child share a code.
//
// Views, members in this order:
//   household projection  the stored fields (rowshape::kHouseholdFields
//       first, then any others by name; corp_id and sk dropped; household_id always), then
//       guardian_ids, child_ids, member_count; open_balance_cents computed;
//   guardian   kGuardianViewFields, first/last name and e-mail opened,
//       access_key only in the reply of a new registration, then masked for
//       the role (validation::mask_pii_row: a viewer sees email and phone as
//       "***");
//   custody    kCustodyViewFields: the link's fields, rights as booleans,
//       then effective_pickup_right (pickup right and no restriction);
//   pass       kPassViewFields, is_expired judged at the operation's time.
// Households, links and passes are not masked. No view, audit entry or event
// carries a PIN, code, token or hash.
//
// Ids given to these operations are the prefix, "-" and four or more ASCII
// digits (lanechart::is_entity_id). Timestamps: "" stands for a stamp not
// given. Reads and lists show records created at or before the earlier given
// stamp; writers date their records clamp_as_of(as_of).
//
// Every write runs in one store transaction of its corp with exactly one
// audit entry, whose domain event (entity type "." action) is published after
// the commit: ("household", "create" | "delete"), ("guardian", "create"),
// ("custody", "create" | "update" | "court_order_override" |
// "media_consent_revoked"), ("pickup_pass", "create" | "revoke"). A refusal
// writes nothing. Replays (a known e-mail, an unchanged link) write nothing.
//
// Thread-safe: no state of its own; writers of a corp serialise on its lock.
#pragma once

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rowshape/rowshape_records_families.h"
#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::households {

inline constexpr std::string_view HOUSEHOLDS_TABLE = "households";
inline constexpr std::string_view GUARDIANS_TABLE = "guardians";
inline constexpr std::string_view GUARDIAN_DEDUPE_TABLE = "guardian_dedupe";
inline constexpr std::string_view GUARDIAN_KEY_INDEX_TABLE = "guardian_key_index";
inline constexpr std::string_view CUSTODY_LINKS_TABLE = "custody_links";
inline constexpr std::string_view PICKUP_PASSES_TABLE = "pickup_passes";

inline constexpr std::string_view HOUSEHOLD_PREFIX = "HH";
inline constexpr std::string_view GUARDIAN_PREFIX = "GUARD";
inline constexpr std::string_view CUSTODY_PREFIX = "CUST";
inline constexpr std::string_view PASS_PREFIX = "PASS";

// Purpose words of the keyed tokens.
inline constexpr std::string_view EMAIL_PURPOSE = "guardian_email";
inline constexpr std::string_view PIN_PURPOSE = "guardian_pin";
inline constexpr std::string_view ACCESS_KEY_PURPOSE = "access_key";
inline constexpr std::string_view PASS_CODE_PURPOSE = "pass_code";

// Stored orders: rowshape::kHouseholdFields, kGuardianFields,
// kGuardianDedupeFields, kGuardianKeyIndexFields, kCustodyLinkFields,
// kPickupPassFields (the demo seed writes them too).

// The six rights in their order, with their defaults true, true, true, true,
// false, false.
inline constexpr std::array<std::string_view, 6> RIGHTS = {
    "legal_custody", "pickup_right", "medical_consent", "education_view", "media_publish",
    "financial_payer"};

// The members a projection adds after the stored fields.
inline constexpr std::array<std::string_view, 3> kProjectionFields = {"guardian_ids", "child_ids",
                                                                      "member_count"};
inline constexpr std::array<std::string_view, 9> kGuardianViewFields = {
    "guardian_id", "household_id", "first_name", "last_name", "email",
    "phone",       "access_key",   "created_at", "updated_at"};
inline constexpr std::array<std::string_view, 17> kCustodyViewFields = {
    "custody_id",      "child_id",        "guardian_id",     "household_id",
    "relationship",    "legal_custody",   "pickup_right",    "medical_consent",
    "education_view",  "media_publish",   "financial_payer", "restriction_kind",
    "restriction_expires_at", "court_document_id", "created_at", "updated_at",
    "effective_pickup_right"};
inline constexpr std::array<std::string_view, 12> kPassViewFields = {
    "pass_id",      "child_id",      "issued_by_guardian_id", "delegate_name",
    "expires_at",   "status",        "used_at",               "cancelled_at",
    "cancel_reason", "created_at",   "updated_at",            "is_expired"};

inline constexpr std::array<std::string_view, 8> RELATIONSHIPS = {
    "parent",     "stepparent",        "grandparent",       "foster_parent",
    "caseworker", "emergency_contact", "corporate_sponsor", "other"};
inline constexpr std::string_view RESTRICTION_NONE = "none";
inline constexpr std::string_view RESTRICTION_PARENT = "parent_requested";
inline constexpr std::string_view RESTRICTION_COURT = "court_order";
inline constexpr std::array<std::string_view, 3> RESTRICTIONS = {
    RESTRICTION_NONE, RESTRICTION_PARENT, RESTRICTION_COURT};

inline constexpr std::string_view PASS_ACTIVE = "active";
inline constexpr std::string_view PASS_REVOKED = "revoked";
inline constexpr std::string_view PASS_USED = "used";

// Error codes of this module; besides them the shared ones: PermissionDenied
// "missing_corp", "missing_role", "invalid_role"; InvalidValue
// "invalid_as_of", "invalid_limit", "invalid_offset"; decrypt_pii's codes;
// the store's StoreConflict "conflict" and StoreUnavailable.
inline constexpr std::string_view kInsufficientRole = "insufficient_role";      // PermissionDenied
inline constexpr std::string_view kInvalidHousehold = "invalid_household";      // InvalidValue
inline constexpr std::string_view kHouseholdNotFound = "household_not_found";   // NotFound
inline constexpr std::string_view kInvalidGuardian = "invalid_guardian";        // InvalidValue
inline constexpr std::string_view kDuplicatePickupPin = "duplicate_pickup_pin";  // InvalidValue
inline constexpr std::string_view kGuardianNotFound = "guardian_not_found";     // NotFound
inline constexpr std::string_view kChildNotFound = "child_not_found";           // NotFound
inline constexpr std::string_view kInvalidCustodyLink = "invalid_custody_link";  // InvalidValue
inline constexpr std::string_view kCourtOrderLocked = "court_order_locked";     // InvalidValue
inline constexpr std::string_view kInvalidPickupPass = "invalid_pickup_pass";   // InvalidValue
inline constexpr std::string_view kPickupNotAuthorized = "pickup_not_authorized";  // InvalidValue
inline constexpr std::string_view kDuplicatePickupPass = "duplicate_pickup_pass";  // StoreConflict
inline constexpr std::string_view kPickupPassNotFound = "pickup_pass_not_found";  // NotFound
inline constexpr std::string_view kInvalidRecord = "invalid_record";            // WrongType

inline PermissionDenied insufficient_role() {
  return PermissionDenied(std::string(kInsufficientRole));
}
inline InvalidValue invalid_household(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kInvalidHousehold), std::move(cause));
}
inline NotFound household_not_found() { return NotFound(std::string(kHouseholdNotFound)); }
inline InvalidValue duplicate_pickup_pin() {
  return InvalidValue(std::string(kDuplicatePickupPin));
}
inline NotFound guardian_not_found() { return NotFound(std::string(kGuardianNotFound)); }
inline NotFound child_not_found() { return NotFound(std::string(kChildNotFound)); }
inline InvalidValue invalid_custody_link(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kInvalidCustodyLink), std::move(cause));
}
inline InvalidValue court_order_locked() { return InvalidValue(std::string(kCourtOrderLocked)); }
inline InvalidValue invalid_pickup_pass(std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(kInvalidPickupPass), std::move(cause));
}
inline InvalidValue pickup_not_authorized() {
  return InvalidValue(std::string(kPickupNotAuthorized));
}
inline StoreConflict duplicate_pickup_pass() {
  return StoreConflict(std::string(kDuplicatePickupPass));
}
inline NotFound pickup_pass_not_found() { return NotFound(std::string(kPickupPassNotFound)); }
inline WrongType invalid_record() { return WrongType(std::string(kInvalidRecord)); }

// ---- Households ---------------------------------------------------------------

struct CreateHouseholdOptions {
  Value street_address = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// The projection of a new household (no members, balance 0). Every role may
// create; two equal requests create two households.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_household" for a name that is not text of 2..120 code points, then
// for an address that is not text of at most 200; "invalid_as_of"; the
// store's errors.
Value create_household(std::string_view corp_id, const Value& name,
                       const CreateHouseholdOptions& opts = {});

// The projection of one stored household record from the corp's guardian,
// custody-link (members) and invoice records: see the top of this file. The
// household key is the row's household_id, else its sk (each when not
// empty), else "". guardian_ids: ascending, once each, the guardian_id of
// every member naming the key and of every guardian whose own household_id
// is the key; child_ids: ascending, once each, the child_id of those
// members; member_count: the two counts added; open_balance_cents: the sum
// of balance_cents (as a whole number; absent or null adds 0) over the
// invoices whose guardian_id is in guardian_ids, whatever their child. Ids
// compare as exact text. Reads nothing, changes none of its arguments; the
// lists need not be filtered to the household.
// Throws: WrongType "invalid_record" for a balance_cents that is no whole
// number (text other than an optionally signed digit run, a list, a map).
Value project_household(const Value& row, const std::vector<Value>& guardians,
                        const std::vector<Value>& members, const std::vector<Value>& invoices);

struct HouseholdReadOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The projection, over the guardians, links and invoices visible at the
// stamps, or an empty map when the household is not stored or not visible.
// The id is not checked: one of any form finds nothing.
// Throws, in this order: "missing_corp"; "invalid_as_of" for a stored
// household (an absent one is an empty map whatever the stamps);
// project_household's; the store's errors.
Value get_household(std::string_view corp_id, std::string_view household_id,
                    const HouseholdReadOptions& opts = {});

struct HouseholdListOptions {
  std::string_view name = {};  // substring of the name, any letter case
  Value open_balance_cents = nullptr;  // null: no filter; else a strict integer
  Value limit = 200;                   // null: no limit
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The projections of the households visible at the stamps, newest first by
// (created_at, household key), cut to the page; a name of white space only
// gives an empty list. The member tables are read once, and not at all when
// no household is left.
// Throws: "missing_corp"; "invalid_limit"; "invalid_offset"; "invalid_as_of";
// then, only when a household is left, "invalid_household" for a balance
// filter that is not an integer within -100000000..100000000;
// project_household's; the store's errors.
std::vector<Value> list_households(std::string_view corp_id, const HouseholdListOptions& opts = {});

struct DeleteHouseholdOptions {
  std::string_view actor_role = "owner";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// Deletes the household and empties the household_id (and sets updated_at)
// of every guardian naming it; links, passes and invoices keep naming it.
// Nothing blocks a delete. Returns {deleted: true, household_id}.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" unless owner or director; "invalid_as_of";
// "household_not_found"; the store's errors.
Value delete_household(std::string_view corp_id, std::string_view household_id,
                       const DeleteHouseholdOptions& opts = {});

// ---- Guardians ------------------------------------------------------------------

struct RegisterGuardianOptions {
  Value phone = "";
  Value household_id = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// The view of the new guardian, with its portal access key (shown this once
// only), or, for an e-mail address already registered in the corp (any
// letter case), the view of that guardian without a key: nothing is written
// and the request's other values are not compared. Every role may register.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_guardian" for a name that is not one word of 1..80, an e-mail that
// is not one word of the form local@domain.tld, a PIN that is not 4..8 ASCII
// digits, a phone that is not one word of at most 32; "invalid_household" for
// a household id ("" for none) of another form; "invalid_as_of";
// "invalid_household" (inside the transaction, before the replay) for one
// naming no household; "duplicate_pickup_pin"
// when a guardian of the corp already holds the PIN (replays excepted);
// decrypt_pii's codes for a replayed guardian that does not open; the store's
// errors (StoreConflict "conflict" when another writer took an index key).
Value register_guardian(std::string_view corp_id, const Value& first_name, const Value& last_name,
                        const Value& email, const Value& pickup_pin,
                        const RegisterGuardianOptions& opts = {});

struct GuardianReadOptions {
  std::string_view actor_role = "owner";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The masked view, or an empty map when the guardian is not stored or not
// visible at the stamps. The id is not checked.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of" for a stored guardian (an absent one is an empty map
// whatever the stamps); decrypt_pii's codes; the store's errors.
Value get_guardian(std::string_view corp_id, std::string_view guardian_id,
                   const GuardianReadOptions& opts = {});

struct GuardianListOptions {
  std::string_view last_name = {};  // substring of the opened last name, any case
  Value limit = 200;                // null: no limit
  Value offset = 0;
  std::string_view actor_role = "owner";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The masked views of the guardians visible at the stamps, newest first by
// (created_at, guardian_id), filtered and cut to the page; a last name of
// white space only gives an empty list.
// Throws: "missing_corp"; "missing_role" / "invalid_role"; "invalid_limit";
// "invalid_offset"; "invalid_as_of"; decrypt_pii's codes (the whole list
// fails); the store's errors.
std::vector<Value> list_guardians(std::string_view corp_id, const GuardianListOptions& opts = {});

// ---- Custody links ----------------------------------------------------------------

// A call states the whole link: what it leaves out takes these defaults.
struct LinkOptions {
  Value relationship = "parent";
  Value legal_custody = true;
  Value pickup_right = true;
  Value medical_consent = true;
  Value education_view = true;
  Value media_publish = false;
  Value financial_payer = false;
  Value restriction_kind = "none";
  Value restriction_expires_at = "";  // "", a date, or a timestamp (stored canonical)
  Value court_document_id = "";
  std::string_view actor_role = "owner";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// Creates the link of (child, guardian, household) or changes it, and returns
// its view. A request equal to the stored link returns it and writes nothing,
// for any role. A change of a court-order link, and a new link of a guardian
// who holds a court-order link to the child under another household, needs
// an owner or director naming a "court_order" document of the same child,
// and is audited "court_order_override" (a new link: "create"). The household
// must exist only for a new link. The guardian need not belong to the
// household.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of"; "invalid_custody_link" for a malformed child, guardian or
// household id; "child_not_found"; "guardian_not_found";
// "invalid_custody_link" for a relationship or restriction outside its set,
// an expiry that is not one word of at most 32 that is a date or a
// timestamp, a right that is not a boolean, a document id that is not one
// word of at most 20; inside the transaction: "invalid_custody_link" for a
// new link under a household that does not exist; "insufficient_role" and
// then "court_order_locked" from the lock; the store's errors.
Value link_child_guardian(std::string_view corp_id, const Value& child_id, const Value& guardian_id,
                          const Value& household_id, const LinkOptions& opts = {});

// ---- Custody listing and media consent -------------------------------------------------

struct ChildLinkListOptions {
  std::string_view restriction_kind = {};  // exact
  std::string_view relationship = {};      // exact
  Value media_publish = nullptr;           // null: no filter; else a strict boolean
  Value financial_payer = nullptr;         // null: no filter; else a strict boolean
  Value limit = 200;                       // null: no limit
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The views of the child's links visible at the stamps, newest first by
// (created_at, custody_id), filtered and cut to the page. A text filter of
// white space only gives an empty list before the child is read.
// Throws, in this order: "missing_corp"; "invalid_limit"; "invalid_offset";
// "child_not_found" when the child (id as given) is not stored, else
// "invalid_as_of", else "child_not_found" when it is not visible;
// "invalid_custody_link" for a boolean filter that is not a boolean; the
// store's errors.
std::vector<Value> list_child_guardians(std::string_view corp_id, std::string_view child_id,
                                        const ChildLinkListOptions& opts = {});

struct ConsentOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// True when a link of the child visible at the stamps carries media_publish
// and no court order; false otherwise, also for a child without links or an
// id naming no child. The stamps can only withhold consent; a link's values
// are read as they are now.
// Throws: "missing_corp"; "invalid_as_of"; the store's errors.
bool has_active_media_consent(std::string_view corp_id, std::string_view child_id,
                              const ConsentOptions& opts = {});

struct RevokeConsentOptions {
  Value reason = "guardian_opt_out";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// A linked guardian withdraws the child's media consent: media_publish
// becomes false (and updated_at the operation's time) on every link of the
// child, whatever its guardian. Returns {revoked: true, child_id, reason}.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" unless owner, director or lead_teacher;
// "invalid_custody_link" for a malformed child or guardian id;
// "child_not_found" when the child is not stored, else "invalid_as_of", else
// "child_not_found" when it is not visible at the stamps;
// "guardian_not_found" when the guardian is not stored;
// "invalid_custody_link" for a reason that is not text of 1..240;
// "invalid_as_of"; inside the transaction: "guardian_not_found" when the
// guardian has no link to the child; "invalid_custody_link" when no link of
// the child carries media_publish; the store's errors.
Value revoke_media_consent(std::string_view corp_id, const Value& child_id,
                           const Value& guardian_id, const RevokeConsentOptions& opts = {});

// ---- Pickup passes ----------------------------------------------------------------------

struct IssuePassOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Issues an active pass in the name of a guardian holding an unrestricted
// pickup right for the child, and returns its view.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of"; "invalid_pickup_pass" for a malformed child or issuer id;
// "child_not_found"; "guardian_not_found"; "invalid_pickup_pass" for a
// delegate name not of 2..100, a code not one word of 4..8 ASCII digits, an
// expiry that is empty, not a timestamp (or "YYYY-MM-DDT"), or not later
// than both the operation's time and the clock; inside the transaction:
// "pickup_not_authorized" when the issuer has a restricted link to the child
// or no unrestricted link with the pickup right; "invalid_pickup_pass" when the code equals the PIN of
// another guardian with a court-order link to the child or the code of
// another guardian's active pass for the child; StoreConflict
// "duplicate_pickup_pass" when the issuer already has an active pass with
// this code for the child; the store's errors.
Value issue_pickup_pass(std::string_view corp_id, const Value& child_id,
                        const Value& issued_by_guardian_id, const Value& delegate_name,
                        const Value& pass_code, const Value& expires_at,
                        const IssuePassOptions& opts = {});

struct RevokePassOptions {
  Value reason = "revoked_by_guardian";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Revokes an active pass (also one past its expiry) and returns its view.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" unless owner, director or lead_teacher;
// "invalid_pickup_pass" for a reason that is not text of 1..240;
// "invalid_as_of"; "pickup_pass_not_found" (id as given); "invalid_pickup_pass" for a pass
// that is not active; the store's errors.
Value revoke_pickup_pass(std::string_view corp_id, std::string_view pass_id,
                         const RevokePassOptions& opts = {});

struct PassListOptions {
  std::string_view child_id = {};  // exact
  std::string_view status = {};    // exact, not checked
  Value limit = 200;               // null: no limit
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The views of the corp's passes visible at the stamps, newest first by
// (created_at, pass_id), filtered and cut to the page, is_expired judged at
// clamp_as_of(as_of). A filter of white space only gives an empty list.
// Throws: "missing_corp"; "invalid_limit"; "invalid_offset"; "invalid_as_of";
// WrongType "invalid_record" for a stored pass lacking a field of its view;
// the store's errors.
std::vector<Value> list_pickup_passes(std::string_view corp_id, const PassListOptions& opts = {});

}  // namespace tby::households
