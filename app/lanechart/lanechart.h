// The API's route table and matcher: 128 routes numbered 2 to 129, each with
// one method and one path pattern, and for the writing routes the body keys
// they accept and the optional fields that must be a single word.
//
// Thread-safe: the tables are immutable once built; every function is free of
// shared mutable state.
//
// Path pattern: segments separated by "/", beginning with "/api/". A segment
// written "{name}" is a placeholder (only "{id}" occurs, at most once per
// pattern); any other segment is literal. Matching:
//   - every trailing "/" of the path is dropped ("" and "/" stay "/");
//     nothing else is normalised: no percent-decoding, no case folding, no
//     collapsing of "//" or ".";
//   - the method must equal the row's exactly ("get", "HEAD", "PATCH" match
//     nothing);
//   - pattern and path must have the same number of segments, empty ones
//     included; a literal equals its segment exactly; a placeholder binds a
//     segment that is non-empty and not itself wrapped in braces ("{" alone
//     binds, "{x}" does not), and the bound text is kept as received.
// No path matches two rows of one method, so the first matching row is the
// only one. A path matching only under other methods is a 405 for the front
// end, one matching under none a 404: see allowed_methods.
//
// Error codes: BadRequest "unknown_field" (check_body_keys) and the code of
// the route's one-word table (validate_optional_one_word_body).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/value.h"

namespace tby::lanechart {

inline constexpr int kFirstRoute = 2;
inline constexpr int kLastRoute = 129;

// Every route by name, after the operation it reaches; adapters, tables and
// tests use these, never the bare numbers.

// Families: households, guardians, custody links, pickup passes.
inline constexpr int kRouteListHouseholds = 2;
inline constexpr int kRouteCreateHousehold = 3;
inline constexpr int kRouteGetHousehold = 4;
inline constexpr int kRouteDeleteHousehold = 5;
inline constexpr int kRouteListGuardians = 6;
inline constexpr int kRouteRegisterGuardian = 7;
inline constexpr int kRouteGetGuardian = 8;
inline constexpr int kRouteListChildGuardians = 9;
inline constexpr int kRouteLinkChildGuardian = 10;
inline constexpr int kRouteRevokeMediaConsent = 11;
inline constexpr int kRouteListPickupPasses = 12;
inline constexpr int kRouteIssuePickupPass = 13;
inline constexpr int kRouteRevokePickupPass = 14;

// Children.
inline constexpr int kRouteListChildren = 15;
inline constexpr int kRouteRegisterChild = 16;
inline constexpr int kRouteGetChild = 17;
inline constexpr int kRouteSetChildLegalHold = 18;

// Rooms, waitlist, enrollments and their requirements.
inline constexpr int kRouteListRooms = 19;
inline constexpr int kRouteCreateRoom = 20;
inline constexpr int kRouteGetRoom = 21;
inline constexpr int kRouteForecastRoomCapacity = 22;
inline constexpr int kRouteListWaitlist = 23;
inline constexpr int kRouteAddWaitlistEntry = 24;
inline constexpr int kRouteOfferWaitlistSpot = 25;
inline constexpr int kRouteRespondWaitlistOffer = 26;
inline constexpr int kRouteListEnrollments = 27;
inline constexpr int kRouteEnrollChild = 28;
inline constexpr int kRouteGetEnrollment = 29;
inline constexpr int kRouteTransitionEnrollment = 30;
inline constexpr int kRouteListEnrollmentRequirements = 31;
inline constexpr int kRouteSatisfyEnrollmentRequirement = 32;
inline constexpr int kRouteWaiveEnrollmentRequirement = 33;

// Staff, clearances, briefings, shifts.
inline constexpr int kRouteListStaff = 34;
inline constexpr int kRouteRegisterStaff = 35;
inline constexpr int kRouteGetStaff = 36;
inline constexpr int kRouteSetStaffStatus = 37;
inline constexpr int kRouteListStaffClearances = 38;
inline constexpr int kRouteUpsertStaffClearance = 39;
inline constexpr int kRouteCheckStaffEligibility = 40;
inline constexpr int kRouteAcknowledgeRoomBriefing = 41;
inline constexpr int kRouteListStaffShifts = 42;
inline constexpr int kRouteClockInStaff = 43;
inline constexpr int kRouteClockOutStaff = 44;

// Attendance, room transfers, ratios, musters.
inline constexpr int kRouteListAttendance = 45;
inline constexpr int kRouteCheckInChild = 46;
inline constexpr int kRouteCheckOutChild = 47;
inline constexpr int kRouteListRoomTransfers = 48;
inline constexpr int kRouteInitiateRoomTransfer = 49;
inline constexpr int kRouteAcceptRoomTransfer = 50;
inline constexpr int kRouteCancelRoomTransfer = 51;
inline constexpr int kRouteRoomRatioStatus = 52;
inline constexpr int kRouteListEmergencyMusters = 53;
inline constexpr int kRouteStartEmergencyMuster = 54;
inline constexpr int kRouteMarkMusterStatus = 55;
inline constexpr int kRouteCloseEmergencyMuster = 56;

// Care log: care events, breast milk, sleep.
inline constexpr int kRouteListCareEvents = 57;
inline constexpr int kRouteLogCareEvent = 58;
inline constexpr int kRouteListBreastmilk = 59;
inline constexpr int kRouteReceiveBreastmilk = 60;
inline constexpr int kRouteServeBreastmilk = 61;
inline constexpr int kRouteListSleepEpisodes = 62;
inline constexpr int kRouteStartSleepEpisode = 63;
inline constexpr int kRouteLogSleepCheck = 64;
inline constexpr int kRouteEndSleepEpisode = 65;

// Health: allergies, immunizations, medications, incidents, exclusions.
inline constexpr int kRouteListAllergies = 66;
inline constexpr int kRouteRegisterAllergy = 67;
inline constexpr int kRouteListImmunizations = 68;
inline constexpr int kRouteRecordImmunization = 69;
inline constexpr int kRouteListMedicationAuthorizations = 70;
inline constexpr int kRouteAuthorizeMedication = 71;
inline constexpr int kRouteListMarLogs = 72;
inline constexpr int kRouteAdministerMedication = 73;
inline constexpr int kRouteListIncidents = 74;
inline constexpr int kRouteReportIncident = 75;
inline constexpr int kRouteGetIncident = 76;
inline constexpr int kRouteAcknowledgeIncident = 77;
inline constexpr int kRouteCloseIncident = 78;
inline constexpr int kRouteReopenIncident = 79;
inline constexpr int kRouteClearMedicalExclusion = 80;

// Learning: documents (84 and 85 are the front end's byte routes), observations, screenings.
inline constexpr int kRouteListDocuments = 81;
inline constexpr int kRouteAttachDocument = 82;
inline constexpr int kRouteGetDocument = 83;
inline constexpr int kRouteUploadDocumentContent = 84;
inline constexpr int kRouteDownloadDocumentContent = 85;
inline constexpr int kRouteListObservations = 86;
inline constexpr int kRouteRecordObservation = 87;
inline constexpr int kRouteListScreenings = 88;
inline constexpr int kRouteRecordScreening = 89;

// Billing: plans, invoices, payments, subsidies, claims.
inline constexpr int kRouteListTuitionPlans = 90;
inline constexpr int kRouteCreateTuitionPlan = 91;
inline constexpr int kRouteListInvoices = 92;
inline constexpr int kRouteGenerateInvoice = 93;
inline constexpr int kRouteGetInvoice = 94;
inline constexpr int kRouteListPayments = 95;
inline constexpr int kRouteRecordPayment = 96;
inline constexpr int kRouteIssueCreditMemo = 97;
inline constexpr int kRouteListSubsidies = 98;
inline constexpr int kRouteRegisterSubsidy = 99;
inline constexpr int kRouteListSubsidyClaims = 100;
inline constexpr int kRouteGenerateSubsidyClaim = 101;
inline constexpr int kRouteTransitionSubsidyClaim = 102;

// Nutrition: menus, headcount, meals, kitchen temperatures.
inline constexpr int kRouteListMenus = 103;
inline constexpr int kRoutePublishMenu = 104;
inline constexpr int kRouteKitchenHeadcount = 105;
inline constexpr int kRouteListMealsServed = 106;
inline constexpr int kRouteLogMealServed = 107;
inline constexpr int kRouteListHaccpLogs = 108;
inline constexpr int kRouteLogHaccpTemp = 109;

// Messages and the care digest.
inline constexpr int kRouteListMessages = 110;
inline constexpr int kRouteSendMessage = 111;
inline constexpr int kRouteDailyCareDigest = 112;

// Compliance: activities, alerts, erasure, binder, audit log.
inline constexpr int kRouteListActivities = 113;
inline constexpr int kRouteDueActivities = 114;
inline constexpr int kRouteScheduleActivity = 115;
inline constexpr int kRouteCompleteActivity = 116;
inline constexpr int kRouteCancelActivity = 117;
inline constexpr int kRouteComplianceAlerts = 118;
inline constexpr int kRouteListErasureRequests = 119;
inline constexpr int kRouteRequestErasure = 120;
inline constexpr int kRouteExecuteErasure = 121;
inline constexpr int kRouteInspectionBinder = 122;
inline constexpr int kRouteListAuditLogs = 123;

// Guardian portal.
inline constexpr int kRoutePortalChildren = 124;
inline constexpr int kRoutePortalDailyDigest = 125;
inline constexpr int kRoutePortalIncidents = 126;
inline constexpr int kRoutePortalInvoices = 127;
inline constexpr int kRoutePortalMessages = 128;

// Tallies.
inline constexpr int kRouteComputeTallies = 129;

// The methods the front end probes to build its Allow list, in Allow order.
inline constexpr std::array<std::string_view, 5> kProbeMethods = {"GET", "POST", "PUT", "PATCH",
                                                                  "DELETE"};

// Point-in-time keys every body may carry besides its route's own keys.
inline constexpr std::array<std::string_view, 2> kPointInTimeKeys = {"as_of", "as_known_at"};

// Path parameters: placeholder name to the segment it bound.
using RouteParams = std::map<std::string, std::string>;

struct RouteMatch {
  int route_no;
  RouteParams params;  // {"id": segment} for a "{id}" pattern; empty for a literal one
};

// The route of this exact method and path with its parameters, or nullopt
// (see the top of this file). Never throws but std::bad_alloc.
std::optional<RouteMatch> match_route(std::string_view method, std::string_view path);

// The probe methods, in kProbeMethods order, under which `path` has a route.
// Empty: the path is unknown (404); not empty but without the request's
// method: 405 with these methods (and OPTIONS) as Allow. Static views.
std::vector<std::string_view> allowed_methods(std::string_view path);

// Body key names; the views point into static data.
using KeySet = std::set<std::string_view, std::less<>>;

// The keys route `route_no` accepts in its body, or null when the route has
// no key list: every GET route, route 84 (raw document bytes) and any number
// that is no route. An empty set (routes 5, 56, 65, 121) is present: only the
// point-in-time keys pass. The set is shared and lives for the process.
const KeySet* allowed_body_keys(int route_no) noexcept;

// Refuses a body key that is neither in the route's key set nor a
// point-in-time key (exact, case-sensitive). Does nothing when the route has
// no key list or `body` is not a map.
// Throws: BadRequest "unknown_field" (the key is not named).
void check_body_keys(int route_no, const Value& body);

// One optional body field that must be a single word, with its error code.
struct OneWordField {
  std::string_view field;
  std::string_view code;
};

// The route's optional one-word fields in check order (18 routes have some);
// empty for every other number. Static views.
std::span<const OneWordField> optional_one_word_fields(int route_no) noexcept;

// For each listed field present in `body`, in check order: the value must be a
// non-empty text without whitespace (the system's 29 code points; U+200B and
// U+FEFF are not whitespace). Null, numbers, booleans, lists and maps fail.
// Nothing is trimmed or changed. Does nothing when `body` is not a map.
// Throws: BadRequest with the code of the first failing field.
void validate_optional_one_word_body(int route_no, const Value& body);

// True when `text` is exactly `prefix` + "-" + four or more ASCII digits
// ("STF-0001", "STF-10000"; not "STF-001", "STF-0001\n" or "stf-0001").
bool is_entity_id(std::string_view text, std::string_view prefix) noexcept;

namespace detail {

// One row of the route table. body_keys: the key names separated by single
// spaces, "" for an empty set, nullopt for no key list. one_word:
// "field=code" items separated by spaces, in check order.
struct RouteRow {
  int route_no;
  std::string_view method;
  std::string_view pattern;
  std::optional<std::string_view> body_keys;
  std::string_view one_word = {};
};

// The 128 rows in ascending route order; static data.
std::span<const RouteRow> route_patterns() noexcept;

// The parameters binding `path` to `pattern` (see the top of this file), or
// nullopt when they differ. The path is taken as given (not cleaned).
std::optional<RouteParams> match_segments(std::string_view pattern, std::string_view path);

}  // namespace detail
}  // namespace tby::lanechart
