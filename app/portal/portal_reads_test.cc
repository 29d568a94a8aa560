// Which children a guardian sees, and the incidents and invoices of them as
// a guardian may read them.
#include "app/portal/portal_test_support.h"
#include "app/rowshape/rowshape_records_billing.h"
#include "app/rowshape/rowshape_records_families.h"

namespace tby::portal {
namespace {

using testing::joined;
using testing::kKey1;
using testing::kKey2;
using testing::kKey3;
using tby::testing::keys_of;
using tby::testing::names;
using tby::testing::outcome;

// Checks the three portal reads against the seeded demo store: which children qualify, which side
// of an incident is shown, which invoices appear and in what order. Tests change single stored
// rows through patch or raw_put and read again, so a changed result can be traced to that one
// change. Lists are mostly compared as joined ids, which fixes their order as well as their
// content.
class PortalReadsTest : public testing::PortalTest {
 protected:
  std::string children_of(const char* guardian, const char* key, std::string_view as_of = {}) {
    return joined(portal_children("alpha-corp", guardian, with_key(key, as_of)), "child_id");
  }

  // A link of GUARD-0001 to CHD-0003 (the other child of INC-0002).
  void link_guardian1_to_child3() {
    Value link = rowshape::make_row(
        rowshape::kCustodyLinkFields,
        {"CUST-0099", "CHD-0003", "GUARD-0001", "HH-0001", "parent", true, true, true, true, false,
         false, "none", "", "", "2026-01-10T08:00:00.000000Z", "2026-01-10T08:00:00.000000Z"});
    link["corp_id"] = "alpha-corp";
    link["sk"] = "CUST-0099";
    raw_put("custody_links", link);
  }
};

TEST_F(PortalReadsTest, TheChildrenAreThoseOfQualifyingLinks) {
  const std::vector<Value> two = portal_children("alpha-corp", "GUARD-0002", with_key(kKey2));
  // Stops the test here on a wrong count, since the lines below index both rows.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(keys_of(two[0]), names(kPortalChildFields));
  EXPECT_EQ(two[0]["child_id"], "CHD-0001");
  EXPECT_EQ(two[0]["first_name"], "Lucia");
  EXPECT_EQ(two[0]["dob"], "2024-06-15");
  EXPECT_EQ(two[1]["child_id"], "CHD-0002");
  EXPECT_EQ(two[1]["last_name"], "Okafor");

  EXPECT_EQ(children_of("GUARD-0001", kKey1), "CHD-0001,CHD-0004");
  EXPECT_EQ(children_of("GUARD-0003", kKey3), "");

  // The court order alone keeps CHD-0002 from GUARD-0003, also after its
  // expiry and at any stamp.
  patch("custody_links", "CUST-0003", {{"education_view", true}});
  for (const char* as_of : {"", "2029-06-01T00:00:00Z", "2026-01-11T09:00:00Z"}) {
    SCOPED_TRACE(as_of);
    EXPECT_EQ(children_of("GUARD-0003", kKey3, as_of), "");
  }
  // Only the kind of restriction changes, and the child appears. That shows the refusals above
  // came from the court order and not from another part of the link.
  patch("custody_links", "CUST-0003", {{"restriction_kind", "parent_requested"}});
  EXPECT_EQ(children_of("GUARD-0003", kKey3), "CHD-0002");
}

TEST_F(PortalReadsTest, ChildrenDropOutByEducationViewErasureAndStamps) {
  struct Case {
    const char* name;
    const char* table;
    const char* id;
    Value change;
    const char* as_of;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no education view", "custody_links", "CUST-0005", {{"education_view", false}}, "",
       "CHD-0001"},
      {"crypto-shredded", "children", "CHD-0004", {{"erasure_status", "crypto_shredded"}}, "",
       "CHD-0001"},
      {"restricted stays", "children", "CHD-0004", {{"erasure_status", "restricted"}}, "",
       "CHD-0001,CHD-0004"},
      {"registered after as_of", "children", "CHD-0004", Value::object(),
       "2025-01-01T00:00:00Z", "CHD-0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a freshly seeded store, or the patch of the case before would still apply.
    // SetUp also clears the key memory.
    TearDown();
    SetUp();
    // The last case has an empty change and patches nothing; its as_of alone hides CHD-0004, while
    // CHD-0001 is already visible at that stamp.
    if (!c.change.empty()) patch(c.table, c.id, c.change);
    EXPECT_EQ(children_of("GUARD-0001", kKey1, c.as_of), c.expected);
  }
}

TEST_F(PortalReadsTest, IncidentsShowOnlyTheGuardiansSide) {
  const std::vector<Value> rows = portal_incidents("alpha-corp", "GUARD-0002", with_key(kKey2));
  // INC-0001 comes first although its number is lowest: equal stamps would put the higher number
  // first, so its created_at must be the latest.
  EXPECT_EQ(joined(rows, "incident_id"), "INC-0001,INC-0002,INC-0004");
  for (const Value& row : rows) {
    EXPECT_EQ(keys_of(row), names(kPortalIncidentFields));
    // Searching the whole dumped row also catches the other child's id inside a text such as the
    // summary.
    EXPECT_EQ(row.dump().find("CHD-0003"), std::string::npos) << row.dump();
  }
  // rows[1] is INC-0002, where this guardian's child is the primary one, so the action taken is
  // shown in full.
  EXPECT_EQ(rows[1]["action_taken"], stored("incidents", "INC-0002")["action_taken"]);
  EXPECT_EQ(rows[1]["summary"], stored("incidents", "INC-0002")["primary_guardian_summary"]);

  // Seen from the other child's guardian: their own summary, no action, and
  // their child as the child.
  link_guardian1_to_child3();
  const std::vector<Value> other = portal_incidents("alpha-corp", "GUARD-0001", with_key(kKey1));
  // INC-0002 is now in both guardians' lists, each seeing it from their own child's side.
  EXPECT_EQ(joined(other, "incident_id"), "INC-0001,INC-0002,INC-0003");
  const Value& biting = other[1];
  EXPECT_EQ(biting["child_id"], "CHD-0003");
  EXPECT_EQ(biting["summary"], stored("incidents", "INC-0002")["other_guardian_summary"]);
  EXPECT_EQ(biting["action_taken"], "");
  EXPECT_EQ(biting.dump().find("CHD-0002"), std::string::npos) << biting.dump();

  // At noon on 11 January INC-0001 is not yet visible, so it drops out and the other two keep
  // their order.
  EXPECT_EQ(joined(portal_incidents("alpha-corp", "GUARD-0002",
                                    with_key(kKey2, "2026-01-11T12:00:00Z")),
                   "incident_id"),
            "INC-0002,INC-0004");
  // A good key with no qualifying child gives an empty list, not a refusal.
  EXPECT_TRUE(portal_incidents("alpha-corp", "GUARD-0003", with_key(kKey3)).empty());
}

TEST_F(PortalReadsTest, NewestFirstComparesIdNumbers) {
  // Same stamp: INC-10000 is newer than INC-9999, though it sorts first as text.
  for (const char* id : {"INC-9999", "INC-10000"}) {
    // Copying INC-0004 keeps its created_at, so the three rows tie on time and only the id can
    // order them. The new sk makes each copy a row of its own beside the original.
    Value row = stored("incidents", "INC-0004");
    row["corp_id"] = "alpha-corp";
    row["sk"] = id;
    row["incident_id"] = id;
    raw_put("incidents", row);
  }
  // The tied rows must come out as 10000, 9999, 4. Descending text order would put INC-9999 before
  // INC-10000, because "9" sorts after "1".
  EXPECT_EQ(joined(portal_incidents("alpha-corp", "GUARD-0002", with_key(kKey2)), "incident_id"),
            "INC-0001,INC-0002,INC-10000,INC-9999,INC-0004");
}

TEST_F(PortalReadsTest, InvoicesAreTheGuardiansForTheirChildren) {
  const std::vector<Value> rows = portal_invoices("alpha-corp", "GUARD-0001", with_key(kKey1));
  ASSERT_EQ(joined(rows, "invoice_id"), "INV-0001");
  std::vector<std::string> expected = names(rowshape::kInvoiceFields);
  // Taking the expected keys from kInvoiceFields lets the test follow changes to that list, with
  // payer_splits as the one field held back.
  std::erase(expected, "payer_splits");
  EXPECT_EQ(keys_of(rows[0]), expected);
  EXPECT_EQ(rows[0]["total_cents"], stored("invoices", "INV-0001")["total_cents"]);
  EXPECT_EQ(joined(portal_invoices("alpha-corp", "GUARD-0002", with_key(kKey2)), "invoice_id"),
            "INV-0002");

  // An invoice of the guardian for a child that is no longer theirs is not shown.
  patch("invoices", "INV-0001", {{"child_id", "CHD-0003"}});
  // The invoice still names GUARD-0001, so the query finds it; the check on the child is what
  // removes it.
  EXPECT_TRUE(portal_invoices("alpha-corp", "GUARD-0001", with_key(kKey1)).empty());
}

TEST_F(PortalReadsTest, ReadsWriteNothingAndRefusalsComeFirst) {
  // Taken before the first read and compared after the last refusal, so both successful and
  // refused calls must leave these tables unchanged.
  const tby::testing::Footprint before =
      footprint({"guardians", "guardian_key_index", "custody_links"}, {});
  portal_children("alpha-corp", "GUARD-0001", with_key(kKey1));
  portal_incidents("alpha-corp", "GUARD-0001", with_key(kKey1));
  portal_invoices("alpha-corp", "GUARD-0001", with_key(kKey1));
  // A bad key wins over a bad stamp; a good key meets the stamp's error.
  EXPECT_EQ(outcome([&] {
              // kKey2 is a valid key, but GUARD-0002's, so it is refused for GUARD-0001 before the
              // unreadable stamp matters.
              portal_invoices("alpha-corp", "GUARD-0001", with_key(kKey2, "not-a-time"));
            }),
            "permission:guardian_access_denied");
  EXPECT_EQ(outcome([&] {
              portal_invoices("alpha-corp", "GUARD-0001", with_key(kKey1, "not-a-time"));
            }),
            "value:invalid_as_of");
  EXPECT_EQ(footprint({"guardians", "guardian_key_index", "custody_links"}, {}), before);
}

}  // namespace
}  // namespace tby::portal
