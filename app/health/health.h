// Health records of the children of a corp: allergies, immunizations,
// medication authorizations with the log of the doses given under them,
// incidents with their guardian acknowledgement, close and reopen, and the
// clearing of a medical exclusion.
//
// Records, each stored under (corp_id, sk = its id) with exactly the fields
// of its list in rowshape_records_health.h (rowshape::kAllergyFields,
// kImmunizationFields, kMedAuthorizationFields, kMarLogFields,
// kIncidentFields; the demo seed writes them too), in that order:
//   allergy (table "allergies", "ALRG-" id)
//     child_id; allergen one word, stored lower-cased; severity "mild" or
//     "severe_anaphylaxis"; reaction_plan text; epipen_required boolean;
//     epipen_expires_at canonical timestamp, "" only without an injector;
//     created_at = updated_at. At most one per child and allergen.
//   immunization (table "immunizations", "IMM-" id)
//     child_id; vaccine_code one word; dose_no integer; administered_date ISO
//     date or ""; exemption_kind "none" or "medical", always present;
//     grace_expires_at ISO date or ""; created_at.
//   medication authorization (table "med_authorizations", "MED-" id)
//     child_id; guardian_id (who authorized it); med_name; dosage (amount and
//     unit, "2puffs", "5ml"); route one word; prescriber_name; requires_witness
//     boolean; min_interval_hours and max_daily_doses integers; expires_at
//     canonical timestamp or ""; created_at.
//   dose (table "mar_logs", "MAR-" id)
//     med_auth_id; child_id (the authorization's); administering_staff_id;
//     witness_staff_id ("" without one); dose_given (the authorized dosage
//     when not given); note; administered_at = created_at = the dose time.
//   incident (table "incidents", "INC-" id)
//     child_id; other_child_id ("" when none); room_id ("" when none);
//     incident_kind "minor_injury", "biting", "illness_fever" or "behavioral";
//     summary; primary_guardian_summary = summary; other_guardian_summary
//     kOtherGuardianSummary when there is another child, else ""; action_taken;
//     temp_tenths_f integer (0: none taken); status "open", "closed" or
//     "reopened"; acknowledged_by_guardian_id, acknowledged_at; resolution_note;
//     reopen_count integer, reopen_reason, reopened_at; closed_at ("" unless
//     closed); created_at, updated_at.
// Timestamps are canonical UTC text, dates YYYY-MM-DD.
//
// What every operation returns for a record: the stored row without corp_id
// and sk, its members in the declared order, masked for the role
// (validation::mask_pii_row). Lists hold every matching row newest first by
// (created_at, id), cut by offset and limit.
//
// Every write checks the whole request before it reads anything, then runs in
// one store transaction of its corp with exactly one audit entry, whose domain
// event the store publishes after the commit. Audit entries (entity type,
// action): ("allergy", "create"), ("immunization", "create"),
// ("med_authorization", "create"), ("mar_log", "administer"), ("incident",
// "report" / "acknowledge" / "close" / "reopen"), ("child",
// "medical_exclusion_cleared"). Writes are dated at the operation's point in
// time, clamp_as_of(as_of). A named child must exist and not be
// crypto-shredded; a named guardian, staff member or room must exist.
//
// Role sets of the writes: allergies, immunizations, authorizations, doses,
// close, reopen and the exclusion: tenants::ADMIN_ROLES; reporting and
// acknowledging incidents: tenants::STAFF_WRITE_ROLES. Reads take no role.
//
// Error codes, kinds as noted: PermissionDenied "missing_corp",
// "missing_role", "invalid_role", "insufficient_role", "guardian_access_denied";
// InvalidValue "invalid_as_of", "invalid_limit", "invalid_offset" and the
// constants below, and the children module's "child_erased"; NotFound
// "child_not_found", "guardian_not_found", "staff_not_found",
// "room_not_found", "med_authorization_not_found", "incident_not_found"; the
// store's StoreUnavailable and StoreConflict.
//
// Thread-safe: no state of its own; writes serialise on the corp's lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/rowshape/rowshape_records_health.h"
#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::health {

// Codes of refused values (InvalidValue, 400): a wrong type, a value outside
// its set or bounds, an over-long text; found before any read.
inline constexpr std::string_view kInvalidAllergy = "invalid_allergy";
inline constexpr std::string_view kInvalidImmunization = "invalid_immunization";
inline constexpr std::string_view kInvalidMedication = "invalid_medication";
inline constexpr std::string_view kInvalidIncident = "invalid_incident";
inline constexpr std::string_view kInvalidChild = "invalid_child";
// Refusals that depend on stored records.
inline constexpr std::string_view kDuplicateAllergy = "duplicate_allergy";
inline constexpr std::string_view kMedicationAuthorizationExpired =
    "medication_authorization_expired";
inline constexpr std::string_view kWitnessRequired = "witness_required";
inline constexpr std::string_view kDoseIntervalNotMet = "dose_interval_not_met";
inline constexpr std::string_view kMaxDailyDosesReached = "max_daily_doses_reached";
inline constexpr std::string_view kInvalidIncidentTransition = "invalid_incident_transition";
inline constexpr std::string_view kIncidentAlreadyAcknowledged = "incident_already_acknowledged";
// PermissionDenied.
inline constexpr std::string_view kGuardianAccessDenied = "guardian_access_denied";
// NotFound.
inline constexpr std::string_view kGuardianNotFound = "guardian_not_found";
inline constexpr std::string_view kStaffNotFound = "staff_not_found";
inline constexpr std::string_view kRoomNotFound = "room_not_found";
inline constexpr std::string_view kMedAuthorizationNotFound = "med_authorization_not_found";
inline constexpr std::string_view kIncidentNotFound = "incident_not_found";

inline InvalidValue invalid_medication() { return InvalidValue(std::string(kInvalidMedication)); }
inline InvalidValue invalid_immunization() {
  return InvalidValue(std::string(kInvalidImmunization));
}
inline InvalidValue invalid_allergy() { return InvalidValue(std::string(kInvalidAllergy)); }
inline InvalidValue invalid_incident() { return InvalidValue(std::string(kInvalidIncident)); }
inline InvalidValue duplicate_allergy() { return InvalidValue(std::string(kDuplicateAllergy)); }
inline InvalidValue medication_authorization_expired() {
  return InvalidValue(std::string(kMedicationAuthorizationExpired));
}
inline InvalidValue witness_required() { return InvalidValue(std::string(kWitnessRequired)); }
inline InvalidValue dose_interval_not_met() {
  return InvalidValue(std::string(kDoseIntervalNotMet));
}
inline InvalidValue max_daily_doses_reached() {
  return InvalidValue(std::string(kMaxDailyDosesReached));
}
inline InvalidValue invalid_incident_transition() {
  return InvalidValue(std::string(kInvalidIncidentTransition));
}
inline InvalidValue incident_already_acknowledged() {
  return InvalidValue(std::string(kIncidentAlreadyAcknowledged));
}
inline PermissionDenied guardian_access_denied() {
  return PermissionDenied(std::string(kGuardianAccessDenied));
}

// The account the guardians of an incident's other child get: it names no
// child and repeats neither the summary nor the action taken.
inline constexpr std::string_view kOtherGuardianSummary =
    "Your child was involved in an incident together with another child; staff "
    "responded at once and can tell you more in person.";

// Stamps are texts, "" for not given. Body-fed values are Values, checked by
// the operation; null stands for a body key that is absent.

struct ListOptions {
  std::string_view child_id = {};  // exact; "" no filter; blank text: no rows
  Value limit = 200;               // null: every row
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The corp's allergies, immunizations or medication authorizations of the
// child (all children for ""), visible at as_known_at. as_of is checked but
// hides nothing: a standing fact recorded later still applies at an earlier
// point in time.
// Throws, in this order: "missing_corp"; "invalid_limit"; "invalid_offset";
// "invalid_as_of"; the store's errors.
std::vector<Value> list_allergies(std::string_view corp_id, const ListOptions& opts = {});
std::vector<Value> list_immunizations(std::string_view corp_id, const ListOptions& opts = {});
std::vector<Value> list_medication_authorizations(std::string_view corp_id,
                                                  const ListOptions& opts = {});

// The doses given to the child (all children for ""), visible at the earlier
// of as_of and as_known_at. Throws: as list_allergies.
std::vector<Value> list_mar_logs(std::string_view corp_id, const ListOptions& opts = {});

struct PageOptions {
  Value limit = 200;  // null: every row
  Value offset = 0;
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The corp's incidents visible at the earlier of as_of and as_known_at.
// Throws: as list_allergies.
std::vector<Value> list_incidents(std::string_view corp_id, const PageOptions& opts = {});

struct ReadOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
};

// The incident when stored and visible at the stamps, else an empty map.
// Throws: "missing_corp"; "invalid_as_of"; the store's errors.
Value get_incident(std::string_view corp_id, std::string_view incident_id,
                   const ReadOptions& opts = {});

struct AllergyOptions {
  Value epipen_required = false;
  Value epipen_expires_at = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Records a new allergy of the child.
// Throws, in this order: "missing_corp"; "missing_role" / "invalid_role";
// "insufficient_role"; "invalid_as_of"; kInvalidAllergy for a child id that
// is no CHD id, an allergen that is not one word of 1 to 60 characters, a
// severity outside its set, a reaction plan over 400 characters, an
// epipen_required that is not a boolean, an injector expiry that is not a
// timestamp or is missing with epipen_required; then "child_not_found",
// "child_erased"; kDuplicateAllergy when the child has that allergen already
// (in any letter case); the store's errors.
Value register_allergy(std::string_view corp_id, const Value& child_id, const Value& allergen,
                       const Value& severity, const Value& reaction_plan,
                       const AllergyOptions& opts = {});

struct ImmunizationOptions {
  Value dose_no = 1;
  Value administered_date = "";
  Value exemption_kind = "none";
  Value grace_expires_at = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Records one immunization (or exemption) of the child.
// Throws, in this order: the caller checks as register_allergy;
// kInvalidImmunization for a child id that is no CHD id, a vaccine code that
// is not one word of 1 to 32 characters, a dose number that is not an integer
// 1..99, an administered date that is not a date or lies after the date of the
// point in time, an exemption kind outside its set, a grace date that is not
// a date; then "child_not_found", "child_erased"; the store's errors.
Value record_immunization(std::string_view corp_id, const Value& child_id,
                          const Value& vaccine_code, const ImmunizationOptions& opts = {});

struct AuthorizationOptions {
  Value requires_witness = true;
  Value expires_at = "";
  Value guardian_id = "";
  Value prescriber_name = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Records a guardian's authorization to give the child a medication.
// Throws, in this order: the caller checks as register_allergy;
// kInvalidMedication for a child id that is no CHD id, a medication name not
// of 1 to 80 characters, a dosage not of the dose form (see is_dose_text), a
// route that is not one word of 1 to 40 characters, an interval that is not
// an integer 1..168 hours, a daily maximum that is not an integer 1..24, a
// requires_witness that is not a boolean, an expiry that is not a timestamp
// or is not after both the point in time and the present, a guardian id that
// is missing or no GUARD id, a prescriber name over 120 characters; then
// "child_not_found", "child_erased", "guardian_not_found";
// kGuardianAccessDenied unless the guardian has a custody link to the child
// with medical_consent true and none of their links to the child is a court
// order; the store's errors.
Value authorize_medication(std::string_view corp_id, const Value& child_id, const Value& med_name,
                           const Value& dosage, const Value& route, const Value& min_interval_hours,
                           const Value& max_daily_doses, const AuthorizationOptions& opts = {});

struct DoseOptions {
  Value witness_staff_id = "";
  Value dose_given = "";
  Value note = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Logs one dose given under the authorization at the point in time.
// Throws, in this order: the caller checks as register_allergy;
// kInvalidMedication for an authorization id that is no MED id, staff ids
// that are no STF ids, a dose_given that is neither "" nor of the dose form,
// a note over 400 characters, a point in time after the present; then, read
// in the transaction: "med_authorization_not_found"; kInvalidMedication for a
// point in time before the authorization's created_at;
// kMedicationAuthorizationExpired when the authorization ran out at the dose
// time or by the present; "child_not_found", "child_erased" for its child;
// "staff_not_found" (giver, then witness); kWitnessRequired for a witness
// who is the giver, or none where the authorization requires one;
// kDoseIntervalNotMet when another dose of the authorization, before or
// after, is less than min_interval_hours away; kMaxDailyDosesReached when
// its UTC date already holds max_daily_doses doses; the store's errors.
Value administer_medication(std::string_view corp_id, const Value& med_auth_id,
                            const Value& administering_staff_id, const DoseOptions& opts = {});

// True when `text` has the form of one dose: an amount of ASCII digits with
// at most one "." between digits, then a unit of ASCII letters, 1 to 40
// characters in all ("2puffs", "0.5ml").
bool is_dose_text(std::string_view text);

struct IncidentOptions {
  Value other_child_id = "";
  Value temp_tenths_f = 0;
  Value room_id = "";
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Opens an incident report.
// Throws, in this order: the caller checks (role set STAFF_WRITE_ROLES);
// kInvalidIncident for a child id or other child id that is no CHD id (or the
// same child twice), a kind outside its set, a summary not of 1 to 1000 or an
// action over 1000 characters, a temperature that is not an integer 0 or
// 800..1150, a room id that is no ROOM id; then "child_not_found" and
// "child_erased" for each child, "room_not_found"; the store's errors.
Value report_incident(std::string_view corp_id, const Value& child_id, const Value& incident_kind,
                      const Value& summary, const Value& action_taken,
                      const IncidentOptions& opts = {});

struct ChangeOptions {
  std::string_view as_of = {};
  std::string_view as_known_at = {};
  std::string_view actor_role = "owner";
};

// Records that a guardian of one of the incident's children read it. The
// guardian who acknowledged it gets the record again, unchanged.
// Throws, in this order: the caller checks (STAFF_WRITE_ROLES);
// kInvalidIncident for a guardian id that is no GUARD id; then
// "incident_not_found"; kInvalidIncidentTransition for a point in time
// before the incident's created_at; "guardian_not_found";
// kGuardianAccessDenied unless the guardian has a custody link to child_id or
// other_child_id and no court-order link to that child;
// kIncidentAlreadyAcknowledged when another guardian acknowledged it; the
// store's errors.
Value acknowledge_incident(std::string_view corp_id, std::string_view incident_id,
                           const Value& guardian_id, const ChangeOptions& opts = {});

// Closes an open or reopened incident with its resolution note.
// Throws, in this order: the caller checks (ADMIN_ROLES); kInvalidIncident for
// a note not of 1 to 1000 characters; "incident_not_found";
// kInvalidIncidentTransition for a closed incident or a point in time before
// its created_at; the store's errors.
Value close_incident(std::string_view corp_id, std::string_view incident_id,
                     const Value& resolution_note, const ChangeOptions& opts = {});

// Reopens a closed incident: reopen_count + 1, the reason and the time,
// closed_at emptied (the last resolution note stays).
// Throws: as close_incident, with a reason of 1 to 240 characters, and
// kInvalidIncidentTransition for an incident that is not closed.
Value reopen_incident(std::string_view corp_id, std::string_view incident_id, const Value& reason,
                      const ChangeOptions& opts = {});

// Ends the child's medical exclusion through children::set_child_excluded_until
// (without its own audit entry) and records one ("child",
// "medical_exclusion_cleared") entry with the reason, in one transaction.
// Returns the child's view (children.h) masked for the role.
// Throws, in this order: the caller checks (ADMIN_ROLES); kInvalidChild for a
// reason not of 1 to 240 characters; then the errors of
// set_child_excluded_until ("child_not_found", "child_erased"); the store's.
Value clear_medical_exclusion(std::string_view corp_id, std::string_view child_id,
                              const Value& reason, const ChangeOptions& opts = {});

}  // namespace tby::health
