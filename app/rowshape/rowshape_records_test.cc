#include "app/rowshape/rowshape_records.h"
#include "app/rowshape/rowshape_records_presence.h"
#include "app/rowshape/rowshape_records_replays.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/rowshape/rowshape_vocab.h"

namespace tby::rowshape {
namespace {

struct Layout {
  std::string_view entity;  // "" for a nested map or a row without an id of its own
  std::span<const std::string_view> fields;
};

// Every record type with a table of its own, and the nested maps.
const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all = {
      {"households", kHouseholdFields},
      {"guardians", kGuardianFields},
      {"custody_links", kCustodyLinkFields},
      {"pickup_passes", kPickupPassFields},
      {"children", kChildFields},
      {"rooms", kRoomFields},
      {"waitlist", kWaitlistEntryFields},
      {"enrollments", kEnrollmentFields},
      {"enrollment_requirements", kEnrollmentRequirementFields},
      {"staff", kStaffFields},
      {"staff_clearances", kStaffClearanceFields},
      {"room_briefings", kRoomBriefingFields},
      {"staff_shifts", kStaffShiftFields},
      {"attendance", kAttendanceFields},
      {"room_transfers", kRoomTransferFields},
      {"emergency_musters", kMusterFields},
      {"care_events", kCareEventFields},
      {"breastmilk", kBreastmilkFields},
      {"sleep_episodes", kSleepEpisodeFields},
      {"allergies", kAllergyFields},
      {"immunizations", kImmunizationFields},
      {"med_authorizations", kMedAuthorizationFields},
      {"mar_logs", kMarLogFields},
      {"incidents", kIncidentFields},
      {"documents", kDocumentFields},
      {"observations", kObservationFields},
      {"screenings", kScreeningFields},
      {"tuition_plans", kTuitionPlanFields},
      {"invoices", kInvoiceFields},
      {"payments", kPaymentFields},
      {"subsidies", kSubsidyFields},
      {"subsidy_claims", kSubsidyClaimFields},
      {"menus", kMenuFields},
      {"meals_served", kMealServedFields},
      {"haccp_logs", kHaccpLogFields},
      {"messages", kMessageFields},
      {"activities", kActivityFields},
      {"erasure_requests", kErasureRequestFields},
      {"audit_logs", kAuditEntryFields},
      {"", kGuardianDedupeFields},
      {"", kGuardianKeyIndexFields},
      {"", kChildDedupeFields},
      {"", kAttendanceDedupeFields},
      {"", kMusterSubjectFields},
      {"", kPayerSplitFields},
      {"", kAuditHeadFields},
      {"", kCounterFields},
      {"", kSeedMarkerFields},
      {"", kPresenceFields},
      {"", kPresenceCompleteFields},
      {"", kBillingReplayFields},
      {"", kSeedAttendanceFields},
  };
  return all;
}

TEST(RecordLayouts, IdFirstAndNoFieldTwice) {
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.fields.front());
    std::set<std::string_view> seen;
    for (std::string_view field : layout.fields) {
      EXPECT_TRUE(seen.insert(field).second) << "repeated: " << field;
      EXPECT_NE(field, "corp_id") << "the store writes the key fields";
      EXPECT_NE(field, "sk");
    }
    if (layout.entity.empty()) continue;
    const std::optional<std::string_view> key = find_pk_field(layout.entity);
    ASSERT_TRUE(key.has_value()) << layout.entity;
    EXPECT_EQ(layout.fields.front(), *key) << layout.entity;
  }
}

TEST(MakeRow, PairsFieldsWithValuesInOrder) {
  int calls = 0;
  auto next = [&] { return ++calls; };
  const Value row = make_row(kChildDedupeFields, {next(), next()});
  EXPECT_EQ(row.dump(), R"({"child_id":1,"created_at":2})") << "written in field order";

  const Value nested = make_row(kPayerSplitFields, {"GUARD-0001", 100});
  EXPECT_EQ(nested, (Value{{"guardian_id", "GUARD-0001"}, {"percent", 100}}));
  EXPECT_EQ(make_row(kCounterFields, {Value::array()}).dump(), R"({"n":[]})");
}

}  // namespace
}  // namespace tby::rowshape
