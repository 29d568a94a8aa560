#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tidewash/tidewash.h"
#include "app/tidewash/tidewash_test_support.h"
#include "tests/support/outcome.h"

namespace tby::tidewash {
namespace {

using rowshape::TableRow;
using tby::testing::outcome;
using testing_support::dropped;
using testing_support::NimbrelTest;
using testing_support::refusal;
using testing_support::server_fault;

class WipeTest : public NimbrelTest {
 protected:
  void SetUp() override {
    NimbrelTest::SetUp();
    for (const char* t : {"tw_a", "tw_b", "tw_seq"}) create_plain_table(t);
  }

  // n items of one corp; every other one also carries a `pk` attribute, as
  // some writers add one.
  static std::vector<Value> corp_items(const std::string& corp, int n, size_t payload = 1) {
    std::vector<Value> out;
    for (int i = 0; i < n; ++i) {
      Value it = item(corp, fmt::format("K-{:04}", i), std::string(payload, 'p'));
      if (i % 2 == 0) it["pk"] = Value{{"S", fmt::format("{}#K-{:04}", corp, i)}};
      out.push_back(std::move(it));
    }
    return out;
  }

  DynamoDbFn counted_fn() {
    return [this] {
      ++fn_calls;
      return ddb;
    };
  }

  const std::vector<TableRow> tables = {{"a", "tw_a"}, {"b", "tw_b"}};
  int fn_calls = 0;
};

TEST_F(WipeTest, WipesEveryTableThenTheCounterTableIn25DeleteBatches) {
  TBY_NIMBREL_ONLY();
  put_items("tw_a", corp_items("c1", 60));
  put_items("tw_b", corp_items("c2", 30));
  put_items("tw_seq", corp_items("c1", 3));
  int64_t batches = ddb_calls("BatchWriteItem");
  wipe_all_tables(counted_fn(), tables, "tw_seq");
  // 60 = 25 + 25 + 10; 30 = 25 + 5; 3.
  EXPECT_EQ(ddb_calls("BatchWriteItem") - batches, 6);
  EXPECT_EQ(fn_calls, 1);
  for (const char* t : {"tw_a", "tw_b", "tw_seq"}) EXPECT_TRUE(all_items(t).empty()) << t;
}

TEST_F(WipeTest, CorpWipeReadsAndDeletesOnlyThatPartition) {
  TBY_NIMBREL_ONLY();
  put_items("tw_a", corp_items("c1", 40));
  put_items("tw_a", corp_items("c2", 5));
  put_items("tw_a", corp_items("c10", 3));
  put_items("tw_seq", corp_items("c1", 2));
  put_items("tw_seq", corp_items("c2", 2));
  int64_t scans = ddb_calls("Scan");
  wipe_all_tables(counted_fn(), tables, "tw_seq", "c1");
  EXPECT_EQ(ddb_calls("Scan") - scans, 0);
  EXPECT_TRUE(all_items("tw_a", "c1").empty());
  EXPECT_EQ(all_items("tw_a", "c2").size(), 5u);
  EXPECT_EQ(all_items("tw_a", "c10").size(), 3u);
  EXPECT_TRUE(all_items("tw_seq", "c1").empty());
  EXPECT_EQ(all_items("tw_seq", "c2").size(), 2u);
}

TEST_F(WipeTest, FollowsEveryPageOfTheListing) {
  TBY_NIMBREL_ONLY();
  // 130 items of 10 KB are more than one 1 MB page.
  for (const std::string corp : {"", "c1"}) {
    SCOPED_TRACE(corp.empty() ? "scan" : "query");
    put_items("tw_a", corp_items("c1", 130, 10000));
    int64_t pages = ddb_calls(corp.empty() ? "Scan" : "Query");
    wipe_table_items(ddb, "tw_a", corp);
    EXPECT_GE(ddb_calls(corp.empty() ? "Scan" : "Query") - pages, 2);
    EXPECT_TRUE(all_items("tw_a").empty());
  }
}

TEST_F(WipeTest, MissingTableIsNothingToWipe) {
  EXPECT_EQ(outcome([&] { wipe_table_items(ddb, "tw_missing"); }), "ok");
  EXPECT_EQ(outcome([&] { wipe_table_items(ddb, "tw_missing", "c1"); }), "ok");
}

struct WipeFailureCase {
  const char* name;
  const char* corp;
  Value fault;
  const char* code;
};
void PrintTo(const WipeFailureCase& c, std::ostream* os) { *os << c.name; }

class WipeFailureTest : public WipeTest, public ::testing::WithParamInterface<WipeFailureCase> {};

TEST_P(WipeFailureTest, MapsTheFailureAndStopsTheRun) {
  TBY_NIMBREL_ONLY();
  const WipeFailureCase& c = GetParam();
  put_items("tw_a", corp_items("c1", 3));
  put_items("tw_b", corp_items("c1", 3));
  nimbrel.add_fault(c.fault);
  EXPECT_EQ(outcome([&] { wipe_all_tables(counted_fn(), tables, "tw_seq", c.corp); }), c.code);
  nimbrel.clear_faults();
  // The failing table is the first; the later one is not wiped.
  EXPECT_EQ(all_items("tw_a").size(), 3u);
  EXPECT_EQ(all_items("tw_b").size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WipeFailureTest,
    ::testing::Values(
        WipeFailureCase{"scan_5xx", "", server_fault("dynamodb", "Scan"),
                        "unavailable:sim_unavailable"},
        WipeFailureCase{"query_5xx", "c1", server_fault("dynamodb", "Query"),
                        "unavailable:sim_unavailable"},
        WipeFailureCase{"scan_dropped", "", dropped("dynamodb", "Scan"),
                        "unavailable:sim_unavailable"},
        WipeFailureCase{"scan_refused", "", refusal("dynamodb", "Scan", 400, "ValidationException"),
                        "aws:ValidationException"},
        WipeFailureCase{"batch_5xx", "", server_fault("dynamodb", "BatchWriteItem"),
                        "unavailable:sim_unavailable"},
        WipeFailureCase{"batch_refused", "c1",
                        refusal("dynamodb", "BatchWriteItem", 400, "ValidationException"),
                        "aws:ValidationException"}),
    [](const auto& info) { return std::string(info.param.name); });

class PurgeTest : public NimbrelTest {
 protected:
  S3Fn counted_fn() {
    return [this] {
      ++fn_calls;
      return s3;
    };
  }
  void put(const std::string& bucket, const std::string& key, const std::string& body = "b") {
    s3->put_object(bucket, key, body);
  }
  int fn_calls = 0;
};

TEST_F(PurgeTest, RemovesVersionsAndDeleteMarkersUnderThePrefix) {
  // An Object Lock bucket is versioned; nothing here is under retention.
  s3->create_bucket("tw-vers", true);
  put("tw-vers", "a/x", "1");
  put("tw-vers", "a/x", "2");
  put("tw-vers", "a/y");
  s3->delete_object("tw-vers", "a/y");
  put("tw-vers", "ab");
  put("tw-vers", "b/z");
  ASSERT_EQ(listing("tw-vers"),
            (std::vector<std::string>{"a/x|v", "a/x|v", "a/y|marker", "a/y|v", "ab|v", "b/z|v"}));

  purge_s3_bucket(counted_fn(), "tw-vers", "a/");
  EXPECT_EQ(listing("tw-vers"), (std::vector<std::string>{"ab|v", "b/z|v"}));
  purge_s3_bucket(counted_fn(), "tw-vers");
  EXPECT_TRUE(listing("tw-vers").empty());
  EXPECT_EQ(fn_calls, 2);
}

TEST_F(PurgeTest, VersionsUnderRetentionStayWithoutError) {
  s3->create_bucket("tw-worm", true);
  put_s3_object(s3, "tw-worm", "keep", "e", "text/plain", true, 1, "tw-worm");
  put("tw-worm", "drop");
  EXPECT_EQ(outcome([&] { purge_s3_bucket(counted_fn(), "tw-worm"); }), "ok");
  EXPECT_EQ(listing("tw-worm"), (std::vector<std::string>{"keep|v"}));
}

TEST_F(PurgeTest, FollowsEveryListingPageWithOneDeletePerPage) {
  s3->create_bucket("tw-many", false);
  for (int i = 0; i < 1010; ++i) put("tw-many", fmt::format("k{:04}", i));
  int64_t lists = s3_calls("ListObjectVersions"), deletes = s3_calls("DeleteObjects");
  purge_s3_bucket(counted_fn(), "tw-many");
  EXPECT_EQ(s3_calls("ListObjectVersions") - lists, 2);
  EXPECT_EQ(s3_calls("DeleteObjects") - deletes, 2);
  EXPECT_TRUE(listing("tw-many").empty());
  EXPECT_EQ(fn_calls, 1);
}

TEST_F(PurgeTest, MissingBucketIsNothingToPurge) {
  EXPECT_EQ(outcome([&] { purge_s3_bucket(counted_fn(), "tw-none"); }), "ok");
}

struct PurgeFailureCase {
  const char* name;
  Value fault;
  const char* code;
  bool objects_stay;
};
void PrintTo(const PurgeFailureCase& c, std::ostream* os) { *os << c.name; }

class PurgeFailureTest : public PurgeTest,
                         public ::testing::WithParamInterface<PurgeFailureCase> {};

TEST_P(PurgeFailureTest, MapsTheFailure) {
  const PurgeFailureCase& c = GetParam();
  s3->create_bucket("tw-fail", false);
  put("tw-fail", "k1");
  put("tw-fail", "k2");
  nimbrel.add_fault(c.fault);
  EXPECT_EQ(outcome([&] { purge_s3_bucket(counted_fn(), "tw-fail"); }), c.code);
  nimbrel.clear_faults();
  EXPECT_EQ(listing("tw-fail").size(), c.objects_stay ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PurgeFailureTest,
    ::testing::Values(
        PurgeFailureCase{"list_5xx", server_fault("s3", "ListObjectVersions"),
                         "unavailable:blob_unavailable", true},
        PurgeFailureCase{"list_dropped", dropped("s3", "ListObjectVersions"),
                         "unavailable:blob_unavailable", true},
        PurgeFailureCase{"list_no_bucket", refusal("s3", "ListObjectVersions", 404, "NoSuchBucket"),
                         "ok", true},
        PurgeFailureCase{"list_refused", refusal("s3", "ListObjectVersions", 403, "AccessDenied"),
                         "aws:AccessDenied", true},
        PurgeFailureCase{"delete_5xx", server_fault("s3", "DeleteObjects"),
                         "unavailable:blob_unavailable", true},
        PurgeFailureCase{"delete_denied", refusal("s3", "DeleteObjects", 403, "AccessDenied"), "ok",
                         true},
        PurgeFailureCase{"delete_refused", refusal("s3", "DeleteObjects", 400, "MalformedXML"),
                         "aws:MalformedXML", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tby::tidewash
