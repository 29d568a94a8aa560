#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "tests/support/outcome.h"

namespace tby::cloudhold {
namespace {

using testing_support::AwsError;
using tby::testing::outcome;
using testing_support::server_fault;
using testing_support::StoreTest;

// printf '%s' 'hello evidence' | sha256sum; printf '%s' '' | sha256sum
constexpr const char* kHelloDigest =
    "9af4c73b2a919f220f4b008e466b52808a1987122d95ff0f2dde00968e36e844";
constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(S3BlobKey, CorpDocumentAndSixteenDigitsOfTheDigest) {
  struct Case {
    const char* corp;
    const char* doc;
    const char* digest;
    const char* key;
  };
  const Case cases[] = {
      {"alpha-corp", "DOC-0001", "3f1a2b4c5d6e7f80aa11bb22", "alpha-corp/DOC-0001/3f1a2b4c5d6e7f80.bin"},
      {"alpha-corp", "DOC-0002", kEmptyDigest, "alpha-corp/DOC-0002/e3b0c44298fc1c14.bin"},
      {"c", "d", "abc", "c/d/abc.bin"},
      {"c", "d", "", "c/d/.bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(s3_blob_key(c.corp, c.doc, c.digest), c.key) << c.digest;
}

class DocsTest : public StoreTest {};

TEST_F(DocsTest, StoredBytesReadBackUnderTheirDigestKey) {
  const auto [key, digest] =
      s3_put_bytes("alpha-corp", "CHD-0001", "DOC-0001", "hello evidence", "text/plain");
  EXPECT_EQ(digest, kHelloDigest);
  EXPECT_EQ(key, "alpha-corp/DOC-0001/9af4c73b2a919f22.bin");
  EXPECT_EQ(raw_s3->get_object(rowshape::S3_BUCKET, key).body, "hello evidence");

  struct Read {
    const char* name;
    S3GetOptions opts;
  };
  const Read reads[] = {
      {"by key and digest", {.s3_key = key, .sha256_hex = digest}},
      {"by digest", {.sha256_hex = digest}},
      {"by key", {.s3_key = key}},
  };
  for (const Read& r : reads) {
    const auto [bytes, ctype] = s3_get_bytes("alpha-corp", "", "DOC-0001", r.opts);
    EXPECT_EQ(bytes, "hello evidence") << r.name;
    EXPECT_EQ(ctype, "text/plain") << r.name;
  }

  // Same bytes, same key; other bytes, another key under the same document.
  EXPECT_EQ(s3_put_bytes("alpha-corp", "CHD-0001", "DOC-0001", "hello evidence").first, key);
  EXPECT_NE(s3_put_bytes("alpha-corp", "CHD-0001", "DOC-0001", "hello evidence!").first, key);
  const auto empty = s3_put_bytes("alpha-corp", "CHD-0001", "DOC-0002", "");
  EXPECT_EQ(empty.first, "alpha-corp/DOC-0002/e3b0c44298fc1c14.bin");
  EXPECT_EQ(s3_get_bytes("alpha-corp", "", "DOC-0002", {.sha256_hex = kEmptyDigest}).first, "");
}

TEST_F(DocsTest, FallbackKeyAndDefaultContentType) {
  ensure_ready();
  raw_s3->put_object(rowshape::S3_BUCKET, "alpha-corp/DOC-0009", "legacy",
                     {.content_type = "application/pdf"});
  EXPECT_EQ(s3_get_bytes("alpha-corp", "", "DOC-0009"),
            std::make_pair(std::string("legacy"), std::string("application/pdf")));

  const auto [key, digest] = s3_put_bytes("alpha-corp", "", "DOC-0010", "raw");
  EXPECT_EQ(raw_s3->get_object(rowshape::S3_BUCKET, key).content_type,
            "application/octet-stream");
  EXPECT_EQ(s3_get_bytes("alpha-corp", "", "DOC-0010", {.sha256_hex = digest}).second,
            "application/octet-stream");
}

TEST_F(DocsTest, ReadFailuresCarryTheirCodes) {
  const auto [key, digest] = s3_put_bytes("alpha-corp", "", "DOC-0001", "hello evidence");
  s3_put_bytes("beta-corp", "", "DOC-0001", "hello evidence");
  s3_put_bytes("alpha-corpX", "", "DOC-0001", "hello evidence");
  // Another object's bytes stored under this digest's key.
  raw_s3->put_object(rowshape::S3_BUCKET, "alpha-corp/DOC-0003/9af4c73b2a919f22.bin", "tampered");
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    const char* name;
    const char* doc;
    S3GetOptions opts;
    const char* code;
  };
  const Case cases[] = {
      {"bytes do not match the digest", "DOC-0003", {.sha256_hex = digest},
       "runtime:doc_bytes_corrupt"},
      {"upper-case digest", "DOC-0001", {.s3_key = key, .sha256_hex = upper},
       "runtime:doc_bytes_corrupt"},
      {"named key missing", "DOC-0001", {.s3_key = "alpha-corp/nope.bin"},
       "runtime:doc_bytes_missing"},
      {"named digest missing", "DOC-0004", {.sha256_hex = digest}, "runtime:doc_bytes_missing"},
      {"another corp's stored key", "DOC-0001",
       {.s3_key = "beta-corp/DOC-0001/9af4c73b2a919f22.bin"}, "runtime:doc_bytes_missing"},
      {"key of a corp whose name extends this one", "DOC-0001",
       {.s3_key = "alpha-corpX/DOC-0001/9af4c73b2a919f22.bin"}, "runtime:doc_bytes_missing"},
      {"bucket missing", "DOC-0001", {.s3_key = key, .bucket = "tby-nowhere"},
       "runtime:doc_bytes_missing"},
      {"nothing named, nothing uploaded", "DOC-0001", {}, "not_found:doc_bytes_not_uploaded"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { s3_get_bytes("alpha-corp", "", c.doc, c.opts); }), c.code) << c.name;
  }
  EXPECT_THROW(s3_get_bytes("alpha-corp", "", "DOC-0001"), NotFound);
  EXPECT_THROW(s3_get_bytes("alpha-corp", "", "DOC-0004", {.sha256_hex = digest}), RuntimeFailure);

  nimbrel.add_fault(server_fault("s3", "GetObject"));
  EXPECT_EQ(outcome([&] { s3_get_bytes("alpha-corp", "", "DOC-0001", {.s3_key = key}); }),
            "unavailable:blob_unavailable");
}

TEST_F(DocsTest, DirectWriteFailureIsBlobUnavailable) {
  ensure_ready();
  nimbrel.add_fault(server_fault("s3", "PutObject"));
  EXPECT_EQ(outcome([] { s3_put_bytes("alpha-corp", "", "DOC-0001", "x"); }),
            "unavailable:blob_unavailable");
}

TEST_F(DocsTest, UploadsInATransactionWaitForTheCommit) {
  std::string key;
  atomic("alpha-corp", [&] {
    key = s3_put_bytes("alpha-corp", "CHD-0001", "DOC-0001", "hello evidence", "text/plain").first;
    TxState* tx = current_tx();
    ASSERT_EQ(tx->s3_staged.size(), 1u);
    EXPECT_EQ(tx->s3_staged[0].child_id, "CHD-0001");
    EXPECT_EQ(tx->s3_staged[0].data, "hello evidence");
    EXPECT_EQ(outcome([&] { raw_s3->get_object(rowshape::S3_BUCKET, key); }), "aws:NoSuchKey");
  });
  EXPECT_EQ(s3_get_bytes("alpha-corp", "", "DOC-0001", {.sha256_hex = kHelloDigest}).second,
            "text/plain");
}

TEST_F(DocsTest, EvidenceIsStagedApartInTheBucketItNames) {
  struct Case {
    const char* name;
    S3PutOptions opts;
    const char* bucket;
  };
  const Case cases[] = {
      {"flag, documents bucket", {.worm = true}, "tby-docs"},
      {"evidence bucket, no flag", {.bucket = std::string(rowshape::S3_WORM_BUCKET)},
       "tby-evidence-worm"},
      {"evidence bucket and flag, 30 days",
       {.bucket = std::string(rowshape::S3_WORM_BUCKET), .worm = true, .retain_days = 30},
       "tby-evidence-worm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(atomic("alpha-corp",
                        [&] {
                          s3_put_bytes("alpha-corp", "", "DOC-0001", "e", "text/plain", c.opts);
                          TxState* tx = current_tx();
                          EXPECT_TRUE(tx->s3_staged.empty());
                          ASSERT_EQ(tx->s3_worm_staged.size(), 1u);
                          EXPECT_EQ(tx->s3_worm_staged[0].bucket, c.bucket);
                          EXPECT_EQ(tx->s3_worm_staged[0].retain_days, c.opts.retain_days);
                          throw std::runtime_error("abandon");  // nothing is written
                        }),
                 std::runtime_error);
  }
}

TEST_F(DocsTest, EvidenceObjectsAreKeptUnderRetention) {
  const auto [key, digest] = s3_put_bytes("alpha-corp", "", "DOC-0001", "hello evidence",
                                          "text/plain",
                                          {.bucket = std::string(rowshape::S3_WORM_BUCKET),
                                           .retain_days = 1});
  const platform::aws::S3Object stored = raw_s3->get_object(rowshape::S3_WORM_BUCKET, key);
  EXPECT_EQ(stored.body, "hello evidence");
  ASSERT_FALSE(stored.version_id.empty());
  EXPECT_EQ(outcome([&] {
              raw_s3->delete_object(rowshape::S3_WORM_BUCKET, key, stored.version_id);
            }),
            "aws:AccessDenied");

  // The flag does not move an object: the documents bucket has no Object
  // Lock, so the service refuses retention there.
  EXPECT_EQ(outcome([] {
              s3_put_bytes("alpha-corp", "", "DOC-0002", "x", "text/plain", {.worm = true});
            }),
            "unavailable:blob_unavailable");
}

}  // namespace
}  // namespace tby::cloudhold
