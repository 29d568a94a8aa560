// The guardian portal: what one guardian may read of their own children,
// authenticated by the access key issued at registration. The portal only
// reads: it writes no record, no audit entry and no event.
//
// Key check, first in every operation (nothing else is read before it):
//   1. check_corp; an empty key or guardian id is refused;
//   2. token = cloudhold::hmac_token(corp, "access_key", key); the
//      guardian_key_index row under the token must name the guardian id;
//   3. the guardian row must exist, its access_key_lookup equal the token
//      (constant-time compare) and verify_secret(key, access_key_hash) hold.
// scrypt runs only after step 2. A verified (corp, token, access_key_hash) is
// remembered per process, and scrypt is skipped while the guardian row still
// holds that hash. At most PORTAL_SCRYPT_CONCURRENCY (default 4, read at each
// use; unset, blank, unreadable or below 1: the default) scrypt runs at once.
// The key is never stored, logged or returned.
//
// The guardian's children: those with a custody link of the guardian whose
// restriction_kind is not "court_order" and whose education_view is true,
// links read as stored now (restriction_expires_at lifts nothing), less
// crypto-shredded children and children not visible at the stamps. The
// stamps only narrow what a reply holds; they never widen the child rule.
//
// Replies (lists newest first by created_at, then id number, unless said):
//   portal_children   ascending id number: kPortalChildFields of the child view
//   portal_daily_digest  the comms digest of one of the guardian's children,
//                     attendance without pickup_pin, pass_code, pass_code_hash
//   portal_incidents  incidents whose child_id or other_child_id is such a
//                     child, as kPortalIncidentFields: child_id is the
//                     guardian's child; summary the primary_guardian_summary,
//                     or the other_guardian_summary (and an empty
//                     action_taken) where the child is the other child;
//                     never other_child_id
//   portal_invoices   invoices of the guardian for such a child, in
//                     rowshape::kInvoiceFields order without payer_splits
//   portal_messages   messages of the given child (every such child when
//                     empty) whose household_id is that of one of the
//                     guardian's qualifying links to the child and whose
//                     guardian_id is empty or the guardian; comms wire form
//                     and order
//
// Error codes: PermissionDenied "guardian_access_denied" for every refusal of
// the key check and for a child that is not the guardian's, one code whatever
// failed; "missing_corp" is folded into it as well. The point-in-time errors
// ("invalid_as_of") and the comms digest's "invalid_message" and
// "child_not_found"; the store's StoreUnavailable.
//
// Thread-safe: the verified-key memory and the scrypt slots are guarded by
// their own locks; everything else keeps no state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::portal {

inline constexpr std::string_view kGuardianAccessDenied = "guardian_access_denied";
inline PermissionDenied guardian_access_denied() {
  return PermissionDenied(std::string(kGuardianAccessDenied));
}

inline constexpr std::string_view kScryptConcurrencySetting = "PORTAL_SCRYPT_CONCURRENCY";
inline constexpr int kDefaultScryptConcurrency = 4;

// The members of a portal child, in this order.
inline constexpr std::array<std::string_view, 8> kPortalChildFields = {
    "child_id", "first_name",       "last_name", "dob", "age_months",
    "age_band", "primary_language", "is_medically_excluded"};

// The members of a portal incident, in this order.
inline constexpr std::array<std::string_view, 8> kPortalIncidentFields = {
    "incident_id", "child_id", "incident_kind", "summary", "action_taken",
    "status",      "created_at", "updated_at"};

// Stamps are texts, "" for not given.
struct PortalOptions {
  std::string_view access_key = {};
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

struct DigestOptions {
  Value service_date = "";  // "" for the date of the point in time
  std::string_view access_key = {};
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// Throws, in this order, for every operation: "guardian_access_denied" (key
// check); "invalid_as_of"; then the operation's own (below); the store's.

// The guardian's children.
// Throws: the key check's and children::get_child's errors.
std::vector<Value> portal_children(std::string_view corp_id, std::string_view guardian_id,
                                   const PortalOptions& opts = {});

// The daily digest of child_id, one of the guardian's children.
// Throws: "guardian_access_denied" (key check, or a child not the guardian's);
// then the digest's "invalid_message", "child_not_found", "invalid_as_of".
Value portal_daily_digest(std::string_view corp_id, std::string_view guardian_id,
                          std::string_view child_id, const DigestOptions& opts = {});

// The incidents of the guardian's children.
std::vector<Value> portal_incidents(std::string_view corp_id, std::string_view guardian_id,
                                    const PortalOptions& opts = {});

// The guardian's invoices of their children.
std::vector<Value> portal_invoices(std::string_view corp_id, std::string_view guardian_id,
                                   const PortalOptions& opts = {});

// The messages the guardian may read, of child_id ("" for every child).
// Throws: "guardian_access_denied" (key check, or a child not the guardian's).
std::vector<Value> portal_messages(std::string_view corp_id, std::string_view guardian_id,
                                   std::string_view child_id, const PortalOptions& opts = {});

namespace detail {
// What the key check has done in this process (tests and benchmarks).
struct ScryptStats {
  std::int64_t runs = 0;  // scrypt verifications started
  int peak = 0;           // the most that ran at once
};
ScryptStats scrypt_stats();
// Forgets the verified keys and the statistics.
void reset_key_memory();
}  // namespace detail

}  // namespace tby::portal
