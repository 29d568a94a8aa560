// Requests signed with the wrong secret or an unknown key are refused with
// the code each service answers on AWS.
#include "tests/nimbrel_cli/cli_test.h"

namespace tby::testing {
namespace {

struct SignatureCase {
  std::string name;
  std::string access_key, secret_key;
  std::vector<std::string> command;
  std::string code;
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

class SignatureCli : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureCli, IsRefusedWithTheServiceCode) {
  if (!AwsCli::available()) GTEST_SKIP() << "/usr/bin/aws is not installed";
  const SignatureCase& c = GetParam();
  AwsCli cli(Nimbrel::shared().endpoint(),
             {.access_key = c.access_key, .secret_key = c.secret_key});
  cli_refused(cli, c.command, c.code);
}

const std::string kWrong = "not-the-secret";

INSTANTIATE_TEST_SUITE_P(
    Services, SignatureCli,
    ::testing::Values(
        SignatureCase{"DynamoDbWrongSecret",
                      "brisk",
                      kWrong,
                      {"dynamodb", "list-tables"},
                      "InvalidSignatureException"},
        SignatureCase{"DynamoDbUnknownKey",
                      "nobody",
                      "brisk",
                      {"dynamodb", "list-tables"},
                      "UnrecognizedClientException"},
        SignatureCase{
            "S3WrongSecret", "brisk", kWrong, {"s3api", "list-buckets"}, "SignatureDoesNotMatch"},
        SignatureCase{
            "S3UnknownKey", "nobody", "brisk", {"s3api", "list-buckets"}, "InvalidAccessKeyId"},
        SignatureCase{"KmsWrongSecret",
                      "brisk",
                      kWrong,
                      {"kms", "list-aliases"},
                      "InvalidSignatureException"},
        SignatureCase{"SecretsWrongSecret",
                      "brisk",
                      kWrong,
                      {"secretsmanager", "get-secret-value", "--secret-id", "x"},
                      "InvalidSignatureException"},
        SignatureCase{"SsmWrongSecret",
                      "brisk",
                      kWrong,
                      {"ssm", "get-parameter", "--name", "x"},
                      "InvalidSignatureException"},
        SignatureCase{
            "SqsWrongSecret", "brisk", kWrong, {"sqs", "list-queues"}, "SignatureDoesNotMatch"},
        SignatureCase{
            "SnsWrongSecret", "brisk", kWrong, {"sns", "list-topics"}, "SignatureDoesNotMatch"},
        SignatureCase{"EventsWrongSecret",
                      "brisk",
                      kWrong,
                      {"events", "list-event-buses"},
                      "InvalidSignatureException"}),
    [](const ::testing::TestParamInfo<SignatureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tby::testing
