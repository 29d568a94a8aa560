// The body readers and the reply writers of the handler over real sockets,
// through a probe handler that runs one reader and echoes what it got.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/porchlight/porchlight_handler.h"
#include "app/porchlight/porchlight_request.h"
#include "app/porchlight/porchlight_test_support.h"

namespace tby::porchlight {
namespace {

using testing::HttpReply;
using testing::parse_reply;
using testing::raw_exchange;
using testing::request;
using testing::TestServer;
using testing::TestServerOptions;

// "/json" echoes read_json_body; "/upload" answers the upload's size and
// first byte; "/nan" tries to send a non-finite payload; "/bytes" one with
// bytes. Failures go through reply_error and send_err, as in handle().
class Probe : public SpaHandler {
 public:
  using SpaHandler::SpaHandler;

 protected:
  bool handle_method(const std::string& method) override {
    try {
      std::string norm = normalize_request_path(split_target(path()).path);
      std::int64_t clen = check_content_length(norm);
      if (norm == "/json") {
        send_json(200, read_json_body(clen));
      } else if (norm.starts_with("/api/documents/")) {
        std::string bytes = read_upload_bytes(clen);
        send_json(200, Value({{"size", bytes.size()}, {"first", bytes.substr(0, 1)}}));
      } else if (norm == "/nan") {
        send_json(200, Value({{"x", std::nan("")}}));
      } else if (norm == "/bytes") {
        send_json(200, Value({{"x", Value::binary({1, 2})}}));
      } else {
        send_err(404, "not_found");
      }
    } catch (...) {
      HttpError e = reply_error(std::current_exception());
      send_err(e.status(), e.code(), e.message(), e.extra_headers());
    }
    return true;
  }
};

class BodyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer(TestServerOptions{
        .nimbrel = false, .handler = [](httpd::Connection& conn, const httpd::PeerAddress& peer) {
          Probe probe(conn, peer);
          probe.serve();
        }});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::uint16_t port() { return server_->port(); }
  static TestServer* server_;
};
TestServer* BodyTest::server_ = nullptr;

std::string post(std::string_view target, std::string_view declared, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}", target, declared, body);
}

// A POST declaring exactly the body's length.
std::string post(std::string_view target, std::string_view body) {
  return post(target, std::to_string(body.size()), body);
}

TEST_F(BodyTest, JsonBodies) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // the echo, or the error code
  };
  const std::vector<Case> cases = {
      {"object echoed in order", post("/json", R"({"b": 1, "a": 2})"), 200,
       R"({"b": 1, "a": 2})"},
      {"no length reads nothing", "POST /json HTTP/1.1\r\n\r\n", 200, "{}"},
      {"zero length", post("/json", "0", "ignored"), 200, "{}"},
      {"reads only the declared bytes", post("/json", "2", "{}xyz"), 200, "{}"},
      {"duplicate key keeps the last", post("/json", R"({"a": 1, "a": 2})"), 200,
       R"({"a": 2})"},
      {"array", post("/json", "[]"), 400, "invalid_json"},
      {"null", post("/json", "null"), 400, "invalid_json"},
      {"number", post("/json", "7"), 400, "invalid_json"},
      {"text", post("/json", R"("x")"), 400, "invalid_json"},
      {"not utf-8", post("/json", "{\"a\": \"\xff\"}"), 400, "invalid_json"},
      {"syntax error", post("/json", "{\"a\":"), 400, "invalid_json"},
      {"nan reaches the finite check", post("/json", R"({"a": NaN})"), 400,
       "invalid_json_number"},
      {"huge literal reaches the finite check", post("/json", R"({"a": 1e999})"), 400,
       "invalid_json_number"},
      {"nested infinity", post("/json", R"({"a": [{"b": -Infinity}]})"), 400,
       "invalid_json_number"},
      {"short body is refused whole", post("/json", "100", R"({"a": 1})"), 400, "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = parse_reply(raw_exchange(port(), c.request));
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_EQ(r.json()["code"], c.body);
    }
  }
}

TEST_F(BodyTest, Uploads) {
  const std::string doc = "/api/documents/DOC-0001/content";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string outcome;  // the size read, or the error code
  };
  const std::vector<Case> cases = {
      {"no length", fmt::format("PUT {} HTTP/1.1\r\n\r\n", doc), 400, "invalid_document"},
      {"empty", post(doc, "0", ""), 400, "invalid_document"},
      {"short body", post(doc, "10", "abc"), 400, "invalid_document"},
      {"small", post(doc, "hello"), 200, "5"},
      {"at the limit", post(doc, std::to_string(kUploadMax), std::string(kUploadMax, 'z')), 200,
       std::to_string(kUploadMax)},
      {"one above is drained and refused",
       post(doc, std::to_string(kUploadMax + 1), std::string(kUploadMax + 1, 'z')), 400,
       "document_too_large"},
      {"declared at the pre-read cap, sent short",
       post(doc, std::to_string(kUploadPreReadCap), std::string(1000, 'z')), 400,
       "document_too_large"},
      {"above the pre-read cap is refused unread", post(doc, std::to_string(kUploadPreReadCap + 1), ""),
       413, "payload_too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = parse_reply(raw_exchange(port(), c.request, true, std::chrono::seconds(30)));
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 400);
    if (c.status == 200) {
      EXPECT_EQ(r.json()["size"].dump(), c.outcome);
      EXPECT_EQ(r.json()["first"], c.name == std::string("small") ? "h" : "z");
    } else {
      EXPECT_EQ(r.json()["code"], c.outcome);
    }
  }
}

TEST_F(BodyTest, UnencodableReplyIsOneCleanServerError) {
  for (const char* target : {"/nan", "/bytes"}) {
    SCOPED_TRACE(target);
    std::string raw = raw_exchange(port(), fmt::format("GET {} HTTP/1.1\r\n\r\n", target));
    HttpReply r = parse_reply(raw);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["code"], "internal_error");
    // Nothing of the refused reply went out before the error.
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos);
    EXPECT_EQ(raw.find("200"), std::string::npos);
  }
}

TEST_F(BodyTest, ErrorBodyWithAMessageScrubsTheDetail) {
  // The facility's message (quoting the request line) becomes the detail,
  // scrubbed of the secret it quotes.
  HttpReply r = parse_reply(raw_exchange(port(), "GET /a?password=hunter2secret b HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(r.status, 400);
  Value body = r.json();
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "error", "code", "status", "detail"}));
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["code"], "invalid_request");
  const std::string detail = body["detail"].get<std::string>();
  EXPECT_NE(detail.find("/a?password="), std::string::npos) << detail;
  EXPECT_EQ(detail.find("hunter2secret"), std::string::npos) << detail;
}

}  // namespace
}  // namespace tby::porchlight
