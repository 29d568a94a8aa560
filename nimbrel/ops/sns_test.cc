#include "nimbrel/ops/sns.h"

#include <gtest/gtest.h>

#include "nimbrel/ops/service_test_util.h"

namespace nimbrel::sns {
namespace {

using testing::error_code;

constexpr const char* kArn = "arn:aws:sns:us-east-1:000000000000:alerts";

class SnsTest : public ::testing::Test {
 protected:
  void SetUp() override { register_sns(registry); }
  // Runs an operation as the query protocol hands it over: form in, XML out.
  std::string query(const std::string& action,
                    std::vector<std::pair<std::string, std::string>> form,
                    const std::string& url_query = "") {
    form.insert(form.begin(), {"Action", action});
    Call call = h.call(action, "us-east-1", form);
    return registry.find("sns")->query->operations.find(action)->second(h.ctx, call);
  }
  Value view(std::vector<std::pair<std::string, std::string>> params = {}) {
    Call call = h.call();
    call.query = std::move(params);
    return registry.find("sns")->views.find("published")->second(h.ctx, call);
  }

  testing::ServiceHarness h{create_schema};
  Call c = h.call();
  Registry registry;
};

TEST_F(SnsTest, CreateTopicIsIdempotent) {
  EXPECT_EQ(query("CreateTopic", {{"Name", "alerts"}}),
            std::string("<TopicArn>") + kArn + "</TopicArn>");
  EXPECT_EQ(create_topic(h.ctx, c, Value{{"Name", "alerts"}})["TopicArn"], kArn);
  create_topic(h.ctx, c, Value{{"Name", "b"}, {"Attributes", {{"DisplayName", "B"}}}});
  EXPECT_EQ(error_code([&] {
              create_topic(h.ctx, c, Value{{"Name", "b"}, {"Attributes", {{"DisplayName", "C"}}}});
            }),
            "InvalidParameter");
  EXPECT_EQ(query("ListTopics", {}),
            std::string("<Topics><member><TopicArn>") + kArn +
                "</TopicArn></member><member><TopicArn>arn:aws:sns:us-east-1:000000000000:b"
                "</TopicArn></member></Topics>");
  std::string attrs =
      query("GetTopicAttributes", {{"TopicArn", "arn:aws:sns:us-east-1:000000000000:b"}});
  EXPECT_NE(attrs.find("<entry><key>DisplayName</key><value>B</value></entry>"), std::string::npos);
}

TEST_F(SnsTest, CreateTopicErrors) {
  struct Case {
    const char* name;
    Value request;
  } cases[] = {
      {"empty name", {{"Name", ""}}},
      {"bad characters", {{"Name", "a b"}}},
      {"too long", {{"Name", std::string(257, 't')}}},
      {"fifo suffix alone", {{"Name", "t.fifo"}}},
      {"fifo attribute alone", {{"Name", "t"}, {"Attributes", {{"FifoTopic", "true"}}}}},
      {"unknown attribute", {{"Name", "t"}, {"Attributes", {{"Colour", "red"}}}}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_code([&] { create_topic(h.ctx, c, tc.request); }), "InvalidParameter")
        << tc.name;
  }
}

TEST_F(SnsTest, PublishedMessagesAreKeptForTheView) {
  query("CreateTopic", {{"Name", "alerts"}});
  query("CreateTopic", {{"Name", "other"}});
  std::string reply = query("Publish", {{"TopicArn", kArn},
                                        {"Message", "late pickup"},
                                        {"Subject", "Room 2"},
                                        {"MessageAttributes.entry.1.Name", "corp"},
                                        {"MessageAttributes.entry.1.Value.DataType", "String"},
                                        {"MessageAttributes.entry.1.Value.StringValue", "c1"}});
  ASSERT_EQ(reply.substr(0, 11), "<MessageId>");
  std::string id = reply.substr(11, 36);
  publish(h.ctx, c,
          Value{{"TargetArn", "arn:aws:sns:us-east-1:000000000000:other"}, {"Message", "second"}});

  Value all = view();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["TopicArn"], kArn);
  EXPECT_EQ(all[0]["MessageId"], id);
  EXPECT_EQ(all[0]["Message"], "late pickup");
  EXPECT_EQ(all[0]["Subject"], "Room 2");
  EXPECT_EQ(all[0]["MessageAttributes"],
            (Value{{"corp", {{"DataType", "String"}, {"StringValue", "c1"}}}}));
  EXPECT_EQ(all[0]["Timestamp"].get<std::string>().back(), 'Z');
  EXPECT_FALSE(all[1].contains("Subject"));
  Value one = view({{"TopicArn", kArn}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["Message"], "late pickup");
}

TEST_F(SnsTest, PublishErrors) {
  create_topic(h.ctx, c, Value{{"Name", "alerts"}});
  struct Case {
    const char* name;
    Value request;
    const char* code;
  } cases[] = {
      {"unknown topic",
       {{"TopicArn", "arn:aws:sns:us-east-1:000000000000:nope"}, {"Message", "m"}},
       "NotFound"},
      {"other region",
       {{"TopicArn", "arn:aws:sns:eu-west-1:000000000000:alerts"}, {"Message", "m"}},
       "NotFound"},
      {"no topic", {{"Message", "m"}}, "InvalidParameter"},
      {"no message", {{"TopicArn", kArn}}, "ValidationError"},
      {"empty message", {{"TopicArn", kArn}, {"Message", ""}}, "InvalidParameter"},
      {"too long", {{"TopicArn", kArn}, {"Message", std::string(262145, 'm')}}, "InvalidParameter"},
      {"subject with newline",
       {{"TopicArn", kArn}, {"Message", "m"}, {"Subject", "a\nb"}},
       "InvalidParameter"},
      {"structure without default",
       {{"TopicArn", kArn}, {"Message", "{\"sqs\":\"x\"}"}, {"MessageStructure", "json"}},
       "InvalidParameter"},
      {"attribute without value",
       {{"TopicArn", kArn},
        {"Message", "m"},
        {"MessageAttributes", {{"a", {{"DataType", "String"}}}}}},
       "ParameterValueInvalid"},
      {"attribute type",
       {{"TopicArn", kArn},
        {"Message", "m"},
        {"MessageAttributes", {{"a", {{"DataType", "Date"}, {"StringValue", "x"}}}}}},
       "ParameterValueInvalid"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_code([&] { publish(h.ctx, c, tc.request); }), tc.code) << tc.name;
  }
  EXPECT_EQ(view().size(), 0u);
}

TEST_F(SnsTest, FifoTopicsNeedGroupsAndDeduplicate) {
  std::string arn = create_topic(
      h.ctx, c,
      Value{{"Name", "t.fifo"},
            {"Attributes",
             {{"FifoTopic", "true"}, {"ContentBasedDeduplication", "true"}}}})["TopicArn"];
  EXPECT_EQ(error_code([&] {
              publish(h.ctx, c, Value{{"TopicArn", arn}, {"Message", "m"}});
            }),
            "InvalidParameter");
  Value first =
      publish(h.ctx, c, Value{{"TopicArn", arn}, {"Message", "m"}, {"MessageGroupId", "g"}});
  Value again =
      publish(h.ctx, c, Value{{"TopicArn", arn}, {"Message", "m"}, {"MessageGroupId", "g"}});
  EXPECT_EQ(again["MessageId"], first["MessageId"]);
  EXPECT_EQ(first["SequenceNumber"].get<std::string>().size(), 20u);
  EXPECT_EQ(view().size(), 1u);
}

}  // namespace
}  // namespace nimbrel::sns
