// S3 conformance: a real nimbrel process driven by the AWS CLI (path-style),
// a client nobody here wrote. Each CLI run starts a Python process, so the
// cases are few and each one checks a whole flow.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/value/value.h"
#include "tests/support/nimbrel_fixture.h"

namespace {

using tby::Value;
namespace fs = std::filesystem;

constexpr const char* kAws = "/usr/bin/aws";

struct CliResult {
  int exit_code = -1;
  std::string out, err;
  Value json() const {
    return out.empty() ? Value::object() : Value::parse(out, nullptr, false);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class S3ServiceCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(kAws, X_OK) != 0) return;
    home_ = fs::temp_directory_path() / ("nimbrel-s3-cli-" + std::to_string(getpid()));
    fs::create_directories(home_);
    std::ofstream(home_ / "config") << "[default]\nregion = us-east-1\noutput = json\n"
                                       "s3 =\n    addressing_style = path\n";
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  void SetUp() override {
    if (access(kAws, X_OK) != 0) GTEST_SKIP() << "the AWS CLI is not installed";
    endpoint_ = tby::testing::Nimbrel::shared().endpoint();
  }

  // Runs `aws --endpoint-url E <args...>` without a shell.
  CliResult aws(std::vector<std::string> args) {
    args.insert(args.begin(), {kAws, "--endpoint-url", endpoint_});
    fs::path out = home_ / "stdout", err = home_ / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<std::string> env = {
          "HOME=" + home_.string(), "AWS_CONFIG_FILE=" + (home_ / "config").string(),
          "AWS_SHARED_CREDENTIALS_FILE=" + (home_ / "credentials").string(),
          "AWS_ACCESS_KEY_ID=brisk", "AWS_SECRET_ACCESS_KEY=brisk",
          "AWS_DEFAULT_REGION=us-east-1", "AWS_PAGER=", "PATH=/usr/bin:/bin"};
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& v : env) envp.push_back(v.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return CliResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

  CliResult s3api(std::vector<std::string> args) {
    args.insert(args.begin(), "s3api");
    return aws(std::move(args));
  }

  // Expects the CLI to fail with that S3 error code.
  void expect_error(const CliResult& r, const std::string& code) {
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_NE(r.err.find("(" + code + ")"), std::string::npos) << r.err;
  }

  fs::path write_file(const std::string& name, const std::string& bytes) {
    fs::path p = home_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  static inline fs::path home_;
  std::string endpoint_;
};

TEST_F(S3ServiceCli, BucketsAndObjectsRoundTrip) {
  auto made = s3api({"create-bucket", "--bucket", "cli-round"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  expect_error(s3api({"create-bucket", "--bucket", "cli-round"}), "BucketAlreadyOwnedByYou");
  expect_error(s3api({"create-bucket", "--bucket", "Bad_Name"}), "InvalidBucketName");
  EXPECT_EQ(s3api({"head-bucket", "--bucket", "cli-round"}).exit_code, 0);
  EXPECT_NE(s3api({"head-bucket", "--bucket", "cli-absent"}).exit_code, 0);

  std::string bytes("\x00\x01 binary \xfe\xff\n", 13);
  auto src = write_file("src.bin", bytes);
  auto put = s3api({"put-object", "--bucket", "cli-round", "--key", "dir/a b+c%.bin", "--body",
                    src.string(), "--content-type", "image/png", "--metadata", "owner=kim"});
  ASSERT_EQ(put.exit_code, 0) << put.err;
  std::string etag = put.json()["ETag"];

  auto dst = home_ / "dst.bin";
  auto get = s3api({"get-object", "--bucket", "cli-round", "--key", "dir/a b+c%.bin",
                    dst.string()});
  ASSERT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(slurp(dst), bytes);
  Value head = get.json();
  EXPECT_EQ(head["ContentType"], "image/png");
  EXPECT_EQ(head["ETag"], etag);
  EXPECT_EQ(head["ContentLength"], 13);
  EXPECT_EQ(head["Metadata"]["owner"], "kim");
  EXPECT_FALSE(head.contains("VersionId"));

  auto listed = s3api({"list-object-versions", "--bucket", "cli-round"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  Value versions = listed.json()["Versions"];
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]["Key"], "dir/a b+c%.bin");
  EXPECT_EQ(versions[0]["VersionId"], "null");
  EXPECT_EQ(versions[0]["IsLatest"], true);

  expect_error(s3api({"get-object", "--bucket", "cli-round", "--key", "nope", dst.string()}),
               "NoSuchKey");
  expect_error(s3api({"get-object", "--bucket", "cli-absent", "--key", "k", dst.string()}),
               "NoSuchBucket");
  expect_error(s3api({"delete-bucket", "--bucket", "cli-round"}), "BucketNotEmpty");

  // The high-level commands: listing with prefixes, copy down, remove.
  auto ls = aws({"s3", "ls", "s3://cli-round/"});
  EXPECT_NE(ls.out.find("PRE dir/"), std::string::npos) << ls.out << ls.err;
  auto rm = aws({"s3", "rm", "--recursive", "s3://cli-round/"});
  EXPECT_EQ(rm.exit_code, 0) << rm.err;
  EXPECT_EQ(aws({"s3", "rb", "s3://cli-round"}).exit_code, 0);
}

TEST_F(S3ServiceCli, ObjectLockRetentionRefusesDeletion) {
  ASSERT_EQ(s3api({"create-bucket", "--bucket", "cli-lock", "--object-lock-enabled-for-bucket"})
                .exit_code,
            0);
  ASSERT_EQ(s3api({"create-bucket", "--bucket", "cli-nolock"}).exit_code, 0);
  auto src = write_file("ledger.txt", "ledger entries\n");
  std::vector<std::string> lock = {"--object-lock-mode", "COMPLIANCE",
                                   "--object-lock-retain-until-date", "2099-01-01T00:00:00Z",
                                   "--checksum-algorithm", "SHA256"};
  auto put_args = [&](const std::string& bucket) {
    std::vector<std::string> a = {"put-object", "--bucket", bucket, "--key", "ledger",
                                  "--body", src.string()};
    a.insert(a.end(), lock.begin(), lock.end());
    return a;
  };
  expect_error(s3api(put_args("cli-nolock")), "InvalidRequest");

  auto put = s3api(put_args("cli-lock"));
  ASSERT_EQ(put.exit_code, 0) << put.err;
  std::string locked_id = put.json()["VersionId"];
  auto free_put = s3api({"put-object", "--bucket", "cli-lock", "--key", "free", "--body",
                         src.string()});
  std::string free_id = free_put.json()["VersionId"];
  EXPECT_NE(locked_id, free_id);

  auto head = s3api({"head-object", "--bucket", "cli-lock", "--key", "ledger"});
  EXPECT_EQ(head.json()["ObjectLockMode"], "COMPLIANCE");
  EXPECT_EQ(head.json()["ObjectLockRetainUntilDate"], "2099-01-01T00:00:00+00:00");

  expect_error(s3api({"delete-object", "--bucket", "cli-lock", "--key", "ledger",
                      "--version-id", locked_id}),
               "AccessDenied");
  auto marker = s3api({"delete-object", "--bucket", "cli-lock", "--key", "ledger"});
  ASSERT_EQ(marker.exit_code, 0) << marker.err;
  EXPECT_EQ(marker.json()["DeleteMarker"], true);
  std::string marker_id = marker.json()["VersionId"];
  expect_error(s3api({"get-object", "--bucket", "cli-lock", "--key", "ledger",
                      (home_ / "x").string()}),
               "NoSuchKey");

  Value objects = {{"Objects",
                    {{{"Key", "ledger"}, {"VersionId", locked_id}},
                     {{"Key", "free"}, {"VersionId", free_id}},
                     {{"Key", "ledger"}, {"VersionId", marker_id}}}}};
  auto multi = s3api({"delete-objects", "--bucket", "cli-lock", "--delete", objects.dump()});
  ASSERT_EQ(multi.exit_code, 0) << multi.err;
  Value result = multi.json();
  ASSERT_EQ(result["Errors"].size(), 1u) << multi.out;
  EXPECT_EQ(result["Errors"][0]["Code"], "AccessDenied");
  EXPECT_EQ(result["Errors"][0]["VersionId"], locked_id);
  ASSERT_EQ(result["Deleted"].size(), 2u) << multi.out;
  EXPECT_EQ(result["Deleted"][0]["VersionId"], free_id);
  EXPECT_EQ(result["Deleted"][1]["DeleteMarker"], true);

  // The marker is gone, so the retained version is current again.
  auto back = s3api({"get-object", "--bucket", "cli-lock", "--key", "ledger",
                     (home_ / "back.txt").string()});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(slurp(home_ / "back.txt"), "ledger entries\n");
}

TEST_F(S3ServiceCli, ListObjectVersionsPagesLikeS3) {
  ASSERT_EQ(s3api({"create-bucket", "--bucket", "cli-pages", "--object-lock-enabled-for-bucket"})
                .exit_code,
            0);
  auto src = write_file("v.txt", "v");
  std::vector<std::pair<std::string, std::string>> made;  // key, version id
  for (std::string key : {"b", "a", "b", "c/1", "a"}) {
    auto r = s3api({"put-object", "--bucket", "cli-pages", "--key", key, "--body", src.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    made.emplace_back(key, r.json()["VersionId"]);
  }
  auto del = s3api({"delete-object", "--bucket", "cli-pages", "--key", "b"});
  made.emplace_back("b", del.json()["VersionId"]);

  // The CLI's own paginator, one entry per request.
  auto paged = s3api({"list-object-versions", "--bucket", "cli-pages", "--page-size", "1"});
  ASSERT_EQ(paged.exit_code, 0) << paged.err;
  Value all = paged.json();
  std::multiset<std::pair<std::string, std::string>> seen;
  for (const auto& v : all["Versions"]) seen.emplace(v["Key"], v["VersionId"]);
  for (const auto& v : all["DeleteMarkers"]) seen.emplace(v["Key"], v["VersionId"]);
  EXPECT_EQ(seen, (std::multiset<std::pair<std::string, std::string>>(made.begin(), made.end())));

  // By hand: markers from one page start the next.
  auto first = s3api({"list-object-versions", "--bucket", "cli-pages", "--max-keys", "2",
                      "--no-paginate"});
  Value page = first.json();
  EXPECT_EQ(page["IsTruncated"], true);
  EXPECT_EQ(page["NextKeyMarker"], "a");
  auto second = s3api({"list-object-versions", "--bucket", "cli-pages", "--max-keys", "2",
                       "--no-paginate", "--key-marker",
                       page["NextKeyMarker"].get<std::string>(), "--version-id-marker",
                       page["NextVersionIdMarker"].get<std::string>()});
  Value next = second.json();
  ASSERT_EQ(next["DeleteMarkers"].size(), 1u) << second.out;
  EXPECT_EQ(next["DeleteMarkers"][0]["Key"], "b");
  EXPECT_EQ(next["DeleteMarkers"][0]["IsLatest"], true);

  auto prefixed = s3api({"list-object-versions", "--bucket", "cli-pages", "--prefix", "c/"});
  ASSERT_EQ(prefixed.json()["Versions"].size(), 1u);
  EXPECT_EQ(prefixed.json()["Versions"][0]["Key"], "c/1");
  expect_error(s3api({"list-object-versions", "--bucket", "cli-absent"}), "NoSuchBucket");
}

TEST_F(S3ServiceCli, LargeCopyGoesMultipartAndBack) {
  ASSERT_EQ(s3api({"create-bucket", "--bucket", "cli-large"}).exit_code, 0);
  std::string bytes(12 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
  auto src = write_file("large.bin", bytes);
  auto up = aws({"s3", "cp", src.string(), "s3://cli-large/large.bin", "--only-show-errors"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  auto head = s3api({"head-object", "--bucket", "cli-large", "--key", "large.bin"});
  EXPECT_EQ(head.json()["ContentLength"], bytes.size());
  EXPECT_TRUE(head.json()["ETag"].get<std::string>().ends_with("-2\""));  // two 8 MiB parts
  auto down = aws({"s3", "cp", "s3://cli-large/large.bin", (home_ / "large.back").string(),
                   "--only-show-errors"});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_TRUE(slurp(home_ / "large.back") == bytes);
}

TEST_F(S3ServiceCli, ResetWipesBucketsAfterReads) {
  ASSERT_EQ(s3api({"create-bucket", "--bucket", "cli-reset"}).exit_code, 0);
  auto src = write_file("r.txt", "r");
  ASSERT_EQ(s3api({"put-object", "--bucket", "cli-reset", "--key", "k", "--body", src.string()})
                .exit_code,
            0);
  // Reads first, so that a read left open would keep the tables busy.
  ASSERT_EQ(s3api({"get-object", "--bucket", "cli-reset", "--key", "k",
                   (home_ / "r.out").string()})
                .exit_code,
            0);
  ASSERT_EQ(s3api({"list-object-versions", "--bucket", "cli-reset"}).exit_code, 0);
  tby::testing::Nimbrel::shared().reset();
  expect_error(s3api({"get-object", "--bucket", "cli-reset", "--key", "k",
                      (home_ / "r.out").string()}),
               "NoSuchBucket");
  EXPECT_EQ(s3api({"create-bucket", "--bucket", "cli-reset"}).exit_code, 0);
}

}  // namespace
