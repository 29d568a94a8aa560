#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/tidewash/tidewash.h"
#include "app/tidewash/tidewash_test_support.h"
#include "tests/support/outcome.h"

namespace tby::tidewash {
namespace {

using platform::aws::AwsError;
using tby::testing::outcome;
using testing_support::NimbrelTest;
using testing_support::refusal;
using testing_support::server_fault;

class PreImageTest : public NimbrelTest {
 protected:
  void SetUp() override {
    NimbrelTest::SetUp();
    create_plain_table("tw_t");
    create_plain_table("tw_u");
  }
  Value stored(const std::string& table, const std::string& corp, const std::string& sk) {
    Value reply = ddb->get_item(
        Value{{"TableName", table}, {"Key", {{"corp_id", {{"S", corp}}}, {"sk", {{"S", sk}}}}}});
    return reply.contains("Item") ? reply["Item"] : Value();
  }
};

TEST_F(PreImageTest, SnapshotThenRestoreUndoesACommit) {
  TBY_NIMBREL_ONLY();
  // A raw item with kinds the codec would change if it were involved.
  Value original = Value::parse(R"({"corp_id":{"S":"c1"},"sk":{"S":"K1"},
      "n":{"N":"40.0"},"b":{"B":"AAE="},"l":{"L":[{"NULL":true},{"SS":["a","b"]}]}})");
  ddb->put_item(Value{{"TableName", "tw_t"}, {"Item", original}});
  const RecordKey k1{"tw_t", "c1", "K1"}, k2{"tw_t", "c1", "K2"}, other{"tw_u", "c2", "K1"},
      gone{"tw_nowhere", "c1", "K1"};

  int64_t reads = ddb_calls("GetItem");
  PreImages images = snapshot_pre_images(ddb, {k2, k1, k2, gone, k1, other});
  EXPECT_EQ(ddb_calls("GetItem") - reads, 4);
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0].key, k2);
  EXPECT_TRUE(images[0].item.is_null());
  EXPECT_EQ(images[1].key, k1);
  EXPECT_EQ(images[1].item, stored("tw_t", "c1", "K1"));
  EXPECT_EQ(images[2].key, gone);
  EXPECT_TRUE(images[2].item.is_null());
  EXPECT_EQ(images[3].key, other);
  EXPECT_TRUE(images[3].item.is_null());

  // The commit that has to be undone.
  Value changed = item("c1", "K1", "changed");
  ddb->put_item(Value{{"TableName", "tw_t"}, {"Item", changed}});
  ddb->put_item(Value{{"TableName", "tw_t"}, {"Item", item("c1", "K2")}});
  ddb->put_item(Value{{"TableName", "tw_u"}, {"Item", item("c2", "K1")}});

  PreImages without_gone = {images[0], images[1], images[3]};
  restore_pre_images(ddb, without_gone);
  EXPECT_EQ(stored("tw_t", "c1", "K1"), images[1].item);
  EXPECT_TRUE(stored("tw_t", "c1", "K2").is_null());
  EXPECT_TRUE(stored("tw_u", "c2", "K1").is_null());
}

TEST_F(PreImageTest, RestoreStopsAtTheFirstFailingWrite) {
  ddb->put_item(Value{{"TableName", "tw_u"}, {"Item", item("c1", "K9")}});
  PreImages images = {{{"tw_t", "c1", "K1"}, item("c1", "K1", "back")},
                      {{"tw_nowhere", "c1", "K1"}, Value()},
                      {{"tw_u", "c1", "K9"}, Value()}};
  EXPECT_EQ(outcome([&] { restore_pre_images(ddb, images); }), "aws:ResourceNotFoundException");
  EXPECT_EQ(stored("tw_t", "c1", "K1")["payload"]["S"], "back");
  EXPECT_FALSE(stored("tw_u", "c1", "K9").is_null());
}

TEST_F(PreImageTest, SnapshotMapsUnavailabilityAndPassesRefusals) {
  TBY_NIMBREL_ONLY();
  struct Case {
    const char* name;
    Value fault;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"5xx", server_fault("dynamodb", "GetItem"), "unavailable:sim_unavailable"},
      {"refused", refusal("dynamodb", "GetItem", 400, "ValidationException"),
       "aws:ValidationException"},
      {"table_gone", refusal("dynamodb", "GetItem", 400, "ResourceNotFoundException"),
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel.add_fault(c.fault);
    EXPECT_EQ(outcome([&] { snapshot_pre_images(ddb, {{"tw_t", "c1", "K1"}}); }), c.code);
    nimbrel.clear_faults();
  }
}

TEST_F(PreImageTest, RestoreDoesNotMapUnavailability) {
  TBY_NIMBREL_ONLY();
  nimbrel.add_fault(server_fault("dynamodb", "PutItem"));
  try {
    restore_pre_images(ddb, {{{"tw_t", "c1", "K1"}, item("c1", "K1")}});
    ADD_FAILURE() << "no error";
  } catch (const AwsError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.code(), "InternalServerError");
  }
}

class ObjectTest : public NimbrelTest {
 protected:
  void SetUp() override {
    NimbrelTest::SetUp();
    s3->create_bucket("tw-docs", false);
    s3->create_bucket("tw-worm", true);
  }
};

TEST_F(ObjectTest, PutSetsComplianceRetentionForEvidenceOrTheWormBucket) {
  struct Case {
    const char* bucket;
    bool worm;
    const char* code;  // of the put
    bool retained;
  };
  const std::vector<Case> cases = {
      {"tw-docs", false, "ok", false},
      {"tw-docs", true, "aws:InvalidRequest", false},  // retention sent, refused
      {"tw-worm", false, "ok", true},
      {"tw-worm", true, "ok", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bucket) + (c.worm ? " worm" : " plain"));
    const std::string key = std::string("obj-") + (c.worm ? "w" : "p");
    auto before = std::chrono::system_clock::now();
    ASSERT_EQ(outcome([&] {
                put_s3_object(s3, c.bucket, key, std::string("by\0tes", 6), "image/png", c.worm, 3,
                              "tw-worm");
              }),
              c.code);
    if (std::string(c.code) != "ok") continue;

    platform::aws::HttpResponse got = raw_get(std::string("/") + c.bucket + "/" + key);
    EXPECT_EQ(got.body, std::string("by\0tes", 6));
    EXPECT_EQ(got.header("content-type").value_or(""), "image/png");
    if (!c.retained) {
      EXPECT_FALSE(got.header("x-amz-object-lock-mode").has_value());
      continue;
    }
    EXPECT_EQ(got.header("x-amz-object-lock-mode").value_or(""), "COMPLIANCE");
    // now + 3 days, to the second or so.
    std::string until(got.header("x-amz-object-lock-retain-until-date").value_or(""));
    auto expected = std::chrono::floor<std::chrono::seconds>(before + std::chrono::hours(72));
    std::string lo = fmt::format("{:%Y-%m-%dT%H:%M:%S}", expected);
    std::string hi = fmt::format("{:%Y-%m-%dT%H:%M:%S}", expected + std::chrono::seconds(5));
    EXPECT_GE(until.substr(0, 19), lo);
    EXPECT_LE(until.substr(0, 19), hi);
    std::string version(got.header("x-amz-version-id").value_or(""));
    EXPECT_EQ(outcome([&] { s3->delete_object(c.bucket, key, version); }), "aws:AccessDenied");
  }
}

TEST_F(ObjectTest, PutPassesEveryFailureUnchanged) {
  nimbrel.add_fault(server_fault("s3", "PutObject"));
  try {
    put_s3_object(s3, "tw-docs", "k", "b", "text/plain", false, 1, "tw-worm");
    ADD_FAILURE() << "no error";
  } catch (const AwsError& e) {
    EXPECT_EQ(e.status(), 500);
  }
  nimbrel.clear_faults();
  EXPECT_EQ(outcome([&] { put_s3_object(s3, "tw-none", "k", "b", "text/plain", false, 1, "w"); }),
            "aws:NoSuchBucket");
}

TEST_F(ObjectTest, CleanupDeletesInOrderAndSkipsWhatIsGone) {
  s3->put_object("tw-docs", "a", "1");
  s3->put_object("tw-docs", "b", "2");
  s3->put_object("tw-docs", "c", "3");
  cleanup_s3_keys(s3,
                  {{"tw-docs", "a"}, {"tw-docs", "missing"}, {"tw-none", "x"}, {"tw-docs", "b"}});
  EXPECT_EQ(listing("tw-docs"), (std::vector<std::string>{"c|v"}));
}

TEST_F(ObjectTest, CleanupMapsFailuresAndStops) {
  struct Case {
    const char* name;
    Value fault;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"5xx", server_fault("s3", "DeleteObject"), "unavailable:blob_unavailable"},
      {"refused", refusal("s3", "DeleteObject", 403, "AccessDenied"), "aws:AccessDenied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s3->put_object("tw-docs", "a", "1");
    s3->put_object("tw-docs", "b", "2");
    nimbrel.add_fault(c.fault);
    EXPECT_EQ(outcome([&] { cleanup_s3_keys(s3, {{"tw-docs", "a"}, {"tw-docs", "b"}}); }), c.code);
    nimbrel.clear_faults();
    EXPECT_EQ(listing("tw-docs"), (std::vector<std::string>{"a|v", "b|v"}));
  }
}

}  // namespace
}  // namespace tby::tidewash
