#include "nimbrel/ops/ssm.h"

#include <gtest/gtest.h>

#include "nimbrel/ops/service_test_util.h"

namespace nimbrel::ssm {
namespace {

using testing::error_code;

class SsmTest : public ::testing::Test {
 protected:
  testing::ServiceHarness h{create_schema};
  Call c = h.call();

  Value get(const std::string& name, bool decrypt = false) {
    return get_parameter(h.ctx, c, Value{{"Name", name}, {"WithDecryption", decrypt}})["Parameter"];
  }
};

TEST_F(SsmTest, PutThenGet) {
  Value put = put_parameter(
      h.ctx, c, Value{{"Name", "/tallowby/prod/mode"}, {"Value", "live"}, {"Type", "String"}});
  EXPECT_EQ(put, (Value{{"Version", 1}, {"Tier", "Standard"}}));
  Value p = get("/tallowby/prod/mode");
  EXPECT_EQ(p["Name"], "/tallowby/prod/mode");
  EXPECT_EQ(p["Type"], "String");
  EXPECT_EQ(p["Value"], "live");
  EXPECT_EQ(p["Version"], 1);
  EXPECT_EQ(p["ARN"], "arn:aws:ssm:us-east-1:000000000000:parameter/tallowby/prod/mode");
  EXPECT_EQ(p["DataType"], "text");
  EXPECT_TRUE(p["LastModifiedDate"].is_number());

  // A name without a leading slash gets one in its ARN.
  put_parameter(h.ctx, c, Value{{"Name", "flat"}, {"Value", "a,b"}, {"Type", "StringList"}});
  EXPECT_EQ(get("flat")["ARN"], "arn:aws:ssm:us-east-1:000000000000:parameter/flat");
  EXPECT_EQ(get("flat")["Type"], "StringList");
}

TEST_F(SsmTest, OverwriteMakesNewVersionsOnlyWhenAsked) {
  put_parameter(h.ctx, c, Value{{"Name", "p"}, {"Value", "v1"}, {"Type", "String"}});
  EXPECT_EQ(error_code([&] {
              put_parameter(h.ctx, c, Value{{"Name", "p"}, {"Value", "v2"}, {"Type", "String"}});
            }),
            "ParameterAlreadyExists");
  EXPECT_EQ(get("p")["Value"], "v1");
  Value put = put_parameter(h.ctx, c, Value{{"Name", "p"}, {"Value", "v2"}, {"Overwrite", true}});
  EXPECT_EQ(put["Version"], 2);
  Value p = get("p");
  EXPECT_EQ(p["Value"], "v2");
  EXPECT_EQ(p["Type"], "String");  // kept from the first version
  EXPECT_EQ(p["Version"], 2);
  Value first = get("p:1");
  EXPECT_EQ(first["Value"], "v1");
  EXPECT_EQ(first["Selector"], ":1");
  EXPECT_EQ(error_code([&] { get("p:3"); }), "ParameterVersionNotFound");
}

TEST_F(SsmTest, SecureStringNeedsDecryption) {
  put_parameter(h.ctx, c,
                Value{{"Name", "/db/pw"}, {"Value", "hunter2"}, {"Type", "SecureString"}});
  EXPECT_EQ(get("/db/pw", true)["Value"], "hunter2");
  std::string masked = get("/db/pw", false)["Value"];
  EXPECT_NE(masked, "hunter2");
  EXPECT_EQ(masked.find("hunter2"), std::string::npos);
}

TEST_F(SsmTest, Errors) {
  put_parameter(h.ctx, c, Value{{"Name", "/a"}, {"Value", "v"}});
  struct Case {
    const char* name;
    Value request;
    const char* code;
  } cases[] = {
      {"no value", {{"Name", "/b"}}, "ValidationException"},
      {"empty value", {{"Name", "/b"}, {"Value", ""}}, "ValidationException"},
      {"long value", {{"Name", "/b"}, {"Value", std::string(4097, 'v')}}, "ValidationException"},
      {"bad type",
       {{"Name", "/b"}, {"Value", "v"}, {"Type", "Integer"}},
       "UnsupportedParameterType"},
      {"bad name", {{"Name", "/b c"}, {"Value", "v"}}, "ValidationException"},
      {"not fully qualified", {{"Name", "b/c"}, {"Value", "v"}}, "ValidationException"},
      {"reserved", {{"Name", "/AWS/thing"}, {"Value", "v"}}, "ValidationException"},
      {"too deep",
       {{"Name", "/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16"}, {"Value", "v"}},
       "HierarchyLevelLimitExceededException"},
      {"overwrite not a bool",
       {{"Name", "/a"}, {"Value", "v"}, {"Overwrite", "yes"}},
       "ValidationException"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_code([&] { put_parameter(h.ctx, c, tc.request); }), tc.code) << tc.name;
  }
  EXPECT_EQ(error_code([&] { get("/missing"); }), "ParameterNotFound");
  EXPECT_EQ(error_code([&] { get("/a:x"); }), "ValidationException");
  EXPECT_EQ(error_code([&] {
              delete_parameter(h.ctx, c, Value{{"Name", "/missing"}});
            }),
            "ParameterNotFound");
  Call west = h.call("", "us-west-2");
  EXPECT_EQ(error_code([&] {
              get_parameter(h.ctx, west, Value{{"Name", "/a"}});
            }),
            "ParameterNotFound");
}

TEST_F(SsmTest, GetParametersSplitsFoundFromInvalid) {
  put_parameter(h.ctx, c, Value{{"Name", "/a"}, {"Value", "1"}});
  put_parameter(h.ctx, c, Value{{"Name", "/b"}, {"Value", "2"}});
  Value reply = get_parameters(h.ctx, c, Value{{"Names", {"/a", "/nope", "/b"}}});
  ASSERT_EQ(reply["Parameters"].size(), 2u);
  EXPECT_EQ(reply["Parameters"][0]["Value"], "1");
  EXPECT_EQ(reply["Parameters"][1]["Value"], "2");
  EXPECT_EQ(reply["InvalidParameters"], Value::array({"/nope"}));
  delete_parameter(h.ctx, c, Value{{"Name", "/a"}});
  EXPECT_EQ(error_code([&] { get("/a"); }), "ParameterNotFound");
}

}  // namespace
}  // namespace nimbrel::ssm
