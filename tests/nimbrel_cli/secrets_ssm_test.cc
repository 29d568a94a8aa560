// Secrets Manager stages and SSM parameters through the AWS CLI.
#include "tests/nimbrel_cli/cli_test.h"

namespace tby::testing {
namespace {

class SecretsCli : public CliTest {};

TEST_F(SecretsCli, PutSecretValueMovesTheStages) {
  std::string name = unique("cli/db-password");
  Value made = ok({"secretsmanager", "create-secret", "--name", name, "--secret-string", "first"});
  EXPECT_EQ(made["Name"], name);
  std::string arn = made["ARN"];
  EXPECT_TRUE(arn.starts_with("arn:aws:secretsmanager:us-east-1:000000000000:secret:" + name + "-"))
      << arn;
  std::string first_id = made["VersionId"];
  refused({"secretsmanager", "create-secret", "--name", name, "--secret-string", "again"},
          "ResourceExistsException");

  Value current = ok({"secretsmanager", "get-secret-value", "--secret-id", name});
  EXPECT_EQ(current["SecretString"], "first");
  EXPECT_EQ(current["VersionId"], first_id);
  EXPECT_EQ(current["VersionStages"], Value::array({"AWSCURRENT"}));
  EXPECT_EQ(current["ARN"], arn);

  Value put = ok({"secretsmanager", "put-secret-value", "--secret-id", arn, "--secret-string",
                  "second", "--version-stages", "AWSCURRENT"});
  std::string second_id = put["VersionId"];
  EXPECT_NE(second_id, first_id);
  EXPECT_EQ(put["VersionStages"], Value::array({"AWSCURRENT"}));

  EXPECT_EQ(ok({"secretsmanager", "get-secret-value", "--secret-id", name})["SecretString"],
            "second");
  Value previous = ok({"secretsmanager", "get-secret-value", "--secret-id", name, "--version-stage",
                       "AWSPREVIOUS"});
  EXPECT_EQ(previous["SecretString"], "first");
  EXPECT_EQ(previous["VersionId"], first_id);
  EXPECT_EQ(previous["VersionStages"], Value::array({"AWSPREVIOUS"}));

  Value described = ok({"secretsmanager", "describe-secret", "--secret-id", name});
  Value stages = described["VersionIdsToStages"];
  EXPECT_EQ(stages.size(), 2u) << described;
  EXPECT_EQ(stages[first_id], Value::array({"AWSPREVIOUS"})) << described;
  EXPECT_EQ(stages[second_id], Value::array({"AWSCURRENT"})) << described;

  refused({"secretsmanager", "get-secret-value", "--secret-id", unique("cli/never-made")},
          "ResourceNotFoundException");
  refused({"secretsmanager", "get-secret-value", "--secret-id", name, "--version-stage",
           "AWSPENDING"},
          "ResourceNotFoundException");

  // A scheduled deletion hides the value until the secret is restored.
  Value deleted = ok(
      {"secretsmanager", "delete-secret", "--secret-id", name, "--recovery-window-in-days", "7"});
  EXPECT_TRUE(deleted.contains("DeletionDate")) << deleted;
  refused({"secretsmanager", "get-secret-value", "--secret-id", name}, "InvalidRequestException");
  EXPECT_EQ(ok({"secretsmanager", "restore-secret", "--secret-id", name})["Name"], name);
  EXPECT_EQ(ok({"secretsmanager", "get-secret-value", "--secret-id", name})["SecretString"],
            "second");
}

class SsmCli : public CliTest {};

TEST_F(SsmCli, ParametersOverwriteAndMiss) {
  std::string name = "/" + unique("cli") + "/db/host";
  Value first = ok({"ssm", "put-parameter", "--name", name, "--value", "db-1", "--type", "String"});
  EXPECT_EQ(first["Version"], 1);
  EXPECT_EQ(first["Tier"], "Standard");
  refused({"ssm", "put-parameter", "--name", name, "--value", "db-2", "--type", "String"},
          "ParameterAlreadyExists");
  EXPECT_EQ(
      ok({"ssm", "put-parameter", "--name", name, "--value", "db-2", "--overwrite"})["Version"], 2);

  Value got = ok({"ssm", "get-parameter", "--name", name})["Parameter"];
  EXPECT_EQ(got["Name"], name);
  EXPECT_EQ(got["Value"], "db-2");
  EXPECT_EQ(got["Version"], 2);
  EXPECT_EQ(got["Type"], "String");
  EXPECT_EQ(got["ARN"], "arn:aws:ssm:us-east-1:000000000000:parameter" + name);
  EXPECT_EQ(ok({"ssm", "get-parameter", "--name", name + ":1"})["Parameter"]["Value"], "db-1");

  std::string secret = "/" + unique("cli") + "/db/password";
  ok({"ssm", "put-parameter", "--name", secret, "--value", "hunter2", "--type", "SecureString"});
  Value sealed = ok({"ssm", "get-parameter", "--name", secret})["Parameter"];
  EXPECT_EQ(sealed["Type"], "SecureString");
  EXPECT_NE(sealed["Value"], "hunter2");
  EXPECT_EQ(
      ok({"ssm", "get-parameter", "--name", secret, "--with-decryption"})["Parameter"]["Value"],
      "hunter2");

  std::string missing = "/" + unique("cli") + "/never-made";
  Value some = ok({"ssm", "get-parameters", "--names", name, missing});
  ASSERT_EQ(some["Parameters"].size(), 1u) << some;
  EXPECT_EQ(some["Parameters"][0]["Value"], "db-2");
  EXPECT_EQ(some["InvalidParameters"], Value::array({missing}));
  refused({"ssm", "get-parameter", "--name", missing}, "ParameterNotFound");

  EXPECT_EQ(ok({"ssm", "delete-parameter", "--name", name}), Value::object());
  refused({"ssm", "get-parameter", "--name", name}, "ParameterNotFound");
  refused({"ssm", "delete-parameter", "--name", name}, "ParameterNotFound");
}

}  // namespace
}  // namespace tby::testing
