#include "platform/aws/sigv4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/value/value.h"

namespace tby::platform::aws {
namespace {

namespace fs = std::filesystem;

const fs::path kSuiteDir = fs::path(TBY_SOURCE_DIR) / "platform" / "aws" / "testdata" / "sigv4";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// request.txt: request line, headers (a line starting with a blank continues
// the previous value), a blank line, the body.
HttpRequest parse_request_file(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  size_t body_at = std::string::npos;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end + 1;
    if (line.empty() && !lines.empty()) {
      body_at = pos;
      break;
    }
    if (line.empty() && end == text.size()) break;
    lines.push_back(line);
  }
  HttpRequest req;
  const std::string& first = lines.at(0);
  size_t sp = first.find(' ');
  size_t last_sp = first.rfind(' ');
  req.method = first.substr(0, sp);
  std::string target = first.substr(sp + 1, last_sp - sp - 1);
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  req.query = q == std::string::npos ? "" : target.substr(q + 1);
  req.headers.clear();
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line[0] == ' ' || line[0] == '\t') {
      size_t start = line.find_first_not_of(" \t");
      req.headers.back().second += " " + line.substr(start);
      continue;
    }
    size_t colon = line.find(':');
    req.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  req.body = body_at == std::string::npos || body_at > text.size() ? "" : text.substr(body_at);
  return req;
}

// "2015-08-30T12:36:00Z" -> "20150830T123600Z"
std::string amz_date_of(const std::string& iso) {
  std::string out;
  for (char c : iso) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

std::vector<std::string> suite_cases() {
  std::vector<std::string> names;
  if (!fs::is_directory(kSuiteDir)) return names;
  for (const auto& entry : fs::directory_iterator(kSuiteDir)) {
    if (entry.is_directory() && fs::exists(entry.path() / "request.txt")) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SigningSuiteFolder, HoldsCases) {
  ASSERT_TRUE(fs::is_directory(kSuiteDir)) << kSuiteDir;
  EXPECT_FALSE(suite_cases().empty());
}

class SigningSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(SigningSuite, HeaderFormMatchesByteForByte) {
  fs::path dir = kSuiteDir / GetParam();
  HttpRequest req = parse_request_file(read_text(dir / "request.txt"));
  Value ctx = Value::parse(read_text(dir / "context.json"));
  Credentials creds{ctx["credentials"]["access_key_id"], ctx["credentials"]["secret_access_key"],
                    ctx["credentials"].value("token", "")};
  // The "header after" cases add the token once the request is signed.
  bool omit_token = ctx.value("omit_session_token", false);
  std::string token = creds.session_token;
  if (omit_token) creds.session_token.clear();
  SigningInput in{ctx["region"], ctx["service"], amz_date_of(ctx["timestamp"]),
                  ctx.value("normalize", true), ctx.value("sign_body", false)};
  SigningResult r = sign_request(req, creds, in);

  EXPECT_EQ(r.canonical_request, read_text(dir / "header-canonical-request.txt"));
  EXPECT_EQ(r.string_to_sign, read_text(dir / "header-string-to-sign.txt"));
  EXPECT_EQ(r.signature, read_text(dir / "header-signature.txt"));

  // What the signer produced, the verifier accepts (it normalises paths for
  // every service but S3, so only normalised cases apply).
  if (in.normalize_path) {
    if (omit_token) req.set_header("X-Amz-Security-Token", token);
    auto lookup = [&](std::string_view ak) -> std::optional<std::string> {
      if (ak == creds.access_key_id) return creds.secret_access_key;
      return std::nullopt;
    };
    EXPECT_EQ(verify_request(req, lookup), VerifyResult::kOk);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SigningSuite, ::testing::ValuesIn(suite_cases()),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

TEST(UriEncode, Table) {
  struct Case {
    std::string in;
    bool keep_slash;
    std::string out;
  } cases[] = {
      {"abcXYZ019-_.~", false, "abcXYZ019-_.~"},
      {"a b+c", false, "a%20b%2Bc"},
      {"a/b", false, "a%2Fb"},
      {"a/b c", true, "a/b%20c"},
      {"\xE1\x88\xB4", false, "%E1%88%B4"},
      {"%", false, "%25"},
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(uri_encode(c.in, c.keep_slash), c.out) << c.in;
}

TEST(ParseAuthorization, ReadsEveryPart) {
  auto p = parse_authorization(
      "AWS4-HMAC-SHA256 Credential=AKID/20150830/eu-west-1/dynamodb/aws4_request, "
      "SignedHeaders=host;x-amz-date,Signature="
      "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->access_key_id, "AKID");
  EXPECT_EQ(p->date, "20150830");
  EXPECT_EQ(p->region, "eu-west-1");
  EXPECT_EQ(p->service, "dynamodb");
  EXPECT_EQ(p->signed_headers, (std::vector<std::string>{"host", "x-amz-date"}));
  EXPECT_EQ(p->signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(ParseAuthorization, RefusesOtherShapes) {
  const std::string sig = "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31";
  const std::string cred = "Credential=AKID/20150830/us-east-1/s3/aws4_request";
  const std::string hdrs = "SignedHeaders=host";
  struct Case {
    std::string name, header;
  } cases[] = {
      {"empty", ""},
      {"other scheme", "Bearer abc"},
      {"no space after algorithm", "AWS4-HMAC-SHA256" + cred + "," + hdrs + "," + sig},
      {"missing signature", "AWS4-HMAC-SHA256 " + cred + ", " + hdrs},
      {"missing credential", "AWS4-HMAC-SHA256 " + hdrs + ", " + sig},
      {"short scope", "AWS4-HMAC-SHA256 Credential=AKID/20150830/us-east-1/s3, " + hdrs + ", " + sig},
      {"long scope", "AWS4-HMAC-SHA256 Credential=AKID/20150830/us-east-1/s3/aws4_request/x, " +
                         hdrs + ", " + sig},
      {"bad terminator",
       "AWS4-HMAC-SHA256 Credential=AKID/20150830/us-east-1/s3/aws5_request, " + hdrs + ", " + sig},
      {"bad date", "AWS4-HMAC-SHA256 Credential=AKID/2015083/us-east-1/s3/aws4_request, " + hdrs +
                       ", " + sig},
      {"upper-case header name", "AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=Host, " + sig},
      {"empty header name", "AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host;;x, " + sig},
      {"trailing separator", "AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host;, " + sig},
      {"short signature", "AWS4-HMAC-SHA256 " + cred + ", " + hdrs + ", Signature=abc"},
      {"upper-case hex",
       "AWS4-HMAC-SHA256 " + cred + ", " + hdrs +
           ", Signature=5FA00FA31553B73EBF1942676E86291E8372FF2A2260956D9B8AAE1D763FBF31"},
      {"unknown part", "AWS4-HMAC-SHA256 " + cred + ", " + hdrs + ", " + sig + ", Extra=1"},
      {"repeated part", "AWS4-HMAC-SHA256 " + cred + ", " + cred + ", " + hdrs + ", " + sig},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_authorization(c.header)) << c.name;
}

const Credentials kCreds{"brisk", "brisk-secret", ""};

std::optional<std::string> lookup(std::string_view ak) {
  if (ak == "brisk") return std::string("brisk-secret");
  if (ak == "other") return std::string("other-secret");
  return std::nullopt;
}

HttpRequest json_request() {
  HttpRequest req;
  req.method = "POST";
  req.path = "/";
  req.headers = {{"Host", "127.0.0.1:13160"},
                 {"Content-Type", "application/x-amz-json-1.0"},
                 {"X-Amz-Target", "DynamoDB_20120810.GetItem"}};
  req.body = R"({"TableName":"t","Key":{"pk":{"S":"a"}}})";
  return req;
}

HttpRequest s3_request(bool unsigned_payload) {
  HttpRequest req;
  req.method = "PUT";
  req.path = "/bucket/a%20b/../c";
  req.query = "versionId=v1";
  req.headers = {{"Host", "127.0.0.1:13161"}, {"Content-Type", "text/plain"}};
  if (unsigned_payload) req.headers.emplace_back("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
  req.body = "hello";
  return req;
}

struct VerifyCase {
  std::string name;
  std::function<HttpRequest()> make;
  SigningInput input;
  Credentials creds;
  std::function<void(HttpRequest&)> alter;  // applied after signing
  VerifyResult expected;
};

const SigningInput kDynamo{"us-east-1", "dynamodb", "20261221T043600Z", true, false};
const SigningInput kS3{"us-east-1", "s3", "20261221T043600Z", false, true};

std::string replace_in(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(VerifyRequest, Table) {
  auto none = [](HttpRequest&) {};
  std::vector<VerifyCase> cases = {
      {"as signed", json_request, kDynamo, kCreds, none, VerifyResult::kOk},
      {"second key", json_request, kDynamo, {"other", "other-secret", ""}, none,
       VerifyResult::kOk},
      {"unsigned header added", json_request, kDynamo, kCreds,
       [](HttpRequest& r) { r.headers.emplace_back("User-Agent", "curl"); }, VerifyResult::kOk},
      {"header name case changed", json_request, kDynamo, kCreds,
       [](HttpRequest& r) {
         auto v = std::string(*r.header("x-amz-target"));
         r.set_header("x-amz-target", v);
       },
       VerifyResult::kOk},
      {"session token", json_request, kDynamo, {"brisk", "brisk-secret", "tok"}, none,
       VerifyResult::kOk},
      {"altered body", json_request, kDynamo, kCreds, [](HttpRequest& r) { r.body += " "; },
       VerifyResult::kMismatch},
      {"altered signed header", json_request, kDynamo, kCreds,
       [](HttpRequest& r) { r.set_header("X-Amz-Target", "DynamoDB_20120810.PutItem"); },
       VerifyResult::kMismatch},
      {"signed header removed", json_request, kDynamo, kCreds,
       [](HttpRequest& r) { std::erase_if(r.headers, [](auto& h) { return h.first == "Content-Type"; }); },
       VerifyResult::kMismatch},
      {"altered token", json_request, kDynamo, {"brisk", "brisk-secret", "tok"},
       [](HttpRequest& r) { r.set_header("X-Amz-Security-Token", "tok2"); },
       VerifyResult::kMismatch},
      {"altered path", json_request, kDynamo, kCreds, [](HttpRequest& r) { r.path = "/x"; },
       VerifyResult::kMismatch},
      {"altered date", json_request, kDynamo, kCreds,
       [](HttpRequest& r) { r.set_header("X-Amz-Date", "20261221T043601Z"); },
       VerifyResult::kMismatch},
      {"wrong secret", json_request, kDynamo, {"brisk", "not-the-secret", ""}, none,
       VerifyResult::kMismatch},
      {"unknown key", json_request, kDynamo, {"nobody", "brisk-secret", ""}, none,
       VerifyResult::kUnknownKey},
      {"no authorization", json_request, kDynamo, kCreds,
       [](HttpRequest& r) { std::erase_if(r.headers, [](auto& h) { return h.first == "Authorization"; }); },
       VerifyResult::kMissing},
      {"garbage authorization", json_request, kDynamo, kCreds,
       [](HttpRequest& r) { r.set_header("Authorization", "garbage"); }, VerifyResult::kMalformed},
      {"no date header", json_request, kDynamo, kCreds,
       [](HttpRequest& r) { std::erase_if(r.headers, [](auto& h) { return h.first == "X-Amz-Date"; }); },
       VerifyResult::kMalformed},
      {"date of another day than the scope", json_request, kDynamo, kCreds,
       [](HttpRequest& r) { r.set_header("X-Amz-Date", "20261222T043600Z"); },
       VerifyResult::kMalformed},
      {"query pairs reordered and re-escaped",
       [] {
         auto r = json_request();
         r.query = "b=%7E1&a=x%2Fy";
         return r;
       },
       kDynamo, kCreds, [](HttpRequest& r) { r.query = "a=x/y&b=~1"; }, VerifyResult::kOk},
      {"query value altered",
       [] {
         auto r = json_request();
         r.query = "a=1";
         return r;
       },
       kDynamo, kCreds, [](HttpRequest& r) { r.query = "a=2"; }, VerifyResult::kMismatch},
      {"s3 path used as sent", [] { return s3_request(false); }, kS3, kCreds, none,
       VerifyResult::kOk},
      {"s3 path altered by normalising", [] { return s3_request(false); }, kS3, kCreds,
       [](HttpRequest& r) { r.path = "/bucket/c"; }, VerifyResult::kMismatch},
      {"s3 body no longer matches its hash", [] { return s3_request(false); }, kS3, kCreds,
       [](HttpRequest& r) { r.body = "jello"; }, VerifyResult::kMismatch},
      {"s3 unsigned payload", [] { return s3_request(true); }, kS3, kCreds,
       [](HttpRequest& r) { r.body = "jello"; }, VerifyResult::kOk},
      {"s3 signature replaced", [] { return s3_request(false); }, kS3, kCreds,
       [](HttpRequest& r) {
         std::string a(*r.header("authorization"));
         size_t at = a.rfind('=') + 1;
         a[at] = a[at] == '0' ? '1' : '0';
         r.set_header("Authorization", a);
       },
       VerifyResult::kMismatch},
      {"scope service changed", json_request, kDynamo, kCreds,
       [](HttpRequest& r) {
         r.set_header("Authorization",
                      replace_in(std::string(*r.header("authorization")), "/dynamodb/", "/kms/"));
       },
       VerifyResult::kMismatch},
  };
  for (auto& c : cases) {
    HttpRequest req = c.make();
    sign_request(req, c.creds, c.input);
    c.alter(req);
    EXPECT_EQ(verify_request(req, lookup), c.expected) << c.name;
  }
}

TEST(SignRequest, ResigningReplacesEarlierSignature) {
  HttpRequest req = json_request();
  sign_request(req, kCreds, kDynamo);
  SigningInput later = kDynamo;
  later.amz_date = "20261221T050000Z";
  sign_request(req, kCreds, later);
  EXPECT_EQ(std::count_if(req.headers.begin(), req.headers.end(),
                          [](auto& h) { return h.first == "Authorization"; }),
            1);
  EXPECT_EQ(*req.header("x-amz-date"), "20261221T050000Z");
  EXPECT_EQ(verify_request(req, lookup), VerifyResult::kOk);
}

TEST(SignRequest, S3SendsContentHash) {
  HttpRequest req = s3_request(false);
  sign_request(req, kCreds, kS3);
  EXPECT_EQ(*req.header("x-amz-content-sha256"), sha256_hex("hello"));
  auto parts = parse_authorization(*req.header("authorization"));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->signed_headers,
            (std::vector<std::string>{"content-type", "host", "x-amz-content-sha256", "x-amz-date"}));
}

}  // namespace
}  // namespace tby::platform::aws
