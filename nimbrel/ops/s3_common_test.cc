// The pure pieces of S3: dates, version ids, base64 and request routing.
#include <gtest/gtest.h>

#include <optional>

#include "nimbrel/ops/s3_test_support.h"

namespace nimbrel::s3::testing {
namespace {

TEST(S3Dates, ParsesIso8601AndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<int64_t> ms;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2030-01-01T00:00:00Z", 1893456000000},
      {"2030-01-01T00:00:00.250Z", 1893456000250},
      {"2030-01-01T00:00:00.2Z", 1893456000200},
      {"2030-01-01T01:30:00+01:30", 1893456000000},
      {"2029-12-31T23:00:00-0100", 1893456000000},
      {"2028-02-29T00:00:00Z", 1835395200000},
      {"2029-02-29T00:00:00Z", std::nullopt},
      {"2030-13-01T00:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01T00:00:00", std::nullopt},
      {"2030-01-01 00:00:00Z", std::nullopt},
      {"2030-01-01T00:00:00.Z", std::nullopt},
      {"2030-01-01T00:00:00Z\n", std::nullopt},
      {"2030-1-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso8601(c.text), c.ms) << c.text;
  EXPECT_EQ(iso8601(1893456000250), "2030-01-01T00:00:00.250Z");
  EXPECT_EQ(iso8601(-1), "1969-12-31T23:59:59.999Z") << "a retention date before 1970";
  EXPECT_EQ(http_date(1893456000250), "Tue, 01 Jan 2030 00:00:00 GMT");
}

TEST(S3VersionIds, RoundTripAndRefuseForgeries) {
  std::string previous;
  for (int64_t seq : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{1} << 40,
                      int64_t{9007199254740993}}) {
    std::string id = encode_version_id(seq);
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(decode_version_id(id), seq) << id;
    EXPECT_NE(id.substr(0, 8), previous.substr(0, std::min<size_t>(8, previous.size())));
    previous = id;
    std::string flipped = id;
    flipped[5] = flipped[5] == '0' ? '1' : '0';
    EXPECT_EQ(decode_version_id(flipped), std::nullopt) << flipped;
  }
  for (const std::string& bad : std::vector<std::string>{"null", "", "XYZ", std::string(24, 'g'),
                                                    std::string(23, '0')}) {
    EXPECT_EQ(decode_version_id(bad), std::nullopt) << bad;
  }
}

TEST(S3Base64, DecodesStrictly) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YQ", std::nullopt},
      {"Y===", std::nullopt},
      {"YQ=a", std::nullopt},
      {"YW J", std::nullopt},
      {"YW*j", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
  EXPECT_EQ(encode_base64("ab"), "YWI=");
}

TEST(S3Checksums, MatchTheStandardCheckValues) {
  // The check value of each CRC is its digest of "123456789".
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(encode_hex(md5_bytes("")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(S3Routing, NamesOperationsFromMethodPathAndQuery) {
  struct Case {
    std::string method, target, operation;
    HeaderList headers = {};
  };
  const Case cases[] = {
      {"GET", "/", "ListBuckets"},
      {"GET", "//k", "Unknown"},
      {"PUT", "/", "Unknown"},
      {"PUT", "/b", "CreateBucket"},
      {"PUT", "/b/", "CreateBucket"},
      {"HEAD", "/b", "HeadBucket"},
      {"DELETE", "/b", "DeleteBucket"},
      {"GET", "/b?versions", "ListObjectVersions"},
      {"GET", "/b?versions&prefix=a", "ListObjectVersions"},
      {"GET", "/b?list-type=2&prefix=a", "ListObjectsV2"},
      {"GET", "/b?prefix=a", "ListObjects"},
      {"GET", "/b?versioning", "GetBucketVersioning"},
      {"PUT", "/b?versioning", "PutBucketVersioning"},
      {"GET", "/b?object-lock", "GetObjectLockConfiguration"},
      {"GET", "/b?acl", "Unsupported"},
      {"POST", "/b?delete", "DeleteObjects"},
      {"POST", "/b", "Unknown"},
      {"PUT", "/b/k", "PutObject"},
      {"PUT", "/b/k", "CopyObject", {{"x-amz-copy-source", "/b/j"}}},
      {"PUT", "/b/k?uploadId=1&partNumber=1", "UploadPart"},
      {"PUT", "/b/k?uploadId=1&partNumber=1", "Unsupported", {{"x-amz-copy-source", "/b/j"}}},
      {"POST", "/b/k?uploadId=1", "CompleteMultipartUpload"},
      {"DELETE", "/b/k?uploadId=1", "AbortMultipartUpload"},
      {"GET", "/b/k?uploadId=1", "ListParts"},
      {"GET", "/b/k", "GetObject"},
      {"GET", "/b/k?versionId=null", "GetObject"},
      {"GET", "/b/k?retention", "GetObjectRetention"},
      {"HEAD", "/b/k", "HeadObject"},
      {"DELETE", "/b/k?versionId=x", "DeleteObject"},
      {"GET", "/b/k?versions", "GetObject"},
      {"POST", "/b/k?uploads", "CreateMultipartUpload"},
      {"POST", "/b/k?restore", "Unsupported"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    auto q = c.target.find('?');
    req.path = c.target.substr(0, q);
    req.query = q == std::string::npos ? "" : c.target.substr(q + 1);
    req.headers = c.headers;
    Call call = make_call(req, "s3", "us-east-1");
    EXPECT_EQ(operation_name(call), c.operation) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace nimbrel::s3::testing
