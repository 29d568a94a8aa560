// A guardian's digest and messages: only of their own children, and only
// the messages of their households that are not addressed to someone else.
#include "app/portal/portal_test_support.h"
#include "app/rowshape/rowshape_records_comms.h"

namespace tby::portal {
namespace {

using testing::joined;
using testing::kKey1;
using testing::kKey2;
using testing::kKey3;
using tby::testing::outcome;

// Checks what a guardian gets from the digest and message reads, run against the seeded demo
// store. The fixture adds message rows straight to the store and reduces a message list to its
// joined ids, so each expectation covers both which messages pass and their order. The digest
// cases pair guardians, keys and children that must all end in the one refusal held here.
constexpr std::string_view kDenied = "permission:guardian_access_denied";

class PortalCommsTest : public testing::PortalTest {
 protected:
  void put_message(const char* id, const char* child, const char* household,
                   const char* guardian) {
    Value row = rowshape::make_row(rowshape::kMessageFields,
                                   {id, child, household, guardian, "staff", "STF-0001", "Note",
                                    "2026-01-13T08:00:00.000000Z"});
    row["corp_id"] = "alpha-corp";
    row["sk"] = id;
    raw_put("messages", row);
  }
  std::string messages_of(const char* guardian, const char* key, const char* child = "") {
    return joined(portal_messages("alpha-corp", guardian, child, with_key(key)), "message_id");
  }
};

TEST_F(PortalCommsTest, TheDigestIsOnlyOfTheGuardiansOwnChild) {
  const Value digest = portal_daily_digest("alpha-corp", "GUARD-0001", "CHD-0004",
                                           {.service_date = "2026-01-12", .access_key = kKey1});
  EXPECT_EQ(digest["child_id"], "CHD-0004");
  EXPECT_EQ(digest["service_date"], "2026-01-12");

  // With education view on, a missing view cannot be what refuses GUARD-0003 in the cases below;
  // the court order has to do it.
  patch("custody_links", "CUST-0003", {{"education_view", true}});
  struct Case {
    const char* name;
    const char* guardian;
    const char* key;
    const char* child;
    const char* as_of;
  };
  const std::vector<Case> cases = {
      {"a child of other guardians", "GUARD-0001", kKey1, "CHD-0002", ""},
      {"a court-ordered child", "GUARD-0003", kKey3, "CHD-0002", ""},
      {"a court-ordered child after the order's expiry", "GUARD-0003", kKey3, "CHD-0002",
       "2029-06-01T00:00:00Z"},
      {"no child", "GUARD-0001", kKey1, "", ""},
      {"the right child with a wrong key", "GUARD-0001", kKey2, "CHD-0004", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                portal_daily_digest("alpha-corp", c.guardian, c.child,
                                    {.access_key = c.key, .as_of = c.as_of});
              }),
              kDenied);
  }
  // The digest's own checks come after the portal's.
  EXPECT_EQ(outcome([&] {
              // 30 February does not exist, so with a good key and the guardian's own child the
              // date is what fails.
              portal_daily_digest("alpha-corp", "GUARD-0001", "CHD-0004",
                                  {.service_date = "2026-02-30", .access_key = kKey1});
            }),
            "value:invalid_message");
  EXPECT_EQ(outcome([&] {
              portal_daily_digest("alpha-corp", "GUARD-0001", "CHD-0002",
                                  {.service_date = "2026-02-30", .access_key = kKey1});
            }),
            kDenied);
}

TEST_F(PortalCommsTest, MessagesFollowTheGuardiansHouseholdsAndAddressees) {
  EXPECT_EQ(messages_of("GUARD-0001", kKey1), "MSG-0001");
  // GUARD-0002 shares CHD-0001 but not its household HH-0001.
  EXPECT_EQ(messages_of("GUARD-0002", kKey2), "MSG-0002");
  // GUARD-0003's key is good but no child qualifies, so portal_messages returns an empty list
  // instead of throwing.
  EXPECT_EQ(messages_of("GUARD-0003", kKey3), "");

  put_message("MSG-0010", "CHD-0001", "HH-0002", "");            // GUARD-0002's household
  put_message("MSG-0011", "CHD-0001", "HH-0002", "GUARD-0001");  // addressed to another
  put_message("MSG-0012", "CHD-0002", "HH-0002", "GUARD-0002");  // addressed to them
  put_message("MSG-0013", "CHD-0003", "HH-0002", "");            // not their child
  // MSG-0011 falls to the addressee check and MSG-0013 has no entry in the guardian's households.
  // The order is the one comms::list_messages gives, as portal_messages does not sort.
  EXPECT_EQ(messages_of("GUARD-0002", kKey2), "MSG-0012,MSG-0010,MSG-0002");
  EXPECT_EQ(messages_of("GUARD-0002", kKey2, "CHD-0001"), "MSG-0010");
  // Without a child filter MSG-0013 was silently skipped; naming its child outright is refused.
  EXPECT_EQ(outcome([&] { portal_messages("alpha-corp", "GUARD-0002", "CHD-0003", with_key(kKey2)); }),
            kDenied);

  const std::vector<Value> rows = portal_messages("alpha-corp", "GUARD-0001", "", with_key(kKey1));
  ASSERT_EQ(rows.size(), 1u);
  // Messages go out with their full field list, unlike incidents and invoices, so a field added to
  // kMessageFields is shown to guardians too.
  EXPECT_EQ(tby::testing::keys_of(rows[0]), tby::testing::names(rowshape::kMessageFields));
}

}  // namespace
}  // namespace tby::portal
