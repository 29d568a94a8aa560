// The document-bytes routes end to end: HTTP in, the learning module, the
// store's document objects in nimbrel, bytes out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "app/porchlight/porchlight_rate.h"
#include "app/porchlight/porchlight_test_support.h"
#include "app/rowshape/rowshape.h"

namespace tby::porchlight {
namespace {

using cloudhold::testing_support::served_calls;
using cloudhold::testing_support::StoreTest;
using testing::as;
using testing::error_code;
using testing::header_or;
using testing::Headers;
using testing::HttpReply;
using testing::request;
using testing::TestServer;

constexpr const char* kCorp = testing::kTestCorp;
constexpr const char* kContent = "/api/documents/DOC-0001/content";
// printf '%s' 'hello evidence' | sha256sum
constexpr const char* kHelloDigest =
    "9af4c73b2a919f220f4b008e466b52808a1987122d95ff0f2dde00968e36e844";

Value document_row(const std::string& id) {
  return Value{{"document_id", id},
               {"child_id", "CHD-0001"},
               {"name", "Immunization card"},
               {"kind", "immunization"},
               {"visibility", "guardian"},
               {"tagged_child_ids", Value::array({"CHD-0001"})},
               {"s3_key", ""},
               {"content_ref", ""},
               {"content_type", ""},
               {"has_bytes", false},
               {"sha256", ""},
               {"size_bytes", 0},
               {"created_at", "2026-02-01T08:00:00.000000Z"},
               {"updated_at", "2026-02-01T08:00:00.000000Z"}};
}

class DocumentRoutesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    detail::reset_rate_state();
    cloudhold::put_item("documents", kCorp, "DOC-0001", document_row("DOC-0001"));
    server = std::make_unique<TestServer>();
  }
  void TearDown() override {
    server.reset();
    StoreTest::TearDown();
  }

  HttpReply send(std::string_view method, std::string_view target, const Headers& headers,
                 std::string_view body = {}) {
    return request(server->port(), method, target, headers, body);
  }

  std::unique_ptr<TestServer> server;
};

TEST_F(DocumentRoutesTest, UploadThenDownloadKeepsBytesAndType) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18);
  HttpReply up = send("PUT", kContent, as("teacher", {{"Content-Type", "  image/png "}}), png);
  ASSERT_EQ(up.status, 200) << up.body;  // bytes stored, still never 201
  Value doc = up.json();
  EXPECT_EQ(doc["document_id"], "DOC-0001");
  EXPECT_EQ(doc["content_type"], "image/png");
  EXPECT_EQ(doc["has_bytes"], true);
  EXPECT_EQ(doc["size_bytes"], 18);
  EXPECT_FALSE(doc.contains("corp_id"));
  EXPECT_FALSE(doc.contains("sk"));
  EXPECT_EQ(raw_row("documents", kCorp, "DOC-0001")["sha256"], doc["sha256"]);

  HttpReply down = send("GET", kContent, as("viewer"));
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(down.body, png);
  EXPECT_EQ(header_or(down, "Content-Type"), "image/png");
  EXPECT_EQ(*down.header("Content-Length"), "18");
}

TEST_F(DocumentRoutesTest, ActiveContentDownloadsAsAnAttachmentOfItsStoredType) {
  struct Case {
    const char* name;       // the document's name
    const char* type;       // stored as uploaded
    const char* disposition;
  };
  const Case cases[] = {
      {"report.html", "text/html", R"(attachment; filename="report.html")"},
      {"run.js", "application/javascript", R"(attachment; filename="run.js")"},
      {"logo.svg", "image/svg+xml", R"(attachment; filename="logo.svg")"},
      {"a\"b\\c/d.txt", "text/plain",
       R"(attachment; filename="a_b_c_d.txt"; filename*=UTF-8''a%22b%5Cc%2Fd.txt)"},
      {"line\r\nSet-Cookie: x", "text/plain",
       R"(attachment; filename="line__Set-Cookie: x"; filename*=UTF-8''lineSet-Cookie%3A%20x)"},
      {"Zoë's card.pdf", "application/pdf",
       R"(attachment; filename="Zo_'s card.pdf"; filename*=UTF-8''Zo%C3%AB%27s%20card.pdf)"},
      {"", "text/html", "attachment"},
  };
  for (const Case& c : cases) {
    Value row = document_row("DOC-0009");
    row["name"] = c.name;
    cloudhold::put_item("documents", kCorp, "DOC-0009", row);
    const std::string target = "/api/documents/DOC-0009/content";
    ASSERT_EQ(send("PUT", target, as("owner", {{"Content-Type", c.type}}), "<b>x</b>").status, 200)
        << c.name;
    HttpReply down = send("GET", target, as("owner"));
    ASSERT_EQ(down.status, 200) << c.name;
    EXPECT_EQ(header_or(down, "Content-Type"), c.type) << c.name;
    EXPECT_EQ(header_or(down, "Content-Disposition"), c.disposition) << c.name;
    EXPECT_EQ(header_or(down, "X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(header_or(down, "Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(header_or(down, "Cache-Control"), "no-store");
  }
}

TEST_F(DocumentRoutesTest, ATypeWithControlCharactersIsRefusedAndNothingIsStored) {
  const auto objects_before = served_calls(nimbrel, "s3", "PutObject");
  for (const char* type : {"text/plain\x01", "text/\x7fhtml", "text/plain;\tcharset=x",
                           "image/png\rX-Injected: 1"}) {
    HttpReply up = send("PUT", kContent, as("owner", {{"Content-Type", type}}), "bytes");
    EXPECT_EQ(up.status, 400) << up.body;
    EXPECT_EQ(error_code(up), "invalid_document");
  }
  EXPECT_EQ(served_calls(nimbrel, "s3", "PutObject"), objects_before);
  EXPECT_EQ(raw_row("documents", kCorp, "DOC-0001")["has_bytes"], false);
  EXPECT_EQ(send("PUT", kContent, as("owner", {{"Content-Type", "text/plain"}}), "ok").status, 200);
}

TEST_F(DocumentRoutesTest, UploadWithoutContentTypeIsOctetStream) {
  HttpReply up = send("PUT", kContent, as("owner"), "hello evidence");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json()["content_type"], "application/octet-stream");
  EXPECT_EQ(up.json()["sha256"], kHelloDigest);
  HttpReply down = send("GET", kContent, as("owner"));
  EXPECT_EQ(down.body, "hello evidence");
  EXPECT_EQ(header_or(down, "Content-Type"), "application/octet-stream");
}

TEST_F(DocumentRoutesTest, ObjectWithoutTypeDownloadsAsOctetStream) {
  Value row = document_row("DOC-0002");
  row["s3_key"] = "alpha-corp/DOC-0002/9af4c73b2a919f22.bin";
  row["has_bytes"] = true;
  row["sha256"] = kHelloDigest;
  cloudhold::put_item("documents", kCorp, "DOC-0002", row);
  raw_s3->put_object(rowshape::S3_BUCKET, row["s3_key"].get<std::string>(), "hello evidence");
  HttpReply down = send("GET", "/api/documents/DOC-0002/content", as("owner"));
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, "hello evidence");
  EXPECT_EQ(header_or(down, "Content-Type"), "application/octet-stream");
}

TEST_F(DocumentRoutesTest, RefusalsInTheirOrder) {
  cloudhold::put_item("documents", kCorp, "DOC-0003", document_row("DOC-0003"));
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    Headers headers;
    std::string body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"upload to a missing document, body never read", "PUT", "/api/documents/DOC-0404/content",
       as("owner", {{"Content-Length", "100"}}), "short", 404, "document_not_found"},
      {"empty upload", "PUT", kContent, as("owner"), "", 400, "invalid_document"},
      {"upload cut short by the client", "PUT", kContent,
       as("owner", {{"Content-Length", "100"}}), "short", 400, "invalid_document"},
      {"bad stamp before the look-up", "PUT", "/api/documents/DOC-0404/content?as_of=soon",
       as("owner"), "x", 400, "invalid_as_of"},
      {"bad stamp on a download", "GET", std::string(kContent) + "?as_known_at=soon", as("owner"),
       "", 400, "invalid_as_of"},
      {"download of a missing document", "GET", "/api/documents/DOC-0404/content", as("owner"), "",
       404, "document_not_found"},
      {"download before any upload", "GET", "/api/documents/DOC-0003/content", as("owner"), "",
       404, "doc_bytes_not_uploaded"},
      {"viewer may not upload", "PUT", kContent, as("viewer"), "x", 403, "insufficient_role"},
      {"HEAD is not a route", "HEAD", kContent, as("owner"), "", 405, ""},
  };
  for (const Case& c : cases) {
    HttpReply r = send(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (*c.code) {
      EXPECT_EQ(error_code(r), c.code) << c.name;
    }
  }
  EXPECT_EQ(raw_row("documents", kCorp, "DOC-0001")["has_bytes"], false);
}

TEST_F(DocumentRoutesTest, DamagedObjectsAnswer502) {
  HttpReply up = send("PUT", kContent, as("owner", {{"Content-Type", "text/plain"}}),
                      "hello evidence");
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string key = up.json()["s3_key"];

  raw_s3->put_object(rowshape::S3_BUCKET, key, "hello evidencf", {.content_type = "text/plain"});
  HttpReply corrupt = send("GET", kContent, as("owner"));
  EXPECT_EQ(corrupt.status, 502);
  EXPECT_EQ(error_code(corrupt), "doc_bytes_corrupt");

  raw_s3->delete_object(rowshape::S3_BUCKET, key);
  HttpReply missing = send("GET", kContent, as("owner"));
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(error_code(missing), "doc_bytes_missing");

  nimbrel.add_fault(cloudhold::testing_support::server_fault("s3", "GetObject"));
  HttpReply down = send("GET", kContent, as("owner"));
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(error_code(down), "blob_unavailable");
}

}  // namespace
}  // namespace tby::porchlight
