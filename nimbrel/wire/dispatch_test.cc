// The wire front without sockets: signed requests against small test-only
// services in each protocol, their refusals, envelopes and fault switches.
#include "nimbrel/wire/dispatch.h"

#include <chrono>
#include <ctime>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "nimbrel/control/control.h"
#include "nimbrel/store/db.h"
#include "nimbrel/wire/envelope.h"

namespace nimbrel {
namespace {

namespace aws = tby::platform::aws;
using wire::Protocol;

// Formats in UTC, independently of the code under test, so that signed dates do not depend on the
// machine's time zone.
std::string amz_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Builds one service per protocol. Their operations are levers for the tests: one that succeeds,
// and others that throw a service error or an unexpected exception. DispatchTest uses them through
// a dispatcher of its own, DispatchFunction through the free function.
Registry make_registry() {
  Registry reg;

  ServiceEntry json;
  json.name = "testsvc";
  json.json = std::make_unique<JsonService>();
  json.json->signing_name = "testsvc";
  json.json->target_prefix = "TestSvc_20240101";
  json.json->json_version = "1.0";
  json.json->error_type_prefix = "com.example.testsvc#";
  // The reply is the request plus two members, so a test can choose the reply's shape by its
  // request body. StatsCountTheItemsRepliesRead depends on that.
  json.json->operations["Echo"] = [](Context&, const Call& call, const Value& req) {
    Value out = req;
    out["Operation"] = call.operation;
    out["Region"] = call.region;
    return out;
  };
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  json.json->operations["Fail"] = [](Context&, const Call&, const Value&) -> Value {
    ApiError err(400, "ConditionalCheckFailedException", "The conditional request failed");
    err.extra["Item"] = Value{{"k", Value{{"S", "v"}}}};
    throw err;
  };
  // The text is a marker: ServiceErrorsCarryThePrefixAndExtraMembers checks that it does not leak
  // into the reply.
  json.json->operations["Crash"] = [](Context&, const Call&, const Value&) -> Value {
    throw std::runtime_error("secret internals");
  };
  // IF NOT EXISTS lets the schema be applied to a database that already has the table. The reset
  // test relies on `t` being there afterwards.
  json.create_schema = [](Database& db) { db.exec("CREATE TABLE IF NOT EXISTS t (k TEXT)"); };
  // A missing parameter comes back as a null pointer, which the view shows as an empty string.
  json.views["seen"] = [](Context&, const Call& call) {
    const std::string* x = call.query_param("x");
    return Value{{"x", x ? *x : ""}};
  };
  reg.add(std::move(json));

  ServiceEntry query;
  query.name = "testq";
  query.query = std::make_unique<QueryService>();
  query.query->signing_name = "testq";
  query.query->xml_namespace = "http://testq.example/doc/";
  // The name is escaped because the handler returns raw XML that is placed inside the reply; the
  // query test sends "<" and ">" to prove it.
  query.query->operations["Hello"] = [](Context&, const Call& call) {
    const std::string* name = call.form_param("Name");
    return "<Greeting>" + wire::xml_escape(name ? *name : "") + "</Greeting>";
  };
  // The last argument says that the fault is not the sender's, which the query envelope shows as
  // Receiver.
  query.query->operations["Busy"] = [](Context&, const Call&) -> std::string {
    throw ApiError(503, "ServiceUnavailable", "busy", false);
  };
  reg.add(std::move(query));

  ServiceEntry rest;
  rest.name = "s3";
  rest.rest = std::make_unique<RestService>();
  rest.rest->signing_name = "s3";
  // Paths are compared in decoded form: the tests send "/b/missing%20key" and the handler must see
  // a space.
  rest.rest->handler = [](Context&, const Call& call) {
    if (call.path == "/b/missing key") {
      ApiError err(404, "NoSuchKey", "The specified key does not exist.");
      err.extra["Key"] = "missing key";
      throw err;
    }
    if (call.path == "/b/crash") throw std::runtime_error("boom");
    HttpResponse resp;
    resp.status = 200;
    resp.body = "ok:" + call.path;
    return resp;
  };
  // Whatever is not a GET counts as PutObject, HEAD included. The fault tests match on these
  // names.
  rest.rest->operation_of = [](const Call& call) {
    return call.http.method == "GET" ? std::string("GetObject") : std::string("PutObject");
  };
  reg.add(std::move(rest));
  return reg;
}

// The defaults match those of WireOptions, so an untouched Signer produces a request that is
// accepted. `when` is read at construction, and tests shift it to make a request stale or early.
struct Signer {
  aws::Credentials creds{"brisk", "brisk", ""};
  std::time_t when = std::time(nullptr);
  bool sign = true;
};

// Takes the request complete, with headers and body, since the signature is computed over what is
// there now. Host is set first because a request that does not sign it is refused. With `sign`
// false the request still gets its Host but no Authorization.
HttpRequest signed_request(HttpRequest req, const std::string& service, const Signer& s) {
  req.set_header("Host", "127.0.0.1:4566");
  if (!s.sign) return req;
  aws::SigningInput in;
  in.region = "us-east-1";
  in.service = service;
  in.amz_date = amz_date(s.when);
  // S3 signs the path as sent, without normalizing it, and declares the body's hash in a header.
  // That declared hash is why a tampered S3 body gets a different error from the other protocols.
  in.normalize_path = service != "s3";
  in.content_sha256_header = service == "s3";
  aws::sign_request(req, s.creds, in);
  return req;
}

// `op` is appended to the registered target prefix, so "Echo" is sent as "TestSvc_20240101.Echo".
HttpRequest json_request(const std::string& op, const std::string& body, const Signer& s = {}) {
  HttpRequest req;
  req.headers = {{"Content-Type", "application/x-amz-json-1.0"},
                 {"X-Amz-Target", "TestSvc_20240101." + op}};
  req.body = body;
  return signed_request(req, "testsvc", s);
}

HttpRequest query_request(const std::string& form, const Signer& s = {}) {
  HttpRequest req;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  req.body = form;
  return signed_request(req, "testq", s);
}

// `path` is the raw request path, so the caller percent-encodes it.
HttpRequest rest_request(const std::string& method, const std::string& path, const Signer& s = {}) {
  HttpRequest req;
  req.method = method;
  req.path = path;
  return signed_request(req, "s3", s);
}

// The error code of a reply, read from its envelope.
std::string error_code(const HttpResponse& resp, Protocol p) {
  if (p == Protocol::kJson) {
    // Parsing with exceptions off yields a discarded value for bad JSON, so a broken envelope
    // shows up as a readable mismatch instead of an exception.
    Value body = Value::parse(resp.body, nullptr, false);
    if (body.is_discarded() || !body.contains("__type")) return "<no __type>";
    std::string type = body["__type"];
    // Drops a namespace: "com.example.testsvc#X" gives "X". Without a '#', find returns npos, and
    // npos + 1 wraps to 0, which keeps the whole text.
    return type.substr(type.find('#') + 1);
  }
  pugi::xml_document doc;
  if (!doc.load_string(resp.body.c_str())) return "<not xml>";
  // The query protocol wraps Error in ErrorResponse, while S3 makes Error the root. Reading the
  // wrong one yields "<no code>", so this also checks that the right envelope was used.
  const char* path = p == Protocol::kQuery ? "/ErrorResponse/Error/Code" : "/Error/Code";
  return doc.select_node(path).node().text().as_string("<no code>");
}

// The members are declared in the order they depend on each other: the dispatcher refers to the
// registry and the context, and the context to the database. Reordering them would bind references
// to objects not yet built, and destroy them in the wrong order.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : registry_(make_registry()), db_(""), ctx_{db_}, dispatcher_(registry_, ctx_) {
    for (const auto& e : registry_.all()) {
      // Only the JSON service has a schema; the other two leave create_schema empty, which must
      // not be called.
      if (e->create_schema) db_.transaction([&](Database& tx) { e->create_schema(tx); });
    }
  }

  // For calls that should be answered. A dropped reply is a failure here, so the drop test calls
  // handle() directly.
  HttpResponse send(const HttpRequest& req, const std::string& peer = "127.0.0.1") {
    Outcome out = dispatcher_.handle(req, Peer{peer, 4566});
    EXPECT_FALSE(out.drop);
    return out.response;
  }

  Registry registry_;
  Database db_;
  Context ctx_;
  Dispatcher dispatcher_;
};

// The body is compared as text, so this also pins that members keep their order, with Echo's two
// additions at the end. 36 characters is the length of a UUID with its dashes.
TEST_F(DispatchTest, JsonCallRepliesInTheJsonEnvelope) {
  HttpResponse resp = send(json_request("Echo", R"({"Name":"x","N":40})"));
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.header("Content-Type").value_or(""), "application/x-amz-json-1.0");
  EXPECT_EQ(resp.header("x-amzn-RequestId").value_or("").size(), 36u);
  EXPECT_EQ(resp.body, R"({"Name":"x","N":40,"Operation":"Echo","Region":"us-east-1"})");
}

// Request ids are random version-4 UUIDs in upper-case hex, as AWS writes them.
TEST(RequestId, IsAFreshVersionFourUuid) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = wire::new_request_id();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t at = 0; at < id.size(); ++at) {
      // The dashes of the 8-4-4-4-12 grouping fall at 8, 13, 18 and 23.
      const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
      EXPECT_TRUE(dash ? id[at] == '-' : hex(id[at])) << id << " at " << at;
    }
    // The digit after the second dash is the version. The one after the third holds the variant,
    // whose top bits are 10, which leaves 8, 9, A or B.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89AB").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u) << "request ids repeat";
}

// The free function must apply the same default checks as a dispatcher: a signed call goes through
// and an unsigned one is refused.
TEST(DispatchFunction, AnswersWithoutADispatcherOfItsOwn) {
  Registry reg = make_registry();
  Database db("");
  Context ctx{db};
  HttpResponse ok = dispatch(reg, ctx, json_request("Echo", R"({"A":1})"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Value::parse(ok.body)["A"], 1);
  HttpResponse refused = dispatch(reg, ctx, json_request("Echo", "{}", Signer{.sign = false}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_code(refused, Protocol::kJson), "MissingAuthenticationTokenException");
}

// The name makes a full round trip: "a+%3Cb%3E" is form-decoded to "a <b>", escaped by the
// handler, and unescaped by the XML parser. The id in the body must equal the one in the header.
TEST_F(DispatchTest, QueryCallRepliesInTheActionEnvelope) {
  HttpResponse resp = send(query_request("Action=Hello&Name=a+%3Cb%3E"));
  ASSERT_EQ(resp.status, 200) << resp.body;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(resp.body.c_str()));
  pugi::xml_node root = doc.child("HelloResponse");
  EXPECT_STREQ(root.attribute("xmlns").value(), "http://testq.example/doc/");
  EXPECT_STREQ(root.child("HelloResult").child("Greeting").text().get(), "a <b>");
  EXPECT_EQ(root.child("ResponseMetadata").child("RequestId").text().get(),
            resp.header("x-amzn-RequestId").value_or("?"));
}

// The signature covers the encoded path while the handler gets the decoded one, so decoding before
// verification, or not at all, would fail here.
TEST_F(DispatchTest, RestCallReachesTheHandlerWithTheDecodedPath) {
  HttpResponse resp = send(rest_request("GET", "/b/a%20key"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "ok:/b/a key");
  EXPECT_TRUE(resp.header("x-amz-request-id").has_value());
}

// What is spoiled in an otherwise good request. One change at a time ties each expected code to a
// single cause.
enum class Change { kUnsigned, kWrongSecret, kUnknownKey, kPast, kFuture, kBadHeader, kTamper };

struct RefusalCase {
  const char* name;
  Protocol protocol;
  Change change;
  int status;
  const char* code;
};

// Inherits the fixture, so each case gets a fresh registry, database and dispatcher, and the check
// for empty counts is not disturbed by other cases.
class RefusalTest : public DispatchTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, AnswersAsAwsDoes) {
  const RefusalCase& tc = GetParam();
  Signer s;
  if (tc.change == Change::kUnsigned) s.sign = false;
  // The key id stays the known one, so the request passes the head checks and fails only when the
  // signature is compared.
  if (tc.change == Change::kWrongSecret) s.creds.secret_access_key = "not-brisk";
  if (tc.change == Change::kUnknownKey) s.creds.access_key_id = "AKIDSTRANGER";
  // 16 minutes is 960 seconds, just beyond the default limit of 900. The request is signed with
  // the shifted date, so its signature is right and only the clock check can refuse it.
  if (tc.change == Change::kPast) s.when -= 16 * 60;
  if (tc.change == Change::kFuture) s.when += 16 * 60;
  HttpRequest req = tc.protocol == Protocol::kJson    ? json_request("Echo", "{}", s)
                    : tc.protocol == Protocol::kQuery ? query_request("Action=Hello", s)
                                                      : rest_request("PUT", "/b/k", s);
  // The last two changes are made after signing. The header keeps the scheme's name but none of
  // its parameters, so it counts as malformed and not as missing.
  if (tc.change == Change::kBadHeader) req.set_header("Authorization", "AWS4-HMAC-SHA256 nonsense");
  // The altered bodies remain valid: "{} " still parses and "Action=Hello&X=1" still names an
  // operation. Only the signature or body hash can give the change away.
  if (tc.change == Change::kTamper) req.body += tc.protocol == Protocol::kQuery ? "&X=1" : " ";
  HttpResponse resp = send(req);
  EXPECT_EQ(resp.status, tc.status) << resp.body;
  EXPECT_EQ(error_code(resp, tc.protocol), tc.code) << resp.body;
  // Calls are counted after authentication, so a refused request must leave no trace in the
  // counts.
  EXPECT_TRUE(dispatcher_.counts().to_json().empty());
}

// The status differs by protocol as well as the code: an unknown key is 400 in JSON but 403
// elsewhere. A tampered S3 body is reported as a hash mismatch because the hash declared in its
// header is compared with the body.
INSTANTIATE_TEST_SUITE_P(
    Signatures, RefusalTest,
    ::testing::Values(
        RefusalCase{"json_unsigned", Protocol::kJson, Change::kUnsigned, 400, "MissingAuthenticationTokenException"},
        RefusalCase{"json_wrong_secret", Protocol::kJson, Change::kWrongSecret, 400, "InvalidSignatureException"},
        RefusalCase{"json_unknown_key", Protocol::kJson, Change::kUnknownKey, 400, "UnrecognizedClientException"},
        RefusalCase{"json_expired", Protocol::kJson, Change::kPast, 400, "InvalidSignatureException"},
        RefusalCase{"json_future", Protocol::kJson, Change::kFuture, 400, "InvalidSignatureException"},
        RefusalCase{"json_bad_header", Protocol::kJson, Change::kBadHeader, 400, "IncompleteSignatureException"},
        RefusalCase{"json_tampered", Protocol::kJson, Change::kTamper, 400, "InvalidSignatureException"},
        RefusalCase{"query_unsigned", Protocol::kQuery, Change::kUnsigned, 403, "MissingAuthenticationToken"},
        RefusalCase{"query_wrong_secret", Protocol::kQuery, Change::kWrongSecret, 403, "SignatureDoesNotMatch"},
        RefusalCase{"query_unknown_key", Protocol::kQuery, Change::kUnknownKey, 403, "InvalidClientTokenId"},
        RefusalCase{"query_expired", Protocol::kQuery, Change::kPast, 403, "SignatureDoesNotMatch"},
        RefusalCase{"query_tampered", Protocol::kQuery, Change::kTamper, 403, "SignatureDoesNotMatch"},
        RefusalCase{"rest_unsigned", Protocol::kRest, Change::kUnsigned, 403, "AccessDenied"},
        RefusalCase{"rest_wrong_secret", Protocol::kRest, Change::kWrongSecret, 403, "SignatureDoesNotMatch"},
        RefusalCase{"rest_unknown_key", Protocol::kRest, Change::kUnknownKey, 403, "InvalidAccessKeyId"},
        RefusalCase{"rest_skewed", Protocol::kRest, Change::kPast, 403, "RequestTimeTooSkewed"},
        RefusalCase{"rest_bad_header", Protocol::kRest, Change::kBadHeader, 400, "AuthorizationHeaderMalformed"},
        RefusalCase{"rest_tampered", Protocol::kRest, Change::kTamper, 400, "XAmzContentSHA256Mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

// For JSON, target_or_form is the operation's name and body its input. For query it is the whole
// form, and body is not used.
struct BadCallCase {
  const char* name;
  Protocol protocol;
  std::string target_or_form;
  std::string body;
  int status;
  const char* code;
};

class BadCallTest : public DispatchTest, public ::testing::WithParamInterface<BadCallCase> {};

// These requests are signed correctly, so what is refused is the call itself, after
// authentication.
TEST_P(BadCallTest, IsRefusedInTheServiceEnvelope) {
  const BadCallCase& tc = GetParam();
  HttpResponse resp = tc.protocol == Protocol::kJson ? send(json_request(tc.target_or_form, tc.body))
                                                     : send(query_request(tc.target_or_form));
  EXPECT_EQ(resp.status, tc.status) << resp.body;
  EXPECT_EQ(error_code(resp, tc.protocol), tc.code) << resp.body;
}

// "[1]" is valid JSON but not an object, and gets the same error as text that does not parse. The
// last JSON cases come from handlers: a thrown ApiError keeps its own code, while another
// exception becomes InternalFailure.
INSTANTIATE_TEST_SUITE_P(
    Requests, BadCallTest,
    ::testing::Values(
        BadCallCase{"unknown_operation", Protocol::kJson, "Nope", "{}", 400, "UnknownOperationException"},
        BadCallCase{"malformed_json", Protocol::kJson, "Echo", R"({"a":)", 400, "SerializationException"},
        BadCallCase{"json_array", Protocol::kJson, "Echo", "[1]", 400, "SerializationException"},
        BadCallCase{"service_error", Protocol::kJson, "Fail", "{}", 400, "ConditionalCheckFailedException"},
        BadCallCase{"handler_crash", Protocol::kJson, "Crash", "{}", 500, "InternalFailure"},
        BadCallCase{"missing_action", Protocol::kQuery, "Name=x", "", 400, "MissingAction"},
        BadCallCase{"unknown_action", Protocol::kQuery, "Action=Nope", "", 400, "InvalidAction"},
        BadCallCase{"receiver_error", Protocol::kQuery, "Action=Busy", "", 503, "ServiceUnavailable"}),
    [](const auto& info) { return std::string(info.param.name); });

// Fail's error is typed with the service's own prefix and carries the Item member beside the
// message. The x-amzn-ErrorType header holds the bare code.
TEST_F(DispatchTest, ServiceErrorsCarryThePrefixAndExtraMembers) {
  HttpResponse resp = send(json_request("Fail", "{}"));
  Value body = Value::parse(resp.body);
  EXPECT_EQ(body["__type"], "com.example.testsvc#ConditionalCheckFailedException");
  EXPECT_EQ(body["message"], "The conditional request failed");
  EXPECT_EQ(body["Item"]["k"]["S"], "v");
  EXPECT_EQ(resp.header("x-amzn-ErrorType").value_or(""), "ConditionalCheckFailedException");

  // An unknown operation is refused before a handler is reached, and its type has the general
  // prefix and not the service's.
  HttpResponse wire_level = send(json_request("Nope", "{}"));
  EXPECT_EQ(Value::parse(wire_level.body)["__type"],
            "com.amazon.coral.service#UnknownOperationException");

  HttpResponse crash = send(json_request("Crash", "{}"));
  EXPECT_EQ(crash.body.find("secret internals"), std::string::npos);
}

// Busy was thrown as not the sender's fault, so its Type is Receiver; an unknown action is the
// caller's mistake, hence Sender. The error envelope carries the service's namespace, as replies
// do.
TEST_F(DispatchTest, QueryErrorsNameSenderOrReceiver) {
  HttpResponse resp = send(query_request("Action=Busy"));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(resp.body.c_str()));
  EXPECT_STREQ(doc.select_node("/ErrorResponse/Error/Type").node().text().get(), "Receiver");
  EXPECT_STREQ(doc.child("ErrorResponse").attribute("xmlns").value(), "http://testq.example/doc/");
  HttpResponse sender = send(query_request("Action=Nope"));
  ASSERT_TRUE(doc.load_string(sender.body.c_str()));
  EXPECT_STREQ(doc.select_node("/ErrorResponse/Error/Type").node().text().get(), "Sender");
}

// The error's extra member becomes an element beside Code. HEAD keeps the 404 but must send no
// body, since HTTP does not allow one. An unexpected exception is named InternalError here, where
// the JSON and query protocols say InternalFailure.
TEST_F(DispatchTest, RestErrorsUseTheS3EnvelopeAndHeadGetsNoBody) {
  HttpResponse resp = send(rest_request("GET", "/b/missing%20key"));
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(error_code(resp, Protocol::kRest), "NoSuchKey");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(resp.body.c_str()));
  EXPECT_STREQ(doc.select_node("/Error/Key").node().text().get(), "missing key");

  HttpResponse head = send(rest_request("HEAD", "/b/missing%20key"));
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "");

  HttpResponse crash = send(rest_request("GET", "/b/crash"));
  EXPECT_EQ(crash.status, 500);
  EXPECT_EQ(error_code(crash, Protocol::kRest), "InternalError");
}

// The request is signed with the known credentials, so only the service in its scope is wrong. No
// entry is found, and the envelope is guessed from the target header, which is why the error is
// read as JSON.
TEST_F(DispatchTest, UnknownScopeServiceIsRefused) {
  HttpRequest req;
  req.headers = {{"X-Amz-Target", "Other_1.Op"}};
  req.body = "{}";
  HttpResponse resp = send(signed_request(req, "otherservice", {}));
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(error_code(resp, Protocol::kJson), "UnknownServiceException");
}

// A count of 2 covers two matching calls. The Fail call in between gets its own error and uses up
// nothing.
TEST_F(DispatchTest, ErrorFaultAnswersNCallsThenLetsThemThrough) {
  dispatcher_.faults().add(parse_fault(
      Value{{"service", "testsvc"}, {"operation", "Echo"}, {"count", 2}, {"status", 500},
            {"code", "InternalServerError"}, {"message", "try later"}}));
  for (int i = 0; i < 2; ++i) {
    HttpResponse resp = send(json_request("Echo", "{}"));
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(Value::parse(resp.body)["__type"], "com.example.testsvc#InternalServerError");
    EXPECT_EQ(Value::parse(resp.body)["message"], "try later");
  }
  EXPECT_EQ(send(json_request("Fail", "{}")).status, 400);  // other operations are untouched
  EXPECT_EQ(send(json_request("Echo", "{}")).status, 200);
  // Three, because faulted calls are counted as well: two that were answered by the fault and one
  // that went through.
  EXPECT_EQ(dispatcher_.counts().to_json()["testsvc"]["Echo"], 3);
}

// The wildcard stays within its service, so Echo is untouched, and the S3 fault names PutObject,
// so the GET passes. That fault gives no count, and the second PUT succeeds, so the default is a
// single use.
TEST_F(DispatchTest, WildcardFaultMatchesEveryOperationOfItsService) {
  dispatcher_.faults().add(parse_fault(Value{{"service", "testq"}, {"operation", "*"}, {"count", 1},
                                             {"status", 400}, {"code", "Throttling"}}));
  dispatcher_.faults().add(parse_fault(Value{{"service", "s3"}, {"operation", "PutObject"},
                                             {"status", 503}, {"code", "SlowDown"}}));
  EXPECT_EQ(send(json_request("Echo", "{}")).status, 200);
  HttpResponse q = send(query_request("Action=Hello"));
  EXPECT_EQ(q.status, 400);
  EXPECT_EQ(error_code(q, Protocol::kQuery), "Throttling");
  EXPECT_EQ(send(rest_request("GET", "/b/k")).status, 200);
  HttpResponse put = send(rest_request("PUT", "/b/k"));
  EXPECT_EQ(put.status, 503);
  EXPECT_EQ(error_code(put, Protocol::kRest), "SlowDown");
  EXPECT_EQ(send(query_request("Action=Hello")).status, 200);
  EXPECT_EQ(send(rest_request("PUT", "/b/k")).status, 200);
}

// Both faults match Echo, yet each call uses just one, in the order they were added: the first
// call is dropped, the second delayed, the third unaffected.
TEST_F(DispatchTest, DropAndDelayFaults) {
  dispatcher_.faults().add(parse_fault(Value{{"service", "testsvc"}, {"operation", "Echo"},
                                             {"action", "drop"}}));
  dispatcher_.faults().add(parse_fault(Value{{"service", "testsvc"}, {"operation", "Echo"},
                                             {"action", "delay"}, {"delay_ms", 300}}));
  Outcome dropped = dispatcher_.handle(json_request("Echo", "{}"), Peer{"127.0.0.1", 0});
  EXPECT_TRUE(dropped.drop);
  auto started = std::chrono::steady_clock::now();
  HttpResponse delayed = send(json_request("Echo", "{}"));
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(delayed.status, 200);
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  // The third call must finish sooner than the delay, which shows that the fault was spent. The
  // steady clock keeps these measurements clear of changes to the system time.
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(send(json_request("Echo", "{}")).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

// Control requests are not signed; they carry the control header instead. The path is split at '?'
// by hand because no HTTP parser runs here, and substr with npos keeps the whole path when there
// is no query.
HttpRequest control_request(const std::string& method, const std::string& path,
                            const std::string& body = "") {
  HttpRequest req;
  req.method = method;
  size_t q = path.find('?');
  req.path = path.substr(0, q);
  if (q != std::string::npos) req.query = path.substr(q + 1);
  req.body = body;
  req.headers = {{kControlHeader, "1"}};
  return req;
}

// The two remote peers send the same header as the local one, so the address alone decides. The
// reset must be refused as well, since it would empty the tables.
TEST_F(DispatchTest, ControlEndpointServesLoopbackPeersOnly) {
  EXPECT_EQ(send(control_request("GET", "/_nimbrel/health"), "192.0.2.7").status, 403);
  EXPECT_EQ(send(control_request("POST", "/_nimbrel/reset"), "10.1.2.3").status, 403);
  HttpResponse ok = send(control_request("GET", "/_nimbrel/health"), "::1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"status":"ok"})");
  EXPECT_EQ(send(control_request("GET", "/_nimbrel/nothing/here")).status, 404);
}

TEST(LoopbackTest, RecognisesLoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},     {"127.255.1.2", true},  {"::1", true},
               {"::ffff:127.0.0.1", true}, {"128.0.0.1", false}, {"192.0.2.2", false},
               {"::ffff:10.0.0.1", false}, {"fd00::2", false},   {"", false},
               {"localhost", false},     {"127.0.0.1 ", false}};
  for (const auto& tc : cases) EXPECT_EQ(is_loopback(tc.address), tc.loopback) << tc.address;
}

// Apart from the text that is not JSON, each body breaks one rule, so one check cannot hide
// another. A number sent as text is refused and not converted. The final listing shows that
// nothing was stored on the way.
TEST_F(DispatchTest, ControlFaultsRefuseBadSpecs) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"not json", "{"},
      {"no service", R"({"operation":"Echo"})"},
      {"unknown service", R"({"service":"nosuch"})"},
      {"zero count", R"({"service":"testsvc","count":0})"},
      {"unknown action", R"({"service":"testsvc","action":"explode"})"},
      {"success status", R"({"service":"testsvc","status":200})"},
      {"text count", R"({"service":"testsvc","count":"2"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpResponse resp = send(control_request("POST", "/_nimbrel/faults", tc.body));
    EXPECT_EQ(resp.status, 400);
    EXPECT_TRUE(Value::parse(resp.body).contains("message"));
  }
  EXPECT_EQ(Value::parse(send(control_request("GET", "/_nimbrel/faults")).body)["faults"].size(), 0u);
}

// One of three uses is spent by the first Echo, so the list shows 2 left. The fault named no code,
// so InternalFailure is the default.
TEST_F(DispatchTest, ControlFaultsListAndClear) {
  HttpResponse added = send(control_request(
      "POST", "/_nimbrel/faults", R"({"service":"testsvc","operation":"Echo","count":3})"));
  ASSERT_EQ(added.status, 200) << added.body;
  send(json_request("Echo", "{}"));
  Value listed = Value::parse(send(control_request("GET", "/_nimbrel/faults")).body);
  ASSERT_EQ(listed["faults"].size(), 1u);
  EXPECT_EQ(listed["faults"][0]["count"], 2);
  EXPECT_EQ(listed["faults"][0]["code"], "InternalFailure");
  Value cleared = Value::parse(send(control_request("DELETE", "/_nimbrel/faults")).body);
  // The reply counts the faults removed, not their remaining uses: one fault with two uses left
  // gives 1.
  EXPECT_EQ(cleared["cleared"], 1);
  EXPECT_EQ(send(json_request("Echo", "{}")).status, 200);
  Value stats = Value::parse(send(control_request("GET", "/_nimbrel/stats")).body);
  EXPECT_EQ(stats["operations"]["testsvc"]["Echo"], 2);
}

// Echo returns its input, so these bodies are the replies being counted, and they add up to 7 + 1
// + 3 + 1 + 0 = 12. ScannedCount counts even with no Items. Responses may be lists by table, where
// each element counts, or one list, where only elements with an Item do. A reply without items
// still counts as an operation.
TEST_F(DispatchTest, StatsCountTheItemsRepliesRead) {
  const std::vector<std::pair<std::string, int64_t>> replies = {
      {R"({"Items":[],"Count":0,"ScannedCount":7})", 7},
      {R"({"Item":{"k":{"S":"v"}}})", 1},
      {R"({"Responses":{"a":[{},{}],"b":[{}]}})", 3},
      {R"({"Responses":[{"Item":{}},{}]})", 1},
      {R"({})", 0},
  };
  int64_t total = 0;
  for (const auto& [body, n] : replies) {
    send(json_request("Echo", body));
    total += n;
  }
  Value stats = Value::parse(send(control_request("GET", "/_nimbrel/stats")).body);
  EXPECT_EQ(stats["items_read"]["testsvc"]["Echo"], total);
  EXPECT_EQ(stats["operations"]["testsvc"]["Echo"], static_cast<int64_t>(replies.size()));
}

// The row must go but its table must stay, or the SELECT below would fail. The stray table belongs
// to no service's schema, so the reset must remove it.
TEST_F(DispatchTest, ResetEmptiesEveryTableAndKeepsTheSchema) {
  db_.transaction([](Database& tx) { tx.prepare("INSERT INTO t (k) VALUES ('a')").run(); });
  db_.transaction([](Database& tx) { tx.exec("CREATE TABLE stray (x INTEGER)"); });
  ASSERT_EQ(send(control_request("POST", "/_nimbrel/reset")).status, 200);
  int64_t rows = db_.transaction([](Database& tx) {
    Statement st = tx.prepare("SELECT count(*) FROM t");
    st.step();
    return st.integer(0);
  });
  EXPECT_EQ(rows, 0);
  bool stray = db_.transaction([](Database& tx) {
    Statement st = tx.prepare("SELECT 1 FROM sqlite_master WHERE name = 'stray'");
    bool found = st.step();
    st.run();
    return found;
  });
  EXPECT_FALSE(stray);
}

// Follows the switches through a whole cycle: off at first, all set, left alone by refused bodies,
// and off again after a reset.
TEST_F(DispatchTest, ControlSwitchesSetListRefuseAndReset) {
  auto switches = [&] { return Value::parse(send(control_request("GET", "/_nimbrel/switches")).body); };
  const Value all_off =
      Value::parse(R"({"stale_reads":false,"creating_ms":0,"scrambled_order":false})");
  EXPECT_EQ(switches(), all_off);
  const char* all_on = R"({"stale_reads":true,"creating_ms":250,"scrambled_order":true})";
  HttpResponse set = send(control_request("POST", "/_nimbrel/switches", all_on));
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Value::parse(set.body), Value::parse(all_on));
  // Read through the context as well, to show that the request changed the shared state and not
  // just the reply.
  EXPECT_TRUE(ctx_.switches.stale_reads.load());
  EXPECT_TRUE(ctx_.switches.scrambled_order.load());

  // Types are strict: 1 is no boolean, and true is no number. The last body pairs a valid
  // creating_ms with an unknown name; the value must stay 250 and not become 5, so a body is
  // applied whole or not at all.
  const char* refused[] = {"{", "[]", R"({"stale_reads":1})", R"({"creating_ms":-1})",
                           R"({"creating_ms":600001})", R"({"creating_ms":true})",
                           R"({"scrambled_order":"yes"})",
                           R"({"creating_ms":5,"no_such_switch":true})"};
  for (const char* body : refused) {
    HttpResponse resp = send(control_request("POST", "/_nimbrel/switches", body));
    EXPECT_EQ(resp.status, 400) << body;
    EXPECT_TRUE(Value::parse(resp.body).contains("message")) << body;
  }
  EXPECT_EQ(switches()["creating_ms"], 250) << "a refused body changes nothing";
  EXPECT_EQ(send(control_request("DELETE", "/_nimbrel/switches")).status, 405);

  ASSERT_EQ(send(control_request("POST", "/_nimbrel/reset")).status, 200);
  EXPECT_EQ(switches(), all_off);
}

// The path names a service and then one of its views, and the query reaches the view decoded. An
// unknown view and an unknown service both give 404.
TEST_F(DispatchTest, ControlServesServiceViews) {
  HttpResponse view = send(control_request("GET", "/_nimbrel/testsvc/seen?x=a%20b"));
  ASSERT_EQ(view.status, 200);
  EXPECT_EQ(view.body, R"({"x":"a b"})");
  EXPECT_EQ(send(control_request("GET", "/_nimbrel/testsvc/unseen")).status, 404);
  EXPECT_EQ(send(control_request("GET", "/_nimbrel/nosuch/seen")).status, 404);
}

// "+" becomes a space and %41 an A, while the invalid %zz is kept as written. A name without "="
// gets an empty value, and the empty piece in "&&" is skipped. Pairs are split before decoding, so
// "e%3D=x%3D" yields the key "e=" and the value "x=".
TEST(FormTest, DecodesFormPairs) {
  auto pairs = wire::decode_form("a=1+2&b=%41%zz&c&&d=&e%3D=x%3D");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1 2"}, {"b", "A%zz"}, {"c", ""}, {"d", ""}, {"e=", "x="}};
  EXPECT_EQ(pairs, expected);
}

}  // namespace
}  // namespace nimbrel
