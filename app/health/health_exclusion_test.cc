// Clearing a medical exclusion: the children record changes, one audit entry
// carries the reason.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/health/health_test_support.h"

namespace tby::health {
namespace {

using testing_support::Footprint;
using testing_support::HealthStoreTest;
using testing_support::kCorp;
using testing_support::outcome;

class ExclusionTest : public HealthStoreTest {};

TEST_F(ExclusionTest, ClearingRewritesTheChildWithOneEntryCarryingTheReason) {
  // The seed excludes CHD-0003 until 2028.
  const std::size_t entries = audit_entries().size();
  const Value view = clear_medical_exclusion(kCorp, "CHD-0003", "Cleared by the paediatrician",
                                             {.actor_role = "nurse"});
  EXPECT_EQ(view["child_id"], "CHD-0003");
  EXPECT_EQ(view["excluded_until"], "");
  EXPECT_EQ(view["is_medically_excluded"], false);
  EXPECT_EQ(view["first_name"], "Elsa") << "the children view, names opened";
  EXPECT_EQ(raw_row("children", kCorp, "CHD-0003")["excluded_until"], "");

  const std::vector<Value> audit = audit_entries();
  ASSERT_EQ(audit.size(), entries + 1);
  EXPECT_EQ(audit.back()["entity_type"], "child");
  EXPECT_EQ(audit.back()["entity_id"], "CHD-0003");
  EXPECT_EQ(audit.back()["action"], "medical_exclusion_cleared");
  EXPECT_EQ(audit.back()["actor_role"], "nurse");
  const Value details = Value::parse(audit.back()["details"].get<std::string>());
  EXPECT_EQ(details["reason"], "Cleared by the paediatrician");
  EXPECT_EQ(details["excluded_until"], "");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "child.medical_exclusion_cleared");
}

TEST_F(ExclusionTest, Refusals) {
  patch("children", "CHD-0004", {{"erasure_status", "crypto_shredded"}});
  const Footprint before = footprint();
  struct Case {
    const char* name;
    std::string child;
    Value reason;
    ChangeOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no reason", "CHD-0003", "", {}, "value:invalid_child"},
      {"a reason of null", "CHD-0003", nullptr, {}, "value:invalid_child"},
      {"a reason over 240 characters",
       "CHD-0003",
       std::string(241, 'r'),
       {},
       "value:invalid_child"},
      {"a reason as a number", "CHD-0003", 7, {}, "value:invalid_child"},
      {"an unknown child", "CHD-0404", "ok", {}, "not_found:child_not_found"},
      {"an erased child", "CHD-0004", "ok", {}, "value:child_erased"},
      {"a teacher", "CHD-0003", "ok", {.actor_role = "teacher"}, "permission:insufficient_role"},
      {"a bad known-at stamp", "CHD-0003", "ok", {.as_known_at = "x"}, "value:invalid_as_of"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { clear_medical_exclusion(kCorp, c.child, c.reason, c.opts); }),
              c.expected)
        << c.name;
  }
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(raw_row("children", kCorp, "CHD-0003")["excluded_until"],
            "2028-01-01T00:00:00.000000Z");
  EXPECT_EQ(clear_medical_exclusion(kCorp, "CHD-0003", std::string(240, 'r'))["excluded_until"],
            "");
}

}  // namespace
}  // namespace tby::health
