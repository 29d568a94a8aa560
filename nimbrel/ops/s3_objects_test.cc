// Buckets, objects, versions, delete markers and Object Lock, driven through
// the S3 handler as the wire layer calls it.
#include <gtest/gtest.h>

#include "nimbrel/ops/s3_test_support.h"

namespace nimbrel::s3::testing {
namespace {

struct BucketCase {
  std::string name;
  std::string bucket;
  std::string body;
  int status;
  std::string code;
};

class S3CreateBucketTest : public ::testing::TestWithParam<BucketCase> {};

TEST_P(S3CreateBucketTest, AcceptsOrRefuses) {
  const auto& c = GetParam();
  S3Harness s3;
  auto r = s3.send("PUT", "/" + c.bucket, {}, c.body);
  EXPECT_EQ(r.status, c.status) << r.body;
  EXPECT_EQ(r.code(), c.code);
  EXPECT_EQ(s3.send("HEAD", "/" + c.bucket).status, c.status == 200 ? 200 : 404);
}

INSTANTIATE_TEST_SUITE_P(
    Names, S3CreateBucketTest,
    ::testing::Values(
        BucketCase{"plain", "photos-2026.eu", "", 200, ""},
        BucketCase{"three_chars", "abc", "", 200, ""},
        BucketCase{"too_short", "ab", "", 400, "InvalidBucketName"},
        BucketCase{"too_long", std::string(64, 'a'), "", 400, "InvalidBucketName"},
        BucketCase{"upper_case", "Photos", "", 400, "InvalidBucketName"},
        BucketCase{"underscore", "my_bucket", "", 400, "InvalidBucketName"},
        BucketCase{"leading_dash", "-bucket", "", 400, "InvalidBucketName"},
        BucketCase{"trailing_dot", "bucket.", "", 400, "InvalidBucketName"},
        BucketCase{"double_dot", "a..b", "", 400, "InvalidBucketName"},
        BucketCase{"ip_address", "192.168.1.1", "", 400, "InvalidBucketName"},
        BucketCase{"reserved_prefix", "xn--bucket", "", 400, "InvalidBucketName"},
        BucketCase{"blank_body", "conf-blank", "\r\n ", 200, ""},
        BucketCase{"empty_configuration", "conf-a",
                   "<CreateBucketConfiguration></CreateBucketConfiguration>", 200, ""},
        BucketCase{"us_east_1_constraint", "conf-b",
                   "<CreateBucketConfiguration><LocationConstraint>us-east-1"
                   "</LocationConstraint></CreateBucketConfiguration>",
                   400, "InvalidLocationConstraint"},
        BucketCase{"other_region_constraint", "conf-c",
                   "<CreateBucketConfiguration><LocationConstraint>eu-west-1"
                   "</LocationConstraint></CreateBucketConfiguration>",
                   400, "IllegalLocationConstraintException"},
        BucketCase{"malformed_configuration", "conf-d", "<CreateBucketConfiguration>", 400,
                   "MalformedXML"},
        BucketCase{"wrong_root", "conf-e", "<Other/>", 400, "MalformedXML"}),
    [](const auto& info) { return info.param.name; });

TEST(S3Buckets, ExistingBucketIsOwnedAlreadyAndNonEmptyOneStays) {
  S3Harness s3;
  s3.make_bucket("shared");
  auto again = s3.send("PUT", "/shared");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code(), "BucketAlreadyOwnedByYou");

  ASSERT_EQ(s3.put("shared", "k", "v").status, 200);
  auto busy = s3.send("DELETE", "/shared");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.code(), "BucketNotEmpty");
  ASSERT_EQ(s3.send("DELETE", "/shared/k").status, 204);
  EXPECT_EQ(s3.send("DELETE", "/shared").status, 204);
  EXPECT_EQ(s3.send("HEAD", "/shared").status, 404);
  EXPECT_EQ(s3.send("DELETE", "/shared").code(), "NoSuchBucket");

  s3.make_bucket("zeta");
  s3.make_bucket("alpha");
  auto list = s3.send("GET", "/");
  auto doc = list.xml();
  std::vector<std::string> names;
  for (auto b : doc->child("ListAllMyBucketsResult").child("Buckets").children("Bucket")) {
    names.push_back(b.child_value("Name"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "zeta"}));
}

TEST(S3Buckets, ObjectLockTurnsOnVersioningForGood) {
  S3Harness s3;
  s3.make_bucket("locked", true);
  s3.make_bucket("plain");
  auto v = s3.send("GET", "/locked?versioning").xml();
  EXPECT_STREQ(v->child("VersioningConfiguration").child_value("Status"), "Enabled");
  EXPECT_STREQ(s3.send("GET", "/locked?object-lock")
                   .xml()
                   ->child("ObjectLockConfiguration")
                   .child_value("ObjectLockEnabled"),
               "Enabled");
  EXPECT_EQ(s3.send("GET", "/plain?object-lock").code(), "ObjectLockConfigurationNotFoundError");
  auto suspend = s3.send("PUT", "/locked?versioning", {},
                         "<VersioningConfiguration><Status>Suspended</Status>"
                         "</VersioningConfiguration>");
  EXPECT_EQ(suspend.status, 409);
  EXPECT_EQ(suspend.code(), "InvalidBucketState");
  EXPECT_EQ(s3.send("PUT", "/plain?versioning", {}, "<VersioningConfiguration/>").code(),
            "MalformedXML");
}

TEST(S3Objects, RoundTripKeepsBytesTypeAndMetadata) {
  S3Harness s3;
  s3.make_bucket("files");
  std::string body("\x00\x01\xff binary\r\n\x7f", 13);
  auto put = s3.put("files", "dir/a%20b%2Bc.bin", body,
                    {{"Content-Type", "image/png"}, {"x-amz-meta-Owner", "kim"}});
  ASSERT_EQ(put.status, 200) << put.body;
  std::string etag = "\"" + encode_hex(md5_bytes(body)) + "\"";
  EXPECT_EQ(put.header("ETag"), etag);
  EXPECT_EQ(put.header("x-amz-version-id"), "<absent>");  // never-versioned bucket

  auto get = s3.send("GET", "/files/dir/a%20b%2Bc.bin");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.body, body);
  EXPECT_EQ(get.header("Content-Type"), "image/png");
  EXPECT_EQ(get.header("ETag"), etag);
  EXPECT_EQ(get.header("x-amz-meta-owner"), "kim");
  EXPECT_TRUE(get.header("Last-Modified").ends_with(" GMT"));

  auto head = s3.send("HEAD", "/files/dir/a%20b%2Bc.bin");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), "13");

  // '+' in a path is a plus, not a space; %2F is a slash.
  EXPECT_EQ(s3.send("GET", "/files/dir/a b+c.bin").body, body);
  EXPECT_EQ(s3.send("GET", "/files/dir%2Fa%20b%2Bc.bin").body, body);
  EXPECT_EQ(s3.send("GET", "/files/dir/a%20b%20c.bin").code(), "NoSuchKey");

  auto ranged = s3.send("GET", "/files/dir/a b+c.bin", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, body.substr(2, 3));
  EXPECT_EQ(ranged.header("Content-Range"), "bytes 2-4/13");

  ASSERT_EQ(s3.put("files", "plain", "x").status, 200);
  EXPECT_EQ(s3.send("GET", "/files/plain").header("Content-Type"), "binary/octet-stream");
}

struct MissCase {
  std::string name, method, target;
  int status;
  std::string code;
  HeaderList headers = {};
};

TEST(S3Objects, MissesAreAwsShaped) {
  S3Harness s3;
  s3.make_bucket("there", true);
  ASSERT_EQ(s3.put("there", "k", "v").status, 200);
  std::string gone_version = encode_version_id(987654);
  const MissCase cases[] = {
      {"no_bucket", "GET", "/nowhere/k", 404, "NoSuchBucket"},
      {"no_bucket_listing", "GET", "/nowhere?versions", 404, "NoSuchBucket"},
      {"no_bucket_put", "PUT", "/nowhere/k", 404, "NoSuchBucket"},
      {"no_bucket_delete", "DELETE", "/nowhere/k", 404, "NoSuchBucket"},
      {"no_key", "GET", "/there/absent", 404, "NoSuchKey"},
      {"no_version", "GET", "/there/k?versionId=" + gone_version, 404, "NoSuchVersion"},
      {"bad_version_id", "GET", "/there/k?versionId=xyz", 400, "InvalidArgument"},
      {"bad_version_id_delete", "DELETE", "/there/k?versionId=xyz", 400, "InvalidArgument"},
      {"key_too_long", "PUT", "/there/" + std::string(1025, 'k'), 400, "KeyTooLongError"},
      {"tagging_not_served", "PUT", "/there/k?tagging", 501, "NotImplemented"},
      {"bad_method", "PATCH", "/there/k", 405, "MethodNotAllowed"},
  };
  for (const auto& c : cases) {
    auto r = s3.send(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.code(), c.code) << c.name;
  }
  auto head_miss = s3.send("HEAD", "/there/absent");
  EXPECT_EQ(head_miss.status, 404);
  EXPECT_EQ(head_miss.body, "");
}

TEST(S3Versions, EveryPutIsANewVersionAndDeleteMarksIt) {
  S3Harness s3;
  s3.make_bucket("ver", true);
  std::vector<std::string> ids;
  for (std::string body : {"one", "two", "three"}) {
    auto r = s3.put("ver", "doc", body);
    ASSERT_EQ(r.status, 200);
    ids.push_back(r.header("x-amz-version-id"));
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_EQ(s3.send("GET", "/ver/doc").body, "three");
  EXPECT_EQ(s3.send("GET", "/ver/doc").header("x-amz-version-id"), ids[2]);
  EXPECT_EQ(s3.send("GET", "/ver/doc?versionId=" + ids[0]).body, "one");

  auto del = s3.send("DELETE", "/ver/doc");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.header("x-amz-delete-marker"), "true");
  std::string marker = del.header("x-amz-version-id");
  EXPECT_NE(marker, "<absent>");

  auto hidden = s3.send("GET", "/ver/doc");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.code(), "NoSuchKey");
  EXPECT_EQ(hidden.header("x-amz-delete-marker"), "true");
  EXPECT_EQ(hidden.header("x-amz-version-id"), marker);
  auto marker_get = s3.send("GET", "/ver/doc?versionId=" + marker);
  EXPECT_EQ(marker_get.status, 405);
  EXPECT_EQ(marker_get.code(), "MethodNotAllowed");
  EXPECT_EQ(s3.send("GET", "/ver/doc?versionId=" + ids[1]).body, "two");

  // Removing the marker by id brings the newest version back.
  auto unmark = s3.send("DELETE", "/ver/doc?versionId=" + marker);
  EXPECT_EQ(unmark.status, 204);
  EXPECT_EQ(unmark.header("x-amz-delete-marker"), "true");
  EXPECT_EQ(s3.send("GET", "/ver/doc").body, "three");

  auto drop = s3.send("DELETE", "/ver/doc?versionId=" + ids[2]);
  EXPECT_EQ(drop.status, 204);
  EXPECT_EQ(drop.header("x-amz-version-id"), ids[2]);
  EXPECT_EQ(s3.send("GET", "/ver/doc").body, "two");
  EXPECT_EQ(s3.send("GET", "/ver/doc?versionId=" + ids[2]).code(), "NoSuchVersion");
}

TEST(S3Versions, UnversionedBucketReplacesAndRemoves) {
  S3Harness s3;
  s3.make_bucket("flat");
  EXPECT_EQ(s3.send("DELETE", "/flat/never-there").status, 204);
  ASSERT_EQ(s3.put("flat", "k", "first").status, 200);
  ASSERT_EQ(s3.put("flat", "k", "second").status, 200);
  EXPECT_EQ(s3.send("GET", "/flat/k").body, "second");
  EXPECT_EQ(s3.send("GET", "/flat/k?versionId=null").body, "second");
  auto del = s3.send("DELETE", "/flat/k");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.header("x-amz-delete-marker"), "<absent>");
  EXPECT_EQ(s3.send("GET", "/flat/k").code(), "NoSuchKey");
  auto versions = s3.send("GET", "/flat?versions").xml();
  EXPECT_FALSE(versions->child("ListVersionsResult").child("Version"));
  EXPECT_FALSE(versions->child("ListVersionsResult").child("DeleteMarker"));
}

TEST(S3Versions, SuspendedVersioningKeepsOneNullVersion) {
  S3Harness s3;
  s3.make_bucket("susp");
  const std::string enable =
      "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>";
  const std::string suspend =
      "<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>";
  ASSERT_EQ(s3.put("susp", "k", "before").status, 200);  // the null version
  ASSERT_EQ(s3.send("PUT", "/susp?versioning", {}, enable).status, 200);
  std::string kept = s3.put("susp", "k", "versioned").header("x-amz-version-id");
  ASSERT_EQ(s3.send("PUT", "/susp?versioning", {}, suspend).status, 200);
  EXPECT_STREQ(s3.send("GET", "/susp?versioning").xml()->child("VersioningConfiguration")
                   .child_value("Status"),
               "Suspended");

  auto put = s3.put("susp", "k", "after");
  EXPECT_EQ(put.header("x-amz-version-id"), "null");
  auto del = s3.send("DELETE", "/susp/k");
  EXPECT_EQ(del.header("x-amz-delete-marker"), "true");
  EXPECT_EQ(del.header("x-amz-version-id"), "null");

  // The null version was replaced twice; the versioned one stays.
  auto doc = s3.send("GET", "/susp?versions").xml();
  std::vector<std::string> entries;
  for (auto e : doc->child("ListVersionsResult").children()) {
    if (std::string_view(e.name()) == "Version" || std::string_view(e.name()) == "DeleteMarker") {
      entries.push_back(std::string(e.name()) + ":" + e.child_value("VersionId"));
    }
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"DeleteMarker:null", "Version:" + kept}));
  EXPECT_EQ(s3.send("GET", "/susp/k?versionId=" + kept).body, "versioned");
}

TEST(S3Copy, CopiesAVersionWithItsMetadataOrNew) {
  S3Harness s3;
  s3.make_bucket("src", true);
  s3.make_bucket("dst");
  std::string old_id =
      s3.put("src", "a%20b", "old", {{"Content-Type", "text/plain"}, {"x-amz-meta-k", "1"}})
          .header("x-amz-version-id");
  std::string new_id = s3.put("src", "a%20b", "new").header("x-amz-version-id");

  auto copy = s3.send("PUT", "/dst/c", {{"x-amz-copy-source", "/src/a%20b?versionId=" + old_id}});
  ASSERT_EQ(copy.status, 200) << copy.body;
  EXPECT_EQ(copy.header("x-amz-copy-source-version-id"), old_id);
  auto result = copy.xml();
  EXPECT_STREQ(result->child("CopyObjectResult").child_value("ETag"),
               ("\"" + encode_hex(md5_bytes("old")) + "\"").c_str());
  auto got = s3.send("GET", "/dst/c");
  EXPECT_EQ(got.body, "old");
  EXPECT_EQ(got.header("Content-Type"), "text/plain");
  EXPECT_EQ(got.header("x-amz-meta-k"), "1");

  auto replaced = s3.send("PUT", "/dst/d",
                          {{"x-amz-copy-source", "src/a%20b"},
                           {"x-amz-metadata-directive", "REPLACE"},
                           {"Content-Type", "text/csv"}});
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.header("x-amz-copy-source-version-id"), new_id);
  auto d = s3.send("GET", "/dst/d");
  EXPECT_EQ(d.body, "new");
  EXPECT_EQ(d.header("Content-Type"), "text/csv");
  EXPECT_EQ(d.header("x-amz-meta-k"), "<absent>");

  // Restoring an old version over the current one is a copy onto itself
  // that names a version, so it is allowed.
  auto restore = s3.send("PUT", "/src/a%20b",
                         {{"x-amz-copy-source", "/src/a%20b?versionId=" + old_id}});
  EXPECT_EQ(restore.status, 200);
  EXPECT_EQ(s3.send("GET", "/src/a%20b").body, "old");
  std::string marker = s3.send("DELETE", "/src/gone").header("x-amz-version-id");

  struct Case {
    std::string name, target, source;
    HeaderList extra;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"onto_itself", "/src/a%20b", "/src/a%20b", {}, 400, "InvalidRequest"},
      {"no_source_key", "/dst/x", "/src", {}, 400, "InvalidArgument"},
      {"source_bucket_missing", "/dst/x", "/nowhere/k", {}, 404, "NoSuchBucket"},
      {"target_bucket_missing", "/nowhere/x", "/src/a%20b", {}, 404, "NoSuchBucket"},
      {"source_key_missing", "/dst/x", "/src/none", {}, 404, "NoSuchKey"},
      {"source_deleted", "/dst/x", "/src/gone", {}, 404, "NoSuchKey"},
      {"source_marker_by_id", "/dst/x", "/src/gone?versionId=" + marker, {}, 400,
       "InvalidRequest"},
      {"bad_version", "/dst/x", "/src/a%20b?versionId=zz", {}, 400, "InvalidArgument"},
      {"bad_directive", "/dst/x", "/src/a%20b", {{"x-amz-metadata-directive", "MERGE"}}, 400,
       "InvalidArgument"},
      {"lock_on_plain_target", "/dst/x", "/src/a%20b",
       {{"x-amz-object-lock-mode", "COMPLIANCE"},
        {"x-amz-object-lock-retain-until-date", days_from_now(1)}},
       400, "InvalidRequest"},
  };
  for (const auto& c : cases) {
    HeaderList h = c.extra;
    h.emplace_back("x-amz-copy-source", c.source);
    auto r = s3.send("PUT", c.target, h);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.name;
  }
  EXPECT_EQ(s3.send("GET", "/dst/x").code(), "NoSuchKey");
}

TEST(S3Listing, ListObjectsV1UsesMarkers) {
  S3Harness s3;
  s3.make_bucket("v1list");
  for (std::string key : {"c", "a", "b"}) ASSERT_EQ(s3.put("v1list", key, key).status, 200);
  auto doc = s3.send("GET", "/v1list?max-keys=2").xml();
  auto root = doc->child("ListBucketResult");
  EXPECT_STREQ(root.child_value("IsTruncated"), "true");
  EXPECT_STREQ(root.child_value("NextMarker"), "b");
  auto rest = s3.send("GET", "/v1list?marker=b").xml();
  EXPECT_STREQ(rest->child("ListBucketResult").child("Contents").child_value("Key"), "c");
  EXPECT_FALSE(rest->child("ListBucketResult").child("Contents").next_sibling("Contents"));
}

}  // namespace
}  // namespace nimbrel::s3::testing
