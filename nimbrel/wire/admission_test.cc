// What nimbrel refuses before a service sees a request, on the real
// services: signatures that leave host or the target unsigned, bodies past a
// service's cap, JSON nested past what DynamoDB allows, and control requests
// a web page could forge.
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nimbrel/control/control.h"
#include "nimbrel/core/api.h"
#include "nimbrel/store/db.h"
#include "nimbrel/wire/dispatch.h"
#include "nimbrel/wire/request_limits.h"
#include "platform/aws/sigv4.h"

namespace nimbrel {
namespace {

namespace aws = tby::platform::aws;

std::string amz_date_of(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

std::string amz_now() { return amz_date_of(std::time(nullptr)); }

// Signs `req` for `service` over exactly `signed_headers` (every header
// when empty), with the brisk credentials.
void sign(HttpRequest& req, const std::string& service, std::vector<std::string> signed_headers = {},
          const std::string& date = amz_now()) {
  req.set_header("Host", "127.0.0.1:4566");
  req.set_header("X-Amz-Date", date);
  if (service == "s3") req.set_header("x-amz-content-sha256", aws::sha256_hex(req.body));
  if (signed_headers.empty()) signed_headers = aws::default_signed_headers(req);
  const std::string scope = date.substr(0, 8) + "/us-east-1/" + service + "/aws4_request";
  const std::string creq = aws::canonical_request(req, signed_headers, aws::sha256_hex(req.body),
                                                  service != "s3");
  const std::string signature = aws::signature_hex(
      aws::signing_key("brisk", date.substr(0, 8), "us-east-1", service),
      aws::string_to_sign(date, scope, creq));
  std::string names;
  for (const std::string& h : signed_headers) names += (names.empty() ? "" : ";") + h;
  req.set_header("Authorization", "AWS4-HMAC-SHA256 Credential=brisk/" + scope +
                                      ", SignedHeaders=" + names + ", Signature=" + signature);
}

HttpRequest json_call(const std::string& target, std::string body) {
  HttpRequest req;
  req.headers = {{"Content-Type", "application/x-amz-json-1.0"}, {"X-Amz-Target", target}};
  req.body = std::move(body);
  return req;
}

class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_all_services(registry);
    for (const auto& entry : registry.all()) {
      if (entry->create_schema) db.transaction([&](Database& tx) { entry->create_schema(tx); });
    }
  }

  HttpResponse send(const HttpRequest& req, const std::string& peer = "127.0.0.1") {
    Outcome out = dispatcher.handle(req, Peer{peer, 0});
    return out.response;
  }
  static std::string code_of(const HttpResponse& r) {
    Value body = Value::parse(r.body, nullptr, false);
    if (body.is_object() && body.contains("__type")) {
      std::string type = body["__type"];
      return type.substr(type.find('#') + 1);
    }
    std::size_t at = r.body.find("<Code>");
    if (at == std::string::npos) return "(none)";
    return r.body.substr(at + 6, r.body.find("</Code>") - at - 6);
  }

  Database db{""};
  Context ctx{db};
  Registry registry;
  Dispatcher dispatcher{registry, ctx};
};

// ---- SigV4 as strict as AWS --------------------------------------------------------------

TEST_F(AdmissionTest, ASignatureMustCoverHostAndTheTarget) {
  struct Case {
    const char* name;
    std::string service;
    HttpRequest req;
    std::vector<std::string> signed_headers;
    int status;
    std::string code;
  };
  auto list_tables = json_call("DynamoDB_20120810.ListTables", "{}");
  auto list_topics = [] {
    HttpRequest r;
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = "Action=ListTopics&Version=2010-03-31";
    return r;
  }();
  auto get_bucket = [] {
    HttpRequest r;
    r.method = "GET";
    r.path = "/";
    return r;
  }();
  const std::vector<Case> cases = {
      {"JSON, everything signed", "dynamodb", list_tables, {}, 200, ""},
      {"JSON without host", "dynamodb", list_tables,
       {"content-type", "x-amz-date", "x-amz-target"}, 400, "IncompleteSignatureException"},
      {"JSON without the target", "dynamodb", list_tables, {"content-type", "host", "x-amz-date"},
       400, "IncompleteSignatureException"},
      {"JSON, host and target only", "dynamodb", list_tables, {"host", "x-amz-target"}, 200, ""},
      {"query without host", "sns", list_topics, {"content-type", "x-amz-date"}, 400,
       "IncompleteSignature"},
      {"query, host only", "sns", list_topics, {"host"}, 200, ""},
      {"S3 without host", "s3", get_bucket, {"x-amz-content-sha256", "x-amz-date"}, 403,
       "AccessDenied"},
      {"S3, everything signed", "s3", get_bucket, {}, 200, ""},
  };
  for (Case c : cases) {
    sign(c.req, c.service, c.signed_headers);
    HttpResponse r = send(c.req);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(code_of(r), c.code) << c.name;
    }
  }
  HttpRequest s3 = get_bucket;
  sign(s3, "s3", {"x-amz-content-sha256", "x-amz-date"});
  EXPECT_NE(send(s3).body.find("<HeadersNotSigned>host</HeadersNotSigned>"), std::string::npos);
}

// ---- the head before the body ----------------------------------------------------------------

TEST_F(AdmissionTest, TheHeadAloneSettlesRefusalsAndTheBodyCap) {
  struct Case {
    const char* name;
    HttpRequest head;  // body empty, as the server passes it
    bool refused;
    int status;
    std::string code;
  };
  auto declared = [](HttpRequest r, std::size_t length) {
    r.set_header("Content-Length", std::to_string(length));
    return r;
  };
  HttpRequest unsigned_put = declared(json_call("DynamoDB_20120810.PutItem", ""), 60 << 20);
  HttpRequest foreign_key = json_call("DynamoDB_20120810.PutItem", "");
  sign(foreign_key, "dynamodb");
  foreign_key.set_header("Authorization",
                         std::string(*foreign_key.header("Authorization")).replace(28, 5, "other"));
  HttpRequest big_batch = json_call("DynamoDB_20120810.BatchWriteItem", "");
  sign(big_batch, "dynamodb");
  HttpRequest big_kms = json_call("TrentService.Encrypt", "");
  sign(big_kms, "kms");
  HttpRequest control = declared(HttpRequest{}, 10);
  control.path = "/_nimbrel/reset";

  const std::vector<Case> cases = {
      {"unsigned, 60 MiB declared", unsigned_put, true, 400, "MissingAuthenticationTokenException"},
      {"a key nimbrel does not know", foreign_key, true, 400, "UnrecognizedClientException"},
      {"DynamoDB at its 16 MiB", declared(big_batch, 16 << 20), false, 0, ""},
      {"DynamoDB past its 16 MiB", declared(big_batch, (16 << 20) + 1), true, 413,
       "RequestEntityTooLarge"},
      {"KMS past its cap", declared(big_kms, wire::max_body_bytes("kms") + 1), true, 413,
       "RequestEntityTooLarge"},
  };
  for (const Case& c : cases) {
    HeadVerdict v = dispatcher.check_head(c.head, Peer{"127.0.0.1", 0});
    ASSERT_EQ(v.refusal.has_value(), c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(v.refusal->status, c.status) << c.name << ": " << v.refusal->body;
      EXPECT_EQ(code_of(*v.refusal), c.code) << c.name;
    }
  }
  EXPECT_EQ(dispatcher.check_head(big_batch, Peer{"127.0.0.1", 0}).max_body_bytes, 16u << 20);
  HeadVerdict control_verdict = dispatcher.check_head(control, Peer{"127.0.0.1", 0});
  EXPECT_FALSE(control_verdict.refusal.has_value());
  EXPECT_EQ(control_verdict.max_body_bytes, wire::kControlBodyBytes);
}

// What the server's head check hands on spares the handler a second look at
// the head, never the signature check, which needs the body.
TEST_F(AdmissionTest, AHeadCheckedByTheServerIsStillVerifiedWithItsBody) {
  struct Case {
    const char* name;
    std::string body_sent;  // the body that follows the signed head
    int status;
    std::string code;
  };
  const std::string body = R"({"TableName":"missing"})";
  const std::vector<Case> cases = {
      {"the body it was signed with", body, 400, "ResourceNotFoundException"},
      {"another body", R"({"TableName":"other"})", 400, "InvalidSignatureException"},
      {"no body", "", 400, "InvalidSignatureException"},
  };
  for (const Case& c : cases) {
    HttpRequest req = json_call("DynamoDB_20120810.DescribeTable", body);
    sign(req, "dynamodb");
    req.body.clear();
    HeadVerdict v = dispatcher.check_head(req, Peer{"127.0.0.1", 0});
    ASSERT_FALSE(v.refusal.has_value()) << c.name;
    ASSERT_TRUE(v.checked.has_value()) << c.name;
    req.body = c.body_sent;
    Outcome out = dispatcher.handle(req, Peer{"127.0.0.1", 0}, v.checked);
    EXPECT_EQ(out.response.status, c.status) << c.name << ": " << out.response.body;
    EXPECT_EQ(code_of(out.response), c.code) << c.name;
  }
}

// The clock is read again once the body is in: a head that was current when
// checked may have gone stale while its body came.
TEST_F(AdmissionTest, AHeadThatWentStaleWhileItsBodyCameIsRefused) {
  Dispatcher strict{registry, ctx, WireOptions{.max_clock_skew_s = 2}};
  HttpRequest req;
  HeadVerdict v;
  std::time_t signed_at = 0;
  // Signed two seconds back, the edge of the allowed skew; again if the
  // clock ticks between signing and the check.
  for (int attempt = 0; attempt < 5; ++attempt) {
    signed_at = std::time(nullptr) - 2;
    req = json_call("DynamoDB_20120810.ListTables", "{}");
    sign(req, "dynamodb", {}, amz_date_of(signed_at));
    v = strict.check_head(req, Peer{"127.0.0.1", 0});
    if (!v.refusal) break;
  }
  ASSERT_FALSE(v.refusal.has_value()) << v.refusal->body;
  while (std::time(nullptr) <= signed_at + 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Outcome out = strict.handle(req, Peer{"127.0.0.1", 0}, v.checked);
  EXPECT_EQ(out.response.status, 400) << out.response.body;
  EXPECT_EQ(code_of(out.response), "InvalidSignatureException");
  EXPECT_NE(out.response.body.find("Signature expired"), std::string::npos) << out.response.body;
}

// ---- JSON nesting --------------------------------------------------------------------------------

// An item attribute nested `levels` deep in maps, its innermost value a string.
std::string nested_item(int levels) {
  std::string open, close;
  for (int i = 1; i < levels; ++i) {
    open += R"({"M":{"n":)";
    close += "}}";
  }
  return R"({"TableName":"deep","Item":{"pk":{"S":"k"},"a":)" + open + R"({"S":"x"})" + close +
         "}}";
}

TEST_F(AdmissionTest, NestingPastDynamoDbsLimitIsRefusedWithoutACrash) {
  HttpRequest create = json_call(
      "DynamoDB_20120810.CreateTable",
      R"({"TableName":"deep","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
      R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}],)"
      R"("BillingMode":"PAY_PER_REQUEST"})");
  sign(create, "dynamodb");
  ASSERT_EQ(send(create).status, 200);

  struct Case {
    int levels;
    int status;
  };
  for (const Case& c : {Case{32, 200}, Case{33, 400}, Case{40, 400}, Case{50000, 400}}) {
    HttpRequest put = json_call("DynamoDB_20120810.PutItem", nested_item(c.levels));
    sign(put, "dynamodb");
    HttpResponse r = send(put);
    EXPECT_EQ(r.status, c.status) << c.levels << " levels: " << r.body.substr(0, 200);
    if (c.status == 400) {
      EXPECT_EQ(code_of(r), "ValidationException") << c.levels;
      EXPECT_NE(r.body.find("Nesting Levels have exceeded supported limits"), std::string::npos);
    }
  }
  // The refusals stored nothing: the item is still the one of 32 levels.
  HttpRequest get = json_call("DynamoDB_20120810.GetItem",
                              R"({"TableName":"deep","Key":{"pk":{"S":"k"}}})");
  sign(get, "dynamodb");
  HttpResponse stored = send(get);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(Value::parse(stored.body)["Item"], Value::parse(nested_item(32))["Item"]);

  // Arrays count as much as maps, and other JSON services refuse too.
  HttpRequest deep_kms = json_call("TrentService.Encrypt", std::string(100000, '[') +
                                                                std::string(100000, ']'));
  sign(deep_kms, "kms");
  HttpResponse kms = send(deep_kms);
  EXPECT_EQ(kms.status, 400);
  EXPECT_EQ(code_of(kms), "SerializationException");

  HttpRequest list = json_call("DynamoDB_20120810.ListTables", "{}");
  sign(list, "dynamodb");
  EXPECT_EQ(send(list).status, 200) << "nimbrel stopped serving";
}

TEST(JsonDepth, CountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool deeper;
  };
  const std::vector<Case> cases = {
      {"{}", 1, false},
      {"{}", 0, true},
      {R"({"a":[{}]})", 3, false},
      {R"({"a":[{}]})", 2, true},
      {R"({"a":"[[[[[[["})", 1, false},
      {R"({"a":"\"[[[["})", 1, false},
      {R"({"a":"\\"}, [[[)", 2, true},
      {"]]]]}}}}[", 1, false},
      {std::string(73, '['), wire::kMaxJsonDepth, true},
      {std::string(72, '['), wire::kMaxJsonDepth, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire::json_nests_deeper_than(c.text, c.limit), c.deeper) << c.text << " " << c.limit;
  }
}

// ---- the control endpoint ------------------------------------------------------------------------

TEST_F(AdmissionTest, TheControlEndpointRefusesWhatAWebPageCouldSend) {
  auto control = [](const std::string& method, const std::string& path, HeaderList headers) {
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    return req;
  };
  struct Case {
    const char* name;
    HttpRequest req;
    std::string peer;
    int status;
  };
  const std::vector<Case> cases = {
      {"with the header", control("GET", "/_nimbrel/health", {{kControlHeader, "1"}}), "::1", 200},
      {"cross-site simple POST",
       control("POST", "/_nimbrel/reset", {{"Content-Type", "text/plain"},
                                           {"Origin", "https://evil.example"}}),
       "127.0.0.1", 403},
      {"the header and an Origin",
       control("POST", "/_nimbrel/reset", {{kControlHeader, "1"}, {"Origin", "null"}}),
       "127.0.0.1", 403},
      {"preflight", control("OPTIONS", "/_nimbrel/faults",
                            {{"Origin", "https://evil.example"},
                             {"Access-Control-Request-Method", "POST"},
                             {"Access-Control-Request-Headers", "x-nimbrel-control"}}),
       "127.0.0.1", 403},
      {"no header", control("GET", "/_nimbrel/stats", {}), "127.0.0.1", 403},
      {"another value", control("GET", "/_nimbrel/stats", {{kControlHeader, "yes"}}), "127.0.0.1",
       403},
      {"the header, from afar", control("GET", "/_nimbrel/health", {{kControlHeader, "1"}}),
       "192.0.2.7", 403},
  };
  for (const Case& c : cases) {
    HttpResponse r = send(c.req, c.peer);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    for (const auto& [name, value] : r.headers) {
      EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << c.name << " answered a preflight";
    }
  }
}

}  // namespace
}  // namespace nimbrel
