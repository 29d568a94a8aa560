#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/households/households.h"
#include "app/households/households_test_support.h"

namespace tby::households {
namespace {

using testing_support::HouseholdsStoreTest;
using testing_support::kCorp;
using testing_support::outcome;

// One child with two guardians, under two households, and a second child.
class ConsentTest : public HouseholdsStoreTest {
 protected:
  void SetUp() override {
    HouseholdsStoreTest::SetUp();
    kid = child("Kit");
    lone = child("Lone");
    home = household("Oak");
    away = household("Elm");
    ann = guardian_id("Ann", "1111", home);
    ben = guardian_id("Ben", "2222", away);
    cal = guardian_id("Cal", "3333", away);
  }
  std::vector<std::string> listed(const std::string& child_id, ChildLinkListOptions opts = {}) {
    std::vector<std::string> ids;
    for (const Value& v : list_child_guardians(kCorp, child_id, opts)) {
      ids.push_back(v["custody_id"]);
    }
    return ids;
  }

  std::string kid, lone, home, away, ann, ben, cal;
};

using Ids = std::vector<std::string>;

TEST_F(ConsentTest, TheListFiltersOrdersAndPages) {
  link(kid, ann, home, {.media_publish = true, .as_of = "2026-01-01T00:00:00Z"});
  link(kid, ben, away,
       {.relationship = "stepparent", .financial_payer = true,
        .restriction_kind = "parent_requested", .as_of = "2026-01-02T00:00:00Z"});
  link(kid, cal, away, {.as_of = "2026-01-02T00:00:00Z"});
  link(lone, ann, home);

  EXPECT_EQ(listed(kid), (Ids{"CUST-0003", "CUST-0002", "CUST-0001"}));
  EXPECT_EQ(listed(kid, {.restriction_kind = "parent_requested"}), (Ids{"CUST-0002"}));
  EXPECT_EQ(listed(kid, {.relationship = "parent"}), (Ids{"CUST-0003", "CUST-0001"}));
  EXPECT_EQ(listed(kid, {.relationship = "uncle"}), Ids{});
  EXPECT_EQ(listed(kid, {.media_publish = true}), (Ids{"CUST-0001"}));
  EXPECT_EQ(listed(kid, {.financial_payer = false}), (Ids{"CUST-0003", "CUST-0001"}));
  EXPECT_EQ(listed(kid, {.limit = 1, .offset = 1}), (Ids{"CUST-0002"}));
  EXPECT_EQ(listed(kid, {.as_of = "2026-01-01T12:00:00Z"}), (Ids{"CUST-0001"}));
  EXPECT_EQ(listed(lone), (Ids{"CUST-0004"}));

  const std::vector<Value> views =
      list_child_guardians(kCorp, kid, {.restriction_kind = "parent_requested"});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0], link(kid, ben, away,
                           {.relationship = "stepparent", .financial_payer = true,
                            .restriction_kind = "parent_requested"}))
      << "the list shows the custody view";
  EXPECT_EQ(views[0]["effective_pickup_right"], false);

  struct Case {
    const char* name;
    std::string child_id;
    ChildLinkListOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"blank filter before the child is read", "CHD-0404", {.restriction_kind = "  "}, "ok"},
      {"media filter as text", kid, {.media_publish = "true"}, "value:invalid_custody_link"},
      {"payer filter as 1", kid, {.financial_payer = 1}, "value:invalid_custody_link"},
      {"child not stored", "CHD-0404", {}, "not_found:child_not_found"},
      {"child not stored, with a filter", "CHD-0404", {.relationship = "parent"},
       "not_found:child_not_found"},
      {"child not yet visible", kid, {.as_of = "2020-01-01T00:00:00Z"},
       "not_found:child_not_found"},
      {"stamp malformed", kid, {.as_known_at = "x"}, "value:invalid_as_of"},
      {"limit 0", kid, {.limit = 0}, "value:invalid_limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { list_child_guardians(kCorp, c.child_id, c.opts); }), c.expected);
  }
}

TEST_F(ConsentTest, ActiveConsent) {
  link(kid, ann, home, {.as_of = "2026-01-01T00:00:00Z"});
  EXPECT_FALSE(has_active_media_consent(kCorp, kid)) << "no link publishes";
  EXPECT_FALSE(has_active_media_consent(kCorp, lone)) << "no link at all";
  EXPECT_FALSE(has_active_media_consent(kCorp, "CHD-0404")) << "no such child";

  link(kid, ben, away,
       {.media_publish = true, .restriction_kind = "court_order", .as_of = "2026-01-02T00:00:00Z"});
  EXPECT_FALSE(has_active_media_consent(kCorp, kid)) << "a court order withholds it";

  link(kid, cal, away,
       {.media_publish = true, .restriction_kind = "parent_requested",
        .restriction_expires_at = "2020-01-01", .as_of = "2026-01-03T00:00:00Z"});
  EXPECT_TRUE(has_active_media_consent(kCorp, kid)) << "a parent's request does not";

  // The stamps can only hide a consenting link, never bring one back.
  EXPECT_FALSE(has_active_media_consent(kCorp, kid, {.as_of = "2026-01-02T12:00:00Z"}));
  EXPECT_FALSE(has_active_media_consent(kCorp, kid, {.as_known_at = "2026-01-02T12:00:00Z"}));
  EXPECT_TRUE(has_active_media_consent(kCorp, kid, {.as_of = "2026-01-03T00:00:00Z"}));
  link(kid, cal, away,
       {.restriction_kind = "parent_requested", .restriction_expires_at = "2020-01-01"});
  EXPECT_FALSE(has_active_media_consent(kCorp, kid, {.as_of = "2026-01-03T00:00:00Z"}))
      << "the stored values hold whatever the stamp";

  EXPECT_EQ(outcome([&] { has_active_media_consent("gamma-corp", kid); }),
            "permission:missing_corp");
}

TEST_F(ConsentTest, OneGuardiansRevocationClearsEveryLinkOfTheChild) {
  link(kid, ann, home, {.media_publish = true});
  link(kid, ben, away, {.media_publish = true});
  link(kid, cal, away);
  link(lone, ann, home, {.media_publish = true});
  events.clear();
  const std::string when = "2026-03-03T03:03:03.000000Z";
  // Cal's own link never published: Cal may still withdraw.
  const Value done =
      revoke_media_consent(kCorp, kid, cal, {.as_of = when, .actor_role = "lead_teacher"});
  EXPECT_EQ(done, (Value{{"revoked", true}, {"child_id", kid}, {"reason", "guardian_opt_out"}}));
  for (const char* id : {"CUST-0001", "CUST-0002", "CUST-0003"}) {
    SCOPED_TRACE(id);
    const Value row = raw_row("custody_links", kCorp, id);
    EXPECT_EQ(row["media_publish"], false);
    EXPECT_EQ(row["updated_at"], when) << "every link is rewritten";
  }
  EXPECT_EQ(raw_row("custody_links", kCorp, "CUST-0004")["media_publish"], true);
  EXPECT_FALSE(has_active_media_consent(kCorp, kid));
  EXPECT_TRUE(has_active_media_consent(kCorp, lone));

  const Value entry = audit_entries().back();
  EXPECT_EQ(entry["entity_type"], "custody");
  EXPECT_EQ(entry["entity_id"], kid);
  EXPECT_EQ(entry["action"], "media_consent_revoked");
  EXPECT_EQ(entry["details"],
            "{\"guardian_id\": \"" + cal + "\", \"reason\": \"guardian_opt_out\"}");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "custody.media_consent_revoked");

  // Nothing left to withdraw.
  EXPECT_EQ(outcome([&] { revoke_media_consent(kCorp, kid, ann); }), "value:invalid_custody_link");
}

TEST_F(ConsentTest, RefusedRevocationsWriteNothing) {
  link(kid, ann, home, {.media_publish = true});
  link(lone, ann, home);
  const auto before = snapshot();
  struct Case {
    const char* name;
    Value child_id, guardian_id;
    RevokeConsentOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"teacher", kid, ann, {.actor_role = "teacher"}, "permission:insufficient_role"},
      {"nurse before the ids", "x", "y", {.actor_role = "nurse"}, "permission:insufficient_role"},
      {"as_of malformed", kid, ann, {.as_of = "x"}, "value:invalid_as_of"},
      {"as_known_at malformed", kid, ann, {.as_known_at = "x"}, "value:invalid_as_of"},
      {"child id malformed", "CHD-12", ann, {}, "value:invalid_custody_link"},
      {"guardian id malformed", kid, "GUARD-0001 ", {}, "value:invalid_custody_link"},
      {"reason empty", kid, ann, {.reason = ""}, "value:invalid_custody_link"},
      {"reason of 241", kid, ann, {.reason = std::string(241, 'r')}, "value:invalid_custody_link"},
      {"child not stored", "CHD-0404", ann, {}, "not_found:child_not_found"},
      {"child not yet visible", kid, ann, {.as_of = "2020-01-01T00:00:00Z"},
       "not_found:child_not_found"},
      {"guardian not stored", kid, "GUARD-0404", {}, "not_found:guardian_not_found"},
      {"guardian without a link to the child", kid, ben, {}, "not_found:guardian_not_found"},
      {"no link of the child publishes", lone, ann, {}, "value:invalid_custody_link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { revoke_media_consent(kCorp, c.child_id, c.guardian_id, c.opts); }),
              c.expected);
  }
  expect_unchanged(before);
}

// Each pair breaks two checks; the earlier step's error wins. Revocation:
// the role gate, the ids, the child (read with the stamps), the guardian,
// the reason, the operation's time, then the links. The list: paging, blank
// filters, the child, then the boolean filters.
TEST_F(ConsentTest, ChecksRunInTheOrderOfTheSteps) {
  link(kid, ann, home, {.media_publish = true});
  auto revoke = [&](Value child_id, Value guardian_id, RevokeConsentOptions opts) {
    return [=] { revoke_media_consent(kCorp, child_id, guardian_id, opts); };
  };
  auto list = [&](std::string child_id, ChildLinkListOptions opts) {
    return [=] { list_child_guardians(kCorp, child_id, opts); };
  };
  expect_refusals({
      {"revoke: the gate before the ids", revoke("x", "y", {.actor_role = "teacher"}),
       "permission:insufficient_role"},
      {"revoke: the ids before the child", revoke("CHD-0404", "GUARD-1", {}),
       "value:invalid_custody_link"},
      {"revoke: the child before the guardian", revoke("CHD-0404", "GUARD-0404", {}),
       "not_found:child_not_found"},
      {"revoke: the child before the reason", revoke("CHD-0404", ann, {.reason = ""}),
       "not_found:child_not_found"},
      {"revoke: a missing child before the stamps", revoke("CHD-0404", ann, {.as_of = "x"}),
       "not_found:child_not_found"},
      {"revoke: a stored child reads the stamps before the reason",
       revoke(kid, ann, {.reason = "", .as_of = "x"}), "value:invalid_as_of"},
      {"revoke: the stamps before the guardian", revoke(kid, "GUARD-0404", {.as_known_at = "x"}),
       "value:invalid_as_of"},
      {"revoke: the guardian before the reason", revoke(kid, "GUARD-0404", {.reason = ""}),
       "not_found:guardian_not_found"},
      {"revoke: the reason before the links", revoke(kid, ben, {.reason = ""}),
       "value:invalid_custody_link"},
      {"list: the limit before a blank filter", list("CHD-0404", {.restriction_kind = " ", .limit = 0}),
       "value:invalid_limit"},
      {"list: the child before a boolean filter", list("CHD-0404", {.media_publish = "true"}),
       "not_found:child_not_found"},
      {"list: the stamps before a boolean filter",
       list(kid, {.financial_payer = 1, .as_known_at = "x"}), "value:invalid_as_of"},
  });
}

}  // namespace
}  // namespace tby::households
