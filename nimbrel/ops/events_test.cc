#include "nimbrel/ops/events.h"

#include <gtest/gtest.h>

#include "nimbrel/ops/service_test_util.h"

namespace nimbrel::events {
namespace {

using testing::error_code;

class EventsTest : public ::testing::Test {
 protected:
  testing::ServiceHarness h{create_schema};
  Call c = h.call();

  Value view(std::vector<std::pair<std::string, std::string>> params = {}) {
    Call call = h.call();
    call.query = std::move(params);
    return events_view(h.ctx, call);
  }
  static Value entry(std::string bus = "tallowby") {
    return Value{{"Source", "tallowby.billing"},
                 {"DetailType", "InvoiceIssued"},
                 {"Detail", "{\"invoice\":\"i1\"}"},
                 {"EventBusName", bus}};
  }
};

TEST_F(EventsTest, CreateEventBusAndItsErrors) {
  EXPECT_EQ(create_event_bus(h.ctx, c, Value{{"Name", "tallowby"}})["EventBusArn"],
            "arn:aws:events:us-east-1:000000000000:event-bus/tallowby");
  struct Case {
    const char* name;
    Value request;
    const char* code;
  } cases[] = {
      {"exists", {{"Name", "tallowby"}}, "ResourceAlreadyExistsException"},
      {"default exists", {{"Name", "default"}}, "ResourceAlreadyExistsException"},
      {"bad characters", {{"Name", "a b"}}, "ValidationException"},
      {"partner name", {{"Name", "aws.partner/x/y"}}, "ValidationException"},
      {"no name", Value::object(), "ValidationException"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_code([&] { create_event_bus(h.ctx, c, tc.request); }), tc.code) << tc.name;
  }
  Value described = describe_event_bus(
      h.ctx, c, Value{{"Name", "arn:aws:events:us-east-1:000000000000:event-bus/tallowby"}});
  EXPECT_EQ(described["Name"], "tallowby");
  EXPECT_EQ(describe_event_bus(h.ctx, c, Value::object())["Name"], "default");
  EXPECT_EQ(error_code([&] {
              describe_event_bus(h.ctx, c, Value{{"Name", "nope"}});
            }),
            "ResourceNotFoundException");
  Value listed = list_event_buses(h.ctx, c, Value::object())["EventBuses"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["Name"], "default");
  EXPECT_EQ(listed[1]["Name"], "tallowby");
}

TEST_F(EventsTest, PutEventsCountsFailedEntriesAndKeepsTheRest) {
  create_event_bus(h.ctx, c, Value{{"Name", "tallowby"}});
  Value no_source = entry();
  no_source.erase("Source");
  Value no_type = entry();
  no_type.erase("DetailType");
  Value no_detail = entry();
  no_detail.erase("Detail");
  Value not_json = entry();
  not_json["Detail"] = "{not json";
  Value array_detail = entry();
  array_detail["Detail"] = "[1]";
  Value aws_source = entry();
  aws_source["Source"] = "aws.s3";
  Value by_arn = entry("arn:aws:events:us-east-1:000000000000:event-bus/tallowby");
  by_arn["Resources"] = {"arn:aws:s3:::b"};
  by_arn["Time"] = 1766300000.5;
  Value on_default = entry();
  on_default.erase("EventBusName");

  Value reply = put_events(h.ctx, c,
                           Value{{"Entries",
                                  {entry(), no_source, no_type, no_detail, not_json, array_detail,
                                   aws_source, entry("missing"), by_arn, on_default}}});
  EXPECT_EQ(reply["FailedEntryCount"], 7);
  const Value& e = reply["Entries"];
  ASSERT_EQ(e.size(), 10u);
  const char* expected[] = {nullptr,
                            "InvalidArgument",
                            "InvalidArgument",
                            "InvalidArgument",
                            "MalformedDetail",
                            "MalformedDetail",
                            "NotAuthorizedForSourceException",
                            "ResourceNotFoundException",
                            nullptr,
                            nullptr};
  for (size_t i = 0; i < e.size(); ++i) {
    if (expected[i]) {
      EXPECT_EQ(e[i]["ErrorCode"], expected[i]) << i;
      EXPECT_TRUE(e[i]["ErrorMessage"].is_string()) << i;
      EXPECT_FALSE(e[i].contains("EventId")) << i;
    } else {
      EXPECT_TRUE(e[i]["EventId"].is_string()) << i;
    }
  }

  Value kept = view();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["EventId"], e[0]["EventId"]);
  EXPECT_EQ(kept[0]["EventBusName"], "tallowby");
  EXPECT_EQ(kept[0]["Source"], "tallowby.billing");
  EXPECT_EQ(kept[0]["DetailType"], "InvoiceIssued");
  EXPECT_EQ(kept[0]["Detail"], "{\"invoice\":\"i1\"}");
  EXPECT_EQ(kept[1]["Resources"], Value::array({"arn:aws:s3:::b"}));
  EXPECT_EQ(kept[1]["Time"], "2025-12-21T06:53:20.500Z");
  EXPECT_EQ(kept[2]["EventBusName"], "default");
  EXPECT_EQ(view({{"EventBusName", "default"}}).size(), 1u);
}

TEST_F(EventsTest, PutEventsRequestErrors) {
  Value eleven = Value::array();
  for (int i = 0; i < 11; ++i) eleven.push_back(entry("default"));
  struct Case {
    const char* name;
    Value request;
  } cases[] = {
      {"no entries", Value::object()},
      {"empty", {{"Entries", Value::array()}}},
      {"eleven", {{"Entries", eleven}}},
      {"entry not an object", {{"Entries", {"x"}}}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_code([&] { put_events(h.ctx, c, tc.request); }), "ValidationException")
        << tc.name;
  }
  EXPECT_EQ(view().size(), 0u);
}

}  // namespace
}  // namespace nimbrel::events
