// Compliance: dated follow-up activities, the alert feed of expiring and
// overdue items, right-to-erasure requests carried through their retention
// holds to the crypto-shredding of a child, the audit-chain check and list,
// and the inspection binder.
//
// Records (stored orders: kActivityFields, kErasureRequestFields), each
// leaving the module as the record without corp_id and sk, declared fields
// first in their order, unmasked:
//   activity ("activities", "ACT-" id): status "open" -> "completed" |
//     "cancelled", once; resolution_note and completed_at only on a completed
//     one, cancel_reason only on a cancelled one.
//   erasure request ("erasure_requests", "ERAS-" id): "pending_review" ->
//     "blocked_retention" (hold_reasons in the fixed order of kHoldReasons)
//     -> "completed". A completed request carries kCompletedErasureFields:
//     the signed receipt, then pending_object_keys, the document objects
//     still to delete (emptied by a clean-up step of its own).
// Alerts (kAlertFields) and the binder (kBinderFields) are built per call,
// never stored.
//
// Ids given to the operations ("CHD-", "GUARD-", "STF-") take four or more
// digits: the id counters write five from a corp's 10,000th record on.
//
// Every write runs in one store transaction of its corp with exactly one
// audit entry, published as "<entity>.<action>" after the commit:
// "activity.create", "activity.complete", "activity.cancel",
// "erasure.request", "erasure.blocked", "erasure.erasure_completed" and
// "erasure.objects_deleted" (the store copies the erasure events to the
// dead-letter queue). A replay (an open request of the child) and every
// refusal write nothing: no record, counter step, audit entry or child
// change. Reads that decide a write are consistent (inside the transaction,
// or with ConsistentRead). The reads (lists, the feed, the chain check, the
// binder) open no transaction and take no lock.
//
// Error codes: PermissionDenied "missing_corp", "missing_role",
// "invalid_role", "insufficient_role"; InvalidValue "invalid_as_of",
// "missing_as_of", "invalid_limit", "invalid_offset", "invalid_activity",
// "uncompletable_activity", "invalid_alert_window", "invalid_erasure",
// "child_erased", "custody_authority_required"; NotFound "child_not_found",
// "staff_not_found", "activity_not_found", "guardian_not_found",
// "erasure_not_found"; the store's StoreUnavailable ("sim_unavailable",
// "blob_unavailable") and StoreConflict, and the failures of the attendance
// and staff reads, unchanged.
//
// Thread-safe: no state of its own; writes serialise on the corp's lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/rowshape/rowshape_clock.h"
#include "app/rowshape/rowshape_records_compliance.h"
#include "platform/errors/errors.h"
#include "platform/value/text_arg.h"
#include "platform/value/value.h"

namespace tby::compliance {

inline constexpr std::string_view ACTIVITIES_TABLE = "activities";
inline constexpr std::string_view ERASURES_TABLE = "erasure_requests";
inline constexpr std::string_view AUDIT_TABLE = "audit_logs";
inline constexpr std::string_view ACTIVITY_PREFIX = "ACT";
inline constexpr std::string_view ERASURE_PREFIX = "ERAS";

inline constexpr std::array<std::string_view, 6> ACTIVITY_KINDS = {
    "clearance_renewal",  "follow_up",      "licensing_audit",
    "immunization_chase", "custody_review", "incident_follow_up"};

// Hold reasons, in the order a blocked request lists them.
inline constexpr std::array<std::string_view, 4> kHoldReasons = {
    "legal_hold", "open_incident", "unpaid_balance", "financial_retention_8y"};

// A completed request: the stored fields, then the receipt and the objects
// still to delete.
inline constexpr std::array<std::string_view, 14> kCompletedErasureFields = {
    "erasure_id",  "child_id",        "subject_ref",  "requested_by_guardian_id",
    "reason",      "status",          "hold_reasons", "shredded_at",
    "created_at",  "updated_at",      "shred_signature", "shred_key_id",
    "shred_algorithm", "pending_object_keys"};

inline constexpr std::array<std::string_view, 9> kAlertFields = {
    "alert_type", "ref_id", "days_remaining", "severity", "due_at",
    "summary",    "child_id", "staff_id",     "room_id"};

inline constexpr std::array<std::string_view, 9> kBinderFields = {
    "generated_at",         "rooms",         "staff_eligibility", "room_briefings",
    "immunization_summary", "haccp_summary", "open_alerts",       "audit_count",
    "chain_valid"};

inline constexpr std::string_view kInvalidActivity = "invalid_activity";
inline constexpr std::string_view kUncompletableActivity = "uncompletable_activity";
inline constexpr std::string_view kInvalidAlertWindow = "invalid_alert_window";
inline constexpr std::string_view kInvalidErasure = "invalid_erasure";
inline constexpr std::string_view kChildErased = "child_erased";
inline constexpr std::string_view kCustodyAuthorityRequired = "custody_authority_required";
inline constexpr std::string_view kMissingAsOf = "missing_as_of";
inline constexpr std::string_view kInsufficientRole = "insufficient_role";
inline constexpr std::string_view kChildNotFound = "child_not_found";
inline constexpr std::string_view kStaffNotFound = "staff_not_found";
inline constexpr std::string_view kActivityNotFound = "activity_not_found";
inline constexpr std::string_view kGuardianNotFound = "guardian_not_found";
inline constexpr std::string_view kErasureNotFound = "erasure_not_found";

inline InvalidValue invalid(std::string_view code, std::exception_ptr cause = nullptr) {
  return InvalidValue(std::string(code), std::move(cause));
}
inline NotFound not_found(std::string_view code) { return NotFound(std::string(code)); }
inline PermissionDenied insufficient_role() {
  return PermissionDenied(std::string(kInsufficientRole));
}

// Stamps are texts, "" for not given; body-fed values are Values checked by
// the operation.
struct WriteOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// limit: null for no limit, else 1..500 (a digit text too).
struct ListOptions {
  Value limit = 200;
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// ---- Activities ---------------------------------------------------------------

struct ScheduleOptions {
  Value child_id = "";
  Value staff_id = "";
  Value enrollment_id = "";
  Value incident_id = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Schedules an open activity dated now. due_at: a date and a bare "T"
// (midnight UTC) or any accepted timestamp, stored canonical. Every role may
// schedule.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of"; "invalid_activity" (kind, summary 2..240, due_at, child
// id); "child_not_found"; "invalid_activity" (staff id); "staff_not_found";
// "invalid_activity" (enrollment and incident ids: one word, at most 20);
// the store's.
Value schedule_activity(std::string_view corp_id, const Value& kind, const Value& summary,
                        const Value& due_at, const ScheduleOptions& opts = {});

// Completes (or cancels) an open activity with a note (reason) of 1..240.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" (viewer); "invalid_activity"; "invalid_as_of";
// "activity_not_found"; "uncompletable_activity" (not open); the store's.
Value complete_activity(std::string_view corp_id, std::string_view activity_id,
                        const Value& resolution_note, const WriteOptions& opts = {});
Value cancel_activity(std::string_view corp_id, std::string_view activity_id,
                      const Value& reason, const WriteOptions& opts = {});

// The visible activities, newest first (created_at instant, then id text,
// both descending; unreadable stamps last), paged. "" filters nothing; a
// blank filter gives [] before any read.
// Throws, in this order: "missing_corp"; "invalid_limit"; "invalid_offset";
// "invalid_as_of"; the store's.
std::vector<Value> list_activities(std::string_view corp_id, std::string_view kind = {},
                                   std::string_view status = {}, const ListOptions& opts = {});

// The open visible activities due at or before as_of, earliest due first
// (then id ascending), all of them.
// Throws, in this order: "missing_corp"; "missing_as_of" (absent, empty or
// blank); "invalid_as_of" (either stamp); the stored due time's reading
// errors; the store's.
std::vector<Value> due_activities(std::string_view corp_id, TextArg as_of,
                                  std::string_view as_known_at = {});

// ---- Alerts ---------------------------------------------------------------------

// Whole calendar days from the date of as_of to the date of due_at (the
// first ten characters of each); 0 when either is not a date.
std::int64_t days_remaining(TextArg due_at, std::string_view as_of);
// "expired" (<= 0), "critical" (<= 15), "warning" (<= 30), else "info".
std::string_view severity(std::int64_t days);

// The feed at as_of: the expiry items due within window_days (1..365, no
// lower bound), overdue sleep checks (more than 900 s) and rooms out of
// ratio, sorted by (days_remaining, alert_type, ref_id).
// Throws, in this order: "missing_corp"; "missing_as_of"; "invalid_as_of"
// (as_of, then as_known_at); "invalid_alert_window"; a stored sleep check
// parse_iso refuses ("invalid_as_of"); the ratio report's errors; the
// store's.
std::vector<Value> compliance_alerts(std::string_view corp_id, TextArg as_of,
                                     const Value& window_days = 60,
                                     std::string_view as_known_at = {});

// ---- Erasure --------------------------------------------------------------------

// Opens a request for the child on behalf of a guardian with legal custody
// (a true legal_custody link and no court order among the guardian's links
// to the child) and restricts the child; an open request of the child is
// returned unchanged.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "invalid_as_of" (as_known_at); "invalid_erasure" (child id, guardian id,
// reason 2..240); "invalid_as_of" (as_of); "child_not_found";
// "child_erased"; "guardian_not_found"; "custody_authority_required"; the
// store's.
Value request_erasure(std::string_view corp_id, const Value& child_id,
                      const Value& requested_by_guardian_id, const Value& reason,
                      const WriteOptions& opts = {});

// The visible requests, newest first, paged; status "" for all.
// Throws, in this order: "missing_corp"; "invalid_limit"; "invalid_offset";
// "invalid_as_of"; the store's.
std::vector<Value> list_erasure_requests(std::string_view corp_id, std::string_view status = {},
                                         const ListOptions& opts = {});

// Blocks the request on its holds (tested at the earlier of now and the
// server clock) or shreds the child, signs the receipt and completes it;
// then deletes the shredded documents' objects and empties
// pending_object_keys. A completed request with objects pending only
// retries that deletion.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" (not owner or director); "invalid_as_of";
// "erasure_not_found"; "invalid_erasure" (completed with nothing pending);
// "child_not_found"; "invalid_erasure" (blocked on the same holds); the
// signing's and the store's; after the commit, the object deletion's
// ("blob_unavailable") and the event publication's.
Value execute_erasure(std::string_view corp_id, std::string_view erasure_id,
                      const WriteOptions& opts = {});

// Whether as_dt lies before the eighth anniversary of created (29 February
// moves to 28 February). Throws: InvalidValue "invalid_as_of" when the
// anniversary lies past the year 9999.
bool within_8_calendar_years(rowshape::Instant created, rowshape::Instant as_dt);

// ---- Audit log ------------------------------------------------------------------

struct ChainStatus {
  std::int64_t visible_count = 0;
  bool valid = true;
};

// Recomputes the corp's whole chain from the genesis hash, in append order
// (the number after "AUD-"; other ids first, by text), and checks the head
// against the last entry; an invalid result is read again up to three
// rounds. Counts the entries visible at the stamps.
// Throws: "invalid_as_of"; the store's.
ChainStatus audit_chain_status(std::string_view corp_id, std::string_view as_of = {},
                               std::string_view as_known_at = {});

struct AuditListOptions {
  Value limit = 200;
  Value offset = 0;
  std::string_view actor_role = "owner";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The visible entries, newest first, paged, details as a map where its text
// is a JSON object. entity_type "" for all.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" (not nurse, director or owner); "invalid_limit";
// "invalid_offset"; "invalid_as_of"; the store's.
std::vector<Value> list_audit_logs(std::string_view corp_id, std::string_view entity_type = {},
                                   const AuditListOptions& opts = {});

// ---- Inspection binder ----------------------------------------------------------

// The binder at as_of (kBinderFields).
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role" (not nurse, director or owner); "missing_as_of";
// "invalid_as_of" (as_of, then as_known_at); the feed's, the ratio
// reports', the eligibility's and the store's.
Value inspection_binder(std::string_view corp_id, TextArg as_of,
                        std::string_view actor_role = "owner",
                        std::string_view as_known_at = {});

}  // namespace tby::compliance
