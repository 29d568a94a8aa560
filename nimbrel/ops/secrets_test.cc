#include "nimbrel/ops/secrets.h"

#include <gtest/gtest.h>

#include "nimbrel/ops/service_test_util.h"
#include "nimbrel/ops/service_util.h"

namespace nimbrel::secrets {
namespace {

using testing::error_code;

constexpr const char* kTokenA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kTokenB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr const char* kTokenC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

class SecretsTest : public ::testing::Test {
 protected:
  testing::ServiceHarness h{create_schema};
  Call c = h.call();

  Value get(const Value& request) { return get_secret_value(h.ctx, c, request); }
};

TEST_F(SecretsTest, CreateThenGetByNameAndArn) {
  Value created = create_secret(h.ctx, c,
                                Value{{"Name", "tallowby/db"},
                                      {"SecretString", "{\"pw\":\"x\"}"},
                                      {"ClientRequestToken", kTokenA}});
  std::string arn = created["ARN"];
  std::string prefix = "arn:aws:secretsmanager:us-east-1:000000000000:secret:tallowby/db-";
  ASSERT_EQ(arn.substr(0, prefix.size()), prefix);
  EXPECT_EQ(arn.size(), prefix.size() + 6);
  EXPECT_EQ(created["Name"], "tallowby/db");
  EXPECT_EQ(created["VersionId"], kTokenA);

  for (const std::string& id : {std::string("tallowby/db"), arn}) {
    Value got = get(Value{{"SecretId", id}});
    EXPECT_EQ(got["ARN"], arn);
    EXPECT_EQ(got["Name"], "tallowby/db");
    EXPECT_EQ(got["SecretString"], "{\"pw\":\"x\"}");
    EXPECT_EQ(got["VersionId"], kTokenA);
    EXPECT_EQ(got["VersionStages"], Value::array({"AWSCURRENT"}));
    EXPECT_TRUE(got["CreatedDate"].is_number());
  }
}

TEST_F(SecretsTest, BinarySecretsRoundTrip) {
  std::string bytes("\x00\xff\x10 key", 7);
  create_secret(h.ctx, c, Value{{"Name", "bin"}, {"SecretBinary", encode_base64(bytes)}});
  Value got = get(Value{{"SecretId", "bin"}});
  EXPECT_FALSE(got.contains("SecretString"));
  EXPECT_EQ(*decode_base64(got["SecretBinary"].get<std::string>()), bytes);
}

TEST_F(SecretsTest, CreateErrors) {
  create_secret(h.ctx, c,
                Value{{"Name", "taken"}, {"SecretString", "v"}, {"ClientRequestToken", kTokenA}});
  struct Case {
    const char* name;
    Value request;
    const char* code;
  } cases[] = {
      {"name taken", {{"Name", "taken"}, {"SecretString", "other"}}, "ResourceExistsException"},
      {"same token other value",
       {{"Name", "taken"}, {"SecretString", "w"}, {"ClientRequestToken", kTokenA}},
       "ResourceExistsException"},
      {"both values",
       {{"Name", "n"}, {"SecretString", "s"}, {"SecretBinary", "AA=="}},
       "InvalidParameterException"},
      {"short token",
       {{"Name", "n"}, {"SecretString", "s"}, {"ClientRequestToken", "abc"}},
       "InvalidParameterException"},
      {"bad name", {{"Name", "has space"}, {"SecretString", "s"}}, "ValidationException"},
      {"no name", {{"SecretString", "s"}}, "ValidationException"},
      {"empty value", {{"Name", "n"}, {"SecretString", ""}}, "InvalidParameterException"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_code([&] { create_secret(h.ctx, c, tc.request); }), tc.code) << tc.name;
  }
  // A retry with the same token and value is answered like the first call.
  Value again = create_secret(
      h.ctx, c, Value{{"Name", "taken"}, {"SecretString", "v"}, {"ClientRequestToken", kTokenA}});
  EXPECT_EQ(again["VersionId"], kTokenA);
}

TEST_F(SecretsTest, PutMovesCurrentAndKeepsPrevious) {
  create_secret(h.ctx, c,
                Value{{"Name", "s"}, {"SecretString", "v1"}, {"ClientRequestToken", kTokenA}});
  Value put = put_secret_value(h.ctx, c,
                               Value{{"SecretId", "s"},
                                     {"SecretString", "v2"},
                                     {"ClientRequestToken", kTokenB},
                                     {"VersionStages", {"AWSCURRENT"}}});
  EXPECT_EQ(put["VersionId"], kTokenB);
  EXPECT_EQ(put["VersionStages"], Value::array({"AWSCURRENT"}));
  EXPECT_EQ(get(Value{{"SecretId", "s"}})["SecretString"], "v2");
  Value previous = get(Value{{"SecretId", "s"}, {"VersionStage", "AWSPREVIOUS"}});
  EXPECT_EQ(previous["SecretString"], "v1");
  EXPECT_EQ(previous["VersionId"], kTokenA);

  // The default stage is AWSCURRENT; the oldest version loses its labels but
  // stays readable by id.
  put_secret_value(
      h.ctx, c, Value{{"SecretId", "s"}, {"SecretString", "v3"}, {"ClientRequestToken", kTokenC}});
  EXPECT_EQ(get(Value{{"SecretId", "s"}, {"VersionStage", "AWSPREVIOUS"}})["VersionId"], kTokenB);
  Value oldest = get(Value{{"SecretId", "s"}, {"VersionId", kTokenA}});
  EXPECT_EQ(oldest["SecretString"], "v1");
  EXPECT_EQ(oldest["VersionStages"], Value::array());

  Value described = describe_secret(h.ctx, c, Value{{"SecretId", "s"}});
  EXPECT_EQ(described["VersionIdsToStages"],
            (Value{{kTokenB, {"AWSPREVIOUS"}}, {kTokenC, {"AWSCURRENT"}}}));
}

TEST_F(SecretsTest, PutWithAnotherLabelLeavesCurrentAlone) {
  create_secret(h.ctx, c,
                Value{{"Name", "s"}, {"SecretString", "v1"}, {"ClientRequestToken", kTokenA}});
  put_secret_value(h.ctx, c,
                   Value{{"SecretId", "s"},
                         {"SecretString", "next"},
                         {"ClientRequestToken", kTokenB},
                         {"VersionStages", {"AWSPENDING"}}});
  EXPECT_EQ(get(Value{{"SecretId", "s"}})["SecretString"], "v1");
  EXPECT_EQ(get(Value{{"SecretId", "s"}, {"VersionStage", "AWSPENDING"}})["SecretString"], "next");
  EXPECT_EQ(error_code([&] {
              get(Value{{"SecretId", "s"}, {"VersionStage", "AWSPREVIOUS"}});
            }),
            "ResourceNotFoundException");
}

TEST_F(SecretsTest, PutIsIdempotentPerToken) {
  create_secret(h.ctx, c, Value{{"Name", "s"}, {"SecretString", "v1"}});
  Value request{{"SecretId", "s"}, {"SecretString", "v2"}, {"ClientRequestToken", kTokenB}};
  put_secret_value(h.ctx, c, request);
  Value again = put_secret_value(h.ctx, c, request);
  EXPECT_EQ(again["VersionStages"], Value::array({"AWSCURRENT"}));
  // Repeating did not push v2 to AWSPREVIOUS.
  EXPECT_EQ(get(Value{{"SecretId", "s"}, {"VersionStage", "AWSPREVIOUS"}})["SecretString"], "v1");
  request["SecretString"] = "v3";
  EXPECT_EQ(error_code([&] { put_secret_value(h.ctx, c, request); }), "ResourceExistsException");
}

TEST_F(SecretsTest, LookupErrors) {
  create_secret(h.ctx, c, Value{{"Name", "s"}, {"SecretString", "v1"}});
  create_secret(h.ctx, c, Value{{"Name", "empty"}});
  struct Case {
    const char* name;
    Value request;
    const char* code;
  } cases[] = {
      {"unknown", {{"SecretId", "nope"}}, "ResourceNotFoundException"},
      {"unknown arn",
       {{"SecretId", "arn:aws:secretsmanager:us-east-1:000000000000:secret:nope-abcdef"}},
       "ResourceNotFoundException"},
      {"unknown version", {{"SecretId", "s"}, {"VersionId", kTokenC}}, "ResourceNotFoundException"},
      {"unknown stage",
       {{"SecretId", "s"}, {"VersionStage", "AWSPENDING"}},
       "ResourceNotFoundException"},
      {"no value yet", {{"SecretId", "empty"}}, "ResourceNotFoundException"},
      {"no id", Value::object(), "ValidationException"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_code([&] { get(tc.request); }), tc.code) << tc.name;
  }
  EXPECT_EQ(error_code([&] {
              put_secret_value(h.ctx, c, Value{{"SecretId", "nope"}, {"SecretString", "x"}});
            }),
            "ResourceNotFoundException");
  EXPECT_EQ(error_code([&] {
              put_secret_value(h.ctx, c, Value{{"SecretId", "s"}});
            }),
            "InvalidRequestException");
  // Secrets are regional.
  Call west = h.call("", "us-west-2");
  EXPECT_EQ(error_code([&] {
              get_secret_value(h.ctx, west, Value{{"SecretId", "s"}});
            }),
            "ResourceNotFoundException");
}

TEST_F(SecretsTest, DeleteSchedulesRestoreAndForce) {
  create_secret(h.ctx, c, Value{{"Name", "s"}, {"SecretString", "v1"}});
  Value del = delete_secret(h.ctx, c, Value{{"SecretId", "s"}, {"RecoveryWindowInDays", 7}});
  EXPECT_TRUE(del["DeletionDate"].is_number());
  EXPECT_EQ(error_code([&] { get(Value{{"SecretId", "s"}}); }), "InvalidRequestException");
  EXPECT_EQ(error_code([&] {
              create_secret(h.ctx, c, Value{{"Name", "s"}, {"SecretString", "v"}});
            }),
            "InvalidRequestException");
  EXPECT_TRUE(describe_secret(h.ctx, c, Value{{"SecretId", "s"}}).contains("DeletedDate"));
  restore_secret(h.ctx, c, Value{{"SecretId", "s"}});
  EXPECT_EQ(get(Value{{"SecretId", "s"}})["SecretString"], "v1");

  EXPECT_EQ(error_code([&] {
              delete_secret(h.ctx, c, Value{{"SecretId", "s"}, {"RecoveryWindowInDays", 3}});
            }),
            "InvalidParameterException");
  delete_secret(h.ctx, c, Value{{"SecretId", "s"}, {"ForceDeleteWithoutRecovery", true}});
  EXPECT_EQ(error_code([&] {
              describe_secret(h.ctx, c, Value{{"SecretId", "s"}});
            }),
            "ResourceNotFoundException");
  // The name is free again.
  EXPECT_NO_THROW(create_secret(h.ctx, c, Value{{"Name", "s"}, {"SecretString", "v"}}));
}

}  // namespace
}  // namespace nimbrel::secrets
