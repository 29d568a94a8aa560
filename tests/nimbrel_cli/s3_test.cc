// S3 through the AWS CLI, beside nimbrel/ops/s3_cli_test.cc (buckets,
// objects, explicit Object Lock, version listing): versioning switched on
// later, ListObjectsV2 with delimiters and paging, and a bucket's default
// retention refusing deletion.
#include <algorithm>

#include "tests/nimbrel_cli/cli_test.h"

namespace tby::testing {
namespace {

class S3VersionsCli : public CliTest {
 protected:
  Value put(const std::string& bucket, const std::string& key, const std::string& body,
            std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "s3api", "put-object", "--bucket", bucket,
        "--key", key,          "--body",   cli_->write_file("body", body)};
    args.insert(args.end(), extra.begin(), extra.end());
    return ok(std::move(args));
  }
  // The object's bytes; `extra` picks a version.
  std::string get(const std::string& bucket, const std::string& key,
                  std::vector<std::string> extra = {}) {
    std::string path = (cli_->home() / "got").string();
    std::vector<std::string> args = {"s3api", "get-object", "--bucket", bucket, "--key", key};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path);
    ok(std::move(args));
    return AwsCli::read_file(path);
  }
};

TEST_F(S3VersionsCli, VersioningAndListObjectsV2) {
  std::string bucket = unique("cli-versions");
  EXPECT_EQ(ok({"s3api", "create-bucket", "--bucket", bucket})["Location"], "/" + bucket);
  Value buckets = ok({"s3api", "list-buckets"})["Buckets"];
  EXPECT_TRUE(std::any_of(buckets.begin(), buckets.end(), [&](const Value& b) {
    return b["Name"] == bucket;
  })) << buckets;
  EXPECT_EQ(ok({"s3api", "get-bucket-location", "--bucket", bucket}),
            Value({{"LocationConstraint", nullptr}}));
  EXPECT_EQ(ok({"s3api", "get-bucket-versioning", "--bucket", bucket}), Value::object());

  ok({"s3api", "put-bucket-versioning", "--bucket", bucket, "--versioning-configuration",
      "Status=Enabled"});
  EXPECT_EQ(ok({"s3api", "get-bucket-versioning", "--bucket", bucket})["Status"], "Enabled");
  std::string v1 = put(bucket, "menu.txt", "soup")["VersionId"];
  std::string v2 = put(bucket, "menu.txt", "stew")["VersionId"];
  EXPECT_NE(v1, v2);
  EXPECT_EQ(get(bucket, "menu.txt"), "stew");
  EXPECT_EQ(get(bucket, "menu.txt", {"--version-id", v1}), "soup");
  put(bucket, "rooms/a.txt", "a");
  put(bucket, "rooms/b.txt", "b");

  Value top =
      ok({"s3api", "list-objects-v2", "--bucket", bucket, "--delimiter", "/", "--no-paginate"});
  ASSERT_EQ(top["Contents"].size(), 1u) << top;
  EXPECT_EQ(top["Contents"][0]["Key"], "menu.txt");
  EXPECT_EQ(top["Contents"][0]["Size"], 4);
  EXPECT_EQ(top["CommonPrefixes"], Value::array({{{"Prefix", "rooms/"}}}));
  EXPECT_EQ(top["KeyCount"], 2);

  // One key per request through the CLI's paginator, then by hand.
  Value paged = ok({"s3api", "list-objects-v2", "--bucket", bucket, "--page-size", "1"});
  std::vector<std::string> keys;
  for (const auto& o : paged["Contents"]) keys.push_back(o["Key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"menu.txt", "rooms/a.txt", "rooms/b.txt"}));
  Value first = ok({"s3api", "list-objects-v2", "--bucket", bucket, "--max-keys", "1", "--prefix",
                    "rooms/", "--no-paginate"});
  EXPECT_EQ(first["IsTruncated"], true);
  Value rest =
      ok({"s3api", "list-objects-v2", "--bucket", bucket, "--prefix", "rooms/", "--no-paginate",
          "--continuation-token", first["NextContinuationToken"].get<std::string>()});
  ASSERT_EQ(rest["Contents"].size(), 1u) << rest;
  EXPECT_EQ(rest["Contents"][0]["Key"], "rooms/b.txt");
  EXPECT_EQ(rest["IsTruncated"], false);
  refused({"s3api", "list-objects-v2", "--bucket", unique("cli-never-made")}, "NoSuchBucket");
}

TEST_F(S3VersionsCli, DefaultRetentionRefusesDeletion) {
  std::string bucket = unique("cli-retained");
  ok({"s3api", "create-bucket", "--bucket", bucket, "--object-lock-enabled-for-bucket"});
  EXPECT_EQ(ok({"s3api", "get-object-lock-configuration", "--bucket", bucket}),
            Value({{"ObjectLockConfiguration", {{"ObjectLockEnabled", "Enabled"}}}}));
  Value rule = {{"ObjectLockEnabled", "Enabled"},
                {"Rule", {{"DefaultRetention", {{"Mode", "COMPLIANCE"}, {"Days", 1}}}}}};
  ok({"s3api", "put-object-lock-configuration", "--bucket", bucket, "--object-lock-configuration",
      rule.dump()});

  // No lock headers: the bucket's rule applies.
  std::string version = put(bucket, "invoices/2026-12.pdf", "invoice",
                            {"--checksum-algorithm", "SHA256"})["VersionId"];
  Value retention = ok({"s3api", "get-object-retention", "--bucket", bucket, "--key",
                        "invoices/2026-12.pdf"})["Retention"];
  EXPECT_EQ(retention["Mode"], "COMPLIANCE");
  EXPECT_TRUE(retention.contains("RetainUntilDate")) << retention;

  refused({"s3api", "delete-object", "--bucket", bucket, "--key", "invoices/2026-12.pdf",
           "--version-id", version},
          "AccessDenied");
  // Compliance retention may be lengthened, never shortened.
  ok({"s3api", "put-object-retention", "--bucket", bucket, "--key", "invoices/2026-12.pdf",
      "--retention", R"({"Mode":"COMPLIANCE","RetainUntilDate":"2099-01-01T00:00:00Z"})",
      "--checksum-algorithm", "SHA256"});
  EXPECT_EQ(ok({"s3api", "get-object-retention", "--bucket", bucket, "--key",
                "invoices/2026-12.pdf"})["Retention"]["RetainUntilDate"],
            "2099-01-01T00:00:00+00:00");
  refused({"s3api", "put-object-retention", "--bucket", bucket, "--key", "invoices/2026-12.pdf",
           "--retention", R"({"Mode":"COMPLIANCE","RetainUntilDate":"2098-01-01T00:00:00Z"})",
           "--checksum-algorithm", "SHA256"},
          "AccessDenied");
  EXPECT_EQ(get(bucket, "invoices/2026-12.pdf", {"--version-id", version}), "invoice");
}

}  // namespace
}  // namespace tby::testing
