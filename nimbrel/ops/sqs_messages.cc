// SQS messages: send, receive (visibility, delay, long polling, redrive,
// FIFO groups), delete, visibility changes and purge.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "nimbrel/ops/service_util.h"
#include "nimbrel/ops/sqs.h"
#include "nimbrel/ops/sqs_internal.h"

namespace nimbrel::sqs {

namespace {

constexpr int64_t kDedupWindowMs = 5 * 60 * 1000;
constexpr size_t kMaxAttributes = 10;
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// True when `text` is UTF-8 of the characters SQS accepts in a body:
// #x9 #xA #xD #x20-#xD7FF #xE000-#xFFFD #x10000-#x10FFFF.
bool allowed_body(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0;
    size_t len = 0;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len]) return false;  // overlong form
    bool ok = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
              (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!ok) return false;
    i += len;
  }
  return true;
}

bool is_number_text(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The MessageAttributes member, checked and in stored form; `size` gets the
// bytes they count toward the message size.
Value read_message_attributes(const Value& request, size_t& size) {
  Value out = Value::object();
  const Value* attrs = svc::member(request, "MessageAttributes");
  if (!attrs) return out;
  if (!attrs->is_object()) throw invalid_parameter("MessageAttributes must be a map.");
  if (attrs->size() > kMaxAttributes) {
    throw invalid_parameter(fmt::format(
        "Number of message attributes [{}] exceeds the allowed maximum [10].", attrs->size()));
  }
  for (auto it = attrs->begin(); it != attrs->end(); ++it) {
    const std::string& name = it.key();
    if (name.empty() || name.size() > 256 || !svc::only_chars(name, "_-.") || name.front() == '.' ||
        name.back() == '.' || name.find("..") != std::string::npos ||
        starts_with_nocase(name, "aws.") || starts_with_nocase(name, "amazon.")) {
      throw invalid_parameter(fmt::format("Message (user) attribute name '{}' is invalid.", name));
    }
    const Value& v = it.value();
    auto type =
        v.is_object() ? svc::optional_string(v, "DataType", "InvalidParameterValue") : std::nullopt;
    if (!type || type->empty()) {
      throw invalid_parameter(fmt::format(
          "The message attribute '{}' must contain non-empty message attribute type.", name));
    }
    std::string base = type->substr(0, type->find('.'));
    Value stored{{"DataType", *type}};
    if (base == "String" || base == "Number") {
      auto text = svc::optional_string(v, "StringValue", "InvalidParameterValue");
      if (!text || text->empty()) {
        throw invalid_parameter(fmt::format(
            "The message attribute '{}' must contain non-empty message attribute value for "
            "message attribute type '{}'.",
            name, base));
      }
      if (base == "Number" && !is_number_text(*text)) {
        throw invalid_parameter(fmt::format(
            "Can't cast the value of message (user) attribute '{}' to a number.", name));
      }
      size += text->size();
      stored["StringValue"] = *text;
    } else if (base == "Binary") {
      auto bytes = svc::optional_blob(v, "BinaryValue", "InvalidParameterValue");
      if (!bytes || bytes->empty()) {
        throw invalid_parameter(fmt::format(
            "The message attribute '{}' must contain non-empty message attribute value for "
            "message attribute type 'Binary'.",
            name));
      }
      size += bytes->size();
      stored["BinaryValue"] = encode_base64(*bytes);
    } else {
      throw invalid_parameter(
          fmt::format("The type of message (user) attribute '{}' is invalid. You must use only the "
                      "following supported type prefixes: Binary, Number, String.",
                      name));
    }
    size += name.size() + type->size();
    out[name] = std::move(stored);
  }
  return out;
}

void append_length_prefixed(std::string& out, std::string_view bytes) {
  uint32_t n = static_cast<uint32_t>(bytes.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(bytes);
}

std::string new_receipt(std::string_view message_id) {
  return encode_base64(fmt::format("{}:{}", message_id, encode_hex(svc::random_bytes(16))));
}

// Throws ReceiptHandleIsInvalid unless `handle` has the shape of ours.
void check_receipt(std::string_view handle) {
  auto decoded = decode_base64(handle);
  bool ok = decoded && decoded->size() == 36 + 1 + 32 && (*decoded)[36] == ':' &&
            svc::looks_like_uuid(std::string_view(*decoded).substr(0, 36));
  if (!ok) {
    throw ApiError(
        400, "ReceiptHandleIsInvalid",
        fmt::format("The input receipt handle \"{}\" is not a valid receipt handle.", handle));
  }
}

std::string required_receipt(const Value& request) {
  auto handle = svc::optional_string(request, "ReceiptHandle", "InvalidParameterValue");
  if (!handle) {
    throw ApiError(400, "MissingParameter",
                   "The request must contain the parameter ReceiptHandle.");
  }
  check_receipt(*handle);
  return *handle;
}

// Names as asked for in AttributeNames / MessageAttributeNames: "All" and
// ".*" take all; "prefix.*" takes names starting with "prefix.".
bool wanted(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == "All" || n == ".*" || n == name) return true;
    if (n.size() > 2 && n.substr(n.size() - 2) == ".*" &&
        name.substr(0, n.size() - 1) == std::string_view(n).substr(0, n.size() - 1)) {
      return true;
    }
  }
  return false;
}

// Moves messages received too often to the queue's dead-letter queue.
// Returns true when `m` was moved.
bool redrive(Database& db, const QueueRow& q, const Received& m, int64_t now) {
  auto it = q.attributes.find("RedrivePolicy");
  if (it == q.attributes.end()) return false;
  Value policy = Value::parse(it->get<std::string>(), nullptr, false);
  if (!policy.is_object()) return false;
  const Value& count = policy["maxReceiveCount"];
  int64_t max = count.is_number_integer() ? count.get<int64_t>()
                                          : svc::parse_int(count.get<std::string>()).value_or(0);
  if (max <= 0 || m.receive_count < max) return false;
  std::string arn = policy.value("deadLetterTargetArn", "");
  std::string dlq = arn.substr(arn.rfind(':') + 1);
  if (!find_queue(db, q.region, dlq)) return false;
  move_message(db, m.seq, dlq, now);
  return true;
}

Value receive_once(Database& db, const Context& ctx, const Call& call, const Value& request,
                   int64_t max, std::optional<int64_t> visibility,
                   const std::vector<std::string>& system_names,
                   const std::vector<std::string>& attribute_names) {
  QueueRow q = queue_from_request(db, ctx, call, request);
  int64_t now = svc::now_millis();
  int64_t retention_ms = q.int_attribute("MessageRetentionPeriod") * 1000;
  drop_messages_sent_before(db, q.region, q.name, now - retention_ms);
  std::set<std::string> blocked_groups;
  if (q.fifo()) {
    for (std::string& group : groups_in_flight(db, q.region, q.name, now)) {
      blocked_groups.insert(std::move(group));
    }
  }
  std::vector<Received> candidates =
      visible_messages(db, q.region, q.name, now, q.fifo() ? 1000 : max * 4 + 10);
  int64_t timeout_ms = visibility.value_or(q.int_attribute("VisibilityTimeout")) * 1000;
  Value messages = Value::array();
  for (auto& m : candidates) {
    if (static_cast<int64_t>(messages.size()) >= max) break;
    if (q.fifo() && blocked_groups.count(m.group_id)) continue;
    if (redrive(db, q, m, now)) continue;
    m.receive_count += 1;
    if (m.first_receive_ms == 0) m.first_receive_ms = now;
    std::string receipt = new_receipt(m.message_id);
    mark_received(db, m.seq, m.receive_count, m.first_receive_ms, now + timeout_ms, receipt);
    Value out{{"MessageId", m.message_id},
              {"ReceiptHandle", receipt},
              {"MD5OfBody", m.md5_body},
              {"Body", m.body}};
    Value system{{"SenderId", ctx.account_id},
                 {"SentTimestamp", std::to_string(m.sent_ms)},
                 {"ApproximateReceiveCount", std::to_string(m.receive_count)},
                 {"ApproximateFirstReceiveTimestamp", std::to_string(m.first_receive_ms)}};
    if (q.fifo()) {
      system["MessageGroupId"] = m.group_id;
      system["MessageDeduplicationId"] = m.dedup_id;
      system["SequenceNumber"] = m.sequence;
    }
    Value attrs = Value::object();
    for (auto it = system.begin(); it != system.end(); ++it) {
      if (wanted(system_names, it.key())) attrs[it.key()] = it.value();
    }
    if (!attrs.empty()) out["Attributes"] = std::move(attrs);
    Value user = Value::object();
    Value stored = Value::parse(m.attributes);
    for (auto it = stored.begin(); it != stored.end(); ++it) {
      if (wanted(attribute_names, it.key())) user[it.key()] = it.value();
    }
    if (!user.empty()) {
      out["MD5OfMessageAttributes"] = attributes_md5(user);
      out["MessageAttributes"] = std::move(user);
    }
    messages.push_back(std::move(out));
  }
  Value reply = Value::object();
  if (!messages.empty()) reply["Messages"] = std::move(messages);
  return reply;
}

}  // namespace

std::string attributes_md5(const Value& message_attributes) {
  std::vector<std::string> names;
  for (auto it = message_attributes.begin(); it != message_attributes.end(); ++it) {
    names.push_back(it.key());
  }
  std::stable_sort(names.begin(), names.end());
  std::string buf;
  for (const auto& name : names) {
    const Value& v = message_attributes[name];
    std::string type = v["DataType"].get<std::string>();
    append_length_prefixed(buf, name);
    append_length_prefixed(buf, type);
    if (v.contains("BinaryValue")) {
      buf.push_back(2);
      append_length_prefixed(
          buf, decode_base64(v["BinaryValue"].get<std::string>()).value_or(std::string()));
    } else {
      buf.push_back(1);
      append_length_prefixed(buf, v["StringValue"].get<std::string>());
    }
  }
  return svc::md5_hex(buf);
}

Value send_message(Context& ctx, const Call& call, const Value& request) {
  auto body = svc::optional_string(request, "MessageBody", "InvalidParameterValue");
  if (!body || body->empty()) {
    throw ApiError(400, "MissingParameter", "The request must contain the parameter MessageBody.");
  }
  if (!allowed_body(*body)) {
    throw ApiError(400, "InvalidMessageContents",
                   "Invalid characters found. Valid characters are #x9 | #xA | #xD | #x20 to "
                   "#xD7FF | #xE000 to #xFFFD | #x10000 to #x10FFFF");
  }
  auto delay = int_in_range(request, "DelaySeconds", 0, 900);
  size_t size = body->size();
  Value attributes = read_message_attributes(request, size);
  auto group = svc::optional_string(request, "MessageGroupId", "InvalidParameterValue");
  auto dedup = svc::optional_string(request, "MessageDeduplicationId", "InvalidParameterValue");
  std::string md5_body = svc::md5_hex(*body);
  std::string md5_attrs = attributes.empty() ? "" : attributes_md5(attributes);
  // Drawn before taking the database; a deduplicated send leaves it unused.
  std::string message_id = svc::new_uuid();
  return ctx.store(Store::kSqs).transaction([&](Database& db) {
    QueueRow q = queue_from_request(db, ctx, call, request);
    if (static_cast<int64_t>(size) > q.int_attribute("MaximumMessageSize")) {
      throw invalid_parameter(fmt::format(
          "One or more parameters are invalid. Reason: Message must be shorter than {} bytes.",
          q.int_attribute("MaximumMessageSize")));
    }
    int64_t now = svc::now_millis();
    Value reply{{"MD5OfMessageBody", md5_body}};
    if (!md5_attrs.empty()) reply["MD5OfMessageAttributes"] = md5_attrs;
    std::string dedup_key;
    std::string dedup_id;
    if (q.fifo()) {
      if (delay) {
        throw invalid_parameter(fmt::format(
            "Value {} for parameter DelaySeconds is invalid. Reason: The request include "
            "parameter that is not valid for this queue type.",
            *delay));
      }
      if (!group || group->empty()) {
        throw ApiError(400, "MissingParameter",
                       "The request must contain the parameter MessageGroupId.");
      }
      if (dedup) {
        dedup_id = *dedup;
      } else if (q.attributes.value("ContentBasedDeduplication", "false") == "true") {
        dedup_id = encode_hex(sha256(*body));
      } else {
        throw invalid_parameter(
            "The queue should either have ContentBasedDeduplication enabled or "
            "MessageDeduplicationId provided explicitly");
      }
      dedup_key = q.attributes.value("DeduplicationScope", "queue") == "messageGroup"
                      ? *group + "\n" + dedup_id
                      : dedup_id;
      drop_expired_dedup(db, q.region, q.name, now);
      if (auto kept = find_dedup(db, q.region, q.name, dedup_key)) {
        reply["MessageId"] = kept->first;
        reply["SequenceNumber"] = kept->second;
        return reply;
      }
    } else if (dedup) {
      throw invalid_parameter(
          "Value for parameter MessageDeduplicationId is invalid. Reason: The request include "
          "parameter that is not valid for this queue type.");
    }
    int64_t visible = now + delay.value_or(q.int_attribute("DelaySeconds")) * 1000;
    const int64_t seq = insert_message(db, NewMessage{.region = q.region,
                                                      .queue = q.name,
                                                      .message_id = message_id,
                                                      .body = *body,
                                                      .attributes = attributes.dump(),
                                                      .md5_body = md5_body,
                                                      .md5_attributes = md5_attrs,
                                                      .sent_ms = now,
                                                      .visible_ms = visible,
                                                      .group_id = group.value_or(""),
                                                      .dedup_id = dedup_id});
    reply["MessageId"] = message_id;
    if (q.fifo()) {
      std::string sequence = fmt::format("{:020}", seq);
      set_sequence(db, seq, sequence);
      insert_dedup(db, q.region, q.name, dedup_key, message_id, sequence, now + kDedupWindowMs);
      reply["SequenceNumber"] = sequence;
    }
    return reply;
  });
}

Value receive_message(Context& ctx, const Call& call, const Value& request) {
  int64_t max = int_in_range(request, "MaxNumberOfMessages", 1, 10).value_or(1);
  auto visibility = int_in_range(request, "VisibilityTimeout", 0, 43200);
  auto wait = int_in_range(request, "WaitTimeSeconds", 0, 20);
  std::vector<std::string> system_names =
      svc::optional_string_list(request, "AttributeNames", "InvalidParameterValue")
          .value_or(std::vector<std::string>{});
  for (auto& n :
       svc::optional_string_list(request, "MessageSystemAttributeNames", "InvalidParameterValue")
           .value_or(std::vector<std::string>{})) {
    system_names.push_back(std::move(n));
  }
  std::vector<std::string> attribute_names =
      svc::optional_string_list(request, "MessageAttributeNames", "InvalidParameterValue")
          .value_or(std::vector<std::string>{});
  int64_t wait_s = wait ? *wait : ctx.store(Store::kSqs).transaction([&](Database& db) {
    return queue_from_request(db, ctx, call, request)
        .int_attribute("ReceiveMessageWaitTimeSeconds");
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  for (;;) {
    // Each poll is its own transaction, so senders are not held up meanwhile.
    Value reply = ctx.store(Store::kSqs).transaction([&](Database& db) {
      return receive_once(db, ctx, call, request, max, visibility, system_names, attribute_names);
    });
    if (reply.contains("Messages") || std::chrono::steady_clock::now() >= deadline) return reply;
    std::this_thread::sleep_for(kPollInterval);
  }
}

Value delete_message(Context& ctx, const Call& call, const Value& request) {
  std::string receipt = required_receipt(request);
  ctx.store(Store::kSqs).transaction([&](Database& db) {
    QueueRow q = queue_from_request(db, ctx, call, request);
    remove_by_receipt(db, q.region, q.name, receipt);
  });
  return Value::object();
}

Value change_message_visibility(Context& ctx, const Call& call, const Value& request) {
  std::string receipt = required_receipt(request);
  auto timeout = int_in_range(request, "VisibilityTimeout", 0, 43200);
  if (!timeout) {
    throw ApiError(400, "MissingParameter",
                   "The request must contain the parameter VisibilityTimeout.");
  }
  ctx.store(Store::kSqs).transaction([&](Database& db) {
    QueueRow q = queue_from_request(db, ctx, call, request);
    int64_t now = svc::now_millis();
    auto message = find_by_receipt(db, q.region, q.name, receipt);
    if (!message) {
      throw ApiError(400, "ReceiptHandleIsInvalid",
                     fmt::format("The receipt handle \"{}\" is not the latest of a message in "
                                 "this queue.",
                                 receipt));
    }
    const auto [seq, visible_ms] = *message;
    if (visible_ms <= now) {
      throw ApiError(400, "MessageNotInflight", "The message referred to isn't in flight.");
    }
    set_visible(db, seq, now + *timeout * 1000);
  });
  return Value::object();
}

Value purge_queue(Context& ctx, const Call& call, const Value& request) {
  ctx.store(Store::kSqs).transaction([&](Database& db) {
    QueueRow q = queue_from_request(db, ctx, call, request);
    purge_messages(db, q.region, q.name);
  });
  return Value::object();
}

}  // namespace nimbrel::sqs
