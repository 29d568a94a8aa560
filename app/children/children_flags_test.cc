#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/children/children.h"
#include "app/children/children_test_support.h"

namespace tby::children {
namespace {

using testing_support::ChildrenStoreTest;
using testing_support::outcome;

class FlagsTest : public ChildrenStoreTest {
 protected:
  void SetUp() override {
    ChildrenStoreTest::SetUp();
    register_one("alpha-corp", "Alpha", "Omega", "2024-03-05", {.as_of = "2025-01-01T00:00:00Z"});
    register_one("alpha-corp", "Shred", "Ded", "2024-03-05");
    register_one("alpha-corp", "Rest", "Ricted", "2024-03-05");
    for (auto [id, status] : {std::pair{"CHD-0002", "crypto_shredded"},
                              std::pair{"CHD-0003", "restricted"}}) {
      Value row = raw_row("children", "alpha-corp", id);
      row["erasure_status"] = status;
      raw_put("children", row);
    }
    audit_base = audit_entries("alpha-corp").size();
    events.clear();
  }

  std::vector<Value> new_audit() {
    std::vector<Value> all = audit_entries("alpha-corp");
    return {all.begin() + static_cast<std::ptrdiff_t>(audit_base), all.end()};
  }
  Value stored(const char* id = "CHD-0001") { return raw_row("children", "alpha-corp", id); }

  std::size_t audit_base = 0;
};

TEST_F(FlagsTest, LegalHoldRefusals) {
  struct Case {
    const char* name;
    std::string child_id;
    Value hold;
    LegalHoldOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"teacher", "CHD-0001", true, {.actor_role = "teacher"}, "permission:insufficient_role"},
      {"nurse", "CHD-0001", true, {.actor_role = "nurse"}, "permission:insufficient_role"},
      {"role before value", "CHD-0001", "yes", {.actor_role = "viewer"},
       "permission:insufficient_role"},
      {"role unknown", "CHD-0001", true, {.actor_role = "boss"}, "permission:invalid_role"},
      {"null hold", "CHD-0001", nullptr, {}, "value:invalid_child"},
      {"text hold", "CHD-0001", "true", {}, "value:invalid_child"},
      {"number hold", "CHD-0001", 1, {}, "value:invalid_child"},
      {"reason 241", "CHD-0001", true, {.reason = std::string(241, 'r')}, "value:invalid_child"},
      {"reason a number", "CHD-0001", true, {.reason = 5}, "value:invalid_child"},
      {"as_of", "CHD-0001", true, {.as_of = "2025-01-01"}, "value:invalid_as_of"},
      {"as_known_at", "CHD-0001", true, {.as_known_at = "later"}, "value:invalid_as_of"},
      {"unknown child", "CHD-0999", true, {}, "not_found:child_not_found"},
      {"shredded child", "CHD-0002", true, {}, "value:child_erased"},
      // Each check before the next one.
      {"hold before stamps", "CHD-0001", "yes", {.as_of = "2025-01-01"}, "value:invalid_child"},
      {"reason before stamps", "CHD-0001", true,
       {.reason = std::string(241, 'r'), .as_known_at = "later"}, "value:invalid_child"},
      {"stamps before the lookup", "CHD-0999", true, {.as_of = "2025-01-01"},
       "value:invalid_as_of"},
      {"stamps before the erasure check", "CHD-0002", true, {.as_known_at = "later"},
       "value:invalid_as_of"},
      {"role before reason", "CHD-0001", true,
       {.reason = std::string(241, 'r'), .actor_role = "lead_teacher"},
       "permission:insufficient_role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { set_child_legal_hold("alpha-corp", c.child_id, c.hold, c.opts); }),
              c.expected);
  }
  EXPECT_EQ(outcome([] { set_child_legal_hold("omega-corp", "CHD-0001", true); }),
            "permission:missing_corp");
  EXPECT_EQ(outcome([] {
              set_child_legal_hold("omega-corp", "CHD-0001", true, {.actor_role = "boss"});
            }),
            "permission:missing_corp")
      << "the corp before the role";
  EXPECT_EQ(stored()["legal_hold"], false);
  EXPECT_TRUE(new_audit().empty());
}

TEST_F(FlagsTest, LegalHoldSetsOnceAndClears) {
  const std::string reason(240, 'r');
  const Value held = set_child_legal_hold("alpha-corp", "CHD-0001", true,
                                          {.reason = reason, .actor_role = "director"});
  EXPECT_EQ(held["legal_hold"], true);
  const Value row = stored();
  EXPECT_EQ(row["legal_hold"], true);
  EXPECT_EQ(row["updated_at"], held["updated_at"]);
  EXPECT_GT(row["updated_at"].get<std::string>(), row["created_at"].get<std::string>());

  // Asking again changes nothing and the reason is lost.
  const Value again = set_child_legal_hold("alpha-corp", "CHD-0001", true, {.reason = "other"});
  EXPECT_EQ(again["legal_hold"], true);
  EXPECT_EQ(stored()["updated_at"], row["updated_at"]);

  const Value cleared = set_child_legal_hold("alpha-corp", "CHD-0001", false,
                                             {.as_of = "2026-02-01T00:00:00Z"});
  EXPECT_EQ(cleared["legal_hold"], false);
  EXPECT_EQ(stored()["updated_at"], "2026-02-01T00:00:00.000000Z");

  const std::vector<Value> audit = new_audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["action"], "legal_hold");
  EXPECT_EQ(audit[0]["actor_role"], "director");
  EXPECT_EQ(audit[0]["details"],
            fmt::format("{{\"legal_hold\": true, \"reason\": \"{}\"}}", reason));
  EXPECT_EQ(audit[1]["details"], "{\"legal_hold\": false, \"reason\": \"\"}");
  EXPECT_EQ(audit[1]["created_at"], "2026-02-01T00:00:00.000000Z");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_type, "child.legal_hold");
}

TEST_F(FlagsTest, RestrictedChildIsChangedAndPointInTimeDoesNotHide) {
  EXPECT_EQ(set_child_legal_hold("alpha-corp", "CHD-0003", true)["legal_hold"], true);
  // CHD-0001 was created in 2025; an earlier as_of still changes it.
  const Value view =
      set_child_legal_hold("alpha-corp", "CHD-0001", true, {.as_of = "2024-06-01T00:00:00Z"});
  EXPECT_EQ(view["legal_hold"], true);
  EXPECT_EQ(stored()["updated_at"], "2024-06-01T00:00:00.000000Z");
}

TEST_F(FlagsTest, ExclusionRefusals) {
  struct Case {
    const char* name;
    std::string child_id;
    Value until;
    ExclusionOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"viewer", "CHD-0001", "", {.actor_role = "viewer"}, "permission:insufficient_role"},
      {"role blank", "CHD-0001", "", {.actor_role = " "}, "permission:missing_role"},
      {"bare date", "CHD-0001", "2026-03-01", {}, "value:invalid_as_of"},
      {"a number", "CHD-0001", 20260301, {}, "value:invalid_as_of"},
      {"a boolean", "CHD-0001", false, {}, "value:invalid_as_of"},
      {"trailing newline", "CHD-0001", "2026-03-01T08:00:00Z\n", {}, "value:invalid_as_of"},
      {"as_of", "CHD-0001", "", {.as_of = "now"}, "value:invalid_as_of"},
      {"unknown child", "CHD-0999", "", {}, "not_found:child_not_found"},
      {"shredded child", "CHD-0002", "2026-03-01T08:00:00Z", {}, "value:child_erased"},
      // Each check before the next one.
      {"role before the value", "CHD-0001", "2026-03-01", {.actor_role = "viewer"},
       "permission:insufficient_role"},
      {"value before the lookup", "CHD-0999", "2026-03-01", {}, "value:invalid_as_of"},
      {"value before the erasure check", "CHD-0002", 7, {}, "value:invalid_as_of"},
      {"stamp before the lookup", "CHD-0999", "", {.as_of = "now"}, "value:invalid_as_of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { set_child_excluded_until("alpha-corp", c.child_id, c.until, c.opts); }),
              c.expected);
  }
  EXPECT_EQ(stored()["updated_at"], "2025-01-01T00:00:00.000000Z");
  EXPECT_TRUE(new_audit().empty());
}

TEST_F(FlagsTest, ExclusionIsStoredCanonicalAndAudited) {
  const Value set = set_child_excluded_until("alpha-corp", "CHD-0001", "2026-03-01T08:00:00+02:00",
                                             {.as_of = "2026-02-01T00:00:00Z", .actor_role = "nurse"});
  EXPECT_EQ(set["excluded_until"], "2026-03-01T06:00:00.000000Z");
  EXPECT_EQ(set["is_medically_excluded"], true);
  EXPECT_EQ(stored()["excluded_until"], "2026-03-01T06:00:00.000000Z");

  // Clearing an empty end still rewrites the record.
  set_child_excluded_until("alpha-corp", "CHD-0003", nullptr, {.as_of = "2026-02-02T00:00:00Z"});
  EXPECT_EQ(stored("CHD-0003")["updated_at"], "2026-02-02T00:00:00.000000Z");
  // Without an audit entry when asked.
  const Value cleared = set_child_excluded_until(
      "alpha-corp", "CHD-0001", "", {.as_of = "2026-02-03T00:00:00Z", .write_audit = false});
  EXPECT_EQ(cleared["excluded_until"], "");
  EXPECT_EQ(cleared["is_medically_excluded"], false);
  EXPECT_EQ(stored()["updated_at"], "2026-02-03T00:00:00.000000Z");

  const std::vector<Value> audit = new_audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["action"], "medical_exclusion_set");
  EXPECT_EQ(audit[0]["actor_role"], "nurse");
  EXPECT_EQ(audit[0]["details"], "{\"excluded_until\": \"2026-03-01T06:00:00.000000Z\"}");
  EXPECT_EQ(audit[1]["action"], "medical_exclusion_cleared");
  EXPECT_EQ(audit[1]["entity_id"], "CHD-0003");
  EXPECT_EQ(audit[1]["details"], "{\"excluded_until\": \"\"}");
  // One event per audit entry; none for the call without one.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_type, "child.medical_exclusion_set");
  EXPECT_EQ(events[1].event_type, "child.medical_exclusion_cleared");
  EXPECT_EQ(events[1].entity_id, "CHD-0003");
}

TEST_F(FlagsTest, ExcludedOnlyStrictlyBeforeTheEnd) {
  const std::string end = "2026-03-01T06:00:00.000000Z";
  struct Case {
    const char* name;
    std::string as_of;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {"one microsecond before", "2026-03-01T05:59:59.999999Z", true},
      {"at the end", "2026-03-01T06:00:00Z", false},
      {"after the end", "2026-03-02T00:00:00Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value view = set_child_excluded_until("alpha-corp", "CHD-0001", end, {.as_of = c.as_of});
    EXPECT_EQ(view["is_medically_excluded"], c.excluded);
    EXPECT_EQ(get_child("alpha-corp", "CHD-0001", {.as_of = c.as_of})["is_medically_excluded"],
              c.excluded);
  }
  const Value soon = set_child_excluded_until("alpha-corp", "CHD-0001",
                                              rowshape::add_hours(rowshape::utc_now(), 1));
  EXPECT_EQ(soon["is_medically_excluded"], true);
  EXPECT_EQ(get_child("alpha-corp", "CHD-0001")["is_medically_excluded"], true);
}

TEST_F(FlagsTest, RefusedCommitDiscardsTheChange) {
  TBY_NIMBREL_ONLY();
  nimbrel.add_fault(tby::testing::server_fault("dynamodb", "TransactWriteItems"));
  EXPECT_EQ(outcome([] { set_child_legal_hold("alpha-corp", "CHD-0001", true); }),
            "unavailable:sim_unavailable");
  nimbrel.clear_faults();
  EXPECT_EQ(stored()["legal_hold"], false);
  EXPECT_TRUE(new_audit().empty());
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace tby::children
