#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/households/households.h"
#include "app/households/households_test_support.h"
#include "tests/support/stored_names.h"

namespace tby::households {
namespace {

using testing_support::at_once;
using testing_support::HouseholdsStoreTest;
using testing_support::kCorp;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;
using tby::testing::names_of;
using tby::testing::stored_names;

// A corp with one child, two guardians and two households.
class CustodyTest : public HouseholdsStoreTest {
 protected:
  void SetUp() override {
    HouseholdsStoreTest::SetUp();
    kid = child("Kit");
    other_kid = child("Ola");
    home = household("Oak");
    away = household("Elm");
    ann = guardian_id("Ann", "1111", home);
    ben = guardian_id("Ben", "2222", away);
    events.clear();
  }
  std::string last_action() { return audit_entries().back()["action"]; }

  std::string kid, other_kid, home, away, ann, ben;
};

TEST_F(CustodyTest, ANewLinkTakesTheDefaults) {
  const Value view = link(kid, ann, home, {.as_of = "2026-02-03T04:05:06Z"});
  EXPECT_EQ(keys_of(view), names(kCustodyViewFields));
  const Value expected = {{"custody_id", "CUST-0001"},
                          {"child_id", kid},
                          {"guardian_id", ann},
                          {"household_id", home},
                          {"relationship", "parent"},
                          {"legal_custody", true},
                          {"pickup_right", true},
                          {"medical_consent", true},
                          {"education_view", true},
                          {"media_publish", false},
                          {"financial_payer", false},
                          {"restriction_kind", "none"},
                          {"restriction_expires_at", ""},
                          {"court_document_id", ""},
                          {"created_at", "2026-02-03T04:05:06.000000Z"},
                          {"updated_at", "2026-02-03T04:05:06.000000Z"},
                          {"effective_pickup_right", true}};
  EXPECT_EQ(view, expected);
  const Value row = raw_row("custody_links", kCorp, "CUST-0001");
  EXPECT_EQ(names_of(row), stored_names(rowshape::kCustodyLinkFields));
  EXPECT_EQ(row["media_publish"], false);
  const std::vector<Value> audit = audit_entries();
  EXPECT_EQ(audit.back()["entity_type"], "custody");
  EXPECT_EQ(audit.back()["entity_id"], "CUST-0001");
  EXPECT_EQ(audit.back()["action"], "create");
  EXPECT_EQ(audit.back()["details"], "{\"child_id\": \"" + kid + "\"}");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "custody.create");

  // A guardian may be linked under a household that is not their own.
  EXPECT_EQ(link(kid, ann, away)["custody_id"], "CUST-0002");
}

TEST_F(CustodyTest, ReplaysWriteNothingAndChangesRewriteTheWholeLink) {
  const Value first = link(kid, ann, home,
                           {.relationship = "grandparent",
                            .media_publish = true,
                            .restriction_kind = "parent_requested",
                            .restriction_expires_at = "2027-05-01T12:00:00+02:00"});
  EXPECT_EQ(first["restriction_expires_at"], "2027-05-01T10:00:00.000000Z");
  EXPECT_EQ(first["effective_pickup_right"], false);
  const auto before = footprint();
  // The same instant in another notation is the same value.
  const Value same = link(kid, ann, home,
                          {.relationship = "grandparent",
                           .media_publish = true,
                           .restriction_kind = "parent_requested",
                           .restriction_expires_at = "2027-05-01t10:00:00.000Z",
                           .actor_role = "viewer"});
  EXPECT_EQ(same, first);
  EXPECT_EQ(footprint(), before);

  // Leaving values out states their defaults: the rights, relationship and
  // restriction go back to them.
  const Value changed = link(kid, ann, home, {.media_publish = true});
  EXPECT_EQ(changed["custody_id"], first["custody_id"]);
  EXPECT_EQ(changed["relationship"], "parent");
  EXPECT_EQ(changed["restriction_kind"], "none");
  EXPECT_EQ(changed["restriction_expires_at"], "");
  EXPECT_EQ(changed["created_at"], first["created_at"]);
  EXPECT_NE(changed["updated_at"], first["updated_at"]);
  EXPECT_EQ(last_action(), "update");
  EXPECT_EQ(stored_seq(kCorp, "CUST"), 1);

  // A date and a timestamp of the same day differ.
  link(kid, ann, home, {.media_publish = true, .restriction_expires_at = "2027-05-01"});
  EXPECT_EQ(raw_row("custody_links", kCorp, "CUST-0001")["restriction_expires_at"], "2027-05-01");
  const auto dated = footprint();
  link(kid, ann, home, {.media_publish = true, .restriction_expires_at = "2027-05-01T00:00:00Z"});
  EXPECT_NE(footprint(), dated);
}

TEST_F(CustodyTest, TheCourtOrderLock) {
  put_document("DOC-0002", other_kid, "court_order");
  // The link Ann holds before the call, under `home` or under `away`.
  enum class Link { kNone, kPlain, kCourt, kCourtElsewhere };
  struct Case {
    const char* name;
    Link stored;
    std::string role;
    std::string document;
    std::string expected;  // outcome, then ":" + audit action when it passes
  };
  const std::vector<Case> cases = {
      {"no link: any role creates", Link::kNone, "lead_teacher", "", "ok:create"},
      {"plain link: any role changes", Link::kPlain, "teacher", "", "ok:update"},
      {"court link, lead teacher", Link::kCourt, "lead_teacher", "DOC-0001",
       "permission:insufficient_role"},
      {"court link, role before document", Link::kCourt, "viewer", "",
       "permission:insufficient_role"},
      {"court link, no document", Link::kCourt, "director", "", "value:court_order_locked"},
      {"court link, document missing", Link::kCourt, "owner", "DOC-0404",
       "value:court_order_locked"},
      {"court link, another child's order", Link::kCourt, "director", "DOC-0002",
       "value:court_order_locked"},
      {"court link, another kind", Link::kCourt, "director", "DOC-0003",
       "value:court_order_locked"},
      {"court link, the child's order", Link::kCourt, "director", "DOC-0001",
       "ok:court_order_override"},
      {"court link elsewhere, teacher", Link::kCourtElsewhere, "teacher", "DOC-0001",
       "permission:insufficient_role"},
      {"court link elsewhere, no document", Link::kCourtElsewhere, "owner", "",
       "value:court_order_locked"},
      {"court link elsewhere, the child's order", Link::kCourtElsewhere, "owner", "DOC-0001",
       "ok:create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case on fresh links: a new child each time.
    const std::string subject = child(std::string("Case") + std::to_string(&c - cases.data()));
    put_document("DOC-0001", subject, "court_order");
    put_document("DOC-0003", subject, "immunization");
    if (c.stored == Link::kPlain) link(subject, ann, home);
    if (c.stored == Link::kCourt) link(subject, ann, home, {.restriction_kind = "court_order"});
    if (c.stored == Link::kCourtElsewhere) {
      link(subject, ann, away, {.restriction_kind = "court_order"});
    }
    const auto before = snapshot();
    std::string got = outcome([&] {
      link(subject, ann, home,
           {.media_publish = true, .court_document_id = c.document, .actor_role = c.role});
    });
    if (got == "ok") {
      got += ":" + last_action();
    } else {
      expect_unchanged(before);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(CustodyTest, ACourtOrderNeedsNoDocumentToSetAndAnyRoleReplaysIt) {
  const Value court = link(kid, ann, home,
                           {.pickup_right = false, .restriction_kind = "court_order",
                            .restriction_expires_at = "2028-12-31", .actor_role = "lead_teacher"});
  EXPECT_EQ(last_action(), "create");
  EXPECT_EQ(court["effective_pickup_right"], false);
  const auto before = footprint();
  for (const char* role : {"viewer", "teacher", "owner"}) {
    SCOPED_TRACE(role);
    EXPECT_EQ(link(kid, ann, home,
                   {.pickup_right = false, .restriction_kind = "court_order",
                    .restriction_expires_at = "2028-12-31", .actor_role = role}),
              court);
  }
  EXPECT_EQ(footprint(), before);
  // A plain link made a court-order link by a change is audited "update".
  link(kid, ben, away);
  link(kid, ben, away, {.restriction_kind = "court_order"});
  EXPECT_EQ(last_action(), "update");
  EXPECT_EQ(outcome([&] { link(kid, ben, away); }), "value:court_order_locked");
}

TEST_F(CustodyTest, RefusedLinksWriteNothing) {
  const auto before = snapshot();
  struct Case {
    const char* name;
    Value child_id, guardian_id, household_id;
    LinkOptions opts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"role unknown", kid, ann, home, {.actor_role = "cook"}, "permission:invalid_role"},
      {"as_of malformed", kid, ann, home, {.as_of = "now"}, "value:invalid_as_of"},
      {"child id of three digits", "CHD-001", ann, home, {}, "value:invalid_custody_link"},
      {"child id with a trailing LF", kid + "\n", ann, home, {}, "value:invalid_custody_link"},
      {"guardian id absent", kid, nullptr, home, {}, "value:invalid_custody_link"},
      {"household id HH-12", kid, ann, "HH-12", {}, "value:invalid_custody_link"},
      {"relationship unknown", kid, ann, home, {.relationship = "uncle"},
       "value:invalid_custody_link"},
      {"restriction unknown", kid, ann, home, {.restriction_kind = "banned"},
       "value:invalid_custody_link"},
      {"expiry not a date", kid, ann, home, {.restriction_expires_at = "2027-02-30"},
       "value:invalid_custody_link"},
      {"expiry of two words", kid, ann, home, {.restriction_expires_at = "2027-01-01 10:00"},
       "value:invalid_custody_link"},
      {"expiry of 33", kid, ann, home,
       {.restriction_expires_at = "2027-01-01T10:00:00.000000+00:00x"},
       "value:invalid_custody_link"},
      {"right as the text true", kid, ann, home, {.pickup_right = "true"},
       "value:invalid_custody_link"},
      {"right as 1", kid, ann, home, {.media_publish = 1}, "value:invalid_custody_link"},
      {"right null", kid, ann, home, {.legal_custody = nullptr}, "value:invalid_custody_link"},
      {"document of 21", kid, ann, home, {.court_document_id = std::string(21, 'd')},
       "value:invalid_custody_link"},
      {"child not stored", "CHD-0404", ann, home, {}, "not_found:child_not_found"},
      {"guardian not stored", kid, "GUARD-0404", home, {}, "not_found:guardian_not_found"},
      {"child before guardian", "CHD-0404", "GUARD-0404", home, {}, "not_found:child_not_found"},
      {"household not stored", kid, ann, "HH-0404", {}, "value:invalid_custody_link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                link_child_guardian(kCorp, c.child_id, c.guardian_id, c.household_id, c.opts);
              }),
              c.expected);
  }
  expect_unchanged(before);
}

// Each pair breaks two checks; the earlier step's error wins: the stamps, the
// ids, the child, the guardian, the terms, then (for a new link) the
// household, and the lock last.
TEST_F(CustodyTest, ChecksRunInTheOrderOfTheSteps) {
  link(kid, ben, away, {.restriction_kind = "court_order"});
  auto call = [&](Value child_id, Value guardian_id, Value household_id, LinkOptions opts = {}) {
    return [=] { link_child_guardian(kCorp, child_id, guardian_id, household_id, opts); };
  };
  expect_refusals({
      {"role before the stamps", call(kid, ann, home, {.actor_role = "", .as_of = "x"}),
       "permission:missing_role"},
      {"stamps before the ids", call("CHD-001", ann, home, {.as_known_at = "x"}),
       "value:invalid_as_of"},
      {"the ids before the child", call("CHD-0404", "GUARD-12", home),
       "value:invalid_custody_link"},
      {"the household's form before the child", call("CHD-0404", ann, "HH-12"),
       "value:invalid_custody_link"},
      {"the child before the guardian", call("CHD-0404", "GUARD-0404", home),
       "not_found:child_not_found"},
      {"the child before the relationship", call("CHD-0404", ann, home, {.relationship = "uncle"}),
       "not_found:child_not_found"},
      {"the child before a right", call("CHD-0404", ann, home, {.pickup_right = "true"}),
       "not_found:child_not_found"},
      {"the guardian before the restriction",
       call(kid, "GUARD-0404", home, {.restriction_kind = "banned"}),
       "not_found:guardian_not_found"},
      {"the guardian before the document",
       call(kid, "GUARD-0404", home, {.court_document_id = std::string(21, 'd')}),
       "not_found:guardian_not_found"},
      {"the guardian before a missing household", call(kid, "GUARD-0404", "HH-0404"),
       "not_found:guardian_not_found"},
      {"a new link's household before the lock",
       call(kid, ben, "HH-0404", {.actor_role = "teacher"}), "value:invalid_custody_link"},
      {"the lock's role before its document", call(kid, ben, home, {.actor_role = "teacher"}),
       "permission:insufficient_role"},
  });
}

TEST_F(CustodyTest, LinksOfADeletedHouseholdCanStillBeChanged) {
  link(kid, ann, home, {.restriction_kind = "court_order"});
  link(kid, ben, home);
  put_document("DOC-0001", kid, "court_order");
  delete_household(kCorp, home);
  // The court order can be lifted and a right withdrawn ...
  EXPECT_EQ(link(kid, ann, home, {.court_document_id = "DOC-0001", .actor_role = "director"})
                ["restriction_kind"],
            "none");
  EXPECT_EQ(last_action(), "court_order_override");
  EXPECT_EQ(link(kid, ben, home, {.pickup_right = false})["pickup_right"], false);
  EXPECT_EQ(link(kid, ben, home, {.pickup_right = false})["custody_id"], "CUST-0002");
  // ... but no new link goes under it.
  EXPECT_EQ(outcome([&] { link(other_kid, ann, home); }), "value:invalid_custody_link");
  EXPECT_EQ(stored_seq(kCorp, "CUST"), 2);
}

TEST_F(CustodyTest, OneTripleTwiceMakesOneLink) {
  EXPECT_EQ(at_once([&](int) { return link(kid, ann, home)["custody_id"].get<std::string>(); }),
            (std::vector<std::string>{"CUST-0001", "CUST-0001"}));
  EXPECT_EQ(cloudhold::query_corp("custody_links", kCorp).size(), 1u);
  EXPECT_EQ(audit_entries().back()["action"], "create");
}

}  // namespace
}  // namespace tby::households
