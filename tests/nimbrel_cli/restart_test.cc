// A nimbrel with --data-dir keeps what it acknowledged across a restart:
// after SIGTERM, and after SIGKILL for writes that had completed.
#include <sys/wait.h>

#include <filesystem>

#include "tests/nimbrel_cli/cli_test.h"

namespace tby::testing {
namespace {

class RestartCli : public CliTest {
 protected:
  void SetUp() override {
    if (!AwsCli::available()) GTEST_SKIP() << "/usr/bin/aws is not installed";
    dir_ = std::filesystem::temp_directory_path() / unique("nimbrel-cli-data");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A fresh instance on the data directory, with a CLI pointed at it.
  void start() {
    cli_.reset();
    nimbrel_ = Nimbrel::start({"--data-dir", dir_.string()});
    cli_ = std::make_unique<AwsCli>(nimbrel_->endpoint());
  }

  void make_table(const std::string& table) {
    ok({"dynamodb", "create-table", "--table-name", table, "--attribute-definitions",
        "AttributeName=corp_id,AttributeType=S", "AttributeName=sk,AttributeType=S", "--key-schema",
        "AttributeName=corp_id,KeyType=HASH", "AttributeName=sk,KeyType=RANGE", "--billing-mode",
        "PAY_PER_REQUEST"});
  }
  std::string read_object(const std::string& bucket, const std::string& key) {
    std::string path = (cli_->home() / "object").string();
    ok({"s3api", "get-object", "--bucket", bucket, "--key", key, path});
    return AwsCli::read_file(path);
  }

  std::filesystem::path dir_;
  std::unique_ptr<Nimbrel> nimbrel_;
};

constexpr const char* kItem = R"({"corp_id":{"S":"c1"},"sk":{"S":"child#1"},"name":{"S":"Ada"}})";
constexpr const char* kKey = R"({"corp_id":{"S":"c1"},"sk":{"S":"child#1"}})";

TEST_F(RestartCli, StopAndStartKeepsEveryService) {
  start();
  make_table("restart");
  ok({"dynamodb", "put-item", "--table-name", "restart", "--item", kItem});
  ok({"s3api", "create-bucket", "--bucket", "restart"});
  ok({"s3api", "put-object", "--bucket", "restart", "--key", "report.txt", "--body",
      cli_->write_file("report", "the weekly report\n")});
  ok({"secretsmanager", "create-secret", "--name", "restart", "--secret-string", "s3cret"});
  std::string key_id = ok({"kms", "create-key"})["KeyMetadata"]["KeyId"];
  Value data_key = ok({"kms", "generate-data-key", "--key-id", key_id, "--key-spec", "AES_256"});

  int status = nimbrel_->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  start();

  EXPECT_EQ(
      unordered(ok({"dynamodb", "get-item", "--table-name", "restart", "--key", kKey})["Item"]),
      unordered(Value::parse(kItem)));
  EXPECT_EQ(read_object("restart", "report.txt"), "the weekly report\n");
  EXPECT_EQ(ok({"secretsmanager", "get-secret-value", "--secret-id", "restart"})["SecretString"],
            "s3cret");
  // The key material survived, not only the key's record.
  Value opened =
      ok({"kms", "decrypt", "--ciphertext-blob", data_key["CiphertextBlob"].get<std::string>()});
  EXPECT_EQ(opened["Plaintext"], data_key["Plaintext"]);
  EXPECT_EQ(opened["KeyId"], data_key["KeyId"]);
}

TEST_F(RestartCli, KillKeepsCompletedWrites) {
  start();
  make_table("killed");
  ok({"dynamodb", "put-item", "--table-name", "killed", "--item", kItem});
  ok({"s3api", "create-bucket", "--bucket", "killed"});
  ok({"s3api", "put-object", "--bucket", "killed", "--key", "k", "--body",
      cli_->write_file("k", "acknowledged")});
  nimbrel_->kill_hard();
  start();
  EXPECT_EQ(
      unordered(ok({"dynamodb", "get-item", "--table-name", "killed", "--key", kKey})["Item"]),
      unordered(Value::parse(kItem)));
  EXPECT_EQ(read_object("killed", "k"), "acknowledged");
}

}  // namespace
}  // namespace tby::testing
