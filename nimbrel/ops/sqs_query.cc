// SQS's two wire forms: the query protocol's form and XML around the JSON
// operations, and the service's registration.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "nimbrel/ops/query_form.h"
#include "nimbrel/ops/service_util.h"
#include "nimbrel/ops/sqs.h"
#include "nimbrel/wire/envelope.h"

namespace nimbrel::sqs {

namespace {

// Lets SQS operations written against JSON values also answer the form-and-XML query protocol.
// as_query wraps an operation: query_request turns the decoded form into the JSON request, the
// operation runs, and query_reply renders its JSON result as XML elements. An ApiError from the
// operation is renamed through query_error_code on its way out. register_sqs puts the same
// operation functions in both a JSON service and a query service, so a change in an operation
// shows in both forms.
constexpr std::string_view kIntegerMembers[] = {
    "DelaySeconds", "MaxNumberOfMessages", "VisibilityTimeout", "WaitTimeSeconds", "MaxResults"};

// "AttributeName.N" and its kin -> (the JSON list member, N).
std::optional<std::pair<std::string, int64_t>> list_item(std::string_view key) {
  // The list name gains an "s" to become the JSON member, so AttributeName.2 gives
  // ("AttributeNames", 2). A key with anything left after the index is not a list item and falls
  // through to nullopt.
  for (std::string_view list :
       {"AttributeName", "MessageAttributeName", "MessageSystemAttributeName"}) {
    if (auto l = svc::form_index(key, list); l && l->rest.empty()) {
      return std::make_pair(std::string(list) + "s", l->n);
    }
  }
  return std::nullopt;
}

std::string scalar_text(const Value& v) {
  // Strings must not reach dump(), which would put JSON quotes around them and escape their
  // contents; a number such as 30 comes out of it as plain 30.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

void element(std::string& out, std::string_view name, std::string_view text) {
  // XML parsers turn a raw carriage return into a line feed, so the escape has to cover it or
  // message text would change in transit. Only the text is escaped; the name goes in as it is.
  out += fmt::format("<{0}>{1}</{0}>", name, wire::xml_escape(text, {.carriage_return = true}));
}

// Writes lists flattened, with one repeated element per item and no enclosing list element.
// Messages recurse, so a message's own Attributes and MessageAttributes take the same branches as
// top-level ones. An object or array that no branch names is left out of the XML, so a reply with
// a new nested member needs a new branch here.
void append_members(std::string& out, const Value& object) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    const Value& v = it.value();
    if (key == "Attributes" && v.is_object()) {
      for (auto a = v.begin(); a != v.end(); ++a) {
        out += "<Attribute>";
        element(out, "Name", a.key());
        element(out, "Value", scalar_text(a.value()));
        out += "</Attribute>";
      }
    } else if (key == "MessageAttributes" && v.is_object()) {
      for (auto a = v.begin(); a != v.end(); ++a) {
        out += "<MessageAttribute>";
        element(out, "Name", a.key());
        out += "<Value>";
        for (const char* field : {"StringValue", "BinaryValue", "DataType"}) {
          if (a.value().contains(field)) element(out, field, scalar_text(a.value()[field]));
        }
        out += "</Value></MessageAttribute>";
      }
    } else if (key == "Messages" && v.is_array()) {
      for (const auto& m : v) {
        out += "<Message>";
        append_members(out, m);
        out += "</Message>";
      }
    } else if (key == "QueueUrls" && v.is_array()) {
      for (const auto& url : v) element(out, "QueueUrl", scalar_text(url));
    } else if (!v.is_object() && !v.is_array()) {
      element(out, key, scalar_text(v));
    }
  }
}

using JsonOp = Value (*)(Context&, const Call&, const Value&);

QueryOperation as_query(JsonOp op) {
  // The lambda holds its own copy of the function pointer, so it stays valid after the table it
  // was built from is gone.
  return [op](Context& ctx, const Call& call) -> std::string {
    // Runs outside the try, so an error in the form itself leaves with the code query_request gave
    // it.
    Value request = query_request(call.form, call.path);
    try {
      return query_reply(op(ctx, call, request));
    } catch (ApiError& e) {
      // The lookup is by the JSON code, so it must come before e.code is overwritten. The error is
      // caught by reference, which lets the bare throw carry the new code and message onward.
      std::string code = query_error_code(e.code);
      if (code == "AWS.SimpleQueueService.NonExistentQueue") {
        e.message = "The specified queue does not exist for this wsdl version.";
      }
      e.code = std::move(code);
      throw;
    }
  };
}

}  // namespace

Value query_request(const std::vector<std::pair<std::string, std::string>>& form,
                    std::string_view path) {
  Value request = Value::object();
  // Keyed by the number in the form key, so the parts of an entry may arrive in any order and
  // still pair up: Attribute.1.Name=DelaySeconds and Attribute.1.Value=5 become {"DelaySeconds":
  // "5"}. The value stays a string here, as read_attributes demands.
  std::map<int64_t, std::pair<std::string, std::string>> attributes, tags;
  svc::FormAttributes message_attributes, system_attributes;
  std::map<std::string, std::map<int64_t, std::string>> lists;
  for (const auto& [key, value] : form) {
    // These two belong to the protocol and are not members of the operation's request.
    if (key == "Action" || key == "Version") continue;
    if (auto a = svc::form_index(key, "Attribute")) {
      (a->rest == "Name" ? attributes[a->n].first : attributes[a->n].second) = value;
    } else if (auto t = svc::form_index(key, "Tag")) {
      (t->rest == "Key" ? tags[t->n].first : tags[t->n].second) = value;
    } else if (auto m = svc::form_index(key, "MessageAttribute")) {
      message_attributes.add(m->n, m->rest, value);
    } else if (auto s = svc::form_index(key, "MessageSystemAttribute")) {
      system_attributes.add(s->n, s->rest, value);
    } else if (auto l = list_item(key)) {
      lists[l->first][l->second] = value;
    } else if (std::find(std::begin(kIntegerMembers), std::end(kIntegerMembers), key) !=
               std::end(kIntegerMembers)) {
      // Top-level integer members become JSON numbers, while other plain members stay text. Text
      // that does not parse is refused before the operation runs.
      auto n = svc::parse_int(value);
      if (!n) {
        throw ApiError(400, "InvalidParameterValue",
                       fmt::format("Value {} for parameter {} is invalid. Reason: must be an "
                                   "integer.",
                                   value, key));
      }
      request[key] = *n;
    } else {
      request[key] = value;
    }
  }
  if (!attributes.empty()) {
    Value& out = request["Attributes"] = Value::object();
    for (const auto& [n, pair] : attributes) out[pair.first] = pair.second;
  }
  if (!tags.empty()) {
    Value& out = request["tags"] = Value::object();
    for (const auto& [n, pair] : tags) out[pair.first] = pair.second;
  }
  if (!message_attributes.empty()) request["MessageAttributes"] = message_attributes.by_name();
  if (!system_attributes.empty()) {
    request["MessageSystemAttributes"] = system_attributes.by_name();
  }
  // The inner map is ordered by number, so item 10 follows item 2, and gaps close up:
  // AttributeName.1 and AttributeName.3 give a list of two.
  for (const auto& [member, items] : lists) {
    Value& out = request[member] = Value::array();
    for (const auto& [n, v] : items) out.push_back(v);
  }
  // A request posted to the queue's own path may omit QueueUrl. The bare path, such as
  // /000000000000/jobs, is enough because queue_from_request also accepts a URL without scheme and
  // host.
  if (!request.contains("QueueUrl") && !path.empty() && path != "/") {
    request["QueueUrl"] = std::string(path);
  }
  return request;
}

std::string query_reply(const Value& reply) {
  std::string out;
  append_members(out, reply);
  return out;
}

std::string query_error_code(std::string_view json_code) {
  static const std::map<std::string_view, std::string_view> kNames = {
      {"QueueDoesNotExist", "AWS.SimpleQueueService.NonExistentQueue"},
      {"QueueNameExists", "QueueAlreadyExists"},
      {"QueueDeletedRecently", "AWS.SimpleQueueService.QueueDeletedRecently"},
      {"MessageNotInflight", "AWS.SimpleQueueService.MessageNotInflight"},
      {"PurgeQueueInProgress", "AWS.SimpleQueueService.PurgeQueueInProgress"},
      {"UnsupportedOperation", "AWS.SimpleQueueService.UnsupportedOperation"},
      {"TooManyEntriesInBatchRequest", "AWS.SimpleQueueService.TooManyEntriesInBatchRequest"},
      {"EmptyBatchRequest", "AWS.SimpleQueueService.EmptyBatchRequest"},
      {"BatchEntryIdsNotDistinct", "AWS.SimpleQueueService.BatchEntryIdsNotDistinct"},
      {"InvalidBatchEntryId", "AWS.SimpleQueueService.InvalidBatchEntryId"},
      {"ValidationException", "InvalidParameterValue"},
  };
  // A code without an entry, such as InvalidAttributeName, is the same in both protocols and
  // passes through unchanged.
  auto it = kNames.find(json_code);
  return std::string(it == kNames.end() ? json_code : it->second);
}

}  // namespace nimbrel::sqs

namespace nimbrel {

void register_sqs(Registry& registry) {
  using sqs::JsonOp;
  const std::pair<const char*, JsonOp> kOperations[] = {
      {"CreateQueue", sqs::create_queue},
      {"GetQueueUrl", sqs::get_queue_url},
      {"ListQueues", sqs::list_queues},
      {"DeleteQueue", sqs::delete_queue},
      {"GetQueueAttributes", sqs::get_queue_attributes},
      {"SetQueueAttributes", sqs::set_queue_attributes},
      {"SendMessage", sqs::send_message},
      {"ReceiveMessage", sqs::receive_message},
      {"DeleteMessage", sqs::delete_message},
      {"ChangeMessageVisibility", sqs::change_message_visibility},
      {"PurgeQueue", sqs::purge_queue},
  };
  auto json = std::make_unique<JsonService>();
  json->signing_name = "sqs";
  json->target_prefix = "AmazonSQS";
  json->json_version = "1.0";
  auto query = std::make_unique<QueryService>();
  query->signing_name = "sqs";
  query->xml_namespace = "http://queue.amazonaws.com/doc/2012-11-05/";
  // Both maps must be filled before the services are moved into the entry below, which leaves json
  // and query null.
  for (const auto& [name, op] : kOperations) {
    json->operations.emplace(name, op);
    query->operations.emplace(name, sqs::as_query(op));
  }
  ServiceEntry entry;
  entry.name = "sqs";
  entry.store = Store::kSqs;
  // The same port appears in queue_url as the fallback host, so the two have to change together.
  entry.default_port = 4596;
  entry.json = std::move(json);
  entry.query = std::move(query);
  entry.create_schema = sqs::create_schema;
  registry.add(std::move(entry));
}

}  // namespace nimbrel
