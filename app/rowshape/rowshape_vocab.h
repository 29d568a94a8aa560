// The store's shared vocabulary: table map, entity keys and id prefixes,
// secondary indexes, fixed names and limits, endpoint variables of the
// optional services, clock constants, and the classification of errors that
// come back from the AWS client layer.
//
// Thread-safe: every table here is a constant initialised at compile time;
// the two classifiers are pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace tby::rowshape {

// The store errors are the platform's; they are named here so that the
// modules of the store reach them through this one vocabulary.
using tby::StoreConflict;
using tby::StoreUnavailable;

// ---- Table map ------------------------------------------------------------

struct TableRow {
  std::string_view entity;  // the name every store operation takes
  std::string_view table;   // the physical table: "tby_" + entity
};

// Entity name to physical table name, 43 rows in this order: the 39 entity
// tables and the look-up tables guardian_dedupe, guardian_key_index,
// child_dedupe and attendance_dedupe (which have no key field or prefix).
// The counter table is not a row.
inline constexpr std::array<TableRow, 43> TABLES = {{
    {"households", "tby_households"},
    {"guardians", "tby_guardians"},
    {"guardian_dedupe", "tby_guardian_dedupe"},
    {"guardian_key_index", "tby_guardian_key_index"},
    {"custody_links", "tby_custody_links"},
    {"pickup_passes", "tby_pickup_passes"},
    {"children", "tby_children"},
    {"child_dedupe", "tby_child_dedupe"},
    {"rooms", "tby_rooms"},
    {"waitlist", "tby_waitlist"},
    {"enrollments", "tby_enrollments"},
    {"enrollment_requirements", "tby_enrollment_requirements"},
    {"staff", "tby_staff"},
    {"staff_clearances", "tby_staff_clearances"},
    {"room_briefings", "tby_room_briefings"},
    {"staff_shifts", "tby_staff_shifts"},
    {"attendance", "tby_attendance"},
    {"attendance_dedupe", "tby_attendance_dedupe"},
    {"room_transfers", "tby_room_transfers"},
    {"emergency_musters", "tby_emergency_musters"},
    {"care_events", "tby_care_events"},
    {"breastmilk", "tby_breastmilk"},
    {"sleep_episodes", "tby_sleep_episodes"},
    {"allergies", "tby_allergies"},
    {"immunizations", "tby_immunizations"},
    {"med_authorizations", "tby_med_authorizations"},
    {"mar_logs", "tby_mar_logs"},
    {"incidents", "tby_incidents"},
    {"documents", "tby_documents"},
    {"observations", "tby_observations"},
    {"screenings", "tby_screenings"},
    {"tuition_plans", "tby_tuition_plans"},
    {"invoices", "tby_invoices"},
    {"payments", "tby_payments"},
    {"subsidies", "tby_subsidies"},
    {"subsidy_claims", "tby_subsidy_claims"},
    {"menus", "tby_menus"},
    {"meals_served", "tby_meals_served"},
    {"haccp_logs", "tby_haccp_logs"},
    {"messages", "tby_messages"},
    {"activities", "tby_activities"},
    {"erasure_requests", "tby_erasure_requests"},
    {"audit_logs", "tby_audit_logs"},
}};

// Tables of derived rows, kept by the writers of the records they derive
// from (rowshape_records_presence.h, rowshape_records_replays.h). Not rows
// of TABLES, so that no reader of the record tables (the binder, the
// tallies, erasure) ever meets them; provisioned and wiped with the rest.
inline constexpr std::array<TableRow, 2> DERIVED_TABLES = {{
    {"presence", "tby_presence"},
    {"billing_replays", "tby_billing_replays"},
}};

// Every table the store provisions and wipes: TABLES, then DERIVED_TABLES.
inline constexpr auto PROVISIONED_TABLES = [] {
  std::array<TableRow, TABLES.size() + DERIVED_TABLES.size()> all{};
  std::size_t n = 0;
  for (const TableRow& row : TABLES) all[n++] = row;
  for (const TableRow& row : DERIVED_TABLES) all[n++] = row;
  return all;
}();

// ---- Entities: primary-key fields and id prefixes ---------------------------

struct PkRow {
  std::string_view entity;
  std::string_view pk_field;  // the record field that repeats the id kept in `sk`
};

// The 39 entities with their primary-key field. Row i here and item i of
// COUNTER_NAMES describe the same entity.
inline constexpr std::array<PkRow, 39> ENTITY_PK_MAP = {{
    {"households", "household_id"},
    {"guardians", "guardian_id"},
    {"custody_links", "custody_id"},
    {"pickup_passes", "pass_id"},
    {"children", "child_id"},
    {"rooms", "room_id"},
    {"waitlist", "waitlist_id"},
    {"enrollments", "enrollment_id"},
    {"enrollment_requirements", "requirement_id"},
    {"staff", "staff_id"},
    {"staff_clearances", "clearance_id"},
    {"room_briefings", "briefing_id"},
    {"staff_shifts", "shift_id"},
    {"attendance", "attendance_id"},
    {"room_transfers", "transfer_id"},
    {"emergency_musters", "muster_id"},
    {"care_events", "care_id"},
    {"breastmilk", "bottle_id"},
    {"sleep_episodes", "sleep_id"},
    {"allergies", "allergy_id"},
    {"immunizations", "immunization_id"},
    {"med_authorizations", "med_auth_id"},
    {"mar_logs", "mar_id"},
    {"incidents", "incident_id"},
    {"documents", "document_id"},
    {"observations", "observation_id"},
    {"screenings", "screening_id"},
    {"tuition_plans", "plan_id"},
    {"invoices", "invoice_id"},
    {"payments", "payment_id"},
    {"subsidies", "subsidy_id"},
    {"subsidy_claims", "claim_id"},
    {"menus", "menu_id"},
    {"meals_served", "meal_id"},
    {"haccp_logs", "haccp_id"},
    {"messages", "message_id"},
    {"activities", "activity_id"},
    {"erasure_requests", "erasure_id"},
    {"audit_logs", "audit_id"},
}};

// The id prefixes, in the order of ENTITY_PK_MAP; each is also the `sk` of
// that prefix's counter row in the counter table.
inline constexpr std::array<std::string_view, 39> COUNTER_NAMES = {
    "HH",   "GUARD", "CUST", "PASS", "CHD",  "ROOM",  "WAIT", "ENR",  "REQ",  "STF",
    "CRED", "BRIEF", "SHIFT", "ATT", "XFER", "MSTR",  "CARE", "MILK", "SLP",  "ALRG",
    "IMM",  "MED",   "MAR",  "INC",  "DOC",  "OBS",   "SCRN", "PLAN", "INV",  "PAY",
    "SUB",  "CLM",   "MENU", "MEAL", "HACCP", "MSG",  "ACT",  "ERAS", "AUD",
};

// ---- Secondary indexes ------------------------------------------------------

struct GsiRow {
  std::string_view entity;
  std::string_view index_name;      // IndexName
  std::string_view attribute_name;  // AttributeName, the index's partition key
};

inline constexpr std::array<GsiRow, 5> TABLE_GSIS = {{
    {"custody_links", "gsi-custody-child", "child_id"},
    {"enrollments", "gsi-enrollment-child", "child_id"},
    {"enrollment_requirements", "gsi-req-enrollment", "enrollment_id"},
    {"staff_clearances", "gsi-clearance-staff", "staff_id"},
    {"invoices", "gsi-invoice-child", "child_id"},
}};

// ---- Single names and limits ------------------------------------------------

inline constexpr std::string_view SEQUENCES_TABLE = "tby_sequences";
inline constexpr std::string_view SEED_SENTINEL = "_seed_complete";
inline constexpr std::string_view AUDIT_HEAD_SK = "_audit_head";
inline constexpr std::string_view S3_BUCKET = "tby-docs";
inline constexpr std::string_view S3_WORM_BUCKET = "tby-evidence-worm";
// One stored object, as the purge, the commit and the document operations
// name it.
struct ObjectKey {
  std::string bucket;
  std::string key;
};
inline constexpr std::int64_t DEFAULT_LIST_LIMIT = 200;
inline constexpr std::int64_t MAX_LIST_LIMIT = 500;

// ---- Endpoint variables of the optional services ----------------------------

struct EnvVarsRow {
  std::string_view service;
  std::span<const std::string_view> vars;  // in the order they are consulted
};

// Each optional service's endpoint variables, most specific first.
inline constexpr std::string_view kKmsVars[] = {"NIMBREL_KMS_URL", "KMS_ENDPOINT_URL",
                                                "AWS_ENDPOINT_URL_KMS"};
inline constexpr std::string_view kSsmVars[] = {"NIMBREL_SSM_URL", "SSM_ENDPOINT_URL",
                                                "AWS_ENDPOINT_URL_SSM"};
inline constexpr std::string_view kSqsVars[] = {"NIMBREL_SQS_URL", "SQS_ENDPOINT_URL",
                                                "AWS_ENDPOINT_URL_SQS"};
inline constexpr std::string_view kSnsVars[] = {"NIMBREL_SNS_URL", "SNS_ENDPOINT_URL",
                                                "AWS_ENDPOINT_URL_SNS"};
inline constexpr std::string_view kEventsVars[] = {"NIMBREL_EVENTS_URL", "EVENTS_ENDPOINT_URL",
                                                   "AWS_ENDPOINT_URL_EVENTS",
                                                   "AWS_ENDPOINT_URL_EVENTBRIDGE"};

// Service name (the store's name for KMS, SSM, SQS, SNS, EventBridge) to the
// variables that may hold its endpoint.
inline constexpr std::array<EnvVarsRow, 5> EXTENDED_ENV_VARS = {{
    {"kms", kKmsVars},
    {"ssm", kSsmVars},
    {"sqs", kSqsVars},
    {"sns", kSnsVars},
    {"events", kEventsVars},
}};

// The variables that point every service at one endpoint, consulted after a
// service's own variables.
inline constexpr std::array<std::string_view, 2> GATEWAY_ENV_VARS = {"NIMBREL_GATEWAY_URL",
                                                                     "AWS_ENDPOINT_URL"};

// ---- Clock and pattern constants ----------------------------------------------
// The readers of rowshape_clock.h implement these patterns by hand; the texts
// are kept as the reference for what they accept. In them `$` also matches
// just before one final line feed, `\Z` only at the very end.

inline constexpr std::string_view ISO_MICRO = "%Y-%m-%dT%H:%M:%S.%fZ";
inline constexpr std::string_view ISO_SEC = "%Y-%m-%dT%H:%M:%SZ";
inline constexpr std::string_view STRICT_DATE_RE = "^[0-9]{4}-[0-9]{2}-[0-9]{2}\\Z";
inline constexpr std::string_view IR_SHORT_TS_RE = "^[0-9]{4}-[0-9]{2}-[0-9]{2}T$";
inline constexpr std::string_view STRICT_ISO_RE =
    "^[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt][0-9]{2}:[0-9]{2}:[0-9]{2}(?:\\.[0-9]{1,6})?"
    "(?:[Zz]|[+-](?:[01][0-9]|2[0-3]):?[0-5][0-9])?$";

// ---- Look-ups -------------------------------------------------------------------

// The physical table of an entity, look-up or derived table name; nullopt
// for a name that is not a key of TABLES or DERIVED_TABLES ("sequences"
// included).
std::optional<std::string_view> find_table(std::string_view entity);

// The primary-key field of one of the 39 entities; nullopt otherwise (the
// look-up tables included).
std::optional<std::string_view> find_pk_field(std::string_view entity);

// The id prefix of one of the 39 entities; nullopt otherwise.
std::optional<std::string_view> find_prefix(std::string_view entity);

// The secondary index of an entity; nullopt for an entity without one.
std::optional<GsiRow> find_gsi(std::string_view entity);

// The endpoint variables of an optional service; empty for another name.
std::span<const std::string_view> extended_env_vars(std::string_view service);

// ---- Error classification ---------------------------------------------------------

// The service error code that an AWS error with a reply carries, such as
// "ConditionalCheckFailedException"; empty text for an AWS error without a
// reply, a reply without a code, and any other kind of error. Never throws.
std::string err_code(const std::exception& exc);
// As above for a captured error; empty text for null.
std::string err_code(const std::exception_ptr& exc);

// True when the error means that a backing service is unreachable or failing
// on its side: an AWS error without a reply (no connection, time-out); an AWS
// error whose reply has status 500 or more or the code "ServiceUnavailable",
// "InternalError", "InternalFailure" or "RequestTimeout"; an operating-system
// error (std::system_error). False for everything else. Never throws.
bool is_conn_error(const std::exception& exc);
// As above for a captured error; false for null.
bool is_conn_error(const std::exception_ptr& exc);

}  // namespace tby::rowshape
