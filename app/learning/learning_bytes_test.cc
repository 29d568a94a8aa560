#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "app/learning/learning.h"
#include "app/rowshape/rowshape.h"
#include "tests/support/outcome.h"

namespace tby::learning {
namespace {

using tby::testing::outcome;
using cloudhold::testing_support::server_fault;
using cloudhold::testing_support::StoreTest;
using tby::testing::unordered;

constexpr const char* kCorp = "alpha-corp";
// printf '%s' 'hello evidence' | sha256sum
constexpr const char* kHelloDigest =
    "9af4c73b2a919f220f4b008e466b52808a1987122d95ff0f2dde00968e36e844";

// A document without bytes, in the record form of the documents table.
Value blank_document(const std::string& id, const std::string& created_at) {
  return Value{{"document_id", id},
               {"child_id", "CHD-0001"},
               {"name", "Physical exam"},
               {"kind", "physical_exam"},
               {"visibility", "staff"},
               {"tagged_child_ids", Value::array()},
               {"s3_key", ""},
               {"content_ref", ""},
               {"content_type", ""},
               {"has_bytes", false},
               {"sha256", ""},
               {"size_bytes", 0},
               {"created_at", created_at},
               {"updated_at", created_at}};
}

class LearningBytesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cloudhold::put_item("documents", kCorp, "DOC-0001",
                        blank_document("DOC-0001", "2026-01-05T09:00:00.000000Z"));
    // The replies must not lean on an order of attributes DynamoDB does not keep.
    tby::testing::scramble_replies(nimbrel);
  }

  Value audit_entries() {
    Value out = Value::array();
    for (const Value& row : cloudhold::query_corp("audit_logs", kCorp)) out.push_back(row);
    return out;
  }
};

TEST_F(LearningBytesTest, UploadSetsTheByteFieldsWithOneAuditEntry) {
  Value doc =
      upload_document_bytes(kCorp, "DOC-0001", "hello evidence", "text/plain", "", "", "director");
  const std::string key = "alpha-corp/DOC-0001/9af4c73b2a919f22.bin";
  EXPECT_FALSE(doc.contains("corp_id"));
  EXPECT_FALSE(doc.contains("sk"));
  EXPECT_EQ(doc["document_id"], "DOC-0001");
  EXPECT_EQ(doc["s3_key"], key);
  EXPECT_EQ(doc["content_ref"], "s3://tby-docs/" + key);
  EXPECT_EQ(doc["content_type"], "text/plain");
  EXPECT_EQ(doc["has_bytes"], true);
  EXPECT_EQ(doc["sha256"], kHelloDigest);
  EXPECT_EQ(doc["size_bytes"], 14);
  EXPECT_EQ(doc["created_at"], "2026-01-05T09:00:00.000000Z");
  EXPECT_GT(doc["updated_at"].get<std::string>(), doc["created_at"].get<std::string>());

  // The reply has the record's fields in their declared order; the row
  // really holds what was returned (in whatever order the service keeps).
  std::vector<std::string> fields;
  for (const auto& [name, value] : doc.items()) fields.push_back(name);
  EXPECT_EQ(fields, (std::vector<std::string>{"document_id", "child_id", "name", "kind",
                                              "visibility", "tagged_child_ids", "s3_key",
                                              "content_ref", "content_type", "has_bytes", "sha256",
                                              "size_bytes", "created_at", "updated_at"}));
  Value row = raw_row("documents", kCorp, "DOC-0001");
  row.erase("corp_id");
  row.erase("sk");
  EXPECT_EQ(unordered(row), unordered(doc));
  const auto obj = raw_s3->get_object(rowshape::S3_BUCKET, key);
  EXPECT_EQ(obj.body, "hello evidence");
  EXPECT_EQ(obj.content_type, "text/plain");

  Value audit = audit_entries();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["entity_type"], "document");
  EXPECT_EQ(audit[0]["entity_id"], "DOC-0001");
  EXPECT_EQ(audit[0]["action"], "document_bytes_uploaded");
  EXPECT_EQ(audit[0]["actor_role"], "director");
  EXPECT_NE(audit[0]["details"].get<std::string>().find(kHelloDigest), std::string::npos);
}

TEST_F(LearningBytesTest, DownloadReturnsTheBytesAndTheirType) {
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  upload_document_bytes(kCorp, "DOC-0001", png, "image/png", "", "", "teacher");
  Value got = download_document_bytes(kCorp, "DOC-0001", "viewer", "", "");
  EXPECT_EQ(got["data"].get<std::string>(), png);
  EXPECT_EQ(got["content_type"], "image/png");
  EXPECT_EQ(got["name"], "Physical exam");

  // A later upload replaces what the record points at.
  upload_document_bytes(kCorp, "DOC-0001", "second", "text/plain", "", "", "teacher");
  got = download_document_bytes(kCorp, "DOC-0001", "owner", "", "");
  EXPECT_EQ(got["data"], "second");
}

TEST_F(LearningBytesTest, StoredObjectFaultsAnswerTheirCodes) {
  Value doc =
      upload_document_bytes(kCorp, "DOC-0001", "hello evidence", "text/plain", "", "", "owner");
  const std::string key = doc["s3_key"];

  raw_s3->put_object(rowshape::S3_BUCKET, key, "tampered bytes");
  EXPECT_EQ(outcome([&] { download_document_bytes(kCorp, "DOC-0001", "owner", "", ""); }),
            "runtime:doc_bytes_corrupt");

  raw_s3->delete_object(rowshape::S3_BUCKET, key);
  EXPECT_EQ(outcome([&] { download_document_bytes(kCorp, "DOC-0001", "owner", "", ""); }),
            "runtime:doc_bytes_missing");

  nimbrel.add_fault(server_fault("s3", "GetObject"));
  EXPECT_EQ(outcome([&] { download_document_bytes(kCorp, "DOC-0001", "owner", "", ""); }),
            "unavailable:blob_unavailable");
}

TEST_F(LearningBytesTest, RefusalsCarryTheirCodes) {
  cloudhold::put_item("documents", kCorp, "DOC-0002",
                      blank_document("DOC-0002", "2026-01-05T09:00:00.000000Z"));
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* code;
  };
  const Case cases[] = {
      {"download of a missing document",
       [] { download_document_bytes(kCorp, "DOC-0404", "owner", "", ""); },
       "not_found:document_not_found"},
      {"upload to a missing document",
       [] { upload_document_bytes(kCorp, "DOC-0404", "x", "text/plain", "", "", "owner"); },
       "not_found:document_not_found"},
      {"download of a document that never got bytes",
       [] { download_document_bytes(kCorp, "DOC-0002", "owner", "", ""); },
       "not_found:doc_bytes_not_uploaded"},
      {"another corp's document",
       [] { download_document_bytes("beta-corp", "DOC-0001", "owner", "", ""); },
       "not_found:document_not_found"},
      {"a stamp before the document existed",
       [] { download_document_bytes(kCorp, "DOC-0001", "owner", "2025-12-31T00:00:00Z", ""); },
       "not_found:document_not_found"},
      {"a known-at stamp before the document existed",
       [] {
         upload_document_bytes(kCorp, "DOC-0001", "x", "text/plain", "", "2025-12-31T00:00:00Z",
                               "owner");
       },
       "not_found:document_not_found"},
      {"an unreadable stamp",
       [] { download_document_bytes(kCorp, "DOC-0001", "owner", "yesterday", ""); },
       "value:invalid_as_of"},
      {"an unlisted corp",
       [] { download_document_bytes("nope-corp", "DOC-0001", "owner", "", ""); },
       "permission:missing_corp"},
      {"no role", [] { upload_document_bytes(kCorp, "DOC-0001", "x", "text/plain", "", "", ""); },
       "permission:missing_role"},
      {"an unknown role", [] { download_document_bytes(kCorp, "DOC-0001", "Owner", "", ""); },
       "permission:invalid_role"},
      {"a content type with a line break",
       [] {
         upload_document_bytes(kCorp, "DOC-0001", "x", "text/plain\r\nX-A: b", "", "", "owner");
       },
       "value:invalid_document"},
      {"a viewer uploading",
       [] { upload_document_bytes(kCorp, "DOC-0001", "x", "text/plain", "", "", "viewer"); },
       "permission:insufficient_role"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.call), c.code) << c.name;

  // Nothing was written by the refused uploads.
  EXPECT_EQ(raw_row("documents", kCorp, "DOC-0001")["has_bytes"], false);
  EXPECT_TRUE(audit_entries().empty());
}

TEST_F(LearningBytesTest, FailedCommitLeavesTheDocumentAsItWas) {
  TBY_NIMBREL_ONLY();
  nimbrel.add_fault(server_fault("dynamodb", "TransactWriteItems"));
  EXPECT_EQ(outcome([&] {
              upload_document_bytes(kCorp, "DOC-0001", "hello evidence", "text/plain", "", "",
                                    "owner");
            }),
            "unavailable:sim_unavailable");
  nimbrel.clear_faults();
  EXPECT_EQ(raw_row("documents", kCorp, "DOC-0001")["has_bytes"], false);
  EXPECT_TRUE(audit_entries().empty());
  // The object uploaded ahead of the tables was taken back.
  EXPECT_EQ(outcome([&] {
              raw_s3->get_object(rowshape::S3_BUCKET, "alpha-corp/DOC-0001/9af4c73b2a919f22.bin");
            }),
            "aws:NoSuchKey");
}

TEST_F(LearningBytesTest, AnErasedChildsDocumentTakesNoBytes) {
  raw_put("children", {{"corp_id", kCorp},
                       {"sk", "CHD-0001"},
                       {"child_id", "CHD-0001"},
                       {"erasure_status", "crypto_shredded"}});
  EXPECT_EQ(outcome([&] {
              upload_document_bytes(kCorp, "DOC-0001", "hello evidence", "text/plain", "", "",
                                    "owner");
            }),
            "value:child_erased");
  EXPECT_EQ(raw_row("documents", kCorp, "DOC-0001")["has_bytes"], false);
  EXPECT_TRUE(audit_entries().empty());
  EXPECT_EQ(outcome([&] {
              raw_s3->get_object(rowshape::S3_BUCKET, "alpha-corp/DOC-0001/9af4c73b2a919f22.bin");
            }),
            "aws:NoSuchKey");
}

TEST_F(LearningBytesTest, ReplacedBytesLeaveNoOlderObject) {
  const std::string first =
      upload_document_bytes(kCorp, "DOC-0001", "first", "text/plain", "", "", "owner")["s3_key"];
  const std::string second =
      upload_document_bytes(kCorp, "DOC-0001", "second", "text/plain", "", "", "owner")["s3_key"];
  ASSERT_NE(first, second);
  EXPECT_EQ(outcome([&] { raw_s3->get_object(rowshape::S3_BUCKET, first); }), "aws:NoSuchKey");
  EXPECT_EQ(raw_s3->get_object(rowshape::S3_BUCKET, second).body, "second");

  // The same bytes again keep their key and their object.
  EXPECT_EQ(
      upload_document_bytes(kCorp, "DOC-0001", "second", "text/plain", "", "", "owner")["s3_key"],
      second);
  EXPECT_EQ(raw_s3->get_object(rowshape::S3_BUCKET, second).body, "second");
  EXPECT_EQ(audit_entries().size(), 3u);
}

TEST_F(LearningBytesTest, AFailedRemovalOfTheOlderObjectIsLoggedAndTheUploadStands) {
  TBY_NIMBREL_ONLY();
  const std::string first =
      upload_document_bytes(kCorp, "DOC-0001", "first", "text/plain", "", "", "owner")["s3_key"];
  std::vector<std::string> warnings;
  cloudhold::detail::set_log_sink(
      [&](cloudhold::detail::LogLevel, std::string_view line) { warnings.emplace_back(line); });
  nimbrel.add_fault(server_fault("s3", "DeleteObject"));
  const Value doc =
      upload_document_bytes(kCorp, "DOC-0001", "second", "text/plain", "", "", "owner");
  nimbrel.clear_faults();
  EXPECT_EQ(raw_row("documents", kCorp, "DOC-0001")["s3_key"], doc["s3_key"]);
  EXPECT_EQ(raw_s3->get_object(rowshape::S3_BUCKET, first).body, "first") << "left behind";
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("s3 replace cleanup failed"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace tby::learning
