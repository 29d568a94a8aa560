// Object Lock retention, integrity headers and multi-object delete.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "nimbrel/ops/s3_test_support.h"

namespace nimbrel::s3::testing {
namespace {

struct PutCase {
  std::string name;
  bool lock_bucket;
  HeaderList headers;  // besides the body "payload"
  int status;
  std::string code;
};

TEST(S3ObjectLock, PutObjectChecksLockAndIntegrityHeaders) {
  const std::string body = "payload";
  const std::string md5 = content_md5(body);
  const std::string later = days_from_now(30);
  const std::string sha256_b64 = encode_base64(sha256(body));
  const PutCase cases[] = {
      {"retention_with_md5", true,
       {{"x-amz-object-lock-mode", "COMPLIANCE"},
        {"x-amz-object-lock-retain-until-date", later},
        {"Content-MD5", md5}},
       200, ""},
      {"retention_with_sha256", true,
       {{"x-amz-object-lock-mode", "GOVERNANCE"},
        {"x-amz-object-lock-retain-until-date", "2099-01-01T00:00:00Z"},
        {"x-amz-checksum-sha256", sha256_b64}},
       200, ""},
      {"plain_bucket", false,
       {{"x-amz-object-lock-mode", "COMPLIANCE"},
        {"x-amz-object-lock-retain-until-date", later},
        {"Content-MD5", md5}},
       400, "InvalidRequest"},
      {"no_integrity_header", true,
       {{"x-amz-object-lock-mode", "COMPLIANCE"},
        {"x-amz-object-lock-retain-until-date", later}},
       400, "InvalidRequest"},
      {"mode_without_date", true,
       {{"x-amz-object-lock-mode", "COMPLIANCE"}, {"Content-MD5", md5}}, 400, "InvalidArgument"},
      {"date_without_mode", true,
       {{"x-amz-object-lock-retain-until-date", later}, {"Content-MD5", md5}}, 400,
       "InvalidArgument"},
      {"past_date", true,
       {{"x-amz-object-lock-mode", "COMPLIANCE"},
        {"x-amz-object-lock-retain-until-date", days_from_now(-1)},
        {"Content-MD5", md5}},
       400, "InvalidArgument"},
      {"unknown_mode", true,
       {{"x-amz-object-lock-mode", "FOREVER"},
        {"x-amz-object-lock-retain-until-date", later},
        {"Content-MD5", md5}},
       400, "InvalidArgument"},
      {"date_not_iso", true,
       {{"x-amz-object-lock-mode", "COMPLIANCE"},
        {"x-amz-object-lock-retain-until-date", "next tuesday"},
        {"Content-MD5", md5}},
       400, "InvalidArgument"},
      {"md5_mismatch", false, {{"Content-MD5", content_md5("other")}}, 400, "BadDigest"},
      {"md5_not_base64", false, {{"Content-MD5", "not*base64"}}, 400, "InvalidDigest"},
      {"md5_wrong_length", false, {{"Content-MD5", encode_base64("short")}}, 400,
       "InvalidDigest"},
      {"sha256_mismatch", false, {{"x-amz-checksum-sha256", encode_base64(sha256("x"))}},
       400, "BadDigest"},
      {"crc32_match", false, {{"x-amz-checksum-crc32", "QixqFQ=="}}, 200, ""},
      {"crc32_mismatch", false, {{"x-amz-checksum-crc32", "AAAAAA=="}}, 400, "BadDigest"},
  };
  for (const auto& c : cases) {
    S3Harness s3;
    s3.make_bucket("bkt", c.lock_bucket);
    auto r = s3.send("PUT", "/bkt/k", c.headers, body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.name;
    // A refused put stores nothing.
    EXPECT_EQ(s3.send("HEAD", "/bkt/k").status, c.status == 200 ? 200 : 404) << c.name;
  }
}

TEST(S3ObjectLock, ComplianceRetentionRefusesDeletionOfTheVersion) {
  S3Harness s3;
  s3.make_bucket("vault", true);
  std::string until = "2099-06-30T12:00:00.000Z";
  auto put = s3.put("vault", "ledger", "entries",
                    {{"x-amz-object-lock-mode", "COMPLIANCE"},
                     {"x-amz-object-lock-retain-until-date", "2099-06-30T12:00:00Z"}});
  ASSERT_EQ(put.status, 200) << put.body;
  std::string id = put.header("x-amz-version-id");

  auto get = s3.send("GET", "/vault/ledger");
  EXPECT_EQ(get.header("x-amz-object-lock-mode"), "COMPLIANCE");
  EXPECT_EQ(get.header("x-amz-object-lock-retain-until-date"), until);
  auto retention = s3.send("GET", "/vault/ledger?retention").xml();
  EXPECT_STREQ(retention->child("Retention").child_value("RetainUntilDate"), until.c_str());

  for (HeaderList h : {HeaderList{}, HeaderList{{"x-amz-bypass-governance-retention", "true"}}}) {
    auto refused = s3.send("DELETE", "/vault/ledger?versionId=" + id, h);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.code(), "AccessDenied");
  }
  EXPECT_EQ(s3.send("GET", "/vault/ledger?versionId=" + id).body, "entries");

  // A delete marker hides the version but leaves it in place.
  auto marker = s3.send("DELETE", "/vault/ledger");
  EXPECT_EQ(marker.status, 204);
  EXPECT_EQ(marker.header("x-amz-delete-marker"), "true");
  EXPECT_EQ(s3.send("GET", "/vault/ledger").code(), "NoSuchKey");
  EXPECT_EQ(s3.send("GET", "/vault/ledger?versionId=" + id).body, "entries");
  EXPECT_EQ(s3.send("DELETE", "/vault/ledger?versionId=" + id).code(), "AccessDenied");

  // Once the date has passed, the version may go.
  s3.db().transaction([&](Database& db) {
    auto row = find_version(db, "vault", "ledger", id, false);
    ASSERT_TRUE(row.has_value());
    set_retention(db, row->seq, "COMPLIANCE", now_millis() - 1000);
  });
  EXPECT_EQ(s3.send("DELETE", "/vault/ledger?versionId=" + id).status, 204);
  EXPECT_EQ(s3.send("GET", "/vault/ledger?versionId=" + id).code(), "NoSuchVersion");
}

TEST(S3ObjectLock, GovernanceYieldsOnlyToBypass) {
  S3Harness s3;
  s3.make_bucket("gov", true);
  auto put = s3.put("gov", "k", "v",
                    {{"x-amz-object-lock-mode", "GOVERNANCE"},
                     {"x-amz-object-lock-retain-until-date", days_from_now(1)}});
  std::string id = put.header("x-amz-version-id");
  EXPECT_EQ(s3.send("DELETE", "/gov/k?versionId=" + id).code(), "AccessDenied");
  auto bypass = s3.send("DELETE", "/gov/k?versionId=" + id,
                        {{"x-amz-bypass-governance-retention", "true"}});
  EXPECT_EQ(bypass.status, 204);
  EXPECT_EQ(s3.send("GET", "/gov/k").code(), "NoSuchKey");
}

TEST(S3Integrity, DecodesAwsChunkedBodiesAndTheirTrailers) {
  S3Harness s3;
  s3.make_bucket("chunks");
  const std::string crc = "QixqFQ==";  // CRC32 of "payload"
  struct Case {
    std::string name, body, decoded_length;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"signed_chunks",
       "4;chunk-signature=aa\r\npayl\r\n3;chunk-signature=bb\r\noad\r\n"
       "0;chunk-signature=cc\r\n\r\n",
       "7", 200, ""},
      {"unsigned_with_trailer",
       "7\r\npayload\r\n0\r\nx-amz-checksum-crc32:" + crc + "\r\n\r\n", "7", 200, ""},
      {"trailer_mismatch", "7\r\npayload\r\n0\r\nx-amz-checksum-crc32:AAAAAA==\r\n\r\n", "7",
       400, "BadDigest"},
      {"short_chunk", "9\r\npayload\r\n0\r\n\r\n", "7", 400, "IncompleteBody"},
      {"bad_size", "zz\r\npayload\r\n0\r\n\r\n", "7", 400, "IncompleteBody"},
      {"no_final_chunk", "7\r\npayload\r\n", "7", 400, "IncompleteBody"},
      {"length_differs", "7\r\npayload\r\n0\r\n\r\n", "8", 400, "IncompleteBody"},
  };
  for (const auto& c : cases) {
    auto r = s3.send("PUT", "/chunks/" + c.name,
                     {{"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
                      {"Content-Encoding", "aws-chunked"},
                      {"x-amz-decoded-content-length", c.decoded_length}},
                     c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(s3.send("GET", "/chunks/" + c.name).body, "payload");
    }
  }
}

Reply put_retention(S3Harness& s3, const std::string& target, const std::string& mode,
                    const std::string& until, HeaderList extra = {}) {
  std::string body = "<Retention>";
  if (!mode.empty()) body += "<Mode>" + mode + "</Mode>";
  if (!until.empty()) body += "<RetainUntilDate>" + until + "</RetainUntilDate>";
  body += "</Retention>";
  extra.emplace_back("Content-MD5", content_md5(body));
  return s3.send("PUT", target + "?retention", std::move(extra), body);
}

TEST(S3ObjectLock, RetentionMayGrowButNotShrink) {
  S3Harness s3;
  s3.make_bucket("ret", true);
  s3.make_bucket("noret");
  ASSERT_EQ(s3.put("ret", "c", "v").status, 200);
  ASSERT_EQ(s3.put("ret", "g", "v").status, 200);
  ASSERT_EQ(s3.put("noret", "k", "v").status, 200);
  EXPECT_EQ(s3.send("GET", "/ret/c?retention").code(), "NoSuchObjectLockConfiguration");
  const std::string in_10 = days_from_now(10), in_20 = days_from_now(20), in_5 = days_from_now(5);
  const HeaderList bypass = {{"x-amz-bypass-governance-retention", "true"}};
  struct Case {
    std::string name, target, mode, until;
    HeaderList headers;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"set_compliance", "/ret/c", "COMPLIANCE", in_10, {}, 200, ""},
      {"lengthen_compliance", "/ret/c", "COMPLIANCE", in_20, {}, 200, ""},
      {"shorten_compliance", "/ret/c", "COMPLIANCE", in_5, bypass, 403, "AccessDenied"},
      {"compliance_to_governance", "/ret/c", "GOVERNANCE", in_20, bypass, 403, "AccessDenied"},
      {"remove_compliance", "/ret/c", "", "", bypass, 403, "AccessDenied"},
      {"set_governance", "/ret/g", "GOVERNANCE", in_10, {}, 200, ""},
      {"shorten_governance", "/ret/g", "GOVERNANCE", in_5, {}, 403, "AccessDenied"},
      {"shorten_governance_bypassed", "/ret/g", "GOVERNANCE", in_5, bypass, 200, ""},
      {"governance_to_compliance", "/ret/g", "COMPLIANCE", in_5, {}, 200, ""},
      {"past_date", "/ret/c", "COMPLIANCE", days_from_now(-1), {}, 400, "InvalidArgument"},
      {"bad_mode", "/ret/c", "FOREVER", in_20, {}, 400, "MalformedXML"},
      {"mode_without_date", "/ret/c", "COMPLIANCE", "", {}, 400, "MalformedXML"},
      {"plain_bucket", "/noret/k", "COMPLIANCE", in_10, {}, 400, "InvalidRequest"},
      {"no_key", "/ret/absent", "COMPLIANCE", in_10, {}, 404, "NoSuchKey"},
  };
  for (const auto& c : cases) {
    auto r = put_retention(s3, c.target, c.mode, c.until, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.name;
  }
  auto c = s3.send("GET", "/ret/c?retention").xml();
  EXPECT_EQ(c->child("Retention").child_value("RetainUntilDate"), in_20);
  auto g = s3.send("GET", "/ret/g").header("x-amz-object-lock-mode");
  EXPECT_EQ(g, "COMPLIANCE");
  auto no_md5 = s3.send("PUT", "/ret/c?retention", {}, "<Retention/>");
  EXPECT_EQ(no_md5.code(), "InvalidRequest");
}

TEST(S3ObjectLock, DefaultRetentionAppliesToNewVersions) {
  S3Harness s3;
  s3.make_bucket("dflt", true);
  s3.make_bucket("plain");
  auto configure = [&](const std::string& bucket, const std::string& body) {
    return s3.send("PUT", "/" + bucket + "?object-lock", {{"Content-MD5", content_md5(body)}},
                   body);
  };
  const std::string rule =
      "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled><Rule>"
      "<DefaultRetention><Mode>COMPLIANCE</Mode><Days>2</Days></DefaultRetention></Rule>"
      "</ObjectLockConfiguration>";
  ASSERT_EQ(configure("dflt", rule).status, 200);
  auto conf = s3.send("GET", "/dflt?object-lock").xml();
  auto retention = conf->child("ObjectLockConfiguration").child("Rule").child("DefaultRetention");
  EXPECT_STREQ(retention.child_value("Mode"), "COMPLIANCE");
  EXPECT_STREQ(retention.child_value("Days"), "2");

  // Without an integrity header, a put that gets retention is refused.
  auto bare = s3.send("PUT", "/dflt/k", {}, "v");
  EXPECT_EQ(bare.code(), "InvalidRequest");
  auto put = s3.put("dflt", "k", "v");
  ASSERT_EQ(put.status, 200) << put.body;
  auto head = s3.send("HEAD", "/dflt/k");
  EXPECT_EQ(head.header("x-amz-object-lock-mode"), "COMPLIANCE");
  auto until = parse_iso8601(head.header("x-amz-object-lock-retain-until-date"));
  ASSERT_TRUE(until.has_value());
  EXPECT_NEAR(static_cast<double>(*until - now_millis()), 2.0 * 86400 * 1000, 60 * 1000);
  EXPECT_EQ(s3.send("DELETE", "/dflt/k?versionId=" + put.header("x-amz-version-id")).code(),
            "AccessDenied");

  struct Case {
    std::string name, bucket, body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"unversioned_bucket", "plain", rule, 409, "InvalidBucketState"},
      {"days_and_years", "dflt",
       "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled><Rule>"
       "<DefaultRetention><Mode>COMPLIANCE</Mode><Days>1</Days><Years>1</Years>"
       "</DefaultRetention></Rule></ObjectLockConfiguration>",
       400, "MalformedXML"},
      {"zero_days", "dflt",
       "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled><Rule>"
       "<DefaultRetention><Mode>GOVERNANCE</Mode><Days>0</Days></DefaultRetention></Rule>"
       "</ObjectLockConfiguration>",
       400, "InvalidArgument"},
      {"not_enabled", "dflt", "<ObjectLockConfiguration/>", 400, "MalformedXML"},
      {"no_rule_clears_default", "dflt",
       "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled>"
       "</ObjectLockConfiguration>",
       200, ""},
  };
  for (const auto& c : cases) {
    auto r = configure(c.bucket, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.name;
  }
  EXPECT_EQ(s3.send("PUT", "/dflt/k2", {}, "v").status, 200);
  EXPECT_EQ(s3.send("HEAD", "/dflt/k2").header("x-amz-object-lock-mode"), "<absent>");
}

std::string delete_body(const std::vector<std::pair<std::string, std::string>>& objects,
                        bool quiet = false) {
  std::string xml = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  if (quiet) xml += "<Quiet>true</Quiet>";
  for (const auto& [key, version] : objects) {
    xml += "<Object><Key>" + key + "</Key>";
    if (!version.empty()) xml += "<VersionId>" + version + "</VersionId>";
    xml += "</Object>";
  }
  return xml + "</Delete>";
}

Reply delete_objects(S3Harness& s3, const std::string& bucket, const std::string& body) {
  return s3.send("POST", "/" + bucket + "?delete", {{"Content-MD5", content_md5(body)}}, body);
}

TEST(S3DeleteObjects, ReportsRetainedVersionsBesideDeletedOnes) {
  S3Harness s3;
  s3.make_bucket("mixed", true);
  auto locked = s3.put("mixed", "locked", "l",
                       {{"x-amz-object-lock-mode", "COMPLIANCE"},
                        {"x-amz-object-lock-retain-until-date", days_from_now(10)}});
  auto free_v = s3.put("mixed", "free", "f");
  ASSERT_EQ(s3.put("mixed", "marked", "m").status, 200);
  std::string locked_id = locked.header("x-amz-version-id");
  std::string free_id = free_v.header("x-amz-version-id");

  auto r = delete_objects(s3, "mixed",
                          delete_body({{"locked", locked_id},
                                       {"free", free_id},
                                       {"marked", ""},
                                       {"other", "not-a-version"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = r.xml();
  auto result = doc->child("DeleteResult");
  std::vector<std::string> deleted, errors;
  for (auto d : result.children("Deleted")) {
    deleted.push_back(fmt::format("{}|{}|{}", d.child_value("Key"), d.child_value("VersionId"),
                                  d.child_value("DeleteMarker")));
    if (std::string_view(d.child_value("Key")) == "marked") {
      EXPECT_STRNE(d.child_value("DeleteMarkerVersionId"), "");
    }
  }
  for (auto e : result.children("Error")) {
    errors.push_back(fmt::format("{}|{}|{}", e.child_value("Key"), e.child_value("VersionId"),
                                 e.child_value("Code")));
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"free|" + free_id + "|", "marked||true"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"locked|" + locked_id + "|AccessDenied",
                                              "other|not-a-version|NoSuchVersion"}));
  EXPECT_EQ(s3.send("GET", "/mixed/locked").body, "l");
  EXPECT_EQ(s3.send("GET", "/mixed/free").code(), "NoSuchKey");
  EXPECT_EQ(s3.send("GET", "/mixed/marked").header("x-amz-delete-marker"), "true");

  // Quiet: only the refusal is reported.
  auto quiet = delete_objects(
      s3, "mixed", delete_body({{"locked", locked_id}, {"marked", ""}}, true));
  auto quiet_doc = quiet.xml();
  auto qr = quiet_doc->child("DeleteResult");
  EXPECT_FALSE(qr.child("Deleted"));
  EXPECT_STREQ(qr.child("Error").child_value("Code"), "AccessDenied");
}

TEST(S3DeleteObjects, RefusesMalformedRequests) {
  S3Harness s3;
  s3.make_bucket("bkt");
  std::string ok = delete_body({{"k", ""}});
  std::vector<std::pair<std::string, std::string>> many(1001, {"k", ""});
  enum class Integrity { kMd5, kNone, kWrongMd5, kSha256 };
  struct Case {
    std::string name;
    std::string body;
    Integrity integrity;
    std::string bucket;
    int status;
    std::string code;
  };
  using enum Integrity;
  const Case cases[] = {
      {"no_md5", ok, kNone, "bkt", 400, "InvalidRequest"},
      {"bad_md5", ok, kWrongMd5, "bkt", 400, "BadDigest"},
      {"truncated_xml", "<Delete><Object>", kMd5, "bkt", 400, "MalformedXML"},
      {"not_xml", "{\"Objects\":[]}", kMd5, "bkt", 400, "MalformedXML"},
      {"wrong_root", "<Remove><Object><Key>k</Key></Object></Remove>", kMd5, "bkt", 400,
       "MalformedXML"},
      {"no_objects", "<Delete></Delete>", kMd5, "bkt", 400, "MalformedXML"},
      {"object_without_key", "<Delete><Object></Object></Delete>", kMd5, "bkt", 400,
       "MalformedXML"},
      {"too_many", delete_body(many), kMd5, "bkt", 400, "MalformedXML"},
      {"bad_quiet", "<Delete><Quiet>maybe</Quiet><Object><Key>k</Key></Object></Delete>", kMd5,
       "bkt", 400, "MalformedXML"},
      {"no_bucket", ok, kMd5, "nowhere", 404, "NoSuchBucket"},
      {"sha256_instead_of_md5", ok, kSha256, "bkt", 200, ""},
  };
  for (const auto& c : cases) {
    HeaderList h;
    if (c.integrity == kMd5) h.emplace_back("Content-MD5", content_md5(c.body));
    if (c.integrity == kWrongMd5) h.emplace_back("Content-MD5", content_md5("x"));
    if (c.integrity == kSha256) {
      h.emplace_back("x-amz-checksum-sha256", encode_base64(sha256(c.body)));
    }
    auto r = s3.send("POST", "/" + c.bucket + "?delete", h, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.name;
  }
}

}  // namespace
}  // namespace nimbrel::s3::testing
