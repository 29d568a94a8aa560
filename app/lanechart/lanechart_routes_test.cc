// The named route constants against the route table and the matcher. The
// list below is typed from the API's route list (method, path pattern, the
// operation reached) apart from lanechart_table.cc, so that a number misread
// in either place shows up here.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/lanechart/lanechart.h"

namespace tby::lanechart {
namespace {

struct NamedRoute {
  const char* method;
  const char* pattern;
  int route_no;
};

const std::vector<NamedRoute>& named_routes() {
  static const std::vector<NamedRoute> routes = {
      {"GET", "/api/households", kRouteListHouseholds},
      {"POST", "/api/households", kRouteCreateHousehold},
      {"GET", "/api/households/{id}", kRouteGetHousehold},
      {"DELETE", "/api/households/{id}", kRouteDeleteHousehold},
      {"GET", "/api/guardians", kRouteListGuardians},
      {"POST", "/api/guardians", kRouteRegisterGuardian},
      {"GET", "/api/guardians/{id}", kRouteGetGuardian},
      {"GET", "/api/children/{id}/guardians", kRouteListChildGuardians},
      {"POST", "/api/children/{id}/guardians", kRouteLinkChildGuardian},
      {"POST", "/api/children/{id}/media-consent/revoke", kRouteRevokeMediaConsent},
      {"GET", "/api/pickup-passes", kRouteListPickupPasses},
      {"POST", "/api/pickup-passes", kRouteIssuePickupPass},
      {"POST", "/api/pickup-passes/{id}/revoke", kRouteRevokePickupPass},
      {"GET", "/api/children", kRouteListChildren},
      {"POST", "/api/children", kRouteRegisterChild},
      {"GET", "/api/children/{id}", kRouteGetChild},
      {"POST", "/api/children/{id}/legal-hold", kRouteSetChildLegalHold},
      {"GET", "/api/rooms", kRouteListRooms},
      {"POST", "/api/rooms", kRouteCreateRoom},
      {"GET", "/api/rooms/{id}", kRouteGetRoom},
      {"GET", "/api/rooms/{id}/forecast", kRouteForecastRoomCapacity},
      {"GET", "/api/waitlist", kRouteListWaitlist},
      {"POST", "/api/waitlist", kRouteAddWaitlistEntry},
      {"POST", "/api/waitlist/{id}/offer", kRouteOfferWaitlistSpot},
      {"POST", "/api/waitlist/{id}/respond", kRouteRespondWaitlistOffer},
      {"GET", "/api/enrollments", kRouteListEnrollments},
      {"POST", "/api/enrollments", kRouteEnrollChild},
      {"GET", "/api/enrollments/{id}", kRouteGetEnrollment},
      {"POST", "/api/enrollments/{id}/transition", kRouteTransitionEnrollment},
      {"GET", "/api/enrollments/{id}/requirements", kRouteListEnrollmentRequirements},
      {"POST", "/api/requirements/{id}/receive", kRouteSatisfyEnrollmentRequirement},
      {"POST", "/api/requirements/{id}/waive", kRouteWaiveEnrollmentRequirement},
      {"GET", "/api/staff", kRouteListStaff},
      {"POST", "/api/staff", kRouteRegisterStaff},
      {"GET", "/api/staff/{id}", kRouteGetStaff},
      {"POST", "/api/staff/{id}/status", kRouteSetStaffStatus},
      {"GET", "/api/staff/{id}/clearances", kRouteListStaffClearances},
      {"POST", "/api/staff/{id}/clearances", kRouteUpsertStaffClearance},
      {"GET", "/api/staff/{id}/eligibility", kRouteCheckStaffEligibility},
      {"POST", "/api/staff/{id}/briefings", kRouteAcknowledgeRoomBriefing},
      {"GET", "/api/shifts", kRouteListStaffShifts},
      {"POST", "/api/shifts/clock-in", kRouteClockInStaff},
      {"POST", "/api/shifts/{id}/clock-out", kRouteClockOutStaff},
      {"GET", "/api/attendance", kRouteListAttendance},
      {"POST", "/api/attendance/check-in", kRouteCheckInChild},
      {"POST", "/api/attendance/{id}/check-out", kRouteCheckOutChild},
      {"GET", "/api/transfers", kRouteListRoomTransfers},
      {"POST", "/api/transfers", kRouteInitiateRoomTransfer},
      {"POST", "/api/transfers/{id}/accept", kRouteAcceptRoomTransfer},
      {"POST", "/api/transfers/{id}/cancel", kRouteCancelRoomTransfer},
      {"GET", "/api/rooms/{id}/ratio", kRouteRoomRatioStatus},
      {"GET", "/api/musters", kRouteListEmergencyMusters},
      {"POST", "/api/musters", kRouteStartEmergencyMuster},
      {"POST", "/api/musters/{id}/mark", kRouteMarkMusterStatus},
      {"POST", "/api/musters/{id}/close", kRouteCloseEmergencyMuster},
      {"GET", "/api/care-events", kRouteListCareEvents},
      {"POST", "/api/care-events", kRouteLogCareEvent},
      {"GET", "/api/breastmilk", kRouteListBreastmilk},
      {"POST", "/api/breastmilk", kRouteReceiveBreastmilk},
      {"POST", "/api/breastmilk/{id}/serve", kRouteServeBreastmilk},
      {"GET", "/api/sleep", kRouteListSleepEpisodes},
      {"POST", "/api/sleep", kRouteStartSleepEpisode},
      {"POST", "/api/sleep/{id}/check", kRouteLogSleepCheck},
      {"POST", "/api/sleep/{id}/end", kRouteEndSleepEpisode},
      {"GET", "/api/allergies", kRouteListAllergies},
      {"POST", "/api/allergies", kRouteRegisterAllergy},
      {"GET", "/api/immunizations", kRouteListImmunizations},
      {"POST", "/api/immunizations", kRouteRecordImmunization},
      {"GET", "/api/medications/authorizations", kRouteListMedicationAuthorizations},
      {"POST", "/api/medications/authorizations", kRouteAuthorizeMedication},
      {"GET", "/api/medications/mar", kRouteListMarLogs},
      {"POST", "/api/medications/mar", kRouteAdministerMedication},
      {"GET", "/api/incidents", kRouteListIncidents},
      {"POST", "/api/incidents", kRouteReportIncident},
      {"GET", "/api/incidents/{id}", kRouteGetIncident},
      {"POST", "/api/incidents/{id}/acknowledge", kRouteAcknowledgeIncident},
      {"POST", "/api/incidents/{id}/close", kRouteCloseIncident},
      {"POST", "/api/incidents/{id}/reopen", kRouteReopenIncident},
      {"POST", "/api/children/{id}/exclusion/clear", kRouteClearMedicalExclusion},
      {"GET", "/api/documents", kRouteListDocuments},
      {"POST", "/api/documents", kRouteAttachDocument},
      {"GET", "/api/documents/{id}", kRouteGetDocument},
      {"PUT", "/api/documents/{id}/content", kRouteUploadDocumentContent},
      {"GET", "/api/documents/{id}/content", kRouteDownloadDocumentContent},
      {"GET", "/api/observations", kRouteListObservations},
      {"POST", "/api/observations", kRouteRecordObservation},
      {"GET", "/api/screenings", kRouteListScreenings},
      {"POST", "/api/screenings", kRouteRecordScreening},
      {"GET", "/api/billing/plans", kRouteListTuitionPlans},
      {"POST", "/api/billing/plans", kRouteCreateTuitionPlan},
      {"GET", "/api/invoices", kRouteListInvoices},
      {"POST", "/api/invoices", kRouteGenerateInvoice},
      {"GET", "/api/invoices/{id}", kRouteGetInvoice},
      {"GET", "/api/payments", kRouteListPayments},
      {"POST", "/api/invoices/{id}/payments", kRouteRecordPayment},
      {"POST", "/api/invoices/{id}/credit-memo", kRouteIssueCreditMemo},
      {"GET", "/api/subsidies", kRouteListSubsidies},
      {"POST", "/api/subsidies", kRouteRegisterSubsidy},
      {"GET", "/api/subsidy-claims", kRouteListSubsidyClaims},
      {"POST", "/api/subsidy-claims", kRouteGenerateSubsidyClaim},
      {"POST", "/api/subsidy-claims/{id}/transition", kRouteTransitionSubsidyClaim},
      {"GET", "/api/nutrition/menus", kRouteListMenus},
      {"POST", "/api/nutrition/menus", kRoutePublishMenu},
      {"GET", "/api/nutrition/headcount", kRouteKitchenHeadcount},
      {"GET", "/api/nutrition/meals", kRouteListMealsServed},
      {"POST", "/api/nutrition/meals", kRouteLogMealServed},
      {"GET", "/api/nutrition/haccp", kRouteListHaccpLogs},
      {"POST", "/api/nutrition/haccp", kRouteLogHaccpTemp},
      {"GET", "/api/messages", kRouteListMessages},
      {"POST", "/api/messages", kRouteSendMessage},
      {"GET", "/api/children/{id}/digest", kRouteDailyCareDigest},
      {"GET", "/api/activities", kRouteListActivities},
      {"GET", "/api/activities/due", kRouteDueActivities},
      {"POST", "/api/activities", kRouteScheduleActivity},
      {"POST", "/api/activities/{id}/complete", kRouteCompleteActivity},
      {"POST", "/api/activities/{id}/cancel", kRouteCancelActivity},
      {"GET", "/api/compliance/alerts", kRouteComplianceAlerts},
      {"GET", "/api/erasure-requests", kRouteListErasureRequests},
      {"POST", "/api/erasure-requests", kRouteRequestErasure},
      {"POST", "/api/erasure-requests/{id}/execute", kRouteExecuteErasure},
      {"GET", "/api/compliance/inspection-binder", kRouteInspectionBinder},
      {"GET", "/api/audit-logs", kRouteListAuditLogs},
      {"GET", "/api/portal/children", kRoutePortalChildren},
      {"GET", "/api/portal/digest", kRoutePortalDailyDigest},
      {"GET", "/api/portal/incidents", kRoutePortalIncidents},
      {"GET", "/api/portal/invoices", kRoutePortalInvoices},
      {"GET", "/api/portal/messages", kRoutePortalMessages},
      {"GET", "/api/tallies", kRouteComputeTallies},
  };
  return routes;
}

TEST(RouteConstants, NameEveryRouteOnce) {
  std::set<int> numbers;
  for (const NamedRoute& r : named_routes()) {
    EXPECT_TRUE(numbers.insert(r.route_no).second) << "named twice: " << r.route_no;
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(*numbers.begin(), kFirstRoute);
  EXPECT_EQ(*numbers.rbegin(), kLastRoute);
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kLastRoute - kFirstRoute + 1));
}

TEST(RouteConstants, AgreeWithTheTableRowOfTheirNumber) {
  const auto rows = detail::route_patterns();
  for (const NamedRoute& r : named_routes()) {
    SCOPED_TRACE(r.pattern);
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const detail::RouteRow& t) {
      return t.route_no == r.route_no;
    });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->method, r.method);
    EXPECT_EQ(row->pattern, r.pattern);
  }
}

// The matcher, given a path of each pattern, answers the named route.
TEST(RouteConstants, AreWhatTheMatcherAnswers) {
  for (const NamedRoute& r : named_routes()) {
    std::string path = r.pattern;
    RouteParams expected;
    if (const auto at = path.find("{id}"); at != std::string::npos) {
      path.replace(at, 4, "ID-0042");
      expected["id"] = "ID-0042";
    }
    SCOPED_TRACE(std::string(r.method) + " " + path);
    const std::optional<RouteMatch> m = match_route(r.method, path);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->route_no, r.route_no);
    EXPECT_EQ(m->params, expected);
  }
}

}  // namespace
}  // namespace tby::lanechart
