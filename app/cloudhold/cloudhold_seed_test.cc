/*
 * Checks seeding and resetting from the outside, by looking at the rows, objects, ready mark and
 * request counts they leave behind. The reset tests first call fill to give a corp data in each
 * kind of storage, then reset, then look for what remains with has_rows and has_object. The order
 * of those checks matters, because a data operation such as has_rows makes a reset store ready
 * again.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "tests/support/outcome.h"

namespace tby::cloudhold {
namespace {

using tby::testing::outcome;
using testing_support::StoreTest;

class SeedTest : public StoreTest {
 protected:
  // One row, one derived row, one document object and one evidence copy of
  // the corp.
  void fill(const std::string& corp) {
    put_item("rooms", corp, "ROOM-0001", Value{{"name", "Robins"}});
    put_item(rowshape::PRESENCE_TABLE, corp, "SHIFT-0001",
             rowshape::shift_presence_row("STF-0001", "ROOM-0001", "2026-01-01T08:00:00.000000Z"));
    next_seq(corp, "ROOM");
    // The text contains the corp id, and doc_key hashes the same text to find the object again, so
    // the two must change together.
    s3_put_bytes(corp, "", "DOC-0001", "doc of " + corp);
    raw_s3->put_object(rowshape::S3_WORM_BUCKET, corp + "/DOC-0001/copy.bin", "copy");
  }
  // True when at least one of the three kinds of row is left, so only a false answer speaks for
  // all of them.
  bool has_rows(const std::string& corp) {
    return !query_corp("rooms", corp).empty() ||
           !query_corp(rowshape::PRESENCE_TABLE, corp).empty() ||
           raw_row(rowshape::SEQUENCES_TABLE, corp, "ROOM").is_object();
  }
  bool has_object(const std::string& bucket, const std::string& key) {
    // Any error counts as a missing object, not only a not-found reply.
    return outcome([&] { raw_s3->get_object(bucket, key); }) == "ok";
  }
  std::string doc_key(const std::string& corp) {
    return s3_blob_key(corp, "DOC-0001", platform::aws::sha256_hex("doc of " + corp));
  }
};

TEST_F(SeedTest, SeedAllSeedsOnce) {
  TBY_NIMBREL_ONLY();
  seed_all();
  EXPECT_TRUE(is_ready());
  EXPECT_TRUE(raw_row(rowshape::SEQUENCES_TABLE, "alpha-corp", "_seed_complete").is_object());
  EXPECT_EQ(raw_row("rooms", "alpha-corp", "ROOM-0001")["name"], "Butterfly Discovery Room");

  const auto puts = tby::testing::served_calls(nimbrel, "dynamodb", "PutItem");
  seed_all();
  // The second run must find the marker row and put nothing, not even the same rows again.
  EXPECT_EQ(tby::testing::served_calls(nimbrel, "dynamodb", "PutItem"), puts);
}

TEST_F(SeedTest, InjectedClientSeedsWithoutProvisioning) {
  TBY_NIMBREL_ONLY();
  ensure_ready();
  inject_ddb_client(tby::testing::dynamodb_client());
  // Taken after the store is ready, so any start-up or table creation counted later would come
  // from seed_all.
  const auto boots = detail::bootstrap_count();
  const auto creates = tby::testing::served_calls(nimbrel, "dynamodb", "CreateTable");
  seed_all();
  EXPECT_EQ(detail::bootstrap_count(), boots);
  EXPECT_EQ(tby::testing::served_calls(nimbrel, "dynamodb", "CreateTable"), creates);
  EXPECT_TRUE(raw_row(rowshape::SEQUENCES_TABLE, "alpha-corp", "_seed_complete").is_object());
  inject_ddb_client(nullptr);
}

TEST_F(SeedTest, ResetOfOneCorpLeavesTheOthers) {
  fill("corp-a");
  // The second id begins with the first, so a reset that matched by bare prefix would delete its
  // data too.
  fill("corp-ab");
  const auto ring_before = detail::ring();
  reset_store("corp-a");

  // Checked before any data operation, which would set the mark again.
  EXPECT_FALSE(is_ready());
  EXPECT_FALSE(sqs_queue_url().has_value());
  EXPECT_FALSE(has_object(std::string(rowshape::S3_BUCKET), doc_key("corp-a")));
  EXPECT_FALSE(has_object(std::string(rowshape::S3_WORM_BUCKET), "corp-a/DOC-0001/copy.bin"));
  EXPECT_TRUE(has_object(std::string(rowshape::S3_BUCKET), doc_key("corp-ab")));
  EXPECT_TRUE(has_object(std::string(rowshape::S3_WORM_BUCKET), "corp-ab/DOC-0001/copy.bin"));
  // The ring is loaded again from the secret, with the same versions.
  const auto ring_after = detail::ring();
  // A different handle with equal contents shows that the ring was loaded anew and not created
  // anew.
  EXPECT_NE(ring_after, ring_before);
  EXPECT_EQ(ring_after->current_version(), ring_before->current_version());
  EXPECT_EQ(ring_after->keys(), ring_before->keys());

  const auto boots = detail::bootstrap_count();
  EXPECT_FALSE(has_rows("corp-a"));  // the first data operation provisions again
  EXPECT_EQ(detail::bootstrap_count(), boots + 1);
  EXPECT_TRUE(has_rows("corp-ab"));
}

TEST_F(SeedTest, ResetWithoutCorpEmptiesEverything) {
  fill("corp-a");
  fill("corp-b");
  reset_store();
  for (const std::string corp : {"corp-a", "corp-b"}) {
    EXPECT_FALSE(has_rows(corp)) << corp;
    EXPECT_FALSE(has_object(std::string(rowshape::S3_BUCKET), doc_key(corp))) << corp;
    EXPECT_FALSE(has_object(std::string(rowshape::S3_WORM_BUCKET), corp + "/DOC-0001/copy.bin"))
        << corp;
  }
}

TEST_F(SeedTest, FailingResetStepKeepsTheStoreReady) {
  fill("corp-a");
  // The tables are wiped before the buckets, so this fault stops the reset halfway, ahead of the
  // last step that clears the ready mark.
  nimbrel.add_fault(testing_support::server_fault("s3", "ListObjectVersions"));
  EXPECT_EQ(outcome([] { reset_store("corp-a"); }), "unavailable:blob_unavailable");
  EXPECT_TRUE(is_ready());
  EXPECT_TRUE(sqs_queue_url().has_value());
}

}  // namespace
}  // namespace tby::cloudhold
