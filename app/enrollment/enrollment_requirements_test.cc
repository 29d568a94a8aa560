#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/enrollment/enrollment.h"
#include "app/enrollment/enrollment_test_support.h"

namespace tby::enrollment {
namespace {

using testing_support::at_once;
using testing_support::EnrollmentStoreTest;
using testing_support::ids_of;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;

constexpr const char* kDue = "2026-03-08T00:00:00.000000Z";

class RequirementsTest : public EnrollmentStoreTest {
 protected:
  void SetUp() override {
    EnrollmentStoreTest::SetUp();
    room = make_room();
    enrollment_id =
        enroll(make_child("Rhea", "2024-05-01"), room,
               {.start_date = "2026-03-01", .as_of = "2026-02-01T00:00:00Z"})["enrollment_id"];
    reqs = requirement_ids(enrollment_id);
  }
  std::string room, enrollment_id;
  std::vector<std::string> reqs;
};

TEST_F(RequirementsTest, ReceiveAndWaiveRoleSets) {
  struct Case {
    const char* role;
    bool may_receive, may_waive;
  };
  const std::vector<Case> cases = {
      {"owner", true, true},     {"director", true, true}, {"lead_teacher", true, false},
      {"teacher", false, false}, {"nurse", false, true},   {"viewer", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    const std::string id =
        enroll(make_child(std::string("R") + c.role, "2024-01-01"), room)["enrollment_id"];
    const std::vector<std::string> own = requirement_ids(id);
    const testing_support::Picture before = picture();
    const std::string received = outcome([&] {
      satisfy_enrollment_requirement(kCorp, own[0],
                                     {.document_id = "DOC-0001", .actor_role = c.role});
    });
    const std::string waived = outcome(
        [&] { waive_enrollment_requirement(kCorp, own[1], "deferred", {.actor_role = c.role}); });
    EXPECT_EQ(received, c.may_receive ? "ok" : "permission:insufficient_role");
    EXPECT_EQ(waived, c.may_waive ? "ok" : "permission:insufficient_role");
    if (!c.may_receive && !c.may_waive) EXPECT_EQ(picture(), before);
  }
  // The role is refused before the requirement is read.
  EXPECT_EQ(
      outcome([&] { satisfy_enrollment_requirement(kCorp, "REQ-0999", {.actor_role = "nurse"}); }),
      "permission:insufficient_role");
  EXPECT_EQ(outcome([&] {
              waive_enrollment_requirement(kCorp, "REQ-0999", "x", {.actor_role = "lead_teacher"});
            }),
            "permission:insufficient_role");
}

TEST_F(RequirementsTest, ReceiptAndWaiverAreStoredAndAudited) {
  const Value received = satisfy_enrollment_requirement(
      kCorp, reqs[0], {.document_id = "DOC-0042", .as_of = "2026-03-02T00:00:00Z"});
  EXPECT_EQ(keys_of(received), names(rowshape::kEnrollmentRequirementFields));
  EXPECT_EQ(received["status"], "received");
  EXPECT_EQ(received["document_id"], "DOC-0042");
  EXPECT_EQ(received["resolved_at"], "2026-03-02T00:00:00.000000Z");
  EXPECT_EQ(received["updated_at"], "2026-03-02T00:00:00.000000Z");
  EXPECT_EQ(received["is_overdue"], false);
  EXPECT_EQ(audit_entries().back()["action"], "receive");
  EXPECT_EQ(audit_entries().back()["details"], "{\"document_id\": \"DOC-0042\"}");
  EXPECT_EQ(events.back().event_type, "requirement.receive");

  // No document id: received all the same; no document is looked up.
  EXPECT_EQ(satisfy_enrollment_requirement(kCorp, reqs[1])["document_id"], "");

  const Value waived = waive_enrollment_requirement(kCorp, reqs[2], "Medical deferral",
                                                    {.as_of = "2026-03-09T00:00:00Z"});
  EXPECT_EQ(waived["status"], "waived");
  EXPECT_EQ(waived["waive_reason"], "Medical deferral");
  EXPECT_EQ(waived["is_overdue"], false) << "resolved late, never overdue";
  EXPECT_EQ(audit_entries().back()["action"], "day1_waiver");
  EXPECT_EQ(audit_entries().back()["details"], "{\"reason\": \"Medical deferral\"}");
  EXPECT_EQ(events.back().event_type, "requirement.day1_waiver");
  EXPECT_EQ(raw_row("enrollment_requirements", kCorp, reqs[2])["is_overdue"], false);
}

TEST_F(RequirementsTest, RefusalsWriteNothing) {
  satisfy_enrollment_requirement(kCorp, reqs[0]);
  waive_enrollment_requirement(kCorp, reqs[1], "deferred");
  const testing_support::Picture before = picture();
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"receive a received one", [&] { satisfy_enrollment_requirement(kCorp, reqs[0]); },
       "value:irreversible_requirement"},
      {"receive a waived one", [&] { satisfy_enrollment_requirement(kCorp, reqs[1]); },
       "value:irreversible_requirement"},
      {"waive a received one", [&] { waive_enrollment_requirement(kCorp, reqs[0], "x"); },
       "value:irreversible_requirement"},
      {"waive a waived one", [&] { waive_enrollment_requirement(kCorp, reqs[1], "x"); },
       "value:irreversible_requirement"},
      {"document id of 21 characters",
       [&] {
         satisfy_enrollment_requirement(kCorp, reqs[2], {.document_id = std::string(21, 'D')});
       },
       "value:irreversible_requirement"},
      {"document id of two words",
       [&] { satisfy_enrollment_requirement(kCorp, reqs[2], {.document_id = "DOC 1"}); },
       "value:irreversible_requirement"},
      {"resolved one with a bad document id",
       [&] { satisfy_enrollment_requirement(kCorp, reqs[0], {.document_id = 7}); },
       "value:irreversible_requirement"},
      {"missing requirement, bad document id",
       [&] { satisfy_enrollment_requirement(kCorp, "REQ-0999", {.document_id = "a b"}); },
       "not_found:requirement_not_found"},
      {"receive a missing one", [&] { satisfy_enrollment_requirement(kCorp, "REQ-0999"); },
       "not_found:requirement_not_found"},
      {"waive a missing one", [&] { waive_enrollment_requirement(kCorp, "REQ-0999", "x"); },
       "not_found:requirement_not_found"},
      {"empty reason", [&] { waive_enrollment_requirement(kCorp, reqs[2], ""); },
       "value:invalid_waiver"},
      {"null reason", [&] { waive_enrollment_requirement(kCorp, reqs[2], nullptr); },
       "value:invalid_waiver"},
      {"reason of 241 characters",
       [&] { waive_enrollment_requirement(kCorp, reqs[2], std::string(241, 'r')); },
       "value:invalid_waiver"},
      {"empty reason, missing requirement",
       [&] { waive_enrollment_requirement(kCorp, "REQ-0999", ""); }, "value:invalid_waiver"},
      {"as_of malformed", [&] { satisfy_enrollment_requirement(kCorp, reqs[2], {.as_of = "x"}); },
       "value:invalid_as_of"},
      {"corp not allowed", [&] { waive_enrollment_requirement("gamma-corp", reqs[2], "x"); },
       "permission:missing_corp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.call), c.expected);
  }
  EXPECT_EQ(picture(), before);
  EXPECT_EQ(raw_row("enrollment_requirements", kCorp, reqs[2])["status"], "open");
  EXPECT_EQ(outcome([&] { waive_enrollment_requirement(kCorp, reqs[2], std::string(240, 'r')); }),
            "ok");
}

TEST_F(RequirementsTest, OverdueAtThePointInTime) {
  satisfy_enrollment_requirement(kCorp, reqs[0]);
  const auto overdue_at = [&](const char* as_of) {
    std::vector<bool> flags;
    for (const Value& r : list_enrollment_requirements(kCorp, enrollment_id, {.as_of = as_of})) {
      flags.push_back(r["is_overdue"].get<bool>());
    }
    return flags;
  };
  // Listed by kind: emergency_contacts, immunization_record (received),
  // media_consent, physical_exam, tuition_agreement.
  EXPECT_EQ(overdue_at(kDue), (std::vector<bool>{false, false, false, false, false}));
  EXPECT_EQ(overdue_at("2026-03-08T00:00:00.000001Z"),
            (std::vector<bool>{true, false, true, true, true}));
  for (const std::string& id : reqs) {
    EXPECT_EQ(raw_row("enrollment_requirements", kCorp, id)["is_overdue"], false);
  }
  // A due time that is no timestamp is compared as text with the stamp.
  change_row("enrollment_requirements", reqs[1], {{"due_at", "2026-04"}});
  const auto physical_exam = [&](const char* as_of) {
    return list_enrollment_requirements(
        kCorp, enrollment_id, {.req_kind = "physical_exam", .as_of = as_of})[0]["is_overdue"];
  };
  EXPECT_EQ(physical_exam("2026-03-31T23:59:59Z"), false);
  EXPECT_EQ(physical_exam("2026-04-01T00:00:00Z"), true);
}

TEST_F(RequirementsTest, ListOrderFiltersAndVisibility) {
  const auto listed = [&](ListRequirementsOptions opts) {
    std::string kinds;
    for (const Value& r : list_enrollment_requirements(kCorp, enrollment_id, opts)) {
      kinds += (kinds.empty() ? "" : ",") + r["req_kind"].get<std::string>();
    }
    return kinds;
  };
  EXPECT_EQ(listed({}),
            "emergency_contacts,immunization_record,media_consent,physical_exam,tuition_agreement");
  const std::vector<Value> all = list_enrollment_requirements(kCorp, enrollment_id);
  EXPECT_EQ(keys_of(all[0]), names(rowshape::kEnrollmentRequirementFields));
  satisfy_enrollment_requirement(kCorp, reqs[0]);
  satisfy_enrollment_requirement(kCorp, reqs[1]);
  EXPECT_EQ(listed({.status = "open"}), "emergency_contacts,media_consent,tuition_agreement");
  EXPECT_EQ(listed({.req_kind = "media_consent"}), "media_consent");
  EXPECT_EQ(listed({.req_kind = " "}), "");
  EXPECT_EQ(listed({.req_kind = "unknown"}), "");
  EXPECT_EQ(listed({.limit = 2, .offset = 1}), "immunization_record,media_consent");

  struct Case {
    const char* name;
    std::string enrollment;
    ListRequirementsOptions opts;
    std::string expected;
  };
  const std::vector<Case> refused = {
      {"no such enrollment", "ENR-0999", {}, "not_found:enrollment_not_found"},
      {"enrollment after as_of",
       enrollment_id,
       {.as_of = "2026-01-31T00:00:00Z"},
       "not_found:enrollment_not_found"},
      {"enrollment after as_known_at",
       enrollment_id,
       {.as_known_at = "2026-01-31T00:00:00Z"},
       "not_found:enrollment_not_found"},
      {"limit 0", enrollment_id, {.limit = 0}, "value:invalid_limit"},
      {"blank filter before the enrollment", "ENR-0999", {.status = "  "}, "ok"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { list_enrollment_requirements(kCorp, c.enrollment, c.opts); }),
              c.expected);
  }
}

TEST_F(RequirementsTest, MissingMembersKeepTheirPlace) {
  // Stored without document_id, waive_reason and is_overdue, members in
  // another order: the reply has them all, in the record's order.
  Value bare = Value::object();
  bare["updated_at"] = "2026-02-01T00:00:00.000000Z";
  bare["status"] = "open";
  bare["due_at"] = kDue;
  bare["req_kind"] = "physical_exam";
  bare["enrollment_id"] = enrollment_id;
  bare["requirement_id"] = "REQ-0042";
  bare["child_id"] = "CHD-0001";
  bare["resolved_at"] = "";
  bare["created_at"] = "2026-02-01T00:00:00.000000Z";
  bare["corp_id"] = kCorp;
  bare["sk"] = "REQ-0042";
  raw_put("enrollment_requirements", bare);
  const std::vector<Value> rows = list_enrollment_requirements(
      kCorp, enrollment_id, {.req_kind = "physical_exam", .as_of = "2026-03-09T00:00:00Z"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["requirement_id"], "REQ-0042");
  EXPECT_EQ(keys_of(rows[1]), names(rowshape::kEnrollmentRequirementFields));
  EXPECT_EQ(rows[1]["document_id"], "");
  EXPECT_EQ(rows[1]["waive_reason"], "");
  EXPECT_EQ(rows[1]["is_overdue"], true);
}

TEST_F(RequirementsTest, ReceiveAndWaiveAtOnce) {
  EXPECT_EQ(at_once([&] { satisfy_enrollment_requirement(kCorp, reqs[3]); },
                    [&] { waive_enrollment_requirement(kCorp, reqs[3], "x"); }),
            (std::vector<std::string>{"ok", "value:irreversible_requirement"}));
  std::size_t resolutions = 0;
  for (const Value& e : audit_entries()) resolutions += e["entity_id"] == reqs[3];
  EXPECT_EQ(resolutions, 1u);
}

}  // namespace
}  // namespace tby::enrollment
