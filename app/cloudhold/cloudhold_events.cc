#include "app/cloudhold/cloudhold_events.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "app/cloudhold/cloudhold_internal.h"
#include "app/rowshape/rowshape.h"
#include "app/validation/validation.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::cloudhold {
namespace {

// The reply's member as text; empty when it is missing or not text.
std::string reply_text(const Value& reply, const char* member) {
  if (!reply.is_object()) return {};
  auto it = reply.find(member);
  if (it == reply.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string stored_or_empty(const std::optional<std::string>& handle) {
  return handle ? *handle : std::string();
}

// The first `limit` code points of text.
std::string first_code_points(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
    pos += platform::text::decode_utf8_at(text, pos).length;
  }
  return std::string(text.substr(0, pos));
}

void send_to_queues(std::string_view event_type, const std::string& body) {
  auto client = sqs();
  std::string url = stored_or_empty(sqs_queue_url());
  if (url.empty()) {
    url = reply_text(client->create_queue(Value{{"QueueName", std::string(SQS_EXPIRY_QUEUE)}}),
                     "QueueUrl");
  }
  if (!url.empty()) client->send_message(Value{{"QueueUrl", url}, {"MessageBody", body}});
  if (!is_dlq_event(event_type)) return;
  std::string dlq = stored_or_empty(sqs_dlq_url());
  if (dlq.empty()) {
    dlq = reply_text(client->create_queue(Value{{"QueueName", std::string(SQS_DLQ_QUEUE)}}),
                     "QueueUrl");
  }
  if (dlq.empty()) dlq = std::string(SQS_DLQ_QUEUE);
  client->send_message(Value{{"QueueUrl", dlq}, {"MessageBody", body}});
}

void publish_to_topic(std::string_view event_type, const std::string& body) {
  auto client = sns();
  std::string arn = stored_or_empty(sns_topic_arn());
  if (arn.empty()) {
    arn = reply_text(client->create_topic(Value{{"Name", std::string(SNS_TOPIC_NAME)}}),
                     "TopicArn");
  }
  if (arn.empty()) return;
  const std::string subject = first_code_points("tby:" + std::string(event_type), kSubjectMaxChars);
  client->publish(Value{{"TopicArn", arn}, {"Message", body}, {"Subject", subject}});
}

// The bus answers 200 even when it refuses the entry, naming the refusal in
// the entry's result; that is as much a failed publish as a refused call.
void put_on_bus(std::string_view event_type, const std::string& body) {
  Value entry = {{"Source", std::string(EVENT_SOURCE)},
                 {"DetailType", std::string(event_type)},
                 {"Detail", body},
                 {"EventBusName", std::string(EVENT_BUS_NAME)}};
  Value reply = events()->put_events(Value{{"Entries", Value::array({std::move(entry)})}});
  const Value failed = reply.is_object() ? reply.value("FailedEntryCount", Value(0)) : Value(0);
  std::string code;
  if (reply.is_object() && reply.contains("Entries") && reply["Entries"].is_array()) {
    for (const Value& result : reply["Entries"]) {
      if (result.is_object() && result.contains("ErrorCode")) {
        code = text_form(result["ErrorCode"]);
        break;
      }
    }
  }
  if (code.empty() && !(failed.is_number() && failed.get<double>() > 0)) return;
  detail::log_store(detail::LogLevel::kError,
                    fmt::format("event {} not put on the bus: {}", event_type,
                                code.empty() ? std::string("unknown error") : code));
  throw StoreUnavailable("sim_unavailable");
}

}  // namespace

bool is_dlq_event(std::string_view event_type) {
  for (std::string_view tag : DLQ_TAGS) {
    if (event_type.find(tag) != std::string_view::npos) return true;
  }
  return false;
}

std::string domain_event_message(std::string_view corp_id, std::string_view event_type,
                                 std::string_view entity_id, const Value& payload) {
  if (!payload.is_object()) throw WrongType("not_a_map");
  Value message = Value::object();
  message["corp_id"] = std::string(corp_id);
  message["event_type"] = std::string(event_type);
  message["entity_id"] = std::string(entity_id);
  for (auto it = payload.begin(); it != payload.end(); ++it) message[it.key()] = it.value();
  return rowshape::sorted_json(validation::scrub_dict(message), rowshape::JsonLayout::kSpaced);
}

void emit_domain_event(std::string_view corp_id, std::string_view event_type,
                       std::string_view entity_id, const Value& payload) {
  ensure_ready();
  const std::string body = domain_event_message(corp_id, event_type, entity_id, payload);
  with_mapping("sim_unavailable", [&] {
    if (is_configured("sqs")) send_to_queues(event_type, body);
    if (is_configured("sns")) publish_to_topic(event_type, body);
    if (is_configured("events")) put_on_bus(event_type, body);
  });
}

}  // namespace tby::cloudhold
