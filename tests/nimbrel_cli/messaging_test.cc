// SQS, SNS and EventBridge through the AWS CLI. The CLI speaks SQS in the
// query protocol and checks every MD5 it is given, so a wrong digest fails
// the call itself.
#include <openssl/evp.h>

#include <algorithm>

#include "platform/text/encoding.h"
#include "tests/nimbrel_cli/cli_test.h"

namespace tby::testing {
namespace {

std::string md5_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return platform::text::encode_hex(std::string_view(reinterpret_cast<char*>(digest), size));
}

class SqsCli : public CliTest {};

TEST_F(SqsCli, QueuesSendReceiveDelete) {
  std::string name = unique("cli-queue");
  std::string url = ok({"sqs", "create-queue", "--queue-name", name})["QueueUrl"];
  EXPECT_TRUE(url.ends_with("/000000000000/" + name)) << url;
  EXPECT_EQ(ok({"sqs", "create-queue", "--queue-name", name})["QueueUrl"], url);
  refused({"sqs", "create-queue", "--queue-name", name, "--attributes", "VisibilityTimeout=5"},
          "QueueAlreadyExists");
  EXPECT_EQ(ok({"sqs", "get-queue-url", "--queue-name", name})["QueueUrl"], url);
  refused({"sqs", "get-queue-url", "--queue-name", unique("cli-never-made")},
          "AWS.SimpleQueueService.NonExistentQueue");
  Value listed = ok({"sqs", "list-queues", "--queue-name-prefix", name});
  EXPECT_EQ(listed["QueueUrls"], Value::array({url})) << listed;

  std::string body = "ch\xc3\xa9" "ck-in <room 2> & \"naps\"";
  Value sent =
      ok({"sqs", "send-message", "--queue-url", url, "--message-body", body, "--message-attributes",
          R"({"kind":{"DataType":"String","StringValue":"arrival"},)"
          R"("count":{"DataType":"Number","StringValue":"3"},)"
          R"("photo":{"DataType":"Binary","BinaryValue":"AAEC/w=="}})"});
  EXPECT_EQ(sent["MD5OfMessageBody"], md5_hex(body));
  EXPECT_TRUE(sent.contains("MD5OfMessageAttributes")) << sent;
  std::string id = sent["MessageId"];

  Value got = ok({"sqs", "receive-message", "--queue-url", url, "--attribute-names", "All",
                  "--message-attribute-names", "All", "--wait-time-seconds", "0"});
  ASSERT_EQ(got["Messages"].size(), 1u) << got;
  Value m = got["Messages"][0];
  EXPECT_EQ(m["MessageId"], id);
  EXPECT_EQ(m["Body"], body);
  EXPECT_EQ(m["MD5OfBody"], md5_hex(body));
  EXPECT_EQ(m["MD5OfMessageAttributes"], sent["MD5OfMessageAttributes"]);
  EXPECT_EQ(m["MessageAttributes"]["kind"]["StringValue"], "arrival");
  EXPECT_EQ(m["MessageAttributes"]["count"]["StringValue"], "3");
  EXPECT_EQ(m["MessageAttributes"]["photo"]["BinaryValue"], "AAEC/w==");
  EXPECT_EQ(m["Attributes"]["ApproximateReceiveCount"], "1");

  // Received, so hidden until deleted or visible again.
  EXPECT_FALSE(ok({"sqs", "receive-message", "--queue-url", url, "--wait-time-seconds", "0"})
                   .contains("Messages"));
  EXPECT_EQ(ok({"sqs", "delete-message", "--queue-url", url, "--receipt-handle",
                m["ReceiptHandle"].get<std::string>()}),
            Value::object());
  Value attrs = ok({"sqs", "get-queue-attributes", "--queue-url", url, "--attribute-names",
                    "All"})["Attributes"];
  EXPECT_EQ(attrs["ApproximateNumberOfMessages"], "0");
  EXPECT_EQ(attrs["ApproximateNumberOfMessagesNotVisible"], "0");
  EXPECT_EQ(attrs["QueueArn"], "arn:aws:sqs:us-east-1:000000000000:" + name);
}

class SnsCli : public CliTest {};

TEST_F(SnsCli, TopicsKeepWhatIsPublished) {
  std::string name = unique("cli-topic");
  std::string arn = ok({"sns", "create-topic", "--name", name})["TopicArn"];
  EXPECT_EQ(arn, "arn:aws:sns:us-east-1:000000000000:" + name);
  EXPECT_EQ(ok({"sns", "create-topic", "--name", name})["TopicArn"], arn);

  std::string message = "pick-up <moved> to 16:30 & more";
  Value published =
      ok({"sns", "publish", "--topic-arn", arn, "--message", message, "--subject", "Pick-up",
          "--message-attributes", R"({"corp":{"DataType":"String","StringValue":"c1"}})"});
  std::string id = published["MessageId"];
  Value kept = Nimbrel::shared().view("sns", "published?TopicArn=" + arn);
  ASSERT_EQ(kept.size(), 1u) << kept;
  EXPECT_EQ(kept[0]["MessageId"], id);
  EXPECT_EQ(kept[0]["Message"], message);
  EXPECT_EQ(kept[0]["Subject"], "Pick-up");
  EXPECT_EQ(kept[0]["MessageAttributes"]["corp"]["StringValue"], "c1") << kept;
  refused({"sns", "publish", "--topic-arn", arn + "-absent", "--message", "x"}, "NotFound");

  Value topics = ok({"sns", "list-topics"})["Topics"];
  EXPECT_NE(std::find(topics.begin(), topics.end(), Value({{"TopicArn", arn}})), topics.end())
      << topics;
  EXPECT_EQ(ok({"sns", "get-topic-attributes", "--topic-arn", arn})["Attributes"]["TopicArn"], arn);
  EXPECT_EQ(ok({"sns", "delete-topic", "--topic-arn", arn}), Value::object());
  refused({"sns", "get-topic-attributes", "--topic-arn", arn}, "NotFound");
}

class EventsCli : public CliTest {};

TEST_F(EventsCli, BusesAndPartlyFailedPuts) {
  std::string bus = unique("cli-bus");
  std::string bus_arn = ok({"events", "create-event-bus", "--name", bus})["EventBusArn"];
  EXPECT_EQ(bus_arn, "arn:aws:events:us-east-1:000000000000:event-bus/" + bus);
  refused({"events", "create-event-bus", "--name", bus}, "ResourceAlreadyExistsException");
  Value described = ok({"events", "describe-event-bus", "--name", bus});
  EXPECT_EQ(described["Name"], bus);
  EXPECT_EQ(described["Arn"], bus_arn);

  Value entries = Value::array({
      {{"EventBusName", bus},
       {"Source", "tallowby.attendance"},
       {"DetailType", "ChildCheckedIn"},
       {"Detail", R"({"child":"k1","room":"r2"})"}},
      {{"EventBusName", bus},
       {"Source", "tallowby.attendance"},
       {"DetailType", "ChildCheckedIn"},
       {"Detail", "[not an object]"}},
  });
  Value put = ok({"events", "put-events", "--entries", entries.dump()});
  EXPECT_EQ(put["FailedEntryCount"], 1);
  ASSERT_EQ(put["Entries"].size(), 2u) << put;
  EXPECT_TRUE(put["Entries"][0].contains("EventId")) << put;
  EXPECT_EQ(put["Entries"][1]["ErrorCode"], "MalformedDetail");
  EXPECT_FALSE(put["Entries"][1].contains("EventId")) << put;

  Value kept = Nimbrel::shared().view("events", "events?EventBusName=" + bus);
  ASSERT_EQ(kept.size(), 1u) << kept;
  EXPECT_EQ(kept[0]["EventId"], put["Entries"][0]["EventId"]);
  EXPECT_EQ(kept[0]["Source"], "tallowby.attendance");
  EXPECT_EQ(kept[0]["DetailType"], "ChildCheckedIn");
  EXPECT_EQ(kept[0]["Detail"], R"({"child":"k1","room":"r2"})");

  Value buses = ok({"events", "list-event-buses", "--name-prefix", bus})["EventBuses"];
  ASSERT_EQ(buses.size(), 1u) << buses;
  EXPECT_EQ(buses[0]["Arn"], bus_arn);
  ok({"events", "delete-event-bus", "--name", bus});
  refused({"events", "describe-event-bus", "--name", bus}, "ResourceNotFoundException");
}

}  // namespace
}  // namespace tby::testing
