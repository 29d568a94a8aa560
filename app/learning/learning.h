// Learning records of the children of a corp: documents (with the bytes of
// their stored object), observations and developmental screenings.
//
// Records, each stored under (corp_id, sk = its id) with exactly the fields
// of its list in rowshape_records_learning.h (rowshape::kDocumentFields,
// kObservationFields, kScreeningFields; the demo seed writes them too), in
// that order:
//   document (table "documents", "DOC-" id)
//     child_id; name; kind "immunization", "physical_exam", "court_order" or
//     "other"; visibility "staff" or "guardian"; tagged_child_ids, a list of
//     CHD ids; the byte fields s3_key (its key in the documents bucket),
//     content_ref ("s3://" bucket "/" s3_key), content_type, has_bytes,
//     sha256 (64 lower-case hex digits) and size_bytes, which describe one
//     stored object together (a new document has none: "", false and 0);
//     created_at, updated_at.
//   observation (table "observations", "OBS-" id)
//     child_id; staff_id ("" when none); framework; domain_code; summary;
//     media_doc_ids, a list of DOC ids of stored documents; visibility
//     "guardian" or "staff"; created_at.
//   screening (table "screenings", "SCRN-" id)
//     child_id; tool_name; chronological_age_months, the child's age in whole
//     months on the date of the point in time; adjusted_age_months, that age
//     less (40 - gestational weeks) / 4 whole months for a birth before 40
//     weeks, never below 0; score_json, a map of one-word names to integers
//     0..1000; risk_level "on_track", "monitor" or "refer"; created_at.
// Timestamps are canonical UTC text.
//
// What every operation returns for a record: the stored row without corp_id
// and sk, its members in the declared order, masked for the role
// (validation::mask_pii_row). Lists hold every matching row visible at the
// earlier of as_of and as_known_at, newest first by (created_at, id), cut by
// offset and limit.
//
// Every write checks the whole request before it reads anything, then runs in
// one store transaction of its corp with exactly one audit entry, whose domain
// event the store publishes after the commit. Audit entries (entity type,
// action): ("document", "create" / "document_bytes_uploaded"),
// ("observation", "create"), ("screening", "create"). Writes are dated at
// the operation's point in time, clamp_as_of(as_of). A named child must exist
// and not be crypto-shredded; a named staff member or document must exist.
// The writes are open to tenants::STAFF_WRITE_ROLES; reads take no role but
// the byte operations', whose role the route table has already checked.
//
// Error codes, kinds as noted: PermissionDenied "missing_corp",
// "missing_role", "invalid_role", "insufficient_role"; InvalidValue
// "invalid_as_of", "invalid_limit", "invalid_offset", the constants below
// and the children module's "child_erased"; NotFound "child_not_found", "staff_not_found", "document_not_found",
// "doc_bytes_not_uploaded"; RuntimeFailure "doc_bytes_missing",
// "doc_bytes_corrupt"; StoreUnavailable "blob_unavailable",
// "sim_unavailable"; StoreConflict "conflict".
//
// Thread-safe: no state of its own; writes serialise on the corp's lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/rowshape/rowshape_records_learning.h"
#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::learning {

// Codes of refused values (InvalidValue, 400): a wrong type, a value outside
// its set or bounds, an over-long text; found before any read.
inline constexpr std::string_view kInvalidDocument = "invalid_document";
inline constexpr std::string_view kInvalidObservation = "invalid_observation";
inline constexpr std::string_view kInvalidScreening = "invalid_screening";
// NotFound.
inline constexpr std::string_view kStaffNotFound = "staff_not_found";
inline constexpr std::string_view kDocumentNotFound = "document_not_found";

inline InvalidValue invalid_document() { return InvalidValue(std::string(kInvalidDocument)); }
inline InvalidValue invalid_screening() { return InvalidValue(std::string(kInvalidScreening)); }
inline NotFound staff_not_found() { return NotFound(std::string(kStaffNotFound)); }
inline NotFound document_not_found() { return NotFound(std::string(kDocumentNotFound)); }

// Stamps are texts, "" for not given. Body-fed values are Values, checked by
// the operation; null stands for a body key that is absent.

struct ListOptions {
  std::string_view child_id = {};  // exact; "" no filter; blank text: no rows
  Value limit = 200;               // null: every row
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The corp's documents, observations or screenings of the child (all
// children for "").
// Throws, in this order: "missing_corp"; "invalid_limit"; "invalid_offset";
// "invalid_as_of"; the store's errors.
std::vector<Value> list_documents(std::string_view corp_id, const ListOptions& opts = {});
std::vector<Value> list_observations(std::string_view corp_id, const ListOptions& opts = {});
std::vector<Value> list_screenings(std::string_view corp_id, const ListOptions& opts = {});

struct ReadOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The document when stored and visible at the stamps, else an empty map.
// Throws: "missing_corp"; "invalid_as_of"; the store's errors.
Value get_document(std::string_view corp_id, std::string_view document_id,
                   const ReadOptions& opts = {});

struct DocumentOptions {
  Value kind = "other";
  Value visibility = "staff";
  Value tagged_child_ids = nullptr;  // null: none
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Records a document of the child, still without bytes (see
// upload_document_bytes).
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role"; "invalid_as_of"; kInvalidDocument for a child id that
// is no CHD id, a name not of 1 to 200 characters, a kind or visibility
// outside its set, tagged ids that are not a list of at most 50 distinct CHD
// ids; then "child_not_found" and "child_erased" for the child and each tagged
// child; the store's errors.
Value attach_document(std::string_view corp_id, const Value& child_id, const Value& name,
                      const DocumentOptions& opts = {});

struct ObservationOptions {
  Value media_doc_ids = nullptr;  // null: none
  Value visibility = "guardian";
  Value staff_id = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Records an observation of the child.
// Throws, in this order: the caller checks as attach_document;
// kInvalidObservation for a child id that is no CHD id, a framework not of 1
// to 60 characters, a domain code that is not one word of 1 to 40
// characters, a summary not of 1 to 2000 characters, media ids that are not a
// list of at most 20 distinct DOC ids, a visibility outside its set, a staff
// id that is no STF id; then "child_not_found", "child_erased",
// "staff_not_found", "document_not_found" for a media id; the store's errors.
Value record_observation(std::string_view corp_id, const Value& child_id, const Value& framework,
                         const Value& domain_code, const Value& summary,
                         const ObservationOptions& opts = {});

struct ScreeningOptions {
  Value score_json = nullptr;  // null: no scores
  Value risk_level = "on_track";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Records a developmental screening of the child, with its ages computed from
// the child's date of birth and gestational weeks.
// Throws, in this order: the caller checks as attach_document;
// kInvalidScreening for a child id that is no CHD id, a tool name that is not
// one word of 1 to 40 characters, scores that are not a map of at most 50
// one-word names of 1 to 40 characters to integers 0..1000, a risk level
// outside its set; then "child_not_found", "child_erased"; the children
// module's errors for a date of birth that does not open; the store's errors.
Value record_screening(std::string_view corp_id, const Value& child_id, const Value& tool_name,
                       const ScreeningOptions& opts = {});

// Stores `data` as the document's object and, in one transaction with its
// audit entry (details {content_type, sha256, size_bytes}), sets the byte
// fields and updated_at (clamp_as_of(as_of)). Returns the stored document in
// the reply form above. Bytes equal to the stored ones give the same key;
// other bytes another key, and the object under the old key is deleted once
// the commit is through (a failed deletion is logged and does not fail the
// upload), so that an erasure, which deletes the current key, leaves no older
// upload behind. An empty content type is stored as
// application/octet-stream.
// Throws: the access errors above (with "insufficient_role" for a viewer);
// kInvalidDocument for a content type holding a control character
// (U+0000..U+001F, U+007F), before any store call; NotFound
// "document_not_found" when the document is missing or not visible at the
// stamps; "child_erased" when its child is crypto-shredded; the store's
// errors (nothing is stored when the commit fails).
Value upload_document_bytes(std::string_view corp_id, std::string_view document_id,
                            std::string_view data, std::string_view content_type,
                            std::string_view as_of, std::string_view as_known_at,
                            std::string_view actor_role);

// {"data": the stored bytes as text, "content_type": the object's type,
// "name": the document's name ("" when it has none)}, read through the
// store's digest check against the recorded sha256.
// Throws: the access errors above; NotFound "document_not_found";
// NotFound "doc_bytes_not_uploaded" when the document never got bytes;
// RuntimeFailure "doc_bytes_missing" (the recorded object is gone) or
// "doc_bytes_corrupt" (its bytes do not match the recorded digest);
// StoreUnavailable "blob_unavailable".
Value download_document_bytes(std::string_view corp_id, std::string_view document_id,
                              std::string_view actor_role, std::string_view as_of,
                              std::string_view as_known_at);

}  // namespace tby::learning
