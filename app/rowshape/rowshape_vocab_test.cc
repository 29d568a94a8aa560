#include "app/rowshape/rowshape_vocab.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <system_error>

#include "platform/aws/clients.h"

namespace tby::rowshape {
namespace {

using platform::aws::AwsError;

AwsError service_error(int status, std::string code) {
  return AwsError("dynamodb", "PutItem", status, std::move(code), "msg", /*got_reply=*/true);
}

TEST(TableMap, ShapesAndOrder) {
  ASSERT_EQ(TABLES.size(), 43u);
  std::set<std::string_view> names;
  for (const auto& row : TABLES) {
    EXPECT_EQ(row.table, "tby_" + std::string(row.entity)) << row.entity;
    EXPECT_TRUE(names.insert(row.entity).second) << "duplicate " << row.entity;
  }
  EXPECT_EQ(TABLES.front().entity, "households");
  EXPECT_EQ(TABLES[2].entity, "guardian_dedupe");
  EXPECT_EQ(TABLES.back().entity, "audit_logs");
  EXPECT_FALSE(find_table("sequences"));
  EXPECT_EQ(find_table("audit_logs"), "tby_audit_logs");
  EXPECT_EQ(SEQUENCES_TABLE, "tby_sequences");
}

TEST(TableMap, DerivedTablesAreProvisionedButNotRecordTables) {
  ASSERT_EQ(PROVISIONED_TABLES.size(), TABLES.size() + DERIVED_TABLES.size());
  for (std::size_t i = 0; i < TABLES.size(); ++i) {
    EXPECT_EQ(PROVISIONED_TABLES[i].entity, TABLES[i].entity);
  }
  for (const auto& derived : DERIVED_TABLES) {
    EXPECT_EQ(derived.table, "tby_" + std::string(derived.entity));
    for (const auto& row : TABLES) EXPECT_NE(row.entity, derived.entity);
    EXPECT_FALSE(find_pk_field(derived.entity));
    EXPECT_FALSE(find_prefix(derived.entity));
  }
  EXPECT_EQ(PROVISIONED_TABLES[TABLES.size()].entity, "presence");
  EXPECT_EQ(find_table("presence"), "tby_presence");
  EXPECT_EQ(PROVISIONED_TABLES.back().entity, "billing_replays");
  EXPECT_EQ(find_table("billing_replays"), "tby_billing_replays");
}

TEST(TableMap, EntitiesAreTheTablesWithoutTheLookUps) {
  ASSERT_EQ(ENTITY_PK_MAP.size(), 39u);
  ASSERT_EQ(COUNTER_NAMES.size(), 39u);
  const std::set<std::string_view> lookups = {"guardian_dedupe", "guardian_key_index",
                                              "child_dedupe", "attendance_dedupe"};
  // Entities follow the table order once the four look-up tables are left out.
  std::size_t e = 0;
  for (const auto& row : TABLES) {
    if (lookups.count(row.entity)) {
      EXPECT_FALSE(find_pk_field(row.entity)) << row.entity;
      EXPECT_FALSE(find_prefix(row.entity)) << row.entity;
      continue;
    }
    ASSERT_LT(e, ENTITY_PK_MAP.size());
    EXPECT_EQ(ENTITY_PK_MAP[e].entity, row.entity);
    ++e;
  }
  EXPECT_EQ(e, 39u);
}

TEST(TableMap, PrefixesAreUniqueAndPaired) {
  std::set<std::string_view> seen(COUNTER_NAMES.begin(), COUNTER_NAMES.end());
  EXPECT_EQ(seen.size(), COUNTER_NAMES.size());
  struct Case {
    std::string_view entity, pk, prefix;
  } cases[] = {
      {"households", "household_id", "HH"},   {"guardians", "guardian_id", "GUARD"},
      {"staff_clearances", "clearance_id", "CRED"}, {"breastmilk", "bottle_id", "MILK"},
      {"med_authorizations", "med_auth_id", "MED"}, {"tuition_plans", "plan_id", "PLAN"},
      {"haccp_logs", "haccp_id", "HACCP"},      {"audit_logs", "audit_id", "AUD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_pk_field(c.entity), c.pk) << c.entity;
    EXPECT_EQ(find_prefix(c.entity), c.prefix) << c.entity;
  }
  EXPECT_EQ(COUNTER_NAMES.back(), "AUD");
  EXPECT_EQ(ENTITY_PK_MAP.back().entity, "audit_logs");
}

TEST(TableMap, SecondaryIndexes) {
  ASSERT_EQ(TABLE_GSIS.size(), 5u);
  const std::string_view expected[][3] = {
      {"custody_links", "gsi-custody-child", "child_id"},
      {"enrollments", "gsi-enrollment-child", "child_id"},
      {"enrollment_requirements", "gsi-req-enrollment", "enrollment_id"},
      {"staff_clearances", "gsi-clearance-staff", "staff_id"},
      {"invoices", "gsi-invoice-child", "child_id"},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(TABLE_GSIS[i].entity, expected[i][0]);
    EXPECT_EQ(TABLE_GSIS[i].index_name, expected[i][1]);
    EXPECT_EQ(TABLE_GSIS[i].attribute_name, expected[i][2]);
    EXPECT_TRUE(find_table(TABLE_GSIS[i].entity));  // every index sits on a real table
  }
  EXPECT_FALSE(find_gsi("children"));
  EXPECT_EQ(find_gsi("invoices")->index_name, "gsi-invoice-child");
}

TEST(TableMap, NamesLimitsAndEndpointVariables) {
  EXPECT_EQ(SEED_SENTINEL, "_seed_complete");
  EXPECT_EQ(AUDIT_HEAD_SK, "_audit_head");
  EXPECT_EQ(S3_BUCKET, "tby-docs");
  EXPECT_EQ(S3_WORM_BUCKET, "tby-evidence-worm");
  EXPECT_EQ(DEFAULT_LIST_LIMIT, 200);
  EXPECT_EQ(MAX_LIST_LIMIT, 500);

  ASSERT_EQ(EXTENDED_ENV_VARS.size(), 5u);
  const char* services[] = {"kms", "ssm", "sqs", "sns", "events"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(EXTENDED_ENV_VARS[i].service, services[i]);
  auto events = extended_env_vars("events");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "NIMBREL_EVENTS_URL");
  EXPECT_EQ(events[3], "AWS_ENDPOINT_URL_EVENTBRIDGE");
  auto kms = extended_env_vars("kms");
  ASSERT_EQ(kms.size(), 3u);
  EXPECT_EQ(kms[1], "KMS_ENDPOINT_URL");
  EXPECT_TRUE(extended_env_vars("dynamodb").empty());
  for (const auto& row : EXTENDED_ENV_VARS) {
    for (auto v : row.vars) {
      EXPECT_NE(v, "NIMBREL_GATEWAY_URL");
      EXPECT_NE(v, "AWS_ENDPOINT_URL");
    }
  }
}

TEST(ErrorClassification, ErrCode) {
  EXPECT_EQ(err_code(AwsError("dynamodb", "GetItem", 0, "", "refused", false)), "");
  // A client-side failure never carries a service code, whatever the layer put in.
  EXPECT_EQ(err_code(AwsError("dynamodb", "GetItem", 0, "Timeout", "t", false, true)), "");
  EXPECT_EQ(err_code(service_error(400, "")), "");
  EXPECT_EQ(err_code(service_error(400, "ConditionalCheckFailedException")),
            "ConditionalCheckFailedException");
  EXPECT_EQ(err_code(std::runtime_error("x")), "");
  EXPECT_EQ(err_code(InvalidValue("invalid_limit")), "");
  EXPECT_EQ(err_code(std::make_exception_ptr(service_error(400, "TransactionCanceledException"))),
            "TransactionCanceledException");
  EXPECT_EQ(err_code(std::exception_ptr()), "");
  EXPECT_EQ(err_code(std::make_exception_ptr(42)), "");
}

TEST(ErrorClassification, IsConnError) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool expected;
  } cases[] = {
      {"status 500", std::make_exception_ptr(service_error(500, "")), true},
      {"status 503", std::make_exception_ptr(service_error(503, "ServiceUnavailable")), true},
      {"conditional 400",
       std::make_exception_ptr(service_error(400, "ConditionalCheckFailedException")), false},
      {"request timeout 400", std::make_exception_ptr(service_error(400, "RequestTimeout")), true},
      {"internal failure 400", std::make_exception_ptr(service_error(400, "InternalFailure")),
       true},
      {"internal error 400", std::make_exception_ptr(service_error(400, "InternalError")), true},
      {"no status, server code", std::make_exception_ptr(service_error(0, "ServiceUnavailable")),
       true},
      {"no status, client code", std::make_exception_ptr(service_error(0, "ValidationException")),
       false},
      {"throttled 400", std::make_exception_ptr(service_error(400, "ThrottlingException")), false},
      {"client time-out",
       std::make_exception_ptr(AwsError("s3", "PutObject", 0, "", "timed out", false, true)), true},
      {"no connection",
       std::make_exception_ptr(AwsError("kms", "Sign", 0, "", "refused", false)), true},
      {"socket refused",
       std::make_exception_ptr(std::system_error(
           std::make_error_code(std::errc::connection_refused))),
       true},
      {"socket reset",
       std::make_exception_ptr(std::system_error(
           std::make_error_code(std::errc::connection_reset))),
       true},
      {"invalid value", std::make_exception_ptr(InvalidValue("invalid_limit")), false},
      {"store unavailable", std::make_exception_ptr(StoreUnavailable("sim_unavailable")), false},
      {"plain runtime error", std::make_exception_ptr(std::runtime_error("boom")), false},
      {"not an exception", std::make_exception_ptr(7), false},
      {"null", std::exception_ptr(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_conn_error(c.error), c.expected) << c.name;
}

TEST(StoreErrors, AreThePlatformRuntimeKinds) {
  try {
    throw StoreConflict("conflict");
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "conflict");
    EXPECT_EQ(e.code(), "conflict");
  }
  static_assert(std::is_same_v<StoreUnavailable, tby::StoreUnavailable>);
  static_assert(std::is_base_of_v<RuntimeFailure, StoreUnavailable>);
}

}  // namespace
}  // namespace tby::rowshape
