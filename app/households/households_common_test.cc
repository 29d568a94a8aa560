#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/cloudhold/cloudhold.h"
#include "app/households/households.h"
#include "app/households/households_test_support.h"
#include "app/rowshape/rowshape.h"
#include "tests/support/nimbrel_clients.h"

namespace tby::households {
namespace {

using testing_support::HouseholdsStoreTest;
using testing_support::kCorp;
using testing_support::outcome;

class ReadsForWriteTest : public HouseholdsStoreTest {};

// With reads that may answer from before the latest write, as DynamoDB's
// eventual reads may, every record written a moment ago still decides the
// next write: the child and guardian a link names, the link a pass or a
// revocation needs, the e-mail and PIN a registration is judged by, the
// guardians a delete detaches.
TEST_F(ReadsForWriteTest, FreshRecordsDecideTheNextWriteUnderStaleReads) {
  TBY_NIMBREL_ONLY();
  tby::testing::set_switches(nimbrel, Value{{"stale_reads", true}});
  const std::string kid = child("Kit");
  const std::string home = household("Oak");
  const std::string ann = guardian_id("Ann", "1111", home);
  ASSERT_TRUE(cloudhold::get_item("children", kCorp, kid).is_null())
      << "an eventual read does not see the new child yet";

  const Value made = link(kid, ann, home, {.media_publish = true});
  EXPECT_EQ(made["custody_id"], "CUST-0001");
  EXPECT_EQ(link(kid, ann, home, {.media_publish = true})["custody_id"], "CUST-0001")
      << "the replay finds the fresh link";
  EXPECT_EQ(stored_seq(kCorp, "CUST"), 1);

  const Value again = guardian("Ann", "9999");
  EXPECT_EQ(again["guardian_id"], ann);
  EXPECT_FALSE(again.contains("access_key"));
  EXPECT_EQ(outcome([&] { guardian("Bea", "1111"); }), "value:duplicate_pickup_pin");
  EXPECT_EQ(stored_seq(kCorp, "GUARD"), 1);

  const std::string expires = rowshape::format_canonical(
      rowshape::parse_iso(rowshape::utc_now()) + std::chrono::hours(24 * 30));
  EXPECT_EQ(issue_pickup_pass(kCorp, kid, ann, "Aunt Sofia", "4718", expires)["pass_id"],
            "PASS-0001");
  EXPECT_EQ(outcome([&] { issue_pickup_pass(kCorp, kid, ann, "Aunt Sofia", "4718", expires); }),
            "conflict:duplicate_pickup_pass");

  EXPECT_EQ(revoke_media_consent(kCorp, kid, ann)["revoked"], true);
  EXPECT_EQ(raw_row("custody_links", kCorp, "CUST-0001")["media_publish"], false);

  delete_household(kCorp, home);
  EXPECT_EQ(raw_row("guardians", kCorp, ann)["household_id"], "");
  EXPECT_EQ(raw_row("custody_links", kCorp, "CUST-0001")["household_id"], home);
}

}  // namespace
}  // namespace tby::households
