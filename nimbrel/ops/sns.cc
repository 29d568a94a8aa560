#include "nimbrel/ops/sns.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "nimbrel/ops/query_form.h"
#include "nimbrel/ops/service_util.h"
#include "nimbrel/wire/envelope.h"

namespace nimbrel::sns {

namespace {

constexpr size_t kMaxMessage = 262144;
constexpr int64_t kDedupWindowMs = 5 * 60 * 1000;
constexpr int64_t kPageSize = 100;

constexpr std::string_view kTopicAttributes[] = {"DisplayName",        "Policy",
                                                 "DeliveryPolicy",     "KmsMasterKeyId",
                                                 "FifoTopic",          "ContentBasedDeduplication",
                                                 "SignatureVersion",   "TracingConfig",
                                                 "ArchivePolicy",      "DataProtectionPolicy",
                                                 "FifoThroughputScope"};

ApiError invalid(std::string_view what) {
  return ApiError(400, "InvalidParameter", fmt::format("Invalid parameter: {}", what));
}

ApiError topic_not_found() { return ApiError(404, "NotFound", "Topic does not exist"); }

struct TopicRow {
  std::string region, name, arn;
  Value attributes;
  bool fifo() const { return attributes.value("FifoTopic", "false") == "true"; }
};

std::string topic_arn(const Context& ctx, std::string_view region, std::string_view name) {
  return fmt::format("arn:aws:sns:{}:{}:{}", region, ctx.account_id, name);
}

std::optional<TopicRow> find_topic(Database& db, std::string_view region, std::string_view arn) {
  auto stored = find_stored_topic(db, region, arn);
  if (!stored) return std::nullopt;
  return TopicRow{std::string(region), stored->name, std::string(arn),
                  Value::parse(stored->attributes)};
}

std::string member_text(const Value& request, std::string_view name) {
  return svc::optional_string(request, name, "InvalidParameter").value_or("");
}

// Checks MessageAttributes; returns them and adds their bytes to `size`.
Value read_message_attributes(const Value& request, size_t& size) {
  const Value* attrs = svc::member(request, "MessageAttributes");
  if (!attrs) return Value::object();
  if (!attrs->is_object()) throw invalid("MessageAttributes");
  if (attrs->size() > 10) throw invalid("MessageAttributes: at most 10 attributes");
  Value out = Value::object();
  for (auto it = attrs->begin(); it != attrs->end(); ++it) {
    const std::string& name = it.key();
    const Value& v = it.value();
    if (name.empty() || name.size() > 256 || !svc::only_chars(name, "_-.")) {
      throw ApiError(400, "ParameterValueInvalid",
                     fmt::format("The message attribute name '{}' is invalid.", name));
    }
    std::string type = v.is_object() ? v.value("DataType", "") : "";
    std::string base = type.substr(0, type.find('.'));
    if (type == "String.Array") base = "String.Array";
    Value stored{{"DataType", type}};
    if (base == "String" || base == "Number" || base == "String.Array") {
      std::string text = v.value("StringValue", "");
      if (text.empty()) {
        throw ApiError(400, "ParameterValueInvalid",
                       fmt::format("The message attribute '{}' must contain non-empty message "
                                   "attribute value for message attribute type '{}'.",
                                   name, base));
      }
      if (base == "String.Array" && !Value::parse(text, nullptr, false).is_array()) {
        throw ApiError(400, "ParameterValueInvalid",
                       fmt::format("The message attribute '{}' has an invalid message attribute "
                                   "value: not a JSON array.",
                                   name));
      }
      size += text.size();
      stored["StringValue"] = text;
    } else if (base == "Binary") {
      std::string b64 = v.value("BinaryValue", "");
      auto bytes = decode_base64(b64);
      if (b64.empty() || !bytes) {
        throw ApiError(400, "ParameterValueInvalid",
                       fmt::format("The message attribute '{}' must contain non-empty message "
                                   "attribute value for message attribute type 'Binary'.",
                                   name));
      }
      size += bytes->size();
      stored["BinaryValue"] = b64;
    } else {
      throw ApiError(400, "ParameterValueInvalid",
                     fmt::format("The message attribute '{}' has an invalid message attribute "
                                 "type, the set of supported type prefixes is Binary, Number, "
                                 "and String.",
                                 name));
    }
    size += name.size() + type.size();
    out[name] = std::move(stored);
  }
  return out;
}

void check_subject(const std::string& subject) {
  if (subject.empty() || subject.size() > 100) throw invalid("Subject");
  for (char c : subject) {
    // Printable ASCII only: no line breaks or control characters.
    if (c < 0x20 || c > 0x7e) throw invalid("Subject");
  }
}

void check_structure(const std::string& structure, const std::string& message) {
  if (structure != "json") throw invalid("MessageStructure");
  Value parsed = Value::parse(message, nullptr, false);
  if (!parsed.is_object()) {
    throw invalid("Message Structure - JSON message body failed to parse");
  }
  if (!parsed.contains("default") || !parsed["default"].is_string()) {
    throw invalid("Message Structure - No default entry in JSON message body");
  }
}

std::string xml_text(std::string_view text) {
  return wire::xml_escape(text, {.apostrophe = false, .carriage_return = true});
}

using JsonOp = Value (*)(Context&, const Call&, const Value&);
using XmlWriter = std::string (*)(const Value&);

QueryOperation as_query(JsonOp op, XmlWriter writer) {
  return [op, writer](Context& ctx, const Call& call) {
    return writer(op(ctx, call, query_request(call.form)));
  };
}

std::string scalar_members(const Value& reply) {
  std::string out;
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    if (it.value().is_string()) {
      out += fmt::format("<{0}>{1}</{0}>", it.key(), xml_text(it.value().get<std::string>()));
    }
  }
  return out;
}

std::string topics_xml(const Value& reply) {
  std::string out = "<Topics>";
  for (const auto& t : reply["Topics"]) {
    out += fmt::format("<member><TopicArn>{}</TopicArn></member>",
                       xml_text(t["TopicArn"].get<std::string>()));
  }
  out += "</Topics>";
  if (reply.contains("NextToken")) {
    out +=
        fmt::format("<NextToken>{}</NextToken>", xml_text(reply["NextToken"].get<std::string>()));
  }
  return out;
}

std::string attributes_xml(const Value& reply) {
  std::string out = "<Attributes>";
  for (auto it = reply["Attributes"].begin(); it != reply["Attributes"].end(); ++it) {
    out += fmt::format("<entry><key>{}</key><value>{}</value></entry>", xml_text(it.key()),
                       xml_text(it.value().get<std::string>()));
  }
  return out + "</Attributes>";
}

}  // namespace

Value create_topic(Context& ctx, const Call& call, const Value& request) {
  std::string name = member_text(request, "Name");
  Value attributes = Value::object();
  if (const Value* given = svc::member(request, "Attributes")) {
    if (!given->is_object()) throw invalid("Attributes");
    for (auto it = given->begin(); it != given->end(); ++it) {
      if (std::find(std::begin(kTopicAttributes), std::end(kTopicAttributes), it.key()) ==
              std::end(kTopicAttributes) ||
          !it.value().is_string()) {
        throw invalid(fmt::format("Attributes Reason: Unknown attribute {}", it.key()));
      }
      attributes[it.key()] = it.value();
    }
  }
  bool fifo = attributes.value("FifoTopic", "false") == "true";
  bool suffix = name.size() > 5 && name.substr(name.size() - 5) == ".fifo";
  std::string_view base = suffix ? std::string_view(name).substr(0, name.size() - 5) : name;
  if (name.empty() || name.size() > 256 || base.empty() || !svc::only_chars(base, "-_")) {
    throw invalid("Topic Name");
  }
  if (suffix != fifo) {
    throw invalid(
        "Topic Name Reason: a FIFO topic name must end with .fifo and have FifoTopic "
        "set to true");
  }
  if (!fifo && attributes.contains("ContentBasedDeduplication")) {
    throw invalid("Attributes Reason: ContentBasedDeduplication is for FIFO topics only");
  }
  if (!fifo) attributes.erase("FifoTopic");
  std::string arn = topic_arn(ctx, call.region, name);
  return ctx.store(Store::kSns).transaction([&](Database& db) {
    if (auto existing = find_topic(db, call.region, arn)) {
      for (auto it = attributes.begin(); it != attributes.end(); ++it) {
        if (existing->attributes.value(it.key(), "") != it.value().get<std::string>()) {
          throw invalid("Attributes Reason: Topic already exists with different attributes");
        }
      }
      return Value{{"TopicArn", arn}};
    }
    insert_topic(db, call.region, name, arn, attributes.dump(), svc::now_millis());
    return Value{{"TopicArn", arn}};
  });
}

Value publish(Context& ctx, const Call& call, const Value& request) {
  std::string arn = member_text(request, "TopicArn");
  if (arn.empty()) arn = member_text(request, "TargetArn");
  if (arn.empty()) {
    if (!member_text(request, "PhoneNumber").empty()) {
      throw invalid("PhoneNumber Reason: SMS delivery is not offered by this endpoint");
    }
    throw invalid("TopicArn or TargetArn Reason: no value for required parameter");
  }
  auto message = svc::optional_string(request, "Message", "InvalidParameter");
  if (!message) {
    throw ApiError(400, "ValidationError",
                   svc::constraint_message("null", "message", "Member must not be null"));
  }
  if (message->empty()) throw invalid("Empty message");
  auto subject = svc::optional_string(request, "Subject", "InvalidParameter");
  if (subject) check_subject(*subject);
  auto structure = svc::optional_string(request, "MessageStructure", "InvalidParameter");
  if (structure) check_structure(*structure, *message);
  size_t size = message->size();
  Value attributes = read_message_attributes(request, size);
  if (size > kMaxMessage) throw invalid("Message too long");
  std::string group = member_text(request, "MessageGroupId");
  std::string dedup = member_text(request, "MessageDeduplicationId");
  // Drawn before taking the database; a deduplicated publish leaves it unused.
  const std::string message_id = svc::new_uuid();
  return ctx.store(Store::kSns).transaction([&](Database& db) {
    auto topic = find_topic(db, call.region, arn);
    if (!topic) throw topic_not_found();
    int64_t now = svc::now_millis();
    if (topic->fifo()) {
      if (group.empty()) throw invalid("The MessageGroupId parameter is required for FIFO topics");
      if (dedup.empty()) {
        if (topic->attributes.value("ContentBasedDeduplication", "false") != "true") {
          throw invalid(
              "The topic should either have ContentBasedDeduplication enabled or "
              "MessageDeduplicationId provided explicitly");
        }
        dedup = encode_hex(sha256(*message));
      }
      if (auto earlier = recent_duplicate(db, call.region, arn, dedup, now - kDedupWindowMs)) {
        return Value{{"MessageId", earlier->first}, {"SequenceNumber", earlier->second}};
      }
    } else if (!dedup.empty()) {
      throw invalid(
          "MessageDeduplicationId Reason: The request includes MessageDeduplicationId "
          "parameter that is not valid for this topic type");
    }
    const int64_t seq = insert_message(db, MessageRow{.region = call.region,
                                                      .topic_arn = arn,
                                                      .message_id = message_id,
                                                      .message = *message,
                                                      .subject = subject,
                                                      .structure = structure,
                                                      .attributes = attributes.dump(),
                                                      .group_id = group,
                                                      .dedup_id = dedup,
                                                      .sent_ms = now});
    Value reply{{"MessageId", message_id}};
    if (topic->fifo()) {
      std::string sequence = fmt::format("{:020}", seq);
      set_sequence(db, seq, sequence);
      reply["SequenceNumber"] = sequence;
    }
    return reply;
  });
}

Value list_topics(Context& ctx, const Call& call, const Value& request) {
  std::string after;
  if (auto token = svc::optional_string(request, "NextToken", "InvalidParameter")) {
    auto decoded = decode_base64(*token);
    if (!decoded || decoded->empty()) throw invalid("NextToken");
    after = *decoded;
  }
  return ctx.store(Store::kSns).transaction([&](Database& db) {
    Value topics = Value::array();
    std::string last;
    bool more = false;
    for (const auto& [name, topic_arn] : topics_after(db, call.region, after, kPageSize + 1)) {
      if (static_cast<int64_t>(topics.size()) == kPageSize) {
        more = true;
        break;
      }
      last = name;
      topics.push_back(Value{{"TopicArn", topic_arn}});
    }
    Value reply{{"Topics", std::move(topics)}};
    if (more) reply["NextToken"] = encode_base64(last);
    return reply;
  });
}

Value delete_topic(Context& ctx, const Call& call, const Value& request) {
  std::string arn = member_text(request, "TopicArn");
  if (arn.empty()) throw invalid("TopicArn");
  ctx.store(Store::kSns).transaction([&](Database& db) { remove_topic(db, call.region, arn); });
  return Value::object();
}

Value get_topic_attributes(Context& ctx, const Call& call, const Value& request) {
  std::string arn = member_text(request, "TopicArn");
  if (arn.empty()) throw invalid("TopicArn");
  return ctx.store(Store::kSns).transaction([&](Database& db) {
    auto topic = find_topic(db, call.region, arn);
    if (!topic) throw topic_not_found();
    Value attrs{{"TopicArn", arn},
                {"Owner", ctx.account_id},
                {"DisplayName", ""},
                {"SubscriptionsConfirmed", "0"},
                {"SubscriptionsPending", "0"},
                {"SubscriptionsDeleted", "0"}};
    for (auto it = topic->attributes.begin(); it != topic->attributes.end(); ++it) {
      attrs[it.key()] = it.value();
    }
    return Value{{"Attributes", std::move(attrs)}};
  });
}

Value published_view(Context& ctx, const Call& call) {
  const std::string* filter = call.query_param("TopicArn");
  return ctx.store(Store::kSns).transaction([&](Database& db) {
    Value out = Value::array();
    for (const MessageRow& row : published_messages(db, filter ? *filter : std::string())) {
      Value m{{"TopicArn", row.topic_arn}, {"MessageId", row.message_id}, {"Message", row.message}};
      if (row.subject) m["Subject"] = *row.subject;
      if (row.structure) m["MessageStructure"] = *row.structure;
      Value attrs = Value::parse(row.attributes);
      if (!attrs.empty()) m["MessageAttributes"] = std::move(attrs);
      if (!row.group_id.empty()) m["MessageGroupId"] = row.group_id;
      m["Timestamp"] = svc::iso8601(row.sent_ms);
      out.push_back(std::move(m));
    }
    return out;
  });
}

Value query_request(const std::vector<std::pair<std::string, std::string>>& form) {
  Value request = Value::object();
  std::map<int64_t, std::pair<std::string, std::string>> attributes, tags;
  svc::FormAttributes message_attributes;
  // Every SNS map or list field is "Prefix.N.field"; a bare "Prefix.N" is
  // kept as a plain member.
  auto entry = [](std::string_view key, std::string_view prefix) {
    auto i = svc::form_index(key, prefix);
    return i && i->has_rest ? i : std::nullopt;
  };
  for (const auto& [key, value] : form) {
    if (key == "Action" || key == "Version") continue;
    if (auto a = entry(key, "Attributes.entry")) {
      (a->rest == "key" ? attributes[a->n].first : attributes[a->n].second) = value;
    } else if (auto t = entry(key, "Tags.member")) {
      (t->rest == "Key" ? tags[t->n].first : tags[t->n].second) = value;
    } else if (auto m = entry(key, "MessageAttributes.entry")) {
      message_attributes.add(m->n, m->rest, value);
    } else {
      request[key] = value;
    }
  }
  if (!attributes.empty()) {
    Value& out = request["Attributes"] = Value::object();
    for (const auto& [n, kv] : attributes) out[kv.first] = kv.second;
  }
  if (!tags.empty()) {
    Value& out = request["Tags"] = Value::array();
    for (const auto& [n, kv] : tags) out.push_back(Value{{"Key", kv.first}, {"Value", kv.second}});
  }
  if (!message_attributes.empty()) request["MessageAttributes"] = message_attributes.by_name();
  return request;
}

}  // namespace nimbrel::sns

namespace nimbrel {

void register_sns(Registry& registry) {
  auto query = std::make_unique<QueryService>();
  query->signing_name = "sns";
  query->xml_namespace = "http://sns.amazonaws.com/doc/2010-03-31/";
  query->operations = {
      {"CreateTopic", sns::as_query(sns::create_topic, sns::scalar_members)},
      {"Publish", sns::as_query(sns::publish, sns::scalar_members)},
      {"ListTopics", sns::as_query(sns::list_topics, sns::topics_xml)},
      {"DeleteTopic", sns::as_query(sns::delete_topic, sns::scalar_members)},
      {"GetTopicAttributes", sns::as_query(sns::get_topic_attributes, sns::attributes_xml)},
  };
  ServiceEntry entry;
  entry.name = "sns";
  entry.store = Store::kSns;
  entry.default_port = 4601;
  entry.query = std::move(query);
  entry.create_schema = sns::create_schema;
  entry.views["published"] = sns::published_view;
  registry.add(std::move(entry));
}

}  // namespace nimbrel
