#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "tests/support/outcome.h"

namespace tby::cloudhold {
namespace {

using tby::testing::outcome;
using testing_support::server_fault;
using testing_support::StoreTest;

TEST(DomainEventMessage, SortsScrubsAndLetsThePayloadOverride) {
  struct Case {
    const char* name;
    Value payload;
    const char* body;
  };
  const Case cases[] = {
      {"audit event", Value{{"audit_id", "AUD-0001"}},
       R"({"audit_id": "AUD-0001", "corp_id": "alpha-corp", "entity_id": "CHD-0001", )"
       R"("event_type": "child.create"})"},
      {"payload corp_id wins", Value{{"corp_id", "other-corp"}},
       R"({"corp_id": "other-corp", "entity_id": "CHD-0001", "event_type": "child.create"})"},
      {"secrets masked, nested keys sorted, ASCII escapes",
       Value{{"z", {{"y", 1}, {"x", "\xc3\xa9"}}}, {"access_token", "t0k"}},
       R"({"access_token": "***", "corp_id": "alpha-corp", "entity_id": "CHD-0001", )"
       R"("event_type": "child.create", "z": {"x": "\u00e9", "y": 1}})"},
      {"empty payload", Value::object(),
       R"({"corp_id": "alpha-corp", "entity_id": "CHD-0001", "event_type": "child.create"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(domain_event_message("alpha-corp", "child.create", "CHD-0001", c.payload), c.body)
        << c.name;
  }
  EXPECT_EQ(outcome([] { domain_event_message("a", "b.c", "d", Value::array()); }),
            "type:not_a_map");
}

TEST(IsDlqEvent, CaseSensitiveSubstringOfFourTags) {
  const std::pair<const char*, bool> cases[] = {
      {"erasure.request", true},   {"compliance.update", true}, {"queue.dlq", true},
      {"sync.failed", true},       {"payment.failedretry", true}, {"child.create", false},
      {"Erasure.request", false},  {"FAILED", false},           {"", false},
  };
  for (const auto& [type, expected] : cases) EXPECT_EQ(is_dlq_event(type), expected) << type;
}

class EventsTest : public StoreTest {};

TEST_F(EventsTest, GoesToQueueTopicAndBusAndTaggedTypesToTheDeadLetterQueue) {
  struct Case {
    const char* event_type;
    bool dead_letter_copy;
  };
  const Case cases[] = {{"child.create", false}, {"erasure.request", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event_type);
    nimbrel.reset();
    store.reset_cache();
    emit_domain_event("alpha-corp", c.event_type, "X-0001", Value{{"audit_id", "AUD-0007"}});
    const std::string body = domain_event_message("alpha-corp", c.event_type, "X-0001",
                                                  Value{{"audit_id", "AUD-0007"}});

    EXPECT_EQ(drain_queue(std::string(SQS_EXPIRY_QUEUE)), std::vector<std::string>{body});
    EXPECT_EQ(drain_queue(std::string(SQS_DLQ_QUEUE)),
              c.dead_letter_copy ? std::vector<std::string>{body} : std::vector<std::string>{});

    const Value published = sns_published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0]["Message"], body);
    EXPECT_EQ(published[0]["Subject"], "tby:" + std::string(c.event_type));
    EXPECT_EQ(published[0]["TopicArn"], *sns_topic_arn());

    const Value events = bus_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["EventBusName"], std::string(EVENT_BUS_NAME));
    EXPECT_EQ(events[0]["Source"], "tallowby.domain");
    EXPECT_EQ(events[0]["DetailType"], c.event_type);
    EXPECT_EQ(events[0]["Detail"], body);
  }
}

TEST_F(EventsTest, SubjectIsCutToOneHundredCharacters) {
  const std::string long_type = "child." + std::string(120, 'x');
  emit_domain_event("alpha-corp", long_type, "CHD-0001", Value::object());
  const Value published = sns_published();
  ASSERT_EQ(published.size(), 1u);
  const std::string subject = published[0]["Subject"];
  EXPECT_EQ(subject.size(), 100u);
  EXPECT_EQ(subject, ("tby:" + long_type).substr(0, 100));
}

TEST_F(EventsTest, FailingPublishStopsTheFanOutAfterWhatWasSent) {
  ensure_ready();
  nimbrel.add_fault(server_fault("sns", "Publish"));
  EXPECT_EQ(outcome([] {
              emit_domain_event("alpha-corp", "child.create", "CHD-0001", Value::object());
            }),
            "unavailable:sim_unavailable");
  EXPECT_EQ(drain_queue(std::string(SQS_EXPIRY_QUEUE)).size(), 1u);
  EXPECT_TRUE(bus_events().empty());
}

TEST_F(EventsTest, AuditEntryIsAnnouncedOnlyAfterItsCommit) {
  std::vector<std::string> seen_at_publish;
  detail::set_event_publisher([&](const QueuedEvent& ev) {
    const Value row = raw_row("audit_logs", ev.corp_id, ev.payload["audit_id"]);
    seen_at_publish.push_back(row.is_object() ? "stored" : "missing");
    emit_domain_event(ev.corp_id, ev.event_type, ev.entity_id, ev.payload);
  });
  atomic("alpha-corp", [&] {
    append_audit("alpha-corp", "child", "CHD-0001", "owner", "create");
    EXPECT_TRUE(drain_queue(std::string(SQS_EXPIRY_QUEUE)).empty());
  });
  EXPECT_EQ(seen_at_publish, std::vector<std::string>{"stored"});
  EXPECT_EQ(drain_queue(std::string(SQS_EXPIRY_QUEUE)),
            std::vector<std::string>{
                R"({"audit_id": "AUD-0001", "corp_id": "alpha-corp", "entity_id": "CHD-0001", )"
                R"("event_type": "child.create"})"});
}

TEST_F(EventsTest, PublishingFailureReachesTheWriterWhileTheEntryStaysCommitted) {
  ensure_ready();
  nimbrel.add_fault(server_fault("sqs", "SendMessage"));
  Value entry;
  EXPECT_EQ(outcome([&] {
              entry = append_audit("alpha-corp", "erasure", "ERAS-0001", "owner", "request",
                                   Value{{"reason", "asked"}});
            }),
            "unavailable:sim_unavailable");
  const Value stored = raw_row("audit_logs", "alpha-corp", "AUD-0001");
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(raw_row("audit_logs", "alpha-corp", "_audit_head")["head"], stored["entry_hash"]);
  // Nothing after the failing send went out.
  EXPECT_TRUE(sns_published().empty());
  EXPECT_TRUE(bus_events().empty());
}

// The bus answers 200 and names the refused entry: the writer hears of it as
// of any failed publish, and the log names the entry's error code.
TEST_F(EventsTest, RefusedBusEntryIsAFailedPublishAndIsLogged) {
  ensure_ready();
  std::vector<std::string> errors;
  detail::set_log_sink([&](detail::LogLevel level, std::string_view line) {
    if (level == detail::LogLevel::kError) errors.emplace_back(line);
  });
  tby::testing::events_client()->call("DeleteEventBus", Value{{"Name", std::string(EVENT_BUS_NAME)}});
  EXPECT_EQ(outcome([] {
              append_audit("alpha-corp", "child", "CHD-0001", "owner", "create",
                           Value{{"child_id", "CHD-0001"}});
            }),
            "unavailable:sim_unavailable");
  EXPECT_TRUE(raw_row("audit_logs", "alpha-corp", "AUD-0001").is_object()) << "stays committed";
  EXPECT_EQ(drain_queue(std::string(SQS_EXPIRY_QUEUE)).size(), 1u) << "sent before the bus";
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("child.create"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("ResourceNotFoundException"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace tby::cloudhold
