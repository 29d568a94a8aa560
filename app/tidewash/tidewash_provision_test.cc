#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "app/tidewash/tidewash.h"
#include "app/tidewash/tidewash_test_support.h"
#include "tests/support/outcome.h"

namespace tby::tidewash {
namespace {

using rowshape::GsiRow;
using rowshape::TableRow;
using tby::testing::outcome;
using testing_support::dropped;
using testing_support::NimbrelTest;
using testing_support::refusal;
using testing_support::server_fault;

const ActiveWait kShortWait{std::chrono::milliseconds(20), std::chrono::milliseconds(300)};

class EnsureTablesTest : public NimbrelTest {
 protected:
  void ensure_store_tables(const ActiveWait& wait = {}) {
    ensure_tables(ddb, rowshape::TABLES, rowshape::SEQUENCES_TABLE, rowshape::TABLE_GSIS, wait);
  }

  std::set<std::string> table_names() {
    std::set<std::string> names;
    Value req = Value::object();
    for (;;) {
      Value page = ddb->list_tables(req);
      for (const Value& n : page["TableNames"]) names.insert(n.get<std::string>());
      if (!page.contains("LastEvaluatedTableName")) return names;
      req["ExclusiveStartTableName"] = page["LastEvaluatedTableName"];
    }
  }

  std::set<std::string> store_table_names() {
    std::set<std::string> names{std::string(rowshape::SEQUENCES_TABLE)};
    for (const TableRow& row : rowshape::TABLES) names.emplace(row.table);
    return names;
  }

  Value describe(const std::string& table) {
    return ddb->describe_table(Value{{"TableName", table}})["Table"];
  }

  // Index name -> its key schema as "attr:HASH,attr:RANGE" and projection.
  std::map<std::string, std::string> indexes_of(const std::string& table) {
    std::map<std::string, std::string> out;
    Value t = describe(table);
    if (!t.contains("GlobalSecondaryIndexes")) return out;
    for (const Value& gsi : t["GlobalSecondaryIndexes"]) {
      std::string shape;
      for (const Value& k : gsi["KeySchema"]) {
        shape += fmt::format("{}:{},", k["AttributeName"].get<std::string>(),
                             k["KeyType"].get<std::string>());
      }
      shape += gsi["Projection"]["ProjectionType"].get<std::string>();
      out[gsi["IndexName"].get<std::string>()] = shape;
    }
    return out;
  }

  // How many records of corp c1 with child CHD-0001 the index answers.
  Value::number_integer_t count_through(const std::string& table, const std::string& index) {
    Value found = ddb->query(
        Value{{"TableName", table},
              {"IndexName", index},
              {"KeyConditionExpression", "corp_id = :c AND child_id = :k"},
              {"ExpressionAttributeValues", {{":c", {{"S", "c1"}}}, {":k", {{"S", "CHD-0001"}}}}}});
    return found["Count"].get<Value::number_integer_t>();
  }

  // The table and each of its indexes are ACTIVE.
  void expect_active(const std::string& table) {
    Value t = describe(table);
    EXPECT_EQ(t["TableStatus"], "ACTIVE") << table;
    for (const Value& gsi : t.value("GlobalSecondaryIndexes", Value::array())) {
      EXPECT_EQ(gsi["IndexStatus"], "ACTIVE") << table;
    }
  }

  std::string expected_index_shape(const GsiRow& gsi) {
    return fmt::format("corp_id:HASH,{}:RANGE,ALL", gsi.attribute_name);
  }
};

TEST_F(EnsureTablesTest, EmptyStoreTakesOneCreatePerTable) {
  TBY_NIMBREL_ONLY();
  int64_t creates = ddb_calls("CreateTable");
  ensure_store_tables();
  EXPECT_EQ(ddb_calls("CreateTable") - creates, 44);
}

TEST_F(EnsureTablesTest, CreatesEveryTableWithItsIndexOnAnEmptyStore) {
  ensure_store_tables();
  EXPECT_EQ(table_names(), store_table_names());

  for (const std::string& name : store_table_names()) {
    SCOPED_TRACE(name);
    Value t = describe(name);
    EXPECT_EQ(t["TableStatus"], "ACTIVE");
    EXPECT_EQ(t["KeySchema"], Value::parse(R"([{"AttributeName":"corp_id","KeyType":"HASH"},
                                               {"AttributeName":"sk","KeyType":"RANGE"}])"));
    EXPECT_EQ(t["BillingModeSummary"]["BillingMode"], "PAY_PER_REQUEST");
    std::map<std::string, std::string> want;
    for (const GsiRow& gsi : rowshape::TABLE_GSIS) {
      if ("tby_" + std::string(gsi.entity) == name) {
        want[std::string(gsi.index_name)] = expected_index_shape(gsi);
      }
    }
    EXPECT_EQ(indexes_of(name), want);
  }
}

TEST_F(EnsureTablesTest, SecondRunOnlyListsAndDescribesTheIndexedTables) {
  TBY_NIMBREL_ONLY();
  ensure_store_tables();
  int64_t creates = ddb_calls("CreateTable"), updates = ddb_calls("UpdateTable");
  int64_t lists = ddb_calls("ListTables"), describes = ddb_calls("DescribeTable");
  ensure_store_tables();
  EXPECT_EQ(ddb_calls("CreateTable") - creates, 0);
  EXPECT_EQ(ddb_calls("UpdateTable") - updates, 0);
  EXPECT_EQ(ddb_calls("ListTables") - lists, 1);
  EXPECT_EQ(ddb_calls("DescribeTable") - describes, 5);
}

TEST_F(EnsureTablesTest, MissingIndexTakesOneUpdate) {
  TBY_NIMBREL_ONLY();
  create_plain_table("tby_custody_links");
  int64_t updates = ddb_calls("UpdateTable");
  ensure_store_tables();
  EXPECT_EQ(ddb_calls("UpdateTable") - updates, 1);
}

TEST_F(EnsureTablesTest, AddsAMissingIndexToAnExistingTable) {
  create_plain_table("tby_custody_links");
  ensure_store_tables();
  EXPECT_EQ(indexes_of("tby_custody_links"),
            (std::map<std::string, std::string>{
                {"gsi-custody-child", "corp_id:HASH,child_id:RANGE,ALL"}}));

  // The index is usable at once: a record shows through it.
  ddb->put_item(Value{{"TableName", "tby_custody_links"},
                      {"Item",
                       {{"corp_id", {{"S", "c1"}}},
                        {"sk", {{"S", "CUST-0001"}}},
                        {"child_id", {{"S", "CHD-0001"}}}}}});
  EXPECT_EQ(count_through("tby_custody_links", "gsi-custody-child"), 1);
}

TEST_F(EnsureTablesTest, ReadsTheListingThroughAllItsPages) {
  TBY_NIMBREL_ONLY();
  // 100 names sorting before "tby_" push the store's tables to page two.
  for (int i = 0; i < 100; ++i) create_plain_table(fmt::format("aaa_fill_{:03}", i));
  create_plain_table("tby_custody_links");
  int64_t creates = ddb_calls("CreateTable");
  ensure_store_tables();
  EXPECT_EQ(ddb_calls("CreateTable") - creates, 43);
  EXPECT_EQ(indexes_of("tby_custody_links").count("gsi-custody-child"), 1u);

  creates = ddb_calls("CreateTable");
  ensure_store_tables();
  EXPECT_EQ(ddb_calls("CreateTable") - creates, 0);
}

TEST_F(EnsureTablesTest, IgnoresIndexEntriesOfEntitiesOutsideTheMap) {
  std::vector<TableRow> tables = {{"households", "tw_households"}, {"rooms", "tw_rooms"}};
  std::vector<GsiRow> gsis = {{"nowhere", "gsi-nowhere", "x_id"},
                              {"rooms", "gsi-room-child", "child_id"}};
  ensure_tables(ddb, tables, "tw_seq", gsis);
  EXPECT_EQ(table_names(), (std::set<std::string>{"tw_households", "tw_rooms", "tw_seq"}));
  EXPECT_TRUE(indexes_of("tw_households").empty());
  EXPECT_TRUE(indexes_of("tw_seq").empty());
  EXPECT_EQ(
      indexes_of("tw_rooms"),
      (std::map<std::string, std::string>{{"gsi-room-child", "corp_id:HASH,child_id:RANGE,ALL"}}));
  Value defs = describe("tw_rooms")["AttributeDefinitions"];
  EXPECT_EQ(defs.size(), 3u);
}

TEST_F(EnsureTablesTest, TableBeingCreatedElsewhereIsAcceptedAndWaitedFor) {
  TBY_NIMBREL_ONLY();
  // The first name in order answers "in use" but never appears: the run
  // still creates the rest, then gives up waiting for that one.
  nimbrel.add_fault(refusal("dynamodb", "CreateTable", 400, "ResourceInUseException"));
  EXPECT_EQ(outcome([&] { ensure_store_tables(kShortWait); }), "unavailable:sim_unavailable");
  std::set<std::string> names = table_names();
  EXPECT_EQ(names.size(), 43u);
  EXPECT_FALSE(names.contains("tby_activities"));

  ensure_store_tables(kShortWait);
  EXPECT_EQ(table_names(), store_table_names());
}

// A table busy with another change refuses the index "in use": the run waits
// and asks again instead of taking the refusal for an index.
TEST_F(EnsureTablesTest, IndexRefusedAsInUseIsAskedForAgain) {
  TBY_NIMBREL_ONLY();
  create_plain_table("tby_custody_links");
  nimbrel.add_fault(refusal("dynamodb", "UpdateTable", 400, "ResourceInUseException"));
  int64_t updates = ddb_calls("UpdateTable");
  ensure_store_tables();
  EXPECT_EQ(ddb_calls("UpdateTable") - updates, 2);
  EXPECT_EQ(indexes_of("tby_custody_links").count("gsi-custody-child"), 1u);
}

// Tables and indexes that stay CREATING for a while, as DynamoDB's do: the
// run returns only once all of them are ACTIVE.
TEST_F(EnsureTablesTest, WaitsUntilNewTablesAndIndexesAreActive) {
  TBY_NIMBREL_ONLY();
  // Long enough that the tables created first are still CREATING when the
  // run, however slow the machine, comes to ask about them.
  tby::testing::set_switches(nimbrel, Value{{"creating_ms", 4000}});
  int64_t describes = ddb_calls("DescribeTable");
  ensure_store_tables();
  EXPECT_GT(ddb_calls("DescribeTable") - describes, 44) << "some table was asked about again";
  for (const std::string& name : store_table_names()) expect_active(name);
  // Usable at once: an index query is refused while the index is CREATING.
  EXPECT_EQ(count_through("tby_invoices", "gsi-invoice-child"), 0);
}

// The store's index goes onto a table that is still being created, or that
// is building another index: UpdateTable answers "in use" until the table is
// ACTIVE again, and the run waits that out.
TEST_F(EnsureTablesTest, IndexWaitsForATableBusyWithAnotherChange) {
  TBY_NIMBREL_ONLY();
  struct Case {
    const char* name;
    bool other_index;  // the table is ACTIVE but builds another index
  } cases[] = {{"table still CREATING", false}, {"table building another index", true}};
  // Busy for longer than a slow machine takes to reach the UpdateTable.
  constexpr int kBusyMs = 2500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel.reset();
    tby::testing::set_switches(nimbrel, Value{{"creating_ms", c.other_index ? 0 : kBusyMs}});
    create_plain_table("tby_custody_links");
    if (c.other_index) {
      tby::testing::set_switches(nimbrel, Value{{"creating_ms", kBusyMs}});
      ddb->update_table(Value::parse(R"({"TableName": "tby_custody_links",
        "AttributeDefinitions": [{"AttributeName": "room_id", "AttributeType": "S"}],
        "GlobalSecondaryIndexUpdates": [{"Create": {"IndexName": "other-idx",
          "Projection": {"ProjectionType": "KEYS_ONLY"},
          "KeySchema": [{"AttributeName": "corp_id", "KeyType": "HASH"},
                        {"AttributeName": "room_id", "KeyType": "RANGE"}]}}]})"));
    }
    tby::testing::set_switches(nimbrel, Value{{"creating_ms", 300}});
    int64_t updates = ddb_calls("UpdateTable");
    ensure_tables(ddb, std::vector<TableRow>{{"custody_links", "tby_custody_links"}}, "tw_seq",
                  rowshape::TABLE_GSIS);
    EXPECT_EQ(ddb_calls("UpdateTable") - updates, 2) << "refused while busy, then accepted";
    EXPECT_EQ(indexes_of("tby_custody_links").count("gsi-custody-child"), 1u);
    expect_active("tby_custody_links");
  }
}

struct FailureCase {
  const char* name;
  bool table_without_index;  // so that the index backfill runs
  Value fault;
  const char* code;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class EnsureTablesFailureTest : public EnsureTablesTest,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EnsureTablesFailureTest, MapsTheFailure) {
  TBY_NIMBREL_ONLY();
  const FailureCase& c = GetParam();
  if (c.table_without_index) create_plain_table("tby_custody_links");
  nimbrel.add_fault(c.fault);
  EXPECT_EQ(outcome([&] { ensure_store_tables(kShortWait); }), c.code);
  nimbrel.clear_faults();
  // Whatever failed, running again completes the work.
  ensure_store_tables();
  EXPECT_EQ(table_names(), store_table_names());
  EXPECT_EQ(indexes_of("tby_custody_links").count("gsi-custody-child"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnsureTablesFailureTest,
    ::testing::Values(
        FailureCase{"list_5xx", false, server_fault("dynamodb", "ListTables"),
                    "unavailable:sim_unavailable"},
        FailureCase{"list_dropped", false, dropped("dynamodb", "ListTables"),
                    "unavailable:sim_unavailable"},
        FailureCase{"list_refused", false,
                    refusal("dynamodb", "ListTables", 400, "AccessDeniedException"),
                    "aws:AccessDeniedException"},
        FailureCase{"create_5xx", false, server_fault("dynamodb", "CreateTable"),
                    "unavailable:sim_unavailable"},
        FailureCase{"create_refused", false,
                    refusal("dynamodb", "CreateTable", 400, "LimitExceededException"),
                    "aws:LimitExceededException"},
        FailureCase{"describe_5xx", true, server_fault("dynamodb", "DescribeTable"),
                    "unavailable:sim_unavailable"},
        FailureCase{"describe_refused", true,
                    refusal("dynamodb", "DescribeTable", 400, "ValidationException"),
                    "aws:ValidationException"},
        FailureCase{"update_5xx", true, server_fault("dynamodb", "UpdateTable"),
                    "unavailable:sim_unavailable"},
        FailureCase{"update_refused", true,
                    refusal("dynamodb", "UpdateTable", 400, "LimitExceededException"),
                    "aws:LimitExceededException"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnsureTablesTest, UnavailabilityCarriesTheServiceFailureAsCause) {
  TBY_NIMBREL_ONLY();
  nimbrel.add_fault(server_fault("dynamodb", "ListTables"));
  try {
    ensure_store_tables();
    ADD_FAILURE() << "no error";
  } catch (const StoreUnavailable& e) {
    EXPECT_EQ(e.code(), "sim_unavailable");
    ASSERT_TRUE(e.cause());
    try {
      std::rethrow_exception(e.cause());
    } catch (const platform::aws::AwsError& aws) {
      EXPECT_EQ(aws.operation(), "ListTables");
      EXPECT_EQ(aws.status(), 500);
    }
  }
}

TEST_F(EnsureTablesTest, CreateFailureStopsTheRunAtThatName) {
  TBY_NIMBREL_ONLY();
  // tw_a answers "in use" (accepted, the run goes on), tw_b is refused: the
  // run ends there, so tw_c and tw_seq are never sent.
  nimbrel.add_fault(refusal("dynamodb", "CreateTable", 400, "ResourceInUseException"));
  nimbrel.add_fault(refusal("dynamodb", "CreateTable", 400, "ValidationException"));
  std::vector<TableRow> tables = {{"c", "tw_c"}, {"a", "tw_a"}, {"b", "tw_b"}};
  int64_t creates = ddb_calls("CreateTable");
  EXPECT_EQ(outcome([&] { ensure_tables(ddb, tables, "tw_seq", {}); }), "aws:ValidationException");
  EXPECT_EQ(ddb_calls("CreateTable") - creates, 2);
  EXPECT_TRUE(table_names().empty());
}

class EnsureBucketsTest : public NimbrelTest {
 protected:
  const std::vector<BucketDef> kStoreBuckets = {{std::string(rowshape::S3_BUCKET), false},
                                                 {std::string(rowshape::S3_WORM_BUCKET), true}};

  bool bucket_exists(const std::string& name) {
    return outcome([&] { s3->list_object_versions(name); }) == "ok";
  }
};

TEST_F(EnsureBucketsTest, CreatesBothAndOnlyTheEvidenceBucketKeepsRetention) {
  ensure_buckets(s3, kStoreBuckets);
  const std::string worm(rowshape::S3_WORM_BUCKET), docs(rowshape::S3_BUCKET);

  put_s3_object(s3, worm, "e1", "evidence", "text/plain", true, 1, worm);
  Value versions = s3->list_object_versions(worm)["Versions"];
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(
      outcome([&] { s3->delete_object(worm, "e1", versions[0]["VersionId"].get<std::string>()); }),
      "aws:AccessDenied");

  EXPECT_EQ(outcome([&] { put_s3_object(s3, docs, "d1", "doc", "text/plain", true, 1, worm); }),
            "aws:InvalidRequest");
  put_s3_object(s3, docs, "d1", "doc", "text/plain", false, 1, worm);
  EXPECT_EQ(s3->get_object(docs, "d1").body, "doc");

  // Again: both exist already, nothing fails and nothing changes.
  ensure_buckets(s3, kStoreBuckets);
  EXPECT_EQ(s3->get_object(docs, "d1").body, "doc");
  EXPECT_EQ(s3->list_object_versions(worm)["Versions"].size(), 1u);
}

TEST_F(EnsureBucketsTest, SendsTheClientRegionOutsideUsEast1) {
  platform::aws::ClientConfig cfg = nimbrel.config();
  cfg.region = "eu-west-1";
  auto regional = std::make_shared<S3>(cfg);
  ensure_buckets(regional, {{"tw-regional", false}, {"tw-regional-lock", true}});
  ensure_buckets(regional, {{"tw-regional", false}, {"tw-regional-lock", true}});
  for (const char* bucket : {"/tw-regional", "/tw-regional-lock"}) {
    platform::aws::Transport transport(cfg, "s3");
    platform::aws::HttpRequest req;
    req.method = "GET";
    req.path = bucket;
    req.query = "location";
    EXPECT_THAT(transport.send("GetBucketLocation", std::move(req)).body,
                ::testing::HasSubstr(">eu-west-1</LocationConstraint>"));
  }
}

TEST_F(EnsureBucketsTest, EmptyListSendsNothing) {
  int64_t creates = s3_calls("CreateBucket");
  ensure_buckets(s3, {});
  EXPECT_EQ(s3_calls("CreateBucket") - creates, 0);
}

struct BucketFailureCase {
  const char* name;
  Value fault;
  const char* code;
  bool second_created;  // whether the later bucket exists afterwards
};
void PrintTo(const BucketFailureCase& c, std::ostream* os) { *os << c.name; }

class EnsureBucketsFailureTest : public EnsureBucketsTest,
                                 public ::testing::WithParamInterface<BucketFailureCase> {};

TEST_P(EnsureBucketsFailureTest, MapsTheFailure) {
  const BucketFailureCase& c = GetParam();
  nimbrel.add_fault(c.fault);
  EXPECT_EQ(outcome([&] { ensure_buckets(s3, kStoreBuckets); }), c.code);
  nimbrel.clear_faults();
  EXPECT_EQ(bucket_exists(std::string(rowshape::S3_WORM_BUCKET)), c.second_created);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnsureBucketsFailureTest,
    ::testing::Values(
        BucketFailureCase{"server_fault", server_fault("s3", "CreateBucket"),
                          "unavailable:blob_unavailable", false},
        BucketFailureCase{"dropped", dropped("s3", "CreateBucket"), "unavailable:blob_unavailable",
                          false},
        BucketFailureCase{"owned_by_someone_else",
                          refusal("s3", "CreateBucket", 409, "BucketAlreadyExists"), "ok",
                          true},
        BucketFailureCase{"owned_by_us",
                          refusal("s3", "CreateBucket", 409, "BucketAlreadyOwnedByYou"),
                          "ok", true},
        BucketFailureCase{"refused", refusal("s3", "CreateBucket", 400, "InvalidBucketName"),
                          "aws:InvalidBucketName", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tby::tidewash
