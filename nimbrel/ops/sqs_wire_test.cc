// SQS, SNS and EventBridge through the real wire front (signature check,
// protocol envelopes, control views), without sockets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>

#include "nimbrel/core/api.h"
#include "nimbrel/ops/service_util.h"
#include "nimbrel/store/db.h"
#include "nimbrel/control/control.h"
#include "nimbrel/wire/dispatch.h"
#include "platform/aws/sigv4.h"

namespace nimbrel {
namespace {

namespace aws = tby::platform::aws;

std::string amz_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += aws::uri_encode(k) + "=" + aws::uri_encode(v);
  }
  return out;
}

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_sqs(registry);
    register_sns(registry);
    register_events(registry);
    for (const auto& entry : registry.all()) entry->create_schema(db);
  }

  HttpResponse send(HttpRequest req, const std::string& service) {
    req.set_header("Host", "127.0.0.1:4596");
    aws::sign_request(req, {"brisk", "brisk", ""}, {"us-east-1", service, amz_now()});
    return dispatch(registry, ctx, req);
  }
  HttpResponse json(const std::string& target, const std::string& version, const Value& body,
                    const std::string& service) {
    HttpRequest req;
    req.headers = {{"X-Amz-Target", target}, {"Content-Type", "application/x-amz-json-" + version}};
    req.body = body.dump();
    return send(req, service);
  }
  HttpResponse query(std::vector<std::pair<std::string, std::string>> form,
                     const std::string& service, const std::string& path = "/") {
    HttpRequest req;
    req.path = path;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    req.body = form_encode(form);
    return send(req, service);
  }
  Value view(const std::string& path) {
    HttpRequest req;
    req.method = "GET";
    req.path = path;
    req.headers = {{"Host", "127.0.0.1:4596"}, {kControlHeader, "1"}};
    HttpResponse r = dispatch(registry, ctx, req);
    EXPECT_EQ(r.status, 200) << r.body;
    return Value::parse(r.body, nullptr, false);
  }

  Database db{""};
  Context ctx{db};
  Registry registry;
};

TEST_F(WireTest, SqsJsonProtocol) {
  HttpResponse created = json("AmazonSQS.CreateQueue", "1.0", Value{{"QueueName", "jobs"}}, "sqs");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string url = Value::parse(created.body)["QueueUrl"];
  EXPECT_EQ(url, "http://127.0.0.1:4596/000000000000/jobs");

  HttpResponse sent = json("AmazonSQS.SendMessage", "1.0",
                           Value{{"QueueUrl", url}, {"MessageBody", "hello"}}, "sqs");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(Value::parse(sent.body)["MD5OfMessageBody"], svc::md5_hex("hello"));
  HttpResponse got = json("AmazonSQS.ReceiveMessage", "1.0", Value{{"QueueUrl", url}}, "sqs");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Value::parse(got.body)["Messages"][0]["Body"], "hello");

  HttpResponse missing = json("AmazonSQS.GetQueueUrl", "1.0", Value{{"QueueName", "nope"}}, "sqs");
  EXPECT_EQ(missing.status, 400);
  std::string type = Value::parse(missing.body)["__type"];
  EXPECT_EQ(type.substr(type.rfind('#') + 1), "QueueDoesNotExist");
}

TEST_F(WireTest, SqsQueryProtocol) {
  HttpResponse created =
      query({{"Action", "CreateQueue"}, {"Version", "2012-11-05"}, {"QueueName", "jobs"}}, "sqs");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_NE(created.body.find("<CreateQueueResult><QueueUrl>http://127.0.0.1:4596/000000000000/"
                              "jobs</QueueUrl></CreateQueueResult>"),
            std::string::npos)
      << created.body;
  HttpResponse sent =
      query({{"Action", "SendMessage"}, {"MessageBody", "x&y"}}, "sqs", "/000000000000/jobs");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_NE(sent.body.find("<MD5OfMessageBody>" + svc::md5_hex("x&y") + "</MD5OfMessageBody>"),
            std::string::npos);
  HttpResponse missing = query({{"Action", "GetQueueUrl"}, {"QueueName", "nope"}}, "sqs");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("<Code>AWS.SimpleQueueService.NonExistentQueue</Code>"),
            std::string::npos)
      << missing.body;
}

TEST_F(WireTest, PublishedMessagesAndEventsAreReadableThroughTheViews) {
  HttpResponse topic = query({{"Action", "CreateTopic"}, {"Name", "alerts"}}, "sns");
  ASSERT_EQ(topic.status, 200) << topic.body;
  HttpResponse published = query({{"Action", "Publish"},
                                  {"TopicArn", "arn:aws:sns:us-east-1:000000000000:alerts"},
                                  {"Message", "hello"}},
                                 "sns");
  ASSERT_EQ(published.status, 200) << published.body;
  EXPECT_NE(published.body.find("<PublishResult><MessageId>"), std::string::npos);
  HttpResponse unknown = query({{"Action", "Publish"},
                                {"TopicArn", "arn:aws:sns:us-east-1:000000000000:nope"},
                                {"Message", "hello"}},
                               "sns");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("<Code>NotFound</Code>"), std::string::npos) << unknown.body;
  Value messages = view("/_nimbrel/sns/published");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["Message"], "hello");

  HttpResponse put =
      json("AWSEvents.PutEvents", "1.1",
           Value{{"Entries", {{{"Source", "s"}, {"DetailType", "d"}, {"Detail", "{\"k\":1}"}}}}},
           "events");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Value::parse(put.body)["FailedEntryCount"], 0);
  Value events = view("/_nimbrel/events/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["EventBusName"], "default");
}

}  // namespace
}  // namespace nimbrel
