// SQS queues: creation, lookup, attributes, listing and deletion.
#include <fmt/format.h>

#include <algorithm>

#include "nimbrel/ops/service_util.h"
#include "nimbrel/ops/sqs.h"
#include "nimbrel/ops/sqs_internal.h"

namespace nimbrel::sqs {

namespace {

// Validates, stores and reports SQS queues, whose attributes are kept as one JSON map of strings
// per queue. A table of rules decides which attributes a client may set, which values they take
// and which defaults a new queue gets. Operations that take a QueueUrl go through
// queue_from_request, which turns the URL into a loaded QueueRow or throws; creation and lookup by
// name build the URL with queue_url instead. The database work of each operation runs inside one
// transaction on the SQS store.
enum class Kind { kInt, kBool, kRedrive, kText, kChoice };

// The bounds are inclusive and are read for kInt alone; the other kinds leave them at 0.
struct AttributeRule {
  std::string_view name;
  Kind kind;
  int64_t lo = 0, hi = 0;
  std::string_view default_value = {};  // empty: no default, absent until set
  bool fifo_only = false;
  std::string_view choices = {};  // kChoice: values separated by '|'
};

// A row here makes an attribute settable and readable. Its default is copied into a queue when the
// queue is created, so a default added or changed later does not reach queues already stored. As
// an example of a row, DelaySeconds takes "0" to "900" and refuses "901".
constexpr AttributeRule kRules[] = {
    {"DelaySeconds", Kind::kInt, 0, 900, "0"},
    {"MaximumMessageSize", Kind::kInt, 1024, 1048576, "262144"},
    {"MessageRetentionPeriod", Kind::kInt, 60, 1209600, "345600"},
    {"ReceiveMessageWaitTimeSeconds", Kind::kInt, 0, 20, "0"},
    {"VisibilityTimeout", Kind::kInt, 0, 43200, "30"},
    {"Policy", Kind::kText},
    {"RedrivePolicy", Kind::kRedrive},
    {"RedriveAllowPolicy", Kind::kText},
    {"KmsMasterKeyId", Kind::kText},
    {"KmsDataKeyReusePeriodSeconds", Kind::kInt, 60, 86400},
    {"SqsManagedSseEnabled", Kind::kBool, 0, 0, "true"},
    {"FifoQueue", Kind::kBool, 0, 0, {}, true},
    {"ContentBasedDeduplication", Kind::kBool, 0, 0, {}, true},
    {"DeduplicationScope", Kind::kChoice, 0, 0, {}, true, "messageGroup|queue"},
    {"FifoThroughputLimit", Kind::kChoice, 0, 0, {}, true, "perQueue|perMessageGroupId"},
};

// These are filled in by get_queue_attributes at read time and must match the keys it sets. They
// are kept apart from kRules so that read_attributes refuses a client's attempt to set them.
constexpr std::string_view kComputed[] = {"QueueArn",
                                          "ApproximateNumberOfMessages",
                                          "ApproximateNumberOfMessagesNotVisible",
                                          "ApproximateNumberOfMessagesDelayed",
                                          "CreatedTimestamp",
                                          "LastModifiedTimestamp"};

const AttributeRule* rule_for(std::string_view name) {
  for (const auto& r : kRules) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

ApiError bad_value(std::string_view name) {
  return ApiError(400, "InvalidAttributeValue",
                  fmt::format("Invalid value for the parameter {}.", name));
}

void check_attribute(const AttributeRule& rule, const std::string& value) {
  switch (rule.kind) {
    case Kind::kInt: {
      auto n = svc::parse_int(value);
      if (!n || *n < rule.lo || *n > rule.hi) throw bad_value(rule.name);
      break;
    }
    case Kind::kBool:
      if (value != "true" && value != "false") throw bad_value(rule.name);
      break;
    case Kind::kChoice: {
      bool ok = false;
      std::string_view rest = rule.choices;
      // Compares whole pieces between bars. For "perQueue|perMessageGroupId" and the value
      // "perMessageGroupId", the first pass cuts at 8 and tries "perQueue", the second finds no
      // bar, tries the remainder and matches, and rest becomes empty to end the loop.
      while (!rest.empty()) {
        auto bar = rest.find('|');
        ok = ok || rest.substr(0, bar) == value;
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
      }
      if (!ok) throw bad_value(rule.name);
      break;
    }
    case Kind::kRedrive: {
      if (value.empty()) break;  // clears the policy
      // With exceptions turned off, malformed JSON yields a discarded value that is not an object,
      // so it gets the same error as a map with missing keys.
      Value policy = Value::parse(value, nullptr, false);
      if (!policy.is_object() || !policy.contains("deadLetterTargetArn") ||
          !policy["deadLetterTargetArn"].is_string() || !policy.contains("maxReceiveCount")) {
        throw ApiError(400, "InvalidAttributeValue",
                       "Value for parameter RedrivePolicy is invalid. Reason: Redrive policy is "
                       "not a valid JSON map with deadLetterTargetArn and maxReceiveCount.");
      }
      const Value& count = policy["maxReceiveCount"];
      // The count may be a JSON integer or a string holding one, so 5 and "5" both pass. Any other
      // type, 5.0 included, leaves n empty and is refused.
      std::optional<int64_t> n;
      if (count.is_number_integer()) n = count.get<int64_t>();
      if (count.is_string()) n = svc::parse_int(count.get<std::string>());
      if (!n || *n < 1 || *n > 1000) {
        throw ApiError(400, "InvalidAttributeValue",
                       "Value for parameter RedrivePolicy is invalid. Reason: Invalid value for "
                       "maxReceiveCount: must be an integer from 1 to 1000.");
      }
      break;
    }
    case Kind::kText:
      // Text attributes are limited by their size in bytes and not parsed, so a Policy is stored
      // without a check of its JSON.
      if (value.size() > 20480) throw bad_value(rule.name);
      break;
  }
}

// The Attributes member, checked. Throws: InvalidAttributeName, InvalidAttributeValue.
Value read_attributes(const Value& request, bool fifo, bool creating) {
  Value out = Value::object();
  const Value* attrs = svc::member(request, "Attributes");
  if (!attrs) return out;
  if (!attrs->is_object()) throw invalid_parameter("Attributes must be a map of strings.");
  for (auto it = attrs->begin(); it != attrs->end(); ++it) {
    const AttributeRule* rule = rule_for(it.key());
    // FIFO-only names are refused on a standard queue, except FifoQueue during creation: there
    // "false" is a legal way to ask for a standard queue, and a value like "maybe" must reach
    // check_attribute to be refused as a bad value.
    if (!rule || (rule->fifo_only && !fifo && !(it.key() == "FifoQueue" && creating))) {
      throw ApiError(400, "InvalidAttributeName", fmt::format("Unknown Attribute {}.", it.key()));
    }
    if (!it.value().is_string()) throw bad_value(it.key());
    std::string value = it.value().get<std::string>();
    check_attribute(*rule, value);
    // Catches the case the test above lets through, a FIFO queue being sent FifoQueue again: the
    // type of a queue is fixed at creation.
    if (it.key() == "FifoQueue" && !creating) {
      throw ApiError(400, "InvalidAttributeName", "Unknown Attribute FifoQueue.");
    }
    out[it.key()] = value;
  }
  return out;
}

void check_queue_name(std::string_view name, bool fifo) {
  std::string_view base = name;
  // Needs more than five characters, so ".fifo" alone does not count as a suffix and fails on its
  // dot. The 80-character limit includes the suffix, while the character check covers just the
  // part before it.
  bool has_suffix = name.size() > 5 && name.substr(name.size() - 5) == ".fifo";
  if (has_suffix) base = name.substr(0, name.size() - 5);
  if (name.empty() || name.size() > 80 || base.empty() || !svc::only_chars(base, "-_")) {
    throw invalid_parameter(
        "Can only include alphanumeric characters, hyphens, or underscores. 1 to 80 in length");
  }
  // Both mismatches are refused: "jobs.fifo" without FifoQueue set to "true", and "jobs" with it.
  if (has_suffix != fifo) {
    throw invalid_parameter(
        "The name of a FIFO queue can only include alphanumeric characters, hyphens, or "
        "underscores, must end with .fifo suffix and be 1 to 80 in length.");
  }
}

// Hands over the complete map as one JSON text, so q must carry the attributes that stay unchanged
// too.
void write_attributes(Database& db, const QueueRow& q, int64_t now) {
  update_queue_attributes(db, q.region, q.name, q.attributes.dump(), now);
}

}  // namespace

// A missing FifoQueue means a standard queue, since create_queue stores the key for FIFO queues
// alone.
bool QueueRow::fifo() const { return attributes.value("FifoQueue", "false") == "true"; }

// Gives 0 both for an attribute that is not set and for text that is not an integer, so a caller
// cannot tell these from a stored "0".
int64_t QueueRow::int_attribute(std::string_view name) const {
  auto it = attributes.find(name);
  if (it == attributes.end()) return 0;
  return svc::parse_int(it->get<std::string>()).value_or(0);
}

ApiError queue_does_not_exist() {
  return ApiError(400, "QueueDoesNotExist", "The specified queue does not exist.");
}

ApiError invalid_parameter(std::string message) {
  return ApiError(400, "InvalidParameterValue", std::move(message));
}

std::string queue_url(const Context& ctx, const Call& call, std::string_view name) {
  // The URL repeats the host the client called, so the client can reach the queue at the address
  // it already uses.
  std::string_view host = call.host.empty() ? std::string_view("127.0.0.1:4596") : call.host;
  return fmt::format("http://{}/{}/{}", host, ctx.account_id, name);
}

std::string queue_arn(const Context& ctx, std::string_view region, std::string_view name) {
  return fmt::format("arn:aws:sqs:{}:{}:{}", region, ctx.account_id, name);
}

std::optional<QueueRow> find_queue(Database& db, std::string_view region, std::string_view name) {
  auto stored = find_stored_queue(db, region, name);
  // Parsing throws on malformed text, which relies on the stored attributes having been written by
  // dump().
  if (!stored) return std::nullopt;
  return QueueRow{std::string(region), std::string(name), Value::parse(stored->attributes),
                  stored->created_ms, stored->modified_ms};
}

QueueRow queue_from_request(Database& db, const Context& ctx, const Call& call,
                            const Value& request) {
  auto url = svc::optional_string(request, "QueueUrl", "InvalidParameterValue");
  if (!url) {
    throw ApiError(400, "MissingParameter", "The request must contain the parameter QueueUrl.");
  }
  std::string_view rest = *url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto last = rest.rfind('/');
  // Without a slash, or with one only at the start as in "/jobs", there is no account part to
  // check.
  if (last == std::string_view::npos || last == 0) throw queue_does_not_exist();
  std::string_view name = rest.substr(last + 1);
  std::string_view before = rest.substr(0, last);
  // When before has no slash, rfind gives npos and adding 1 wraps to 0, so the whole of before is
  // taken as the account.
  std::string_view account = before.substr(before.rfind('/') + 1);
  if (account != ctx.account_id) throw queue_does_not_exist();
  auto q = find_queue(db, call.region, name);
  if (!q) throw queue_does_not_exist();
  return *q;
}

std::optional<int64_t> int_in_range(const Value& request, std::string_view name, int64_t lo,
                                    int64_t hi) {
  auto v = svc::optional_int(request, name, "InvalidParameterValue");
  // Both bounds are allowed. An absent member returns nullopt and not lo, which leaves the default
  // to the caller.
  if (v && (*v < lo || *v > hi)) {
    throw invalid_parameter(fmt::format(
        "Value {} for parameter {} is invalid. Reason: Must be between {} and {}, if provided.", *v,
        name, lo, hi));
  }
  return v;
}

Value create_queue(Context& ctx, const Call& call, const Value& request) {
  auto name = svc::optional_string(request, "QueueName", "InvalidParameterValue");
  if (!name) {
    throw ApiError(400, "MissingParameter", "The request must contain the parameter QueueName.");
  }
  const Value* attrs = svc::member(request, "Attributes");
  // Has to be known before read_attributes, which needs it to decide whether FIFO-only names are
  // allowed.
  bool fifo = attrs && attrs->is_object() && attrs->value("FifoQueue", "") == "true";
  Value given = read_attributes(request, fifo, true);
  // Left in, it would also make a repeated creation fail, as the comparison below would set
  // "false" against the empty text of a queue stored without the key.
  if (!fifo) given.erase("FifoQueue");  // "false" on a standard queue says nothing
  check_queue_name(*name, fifo);
  return ctx.store(Store::kSqs).transaction([&](Database& db) {
    // Creating an existing queue again succeeds if the attributes given match the stored ones;
    // those left out are not compared. With VisibilityTimeout stored as "30", a request without it
    // gets the URL back, and one with "45" gets QueueNameExists.
    if (auto existing = find_queue(db, call.region, *name)) {
      for (auto it = given.begin(); it != given.end(); ++it) {
        if (existing->attributes.value(it.key(), "") != it.value().get<std::string>()) {
          throw ApiError(400, "QueueNameExists",
                         fmt::format("A queue already exists with the same name and a different "
                                     "value for attribute {}",
                                     it.key()));
        }
      }
      return Value{{"QueueUrl", queue_url(ctx, call, *name)}};
    }
    // Later steps override earlier ones: table defaults, then FIFO defaults, then the caller's
    // values, so the given attributes must be copied last.
    Value effective = Value::object();
    for (const auto& r : kRules) {
      if (!r.default_value.empty() && (!r.fifo_only || fifo)) {
        effective[std::string(r.name)] = std::string(r.default_value);
      }
    }
    // The FIFO rules have no default in the table, so their starting values are set here.
    if (fifo) {
      effective["ContentBasedDeduplication"] = "false";
      effective["DeduplicationScope"] = "queue";
      effective["FifoThroughputLimit"] = "perQueue";
    }
    for (auto it = given.begin(); it != given.end(); ++it) effective[it.key()] = it.value();
    int64_t now = svc::now_millis();
    insert_queue(db, call.region, *name, effective.dump(), now);
    return Value{{"QueueUrl", queue_url(ctx, call, *name)}};
  });
}

Value get_queue_url(Context& ctx, const Call& call, const Value& request) {
  auto name = svc::optional_string(request, "QueueName", "InvalidParameterValue");
  if (!name) {
    throw ApiError(400, "MissingParameter", "The request must contain the parameter QueueName.");
  }
  // Another account's queue gets the same answer as one that does not exist.
  if (auto owner = svc::optional_string(request, "QueueOwnerAWSAccountId", "InvalidParameterValue");
      owner && *owner != ctx.account_id) {
    throw queue_does_not_exist();
  }
  return ctx.store(Store::kSqs).transaction([&](Database& db) {
    if (!find_queue(db, call.region, *name)) throw queue_does_not_exist();
    return Value{{"QueueUrl", queue_url(ctx, call, *name)}};
  });
}

Value list_queues(Context& ctx, const Call& call, const Value& request) {
  std::string prefix =
      svc::optional_string(request, "QueueNamePrefix", "InvalidParameterValue").value_or("");
  auto max = int_in_range(request, "MaxResults", 1, 1000);
  std::string after;
  if (auto token = svc::optional_string(request, "NextToken", "InvalidParameterValue")) {
    auto decoded = decode_base64(*token);
    if (!decoded) throw invalid_parameter("Invalid NextToken value.");
    after = *decoded;
  }
  return ctx.store(Store::kSqs).transaction([&](Database& db) {
    Value urls = Value::array();
    std::string last;
    bool more = false;
    // Asks for one name more than the page holds, to learn whether a further page exists. With
    // MaxResults 2 and queues a, b and c, the loop adds a and b, then stops at c with last still
    // "b". The token encodes "b", which the next call passes as after.
    for (std::string& name :
         queue_names_after(db, call.region, prefix, after, max.value_or(1000) + 1)) {
      if (static_cast<int64_t>(urls.size()) == max.value_or(1000)) {
        more = true;
        break;
      }
      last = std::move(name);
      urls.push_back(queue_url(ctx, call, last));
    }
    Value reply = Value::object();
    // An empty result leaves the member out instead of sending an empty array.
    if (!urls.empty()) reply["QueueUrls"] = std::move(urls);
    // Without MaxResults SQS returns at most 1000 and no token.
    if (more && max) reply["NextToken"] = encode_base64(last);
    return reply;
  });
}

Value delete_queue(Context& ctx, const Call& call, const Value& request) {
  ctx.store(Store::kSqs).transaction([&](Database& db) {
    // Loading the queue first makes deleting a missing one fail with QueueDoesNotExist.
    QueueRow q = queue_from_request(db, ctx, call, request);
    remove_queue(db, q.region, q.name);
  });
  return Value::object();
}

Value get_queue_attributes(Context& ctx, const Call& call, const Value& request) {
  auto names = svc::optional_string_list(request, "AttributeNames", "InvalidParameterValue")
                   .value_or(std::vector<std::string>{});
  return ctx.store(Store::kSqs).transaction([&](Database& db) {
    QueueRow q = queue_from_request(db, ctx, call, request);
    // The three counts share one moment, so they judge delays and visibility against the same
    // clock reading.
    int64_t now = svc::now_millis();
    auto count = [&](MessageState state) {
      return std::to_string(count_messages(db, q.region, q.name, state, now));
    };
    Value all = q.attributes;
    all["QueueArn"] = queue_arn(ctx, q.region, q.name);
    all["ApproximateNumberOfMessages"] = count(MessageState::kVisible);
    all["ApproximateNumberOfMessagesNotVisible"] = count(MessageState::kInFlight);
    all["ApproximateNumberOfMessagesDelayed"] = count(MessageState::kDelayed);
    // Stored times are in milliseconds and reported in whole seconds, rounded down: 5999 becomes
    // "5".
    all["CreatedTimestamp"] = std::to_string(q.created_ms / 1000);
    all["LastModifiedTimestamp"] = std::to_string(q.modified_ms / 1000);
    bool want_all = std::find(names.begin(), names.end(), "All") != names.end();
    Value out = Value::object();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (want_all || std::find(names.begin(), names.end(), it.key()) != names.end()) {
        out[it.key()] = it.value();
      }
    }
    // One unknown name fails the whole request. A known name the queue has no value for, such as
    // RedrivePolicy when none is set, is just absent from the reply.
    for (const auto& n : names) {
      bool known = n == "All" || rule_for(n) ||
                   std::find(std::begin(kComputed), std::end(kComputed), n) != std::end(kComputed);
      if (!known)
        throw ApiError(400, "InvalidAttributeName", fmt::format("Unknown Attribute {}.", n));
    }
    Value reply = Value::object();
    if (!out.empty()) reply["Attributes"] = std::move(out);
    return reply;
  });
}

Value set_queue_attributes(Context& ctx, const Call& call, const Value& request) {
  ctx.store(Store::kSqs).transaction([&](Database& db) {
    QueueRow q = queue_from_request(db, ctx, call, request);
    // The queue must be loaded first because its type decides which names are allowed. The whole
    // input is checked before q is touched, so a bad value leaves the stored attributes as they
    // were.
    Value given = read_attributes(request, q.fifo(), false);
    for (auto it = given.begin(); it != given.end(); ++it) {
      // An empty policy removes the key, so later reads see no policy instead of an empty one.
      // Attributes the request does not mention keep their stored values.
      if (it.key() == "RedrivePolicy" && it.value().get<std::string>().empty()) {
        q.attributes.erase("RedrivePolicy");
      } else {
        q.attributes[it.key()] = it.value();
      }
    }
    write_attributes(db, q, svc::now_millis());
  });
  return Value::object();
}

}  // namespace nimbrel::sqs
