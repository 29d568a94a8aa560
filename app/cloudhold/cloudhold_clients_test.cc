#include "app/cloudhold/cloudhold_clients.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/errors/errors.h"
#include "tests/support/scoped_env.h"

namespace tby::cloudhold {
namespace {

// Every variable the accessors read; each test starts with all of them unset
// and gets the process's values back afterwards.
const std::vector<std::string> kAllVars = {
    "NIMBREL_DYNAMODB_URL", "DYNAMODB_ENDPOINT_URL", "AWS_ENDPOINT_URL_DYNAMODB", "DYNAMODB_ENDPOINT",
    "NIMBREL_S3_URL", "S3_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "S3_ENDPOINT",
    "NIMBREL_SECRETS_URL", "SECRETS_ENDPOINT_URL", "AWS_ENDPOINT_URL_SECRETSMANAGER",
    "AWS_ENDPOINT_URL_SECRETS_MANAGER", "NIMBREL_KMS_URL", "KMS_ENDPOINT_URL", "AWS_ENDPOINT_URL_KMS",
    "NIMBREL_SQS_URL", "SQS_ENDPOINT_URL", "AWS_ENDPOINT_URL_SQS", "NIMBREL_SNS_URL",
    "SNS_ENDPOINT_URL", "AWS_ENDPOINT_URL_SNS", "NIMBREL_EVENTS_URL", "EVENTS_ENDPOINT_URL",
    "AWS_ENDPOINT_URL_EVENTS", "AWS_ENDPOINT_URL_EVENTBRIDGE", "NIMBREL_SSM_URL", "SSM_ENDPOINT_URL",
    "AWS_ENDPOINT_URL_SSM", "NIMBREL_GATEWAY_URL", "AWS_ENDPOINT_URL", "AWS_REGION",
    "AWS_DEFAULT_REGION", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"};

class CleanEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& name : kAllVars) cleared_.emplace_back(name.c_str(), nullptr);
  }
  static void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::deque<tby::testing::ScopedEnv> cleared_;
};

using EnvTable = std::vector<std::pair<std::string, std::string>>;

struct EndpointCase {
  std::string name;
  EnvTable env;
  std::string service;  // the accessor whose endpoint is checked
  std::string expected;
};

constexpr std::string_view kDdbVars[] = {"NIMBREL_DYNAMODB_URL", "DYNAMODB_ENDPOINT_URL",
                                         "AWS_ENDPOINT_URL_DYNAMODB", "DYNAMODB_ENDPOINT"};

// The endpoint the accessor itself builds its client for.
std::string built_endpoint(const std::string& service) {
  if (service == "dynamodb") ddb();
  if (service == "s3") s3();
  if (service == "secretsmanager") secrets();
  if (service == "kms") kms();
  if (service == "sqs") sqs();
  if (service == "sns") sns();
  if (service == "events") events();
  if (service == "ssm") ssm();
  auto meta = detail::client_meta(service);
  return meta ? meta->first : "<no build record>";
}

class EndpointTest : public CleanEnv, public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(EndpointTest, ResolvesAsTheAccessorBuildsIt) {
  const EndpointCase& c = GetParam();
  for (const auto& [name, value] : c.env) set(name, value);
  EXPECT_EQ(built_endpoint(c.service), c.expected);
}

std::vector<EndpointCase> endpoint_cases() {
  std::vector<EndpointCase> cases = {
      {"DdbDefault", {}, "dynamodb", "http://127.0.0.1:13160"},
      {"S3Default", {}, "s3", "http://127.0.0.1:13161"},
      {"SecretsDefault", {}, "secretsmanager", "http://127.0.0.1:4594"},
      {"KmsDefault", {}, "kms", "http://127.0.0.1:4616"},
      {"SqsDefault", {}, "sqs", "http://127.0.0.1:4596"},
      {"SnsDefault", {}, "sns", "http://127.0.0.1:4601"},
      {"EventsDefault", {}, "events", "http://127.0.0.1:4600"},
      {"SsmDefault", {}, "ssm", "http://127.0.0.1:4593"},
      {"BlankThenSlashesAndLineFeed",
       {{"NIMBREL_DYNAMODB_URL", "   "}, {"DYNAMODB_ENDPOINT_URL", "http://h:1//\n"}},
       "dynamodb",
       "http://h:1"},
      {"OwnBeatsGateway",
       {{"S3_ENDPOINT", "http://own:2"}, {"NIMBREL_GATEWAY_URL", "http://gw:3"},
        {"AWS_ENDPOINT_URL", "http://any:4"}},
       "s3",
       "http://own:2"},
      {"GatewayBeatsAwsEndpoint",
       {{"NIMBREL_GATEWAY_URL", "http://gw:3"}, {"AWS_ENDPOINT_URL", "http://any:4"}},
       "kms",
       "http://gw:3"},
      {"SecretsSecondAwsName", {{"AWS_ENDPOINT_URL_SECRETS_MANAGER", "http://sm:5"}},
       "secretsmanager", "http://sm:5"},
      {"EventBridgeName", {{"AWS_ENDPOINT_URL_EVENTBRIDGE", "http://eb:6"}}, "events",
       "http://eb:6"},
      {"FirstOwnVariableWins",
       {{"NIMBREL_SSM_URL", "http://a:1"}, {"SSM_ENDPOINT_URL", "http://b:2"}}, "ssm", "http://a:1"},
      {"UnicodeBlanksTrimmed", {{"SQS_ENDPOINT_URL", "\u00a0http://q:7\u3000"}}, "sqs",
       "http://q:7"},
  };
  // Only AWS_ENDPOINT_URL set: every service uses it.
  for (const char* svc : {"dynamodb", "s3", "secretsmanager", "kms", "sqs", "sns", "events", "ssm"}) {
    cases.push_back({std::string("OnlyAwsEndpointUrl_") + svc,
                     {{"AWS_ENDPOINT_URL", "http://all:9/"}},
                     svc,
                     "http://all:9"});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, EndpointTest, ::testing::ValuesIn(endpoint_cases()),
                         [](const auto& info) { return info.param.name; });

using ResolveTest = CleanEnv;

// Slashes only are not blank: the endpoint text is empty, which the client
// layer then refuses.
TEST_F(ResolveTest, OnlySlashesGiveTheEmptyEndpointText) {
  set("DYNAMODB_ENDPOINT", "///");
  EXPECT_EQ(detail::endpoint(kDdbVars, "http://127.0.0.1:13160"), "");
  EXPECT_THROW(ddb(), std::invalid_argument);
}

TEST_F(ResolveTest, Region) {
  struct Case {
    const char* name;
    EnvTable env;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, "us-east-1"},
      {"region", {{"AWS_REGION", "eu-west-1"}}, "eu-west-1"},
      {"default only", {{"AWS_DEFAULT_REGION", " ap-south-1 "}}, "ap-south-1"},
      {"region wins", {{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "ap-south-1"}}, "eu-west-1"},
      {"blank region does not fall through",
       {{"AWS_REGION", "  \t"}, {"AWS_DEFAULT_REGION", "ap-south-1"}}, "us-east-1"},
      {"empty region falls through", {{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "ca-central-1"}},
       "ca-central-1"},
  };
  for (const Case& c : cases) {
    ::unsetenv("AWS_REGION");
    ::unsetenv("AWS_DEFAULT_REGION");
    for (const auto& [name, value] : c.env) set(name, value);
    EXPECT_EQ(detail::region(), c.expected) << c.name;
  }
}

TEST_F(ResolveTest, CredentialsKeepTheirBlanksAndDefaultToThePlaceholder) {
  aws::Credentials creds = detail::credentials();
  EXPECT_EQ(creds.access_key_id, "brisk");
  EXPECT_EQ(creds.secret_access_key, "brisk");
  set("AWS_ACCESS_KEY_ID", " AKID ");
  set("AWS_SECRET_ACCESS_KEY", "");
  creds = detail::boto_config().credentials;
  EXPECT_EQ(creds.access_key_id, " AKID ");
  EXPECT_EQ(creds.secret_access_key, "brisk");
}

TEST_F(ResolveTest, ClientSettings) {
  aws::ClientConfig plain = detail::boto_config();
  EXPECT_EQ(plain.connect_timeout_ms, 1000);
  EXPECT_EQ(plain.read_timeout_ms, 5000);
  EXPECT_EQ(plain.max_attempts, 2);
  EXPECT_FALSE(plain.s3_path_style);
  EXPECT_TRUE(detail::boto_config(true).s3_path_style);
}

using CacheTest = CleanEnv;

TEST_F(CacheTest, RegionChangeRebuildsAndSameEnvironmentReuses) {
  set("AWS_REGION", "eu-west-1");
  auto first = sqs();
  EXPECT_EQ(sqs(), first);
  set("AWS_REGION", "eu-central-1");
  auto second = sqs();
  EXPECT_NE(second, first);
  EXPECT_EQ(sqs(), second);
  EXPECT_EQ(detail::client_meta("sqs")->second, "eu-central-1");
  set("SQS_ENDPOINT_URL", "http://127.0.0.1:1");
  EXPECT_NE(sqs(), second);
}

TEST_F(CacheTest, InjectedClientStaysUntilNullIsInjected) {
  auto injected = aws::make_dynamodb(aws::ClientConfig{});
  inject_ddb_client(injected);
  set("NIMBREL_DYNAMODB_URL", "http://127.0.0.1:2");
  set("AWS_REGION", "sa-east-1");
  EXPECT_EQ(ddb(), injected);
  EXPECT_FALSE(detail::client_meta("dynamodb").has_value());
  inject_ddb_client(nullptr);
  auto built = ddb();
  EXPECT_NE(built, nullptr);
  EXPECT_NE(built, injected);
  EXPECT_EQ(detail::client_meta("dynamodb")->first, "http://127.0.0.1:2");
}

// Needs a process in which no KMS client was cached yet (ctest runs every
// case in a process of its own).
TEST_F(CacheTest, KmsOrNoneFollowsVariablesThenTheCache) {
  for (const std::string& name : detail::cached_services()) {
    if (name == "kms") GTEST_SKIP() << "an earlier test of this process cached a KMS client";
  }
  EXPECT_FALSE(kms_or_none());
  set("AWS_ENDPOINT_URL_KMS", "   ");
  EXPECT_FALSE(kms_or_none());
  set("NIMBREL_GATEWAY_URL", "http://127.0.0.1:3");
  sealcraft::KmsFn factory = kms_or_none();
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory(), kms());
  ::unsetenv("NIMBREL_GATEWAY_URL");
  EXPECT_TRUE(kms_or_none());
  EXPECT_TRUE(is_configured("kms"));
}

struct MapCase {
  std::string name;
  std::function<std::exception_ptr()> make;
  std::string fallback;
  std::string expected_kind;  // "conflict", "unavailable", "same"
  std::string expected_code;
};

class RaiseMappedTest : public ::testing::TestWithParam<MapCase> {};

template <class E>
std::exception_ptr capture(E e) {
  return std::make_exception_ptr(std::move(e));
}

TEST_P(RaiseMappedTest, Maps) {
  const MapCase& c = GetParam();
  std::exception_ptr original = c.make();
  try {
    raise_mapped(original, c.fallback);
    FAIL() << "returned";
  } catch (const StoreConflict& e) {
    EXPECT_EQ(c.expected_kind, "conflict");
    EXPECT_EQ(e.code(), c.expected_code);
    EXPECT_EQ(e.cause(), original);
  } catch (const StoreUnavailable& e) {
    EXPECT_EQ(c.expected_kind, "unavailable");
    EXPECT_EQ(e.code(), c.expected_code);
    EXPECT_EQ(e.cause(), original);
  } catch (const InvalidValue& e) {
    EXPECT_EQ(c.expected_kind, "same");
    EXPECT_EQ(e.code(), c.expected_code);
  } catch (const std::logic_error& e) {
    EXPECT_EQ(c.expected_kind, "same");
    EXPECT_EQ(std::string(e.what()), c.expected_code);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RaiseMappedTest,
    ::testing::Values(
        MapCase{"TransactionCanceled",
                [] { return capture(aws::AwsError("dynamodb", "TransactWriteItems", 400,
                                                  "TransactionCanceledException", "x", true)); },
                "sim_unavailable", "conflict", "conflict"},
        MapCase{"ConditionalCheckFailed",
                [] { return capture(aws::AwsError("dynamodb", "PutItem", 400,
                                                  "ConditionalCheckFailedException", "x", true)); },
                "blob_unavailable", "conflict", "conflict"},
        MapCase{"MissingTableWithBlobText",
                [] { return capture(aws::AwsError("dynamodb", "GetItem", 400,
                                                  "ResourceNotFoundException", "x", true)); },
                "blob_unavailable", "unavailable", "blob_unavailable"},
        MapCase{"ConnectionTimeout",
                [] { return capture(aws::AwsError("s3", "GetObject", 0, "", "timed out", false, true)); },
                "sim_unavailable", "unavailable", "sim_unavailable"},
        MapCase{"OsError",
                [] { return capture(std::system_error(std::make_error_code(std::errc::connection_refused))); },
                "blob_unavailable", "unavailable", "blob_unavailable"},
        MapCase{"RefusedEndpoint",
                [] { return capture(std::invalid_argument("endpoint")); }, "sim_unavailable",
                "unavailable", "sim_unavailable"},
        MapCase{"ApplicationErrorUnchanged",
                [] { return capture(InvalidValue("invalid_limit")); }, "sim_unavailable", "same",
                "invalid_limit"},
        MapCase{"OtherErrorUnchanged", [] { return capture(std::logic_error("bug")); },
                "sim_unavailable", "same", "bug"}),
    [](const auto& info) { return info.param.name; });

TEST(LogStore, SinkReceivesLinesAndStderrIsTheDefault) {
  std::vector<std::pair<detail::LogLevel, std::string>> lines;
  detail::set_log_sink([&](detail::LogLevel l, std::string_view m) { lines.emplace_back(l, m); });
  detail::log_store(detail::LogLevel::kWarning, "s3 abort cleanup failed: x");
  detail::set_log_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, detail::LogLevel::kWarning);
  EXPECT_EQ(lines[0].second, "s3 abort cleanup failed: x");
  ::testing::internal::CaptureStderr();
  detail::log_store(detail::LogLevel::kError, "boom");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR tallowby.store: boom\n");
}

}  // namespace
}  // namespace tby::cloudhold
