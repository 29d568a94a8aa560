#include "nimbrel/ops/sqs.h"

#include <gtest/gtest.h>

#include <chrono>

#include "nimbrel/ops/service_test_util.h"
#include "nimbrel/ops/service_util.h"

namespace nimbrel::sqs {
namespace {

using testing::error_code;

constexpr const char* kUrlPrefix = "http://127.0.0.1:4596/000000000000/";

class SqsTest : public ::testing::Test {
 protected:
  testing::ServiceHarness h{create_schema};
  Call c = h.call();

  std::string make_queue(const std::string& name, Value attributes = Value::object()) {
    Value request{{"QueueName", name}};
    if (!attributes.empty()) request["Attributes"] = attributes;
    return create_queue(h.ctx, c, request)["QueueUrl"];
  }
  Value send(const std::string& url, const std::string& body, Value extra = Value::object()) {
    extra["QueueUrl"] = url;
    extra["MessageBody"] = body;
    return send_message(h.ctx, c, extra);
  }
  Value receive(const std::string& url, Value extra = Value::object()) {
    extra["QueueUrl"] = url;
    Value reply = receive_message(h.ctx, c, extra);
    return reply.contains("Messages") ? reply["Messages"] : Value::array();
  }
  std::string attribute(const std::string& url, const std::string& name) {
    return get_queue_attributes(
        h.ctx, c, Value{{"QueueUrl", url}, {"AttributeNames", {name}}})["Attributes"][name];
  }
};

TEST_F(SqsTest, CreateQueueIsIdempotentAndFindsByName) {
  std::string url = make_queue("jobs", Value{{"VisibilityTimeout", "60"}});
  EXPECT_EQ(url, std::string(kUrlPrefix) + "jobs");
  EXPECT_EQ(make_queue("jobs", Value{{"VisibilityTimeout", "60"}}), url);
  EXPECT_EQ(make_queue("jobs"), url);
  EXPECT_EQ(get_queue_url(h.ctx, c, Value{{"QueueName", "jobs"}})["QueueUrl"], url);
  EXPECT_EQ(attribute(url, "QueueArn"), "arn:aws:sqs:us-east-1:000000000000:jobs");
  EXPECT_EQ(attribute(url, "VisibilityTimeout"), "60");
  EXPECT_EQ(attribute(url, "DelaySeconds"), "0");
  Value all = get_queue_attributes(h.ctx, c, Value{{"QueueUrl", url}, {"AttributeNames", {"All"}}});
  EXPECT_EQ(all["Attributes"]["ApproximateNumberOfMessages"], "0");
  EXPECT_TRUE(all["Attributes"].contains("CreatedTimestamp"));
}

TEST_F(SqsTest, QueueErrors) {
  make_queue("jobs", Value{{"VisibilityTimeout", "60"}});
  struct Case {
    const char* name;
    Value request;
    const char* code;
  } cases[] = {
      {"other attribute value",
       {{"QueueName", "jobs"}, {"Attributes", {{"VisibilityTimeout", "30"}}}},
       "QueueNameExists"},
      {"bad name", {{"QueueName", "no spaces"}}, "InvalidParameterValue"},
      {"long name", {{"QueueName", std::string(81, 'q')}}, "InvalidParameterValue"},
      {"fifo name without attribute", {{"QueueName", "a.fifo"}}, "InvalidParameterValue"},
      {"fifo attribute without suffix",
       {{"QueueName", "a"}, {"Attributes", {{"FifoQueue", "true"}}}},
       "InvalidParameterValue"},
      {"unknown attribute",
       {{"QueueName", "a"}, {"Attributes", {{"Colour", "red"}}}},
       "InvalidAttributeName"},
      {"out of range",
       {{"QueueName", "a"}, {"Attributes", {{"DelaySeconds", "901"}}}},
       "InvalidAttributeValue"},
      {"not a number",
       {{"QueueName", "a"}, {"Attributes", {{"VisibilityTimeout", "soon"}}}},
       "InvalidAttributeValue"},
      {"bad redrive",
       {{"QueueName", "a"}, {"Attributes", {{"RedrivePolicy", "{\"x\":1}"}}}},
       "InvalidAttributeValue"},
      {"fifo-only attribute",
       {{"QueueName", "a"}, {"Attributes", {{"ContentBasedDeduplication", "true"}}}},
       "InvalidAttributeName"},
      {"no name", Value::object(), "MissingParameter"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_code([&] { create_queue(h.ctx, c, tc.request); }), tc.code) << tc.name;
  }
  EXPECT_EQ(error_code([&] {
              get_queue_url(h.ctx, c, Value{{"QueueName", "nope"}});
            }),
            "QueueDoesNotExist");
  for (const char* url : {"http://127.0.0.1:4596/000000000000/nope",
                          "http://127.0.0.1:4596/111111111111/jobs", "jobs"}) {
    EXPECT_EQ(error_code([&] { send(url, "x"); }), "QueueDoesNotExist") << url;
  }
  EXPECT_EQ(error_code([&] {
              get_queue_attributes(h.ctx, c,
                                   Value{{"QueueUrl", std::string(kUrlPrefix) + "jobs"},
                                         {"AttributeNames", {"Colour"}}});
            }),
            "InvalidAttributeName");
}

TEST_F(SqsTest, SendAndReceiveCarryBodyAttributesAndDigests) {
  std::string url = make_queue("q");
  Value attrs{
      {"corp", {{"DataType", "String"}, {"StringValue", "c1"}}},
      {"count", {{"DataType", "Number"}, {"StringValue", "3"}}},
      {"blob",
       {{"DataType", "Binary"}, {"BinaryValue", encode_base64(std::string("\x00\x01", 2))}}}};
  Value sent = send(url, "hello", Value{{"MessageAttributes", attrs}});
  EXPECT_EQ(sent["MD5OfMessageBody"], "5d41402abc4b2a76b9719d911017c592");
  // Reference value computed independently from the documented algorithm.
  EXPECT_EQ(sent["MD5OfMessageAttributes"], "4a4399142a51fc236efe0eeadf8425d1");
  EXPECT_TRUE(svc::looks_like_uuid(sent["MessageId"].get<std::string>()));
  EXPECT_FALSE(send(url, "plain").contains("MD5OfMessageAttributes"));

  Value got = receive(url, Value{{"MaxNumberOfMessages", 10},
                                 {"MessageAttributeNames", {"All"}},
                                 {"AttributeNames", {"All"}}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["MessageId"], sent["MessageId"]);
  EXPECT_EQ(got[0]["Body"], "hello");
  EXPECT_EQ(got[0]["MD5OfBody"], "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(got[0]["MD5OfMessageAttributes"], "4a4399142a51fc236efe0eeadf8425d1");
  EXPECT_EQ(got[0]["MessageAttributes"], attrs);
  EXPECT_EQ(got[0]["Attributes"]["ApproximateReceiveCount"], "1");
  EXPECT_TRUE(got[0]["Attributes"].contains("SentTimestamp"));
  EXPECT_EQ(got[1]["Body"], "plain");
  EXPECT_FALSE(got[1].contains("MessageAttributes"));

  // Only the attributes asked for are returned, with the digest of those.
  send(url, "again", Value{{"MessageAttributes", attrs}});
  Value some = receive(url, Value{{"MessageAttributeNames", {"corp"}}});
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0]["MessageAttributes"].size(), 1u);
  EXPECT_FALSE(some[0].contains("Attributes"));
  EXPECT_EQ(some[0]["MD5OfMessageAttributes"], attributes_md5(Value{{"corp", attrs["corp"]}}));
}

TEST_F(SqsTest, ReceivedMessagesHideUntilTheirTimeoutOrDeletion) {
  std::string url = make_queue("q");
  send(url, "m1");
  Value first = receive(url, Value{{"VisibilityTimeout", 0}});
  ASSERT_EQ(first.size(), 1u);
  // Visibility 0: back at once, with a new handle and a higher count.
  Value second = receive(url, Value{{"AttributeNames", {"ApproximateReceiveCount"}}});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0]["ReceiptHandle"], first[0]["ReceiptHandle"]);
  EXPECT_EQ(second[0]["Attributes"]["ApproximateReceiveCount"], "2");
  // Default visibility (30 s): hidden now.
  EXPECT_EQ(receive(url).size(), 0u);
  EXPECT_EQ(attribute(url, "ApproximateNumberOfMessagesNotVisible"), "1");

  // The stale handle is accepted but deletes nothing; the latest one deletes.
  delete_message(h.ctx, c, Value{{"QueueUrl", url}, {"ReceiptHandle", first[0]["ReceiptHandle"]}});
  EXPECT_EQ(attribute(url, "ApproximateNumberOfMessagesNotVisible"), "1");
  change_message_visibility(h.ctx, c,
                            Value{{"QueueUrl", url},
                                  {"ReceiptHandle", second[0]["ReceiptHandle"]},
                                  {"VisibilityTimeout", 0}});
  Value third = receive(url);
  ASSERT_EQ(third.size(), 1u);
  delete_message(h.ctx, c, Value{{"QueueUrl", url}, {"ReceiptHandle", third[0]["ReceiptHandle"]}});
  EXPECT_EQ(error_code([&] {
              change_message_visibility(h.ctx, c,
                                        Value{{"QueueUrl", url},
                                              {"VisibilityTimeout", 0},
                                              {"ReceiptHandle", third[0]["ReceiptHandle"]}});
            }),
            "ReceiptHandleIsInvalid");
  EXPECT_EQ(attribute(url, "ApproximateNumberOfMessagesNotVisible"), "0");
  EXPECT_EQ(receive(url, Value{{"VisibilityTimeout", 0}}).size(), 0u);
}

TEST_F(SqsTest, MessageErrors) {
  std::string url = make_queue("q");
  Value eleven = Value::object();
  for (int i = 0; i < 11; ++i) {
    eleven["a" + std::to_string(i)] = {{"DataType", "String"}, {"StringValue", "v"}};
  }
  struct Case {
    const char* name;
    Value request;
    const char* code;
  } cases[] = {
      {"no body", {{"QueueUrl", url}}, "MissingParameter"},
      {"control character",
       {{"QueueUrl", url}, {"MessageBody", std::string("a\x01", 2)}},
       "InvalidMessageContents"},
      {"bad utf-8", {{"QueueUrl", url}, {"MessageBody", "\xc3"}}, "InvalidMessageContents"},
      {"delay too long",
       {{"QueueUrl", url}, {"MessageBody", "m"}, {"DelaySeconds", 901}},
       "InvalidParameterValue"},
      {"too many attributes",
       {{"QueueUrl", url}, {"MessageBody", "m"}, {"MessageAttributes", eleven}},
       "InvalidParameterValue"},
      {"attribute type",
       {{"QueueUrl", url},
        {"MessageBody", "m"},
        {"MessageAttributes", {{"a", {{"DataType", "Date"}, {"StringValue", "x"}}}}}},
       "InvalidParameterValue"},
      {"number text",
       {{"QueueUrl", url},
        {"MessageBody", "m"},
        {"MessageAttributes", {{"a", {{"DataType", "Number"}, {"StringValue", "1x"}}}}}},
       "InvalidParameterValue"},
      {"reserved name",
       {{"QueueUrl", url},
        {"MessageBody", "m"},
        {"MessageAttributes", {{"AWS.x", {{"DataType", "String"}, {"StringValue", "v"}}}}}},
       "InvalidParameterValue"},
      {"dedup id on standard",
       {{"QueueUrl", url}, {"MessageBody", "m"}, {"MessageDeduplicationId", "d"}},
       "InvalidParameterValue"},
      {"body too big",
       {{"QueueUrl", url}, {"MessageBody", std::string(262145, 'b')}},
       "InvalidParameterValue"},
      {"no queue url", {{"MessageBody", "m"}}, "MissingParameter"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_code([&] { send_message(h.ctx, c, tc.request); }), tc.code) << tc.name;
  }
  EXPECT_EQ(error_code([&] {
              receive(url, Value{{"MaxNumberOfMessages", 11}});
            }),
            "InvalidParameterValue");
  EXPECT_EQ(error_code([&] {
              receive(url, Value{{"WaitTimeSeconds", 21}});
            }),
            "InvalidParameterValue");
  for (const char* handle : {"garbage", "", "AAAA"}) {
    EXPECT_EQ(error_code([&] {
                delete_message(h.ctx, c, Value{{"QueueUrl", url}, {"ReceiptHandle", handle}});
              }),
              "ReceiptHandleIsInvalid")
        << handle;
  }
}

TEST_F(SqsTest, DelayedMessagesArriveLaterAndLongPollsWaitForThem) {
  std::string url = make_queue("q");
  send(url, "later", Value{{"DelaySeconds", 1}});
  EXPECT_EQ(receive(url).size(), 0u);
  EXPECT_EQ(attribute(url, "ApproximateNumberOfMessagesDelayed"), "1");
  auto start = std::chrono::steady_clock::now();
  Value got = receive(url, Value{{"WaitTimeSeconds", 3}});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["Body"], "later");
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
}

TEST_F(SqsTest, RedriveMovesMessagesToTheDeadLetterQueue) {
  std::string dlq = make_queue("dead");
  std::string url = make_queue(
      "live", Value{{"RedrivePolicy",
                     "{\"deadLetterTargetArn\":\"arn:aws:sqs:us-east-1:000000000000:dead\","
                     "\"maxReceiveCount\":\"2\"}"}});
  send(url, "poison");
  EXPECT_EQ(receive(url, Value{{"VisibilityTimeout", 0}}).size(), 1u);
  EXPECT_EQ(receive(url, Value{{"VisibilityTimeout", 0}}).size(), 1u);
  EXPECT_EQ(receive(url).size(), 0u);
  Value dead = receive(dlq);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0]["Body"], "poison");
}

TEST_F(SqsTest, FifoQueuesDeduplicateAndHoldGroupsInOrder) {
  std::string url = make_queue("orders.fifo", Value{{"FifoQueue", "true"}});
  Value a1 = send(url, "a1", Value{{"MessageGroupId", "a"}, {"MessageDeduplicationId", "1"}});
  Value dup =
      send(url, "a1 again", Value{{"MessageGroupId", "a"}, {"MessageDeduplicationId", "1"}});
  EXPECT_EQ(dup["MessageId"], a1["MessageId"]);
  EXPECT_EQ(dup["SequenceNumber"], a1["SequenceNumber"]);
  send(url, "a2", Value{{"MessageGroupId", "a"}, {"MessageDeduplicationId", "2"}});
  send(url, "b1", Value{{"MessageGroupId", "b"}, {"MessageDeduplicationId", "3"}});
  EXPECT_EQ(error_code([&] {
              send(url, "x", Value{{"MessageDeduplicationId", "4"}});
            }),
            "MissingParameter");
  EXPECT_EQ(error_code([&] {
              send(url, "x", Value{{"MessageGroupId", "a"}});
            }),
            "InvalidParameterValue");

  Value first = receive(url);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["Body"], "a1");
  // Group a is in flight, so only b is handed out now.
  Value next = receive(url, Value{{"MaxNumberOfMessages", 10}});
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]["Body"], "b1");
  delete_message(h.ctx, c, Value{{"QueueUrl", url}, {"ReceiptHandle", first[0]["ReceiptHandle"]}});
  Value last = receive(url, Value{{"AttributeNames", {"All"}}});
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["Body"], "a2");
  EXPECT_EQ(last[0]["Attributes"]["MessageGroupId"], "a");
}

TEST_F(SqsTest, PurgeListAndDelete) {
  std::string a = make_queue("alpha");
  std::string b = make_queue("beta");
  make_queue("alpine");
  send(a, "m");
  purge_queue(h.ctx, c, Value{{"QueueUrl", a}});
  EXPECT_EQ(attribute(a, "ApproximateNumberOfMessages"), "0");

  Value listed = list_queues(h.ctx, c, Value{{"QueueNamePrefix", "alp"}});
  EXPECT_EQ(listed["QueueUrls"],
            (Value{std::string(kUrlPrefix) + "alpha", std::string(kUrlPrefix) + "alpine"}));
  Value page = list_queues(h.ctx, c, Value{{"MaxResults", 2}});
  EXPECT_EQ(page["QueueUrls"].size(), 2u);
  Value rest = list_queues(h.ctx, c, Value{{"MaxResults", 2}, {"NextToken", page["NextToken"]}});
  EXPECT_EQ(rest["QueueUrls"], Value::array({b}));

  delete_queue(h.ctx, c, Value{{"QueueUrl", b}});
  EXPECT_EQ(error_code([&] { send(b, "m"); }), "QueueDoesNotExist");
}

// The query protocol's form, XML and error names around the same operations.
class SqsQueryTest : public SqsTest {
 protected:
  void SetUp() override { register_sqs(registry); }
  std::string query(const std::string& action,
                    std::vector<std::pair<std::string, std::string>> form,
                    const std::string& path = "/") {
    form.insert(form.begin(), {"Action", action});
    Call call = h.call(action, "us-east-1", form);
    call.path = path;
    return registry.find("sqs")->query->operations.find(action)->second(h.ctx, call);
  }
  Registry registry;
};

TEST_F(SqsQueryTest, FormMembersBecomeTheJsonRequest) {
  Value request = query_request({{"Action", "SendMessage"},
                                 {"Version", "2012-11-05"},
                                 {"QueueUrl", "http://h/000000000000/q"},
                                 {"MessageBody", "b"},
                                 {"DelaySeconds", "5"},
                                 {"MessageAttribute.2.Name", "n2"},
                                 {"MessageAttribute.2.Value.DataType", "Number"},
                                 {"MessageAttribute.2.Value.StringValue", "7"},
                                 {"MessageAttribute.1.Name", "n1"},
                                 {"MessageAttribute.1.Value.DataType", "Binary"},
                                 {"MessageAttribute.1.Value.BinaryValue", "AAE="},
                                 {"AttributeName.2", "SentTimestamp"},
                                 {"AttributeName.1", "All"},
                                 {"Attribute.1.Name", "VisibilityTimeout"},
                                 {"Attribute.1.Value", "9"}},
                                "/");
  EXPECT_EQ(request, (Value{{"QueueUrl", "http://h/000000000000/q"},
                            {"MessageBody", "b"},
                            {"DelaySeconds", 5},
                            {"Attributes", {{"VisibilityTimeout", "9"}}},
                            {"MessageAttributes",
                             {{"n1", {{"DataType", "Binary"}, {"BinaryValue", "AAE="}}},
                              {"n2", {{"DataType", "Number"}, {"StringValue", "7"}}}}},
                            {"AttributeNames", {"All", "SentTimestamp"}}}));
  EXPECT_EQ(query_request({{"Action", "ReceiveMessage"}}, "/000000000000/q")["QueueUrl"],
            "/000000000000/q");
  EXPECT_EQ(error_code([] {
              query_request({{"MaxNumberOfMessages", "ten"}}, "/");
            }),
            "InvalidParameterValue");
}

TEST_F(SqsQueryTest, RepliesAreXmlAndErrorsUseQueryNames) {
  std::string created =
      query("CreateQueue",
            {{"QueueName", "q"}, {"Attribute.1.Name", "DelaySeconds"}, {"Attribute.1.Value", "0"}});
  EXPECT_EQ(created, "<QueueUrl>http://127.0.0.1:4596/000000000000/q</QueueUrl>");
  std::string sent = query("SendMessage", {{"QueueUrl", std::string(kUrlPrefix) + "q"},
                                           {"MessageBody", "a<b>&\r\n"},
                                           {"MessageAttribute.1.Name", "k"},
                                           {"MessageAttribute.1.Value.DataType", "String"},
                                           {"MessageAttribute.1.Value.StringValue", "v"}});
  EXPECT_NE(sent.find("<MD5OfMessageBody>" + svc::md5_hex("a<b>&\r\n") + "</MD5OfMessageBody>"),
            std::string::npos);
  EXPECT_NE(sent.find("<MD5OfMessageAttributes>"), std::string::npos);
  // A queue may also be named by the request path.
  std::string got = query("ReceiveMessage", {{"MessageAttributeName.1", "All"}}, "/000000000000/q");
  EXPECT_NE(got.find("<Body>a&lt;b&gt;&amp;&#xD;\n</Body>"), std::string::npos);
  EXPECT_NE(got.find("<MessageAttribute><Name>k</Name><Value><StringValue>v</StringValue>"
                     "<DataType>String</DataType></Value></MessageAttribute>"),
            std::string::npos);
  std::string attrs = query("GetQueueAttributes", {{"QueueUrl", std::string(kUrlPrefix) + "q"},
                                                   {"AttributeName.1", "QueueArn"}});
  EXPECT_EQ(attrs,
            "<Attribute><Name>QueueArn</Name><Value>arn:aws:sqs:us-east-1:000000000000:q"
            "</Value></Attribute>");

  EXPECT_EQ(error_code([&] {
              query("GetQueueUrl", {{"QueueName", "nope"}});
            }),
            "AWS.SimpleQueueService.NonExistentQueue");
  EXPECT_EQ(error_code([&] {
              query("CreateQueue", {{"QueueName", "q"},
                                    {"Attribute.1.Name", "DelaySeconds"},
                                    {"Attribute.1.Value", "5"}});
            }),
            "QueueAlreadyExists");
  EXPECT_EQ(query_error_code("ReceiptHandleIsInvalid"), "ReceiptHandleIsInvalid");
}

}  // namespace
}  // namespace nimbrel::sqs
