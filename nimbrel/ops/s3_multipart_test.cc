// Multipart uploads through the S3 handler.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "nimbrel/ops/s3_test_support.h"

namespace nimbrel::s3::testing {
namespace {

std::string start_upload(S3Harness& s3, const std::string& target, HeaderList headers = {}) {
  auto r = s3.send("POST", target + "?uploads", std::move(headers));
  EXPECT_EQ(r.status, 200) << r.body;
  auto doc = r.xml();
  return doc->child("InitiateMultipartUploadResult").child_value("UploadId");
}

Reply upload(S3Harness& s3, const std::string& target, const std::string& id, int number,
             const std::string& body) {
  return s3.send("PUT", fmt::format("{}?partNumber={}&uploadId={}", target, number, id), {},
                 body);
}

std::string complete_body(const std::vector<std::pair<int, std::string>>& parts) {
  std::string xml = "<CompleteMultipartUpload>";
  for (const auto& [n, etag] : parts) {
    xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", n, etag);
  }
  return xml + "</CompleteMultipartUpload>";
}

TEST(S3Multipart, AssemblesPartsIntoOneVersion) {
  S3Harness s3;
  s3.make_bucket("vault", true);
  const std::string target = "/vault/big%20file";
  std::string id = start_upload(s3, target,
                                {{"Content-Type", "video/mp4"},
                                 {"x-amz-meta-camera", "front"},
                                 {"x-amz-object-lock-mode", "COMPLIANCE"},
                                 {"x-amz-object-lock-retain-until-date", days_from_now(3)}});
  const std::string first(5 * 1024 * 1024, 'a');
  const std::string second = "tail bytes";
  auto stale = upload(s3, target, id, 1, "replaced later");
  ASSERT_EQ(stale.status, 200);
  auto p1 = upload(s3, target, id, 1, first);
  auto p2 = upload(s3, target, id, 2, second);
  ASSERT_EQ(p1.status, 200);
  ASSERT_EQ(p2.status, 200);
  EXPECT_EQ(p1.header("ETag"), "\"" + encode_hex(md5_bytes(first)) + "\"");

  auto parts_doc = s3.send("GET", target + "?uploadId=" + id).xml();
  std::vector<std::string> listed;
  for (auto p : parts_doc->child("ListPartsResult").children("Part")) {
    listed.push_back(fmt::format("{}:{}", p.child_value("PartNumber"), p.child_value("Size")));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"1:5242880", "2:10"}));

  auto done = s3.send("POST", target + "?uploadId=" + id, {},
                      complete_body({{1, p1.header("ETag")}, {2, p2.header("ETag")}}));
  ASSERT_EQ(done.status, 200) << done.body;
  std::string expected_etag =
      "\"" + encode_hex(md5_bytes(md5_bytes(first) + md5_bytes(second))) + "-2\"";
  auto done_doc = done.xml();
  EXPECT_EQ(done_doc->child("CompleteMultipartUploadResult").child_value("ETag"), expected_etag);
  std::string version = done.header("x-amz-version-id");

  auto got = s3.send("GET", target);
  EXPECT_EQ(got.body, first + second);
  EXPECT_EQ(got.header("ETag"), expected_etag);
  EXPECT_EQ(got.header("Content-Type"), "video/mp4");
  EXPECT_EQ(got.header("x-amz-meta-camera"), "front");
  EXPECT_EQ(got.header("x-amz-object-lock-mode"), "COMPLIANCE");
  EXPECT_EQ(s3.send("DELETE", target + "?versionId=" + version).code(), "AccessDenied");
  // A completed upload is gone.
  EXPECT_EQ(upload(s3, target, id, 3, "x").code(), "NoSuchUpload");
}

TEST(S3Multipart, RefusesBadCompletionsAndUnknownUploads) {
  S3Harness s3;
  s3.make_bucket("parts");
  s3.make_bucket("plain");
  const std::string target = "/parts/k";
  std::string id = start_upload(s3, target);
  const std::string big(5 * 1024 * 1024, 'b');
  std::string e1 = upload(s3, target, id, 1, "small").header("ETag");
  std::string e2 = upload(s3, target, id, 2, "end").header("ETag");
  std::string e3 = upload(s3, target, id, 3, big).header("ETag");
  struct Case {
    std::string name, body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"wrong_etag", complete_body({{1, "\"0000\""}}), 400, "InvalidPart"},
      {"missing_part", complete_body({{4, e1}}), 400, "InvalidPart"},
      {"out_of_order", complete_body({{2, e2}, {1, e1}}), 400, "InvalidPartOrder"},
      {"repeated_part", complete_body({{1, e1}, {1, e1}}), 400, "InvalidPartOrder"},
      {"small_middle_part", complete_body({{1, e1}, {2, e2}}), 400, "EntityTooSmall"},
      {"no_parts", "<CompleteMultipartUpload/>", 400, "MalformedXML"},
      {"not_xml", "parts please", 400, "MalformedXML"},
      {"part_number_zero", complete_body({{0, e1}}), 400, "MalformedXML"},
  };
  for (const auto& c : cases) {
    auto r = s3.send("POST", target + "?uploadId=" + id, {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.name;
  }
  // Parts may be left out; the upload is still there after the refusals.
  auto ok = s3.send("POST", target + "?uploadId=" + id, {}, complete_body({{3, e3}}));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(s3.send("GET", target).body, big);

  std::string other = start_upload(s3, "/parts/j");
  struct Miss {
    std::string name, method, target;
    int status;
    std::string code;
  };
  const Miss misses[] = {
      {"unknown_id", "PUT", "/parts/j?partNumber=1&uploadId=feed", 404, "NoSuchUpload"},
      {"other_key", "PUT", "/parts/k?partNumber=1&uploadId=" + other, 404, "NoSuchUpload"},
      {"part_number_too_big", "PUT", "/parts/j?partNumber=10001&uploadId=" + other, 400,
       "InvalidArgument"},
      {"part_number_text", "PUT", "/parts/j?partNumber=one&uploadId=" + other, 400,
       "InvalidArgument"},
      {"no_bucket", "POST", "/nowhere/j?uploads", 404, "NoSuchBucket"},
      {"abort", "DELETE", "/parts/j?uploadId=" + other, 204, ""},
      {"abort_again", "DELETE", "/parts/j?uploadId=" + other, 404, "NoSuchUpload"},
      {"list_aborted", "GET", "/parts/j?uploadId=" + other, 404, "NoSuchUpload"},
  };
  for (const auto& m : misses) {
    auto r = s3.send(m.method, m.target, {}, "x");
    EXPECT_EQ(r.status, m.status) << m.name << ": " << r.body;
    EXPECT_EQ(r.code(), m.code) << m.name;
  }
  auto lock_on_plain = s3.send("POST", "/plain/k?uploads",
                               {{"x-amz-object-lock-mode", "COMPLIANCE"},
                                {"x-amz-object-lock-retain-until-date", days_from_now(1)}});
  EXPECT_EQ(lock_on_plain.code(), "InvalidRequest");

  // Deleting a bucket takes its unfinished uploads with it.
  std::string pending = start_upload(s3, "/plain/p");
  upload(s3, "/plain/p", pending, 1, "x");
  EXPECT_EQ(s3.send("DELETE", "/plain").status, 204);
  s3.make_bucket("plain");
  EXPECT_EQ(upload(s3, "/plain/p", pending, 2, "y").code(), "NoSuchUpload");
}

}  // namespace
}  // namespace nimbrel::s3::testing
