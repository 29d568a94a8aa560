// What a simulated service plugs into: the request it is handed, the error it
// throws, and the registry that routes requests to it.
//
// The wire layer has already checked the SigV4 signature and picked the
// service from the credential scope (or, unsigned, from the target header)
// before a handler runs. Handlers are called from many threads at once; the
// state they share lives in their store's Database (see store/stores.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/aws/http.h"
#include "platform/value/value.h"

namespace nimbrel {

using tby::Value;
using tby::platform::aws::HeaderList;
using tby::platform::aws::HttpRequest;
using tby::platform::aws::HttpResponse;

class Database;

// An error the way the service reports it. `code` is the service's error code
// ("ResourceNotFoundException", "NoSuchKey"); the wire layer turns it into the
// protocol's envelope. `sender` marks a client fault (query-protocol Type).
struct ApiError : std::runtime_error {
  ApiError(int status, std::string code, std::string message, bool sender = true)
      : std::runtime_error(message), status(status), code(std::move(code)),
        message(std::move(message)), sender(sender) {}
  int status;
  std::string code;
  std::string message;
  bool sender;
  // Extra top-level members of a JSON error body (CancellationReasons).
  Value extra = Value::object();
};

// Shorthands for the common replies.
inline ApiError validation_error(std::string message) {
  return ApiError(400, "ValidationException", std::move(message));
}

// Behaviour switches, set through the control endpoint (control/control.h)
// and read by the services on every call. Thread-safe: atomics.
struct Switches {
  // DynamoDB reads without ConsistentRead answer from the state before each
  // item's most recent write (ops/dynamodb.h).
  std::atomic<bool> stale_reads{false};
  // DynamoDB tables created and indexes added stay CREATING this long.
  std::atomic<int64_t> creating_ms{0};
  // DynamoDB replies list the members of every object (attributes, map
  // members) and the items that share an index key in a shuffled order.
  std::atomic<bool> scrambled_order{false};
};

// The database a service keeps its state in. Each has its own, and so its
// own lock, so one service's writes never wait for another's; services that
// read each other's state share one (SSM's SecureString keys are KMS keys).
enum class Store { kDynamoDb, kS3, kKms, kSecrets, kSqs, kSns, kEvents, kCount };

// Everything a handler may use.
struct Context {
  // The database of every store not given one in `stores` (tests hand one
  // database to every service).
  Database& db;
  std::string account_id = "000000000000";
  Switches switches{};
  std::array<Database*, static_cast<size_t>(Store::kCount)> stores{};

  Database& store(Store s) const {
    Database* own = stores[static_cast<size_t>(s)];
    return own ? *own : db;
  }
};

// One authenticated request, handed to a service.
struct Call {
  const HttpRequest& http;
  std::string service;    // credential-scope service: "dynamodb", "s3", ...
  std::string region;     // credential-scope region
  std::string host;       // the Host header as sent ("127.0.0.1:4596")
  std::string operation;  // JSON: the X-Amz-Target suffix; query: Action; REST: empty
  std::string path;       // request path, percent-decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded query pairs, in order
  Value json;             // JSON protocols: the parsed body (an object)
  std::vector<std::pair<std::string, std::string>> form;   // query protocol: decoded form pairs

  // First query / form value of that name, or nullptr.
  const std::string* query_param(std::string_view name) const;
  const std::string* form_param(std::string_view name) const;
};

// The reply of a JSON operation: a value, or the reply's JSON text itself
// when the operation writes it from stored JSON text (parsing thousands of
// stored items only to write them out again took most of a large Query).
struct JsonReply {
  // Implicit: most operations return a value.
  JsonReply(Value v) : value(std::move(v)) {}
  // REQUIRES: `text` is what reply_text would write for the reply, and
  // `read` what stats count for it (see Dispatcher::stats_json).
  static JsonReply text(std::string text, int64_t read) {
    JsonReply r{Value()};
    r.json = std::move(text);
    r.items_read = read;
    return r;
  }
  Value value;                      // unused when `json` is set
  std::optional<std::string> json;  // the whole reply body
  int64_t items_read = 0;           // with `json`
};

// The JSON text of a reply value, as the wire layer writes every reply.
std::string reply_text(const Value& reply);

// A service in the AWS JSON protocol (1.0 or 1.1): one function per operation,
// request and reply as JSON objects.
using JsonOperation = std::function<JsonReply(Context&, const Call&, const Value& request)>;
struct JsonService {
  std::string signing_name;        // "dynamodb"
  std::string target_prefix;       // "DynamoDB_20120810"
  std::string json_version;        // "1.0" or "1.1"
  std::string error_type_prefix;   // "com.amazonaws.dynamodb.v20120810#", or empty
  std::map<std::string, JsonOperation, std::less<>> operations;
};

// A service in the query protocol (form-encoded POST, XML reply). A handler
// returns the inner XML of <ActionResult>; the wire layer wraps it in
// <ActionResponse xmlns=...> with its ResponseMetadata.
using QueryOperation = std::function<std::string(Context&, const Call&)>;
struct QueryService {
  std::string signing_name;   // "sns"
  std::string xml_namespace;  // "http://sns.amazonaws.com/doc/2010-03-31/"
  std::map<std::string, QueryOperation, std::less<>> operations;
};

// A REST service (S3): the handler sees the whole request and writes the
// whole reply. Errors thrown as ApiError become the S3 XML error envelope.
using RestHandler = std::function<HttpResponse(Context&, const Call&)>;
struct RestService {
  std::string signing_name;  // "s3"
  RestHandler handler;
  // Names the operation of a request (for fault switches): "PutObject", ...
  std::function<std::string(const Call&)> operation_of;
};

// One service may be spoken in several protocols (SQS: JSON and query).
struct ServiceEntry {
  std::string name;   // signing name and port-map name: "dynamodb", "s3", ...
  int default_port = 0;
  std::unique_ptr<JsonService> json;
  std::unique_ptr<QueryService> query;
  std::unique_ptr<RestService> rest;
  // Where the service's state lives; each register_* sets it.
  Store store = Store::kDynamoDb;
  // Creates the service's tables in its store; called once at start-up.
  std::function<void(Database&)> create_schema;
  // Read-only views for tests, served unsigned to loopback peers at
  // GET /_nimbrel/<name>/<view> (for example what SNS and EventBridge kept).
  std::map<std::string, std::function<Value(Context&, const Call&)>, std::less<>> views;
  // Optional: clears state the service keeps outside the database. Called by
  // POST /_nimbrel/reset after every table was dropped and re-created.
  std::function<void(Database&)> reset;
};

// The services, registered by the ops modules at start-up.
class Registry {
 public:
  void add(ServiceEntry entry);
  const ServiceEntry* find(std::string_view name) const;
  // The JSON service whose target prefix starts the X-Amz-Target value.
  const ServiceEntry* find_by_target(std::string_view target) const;
  const std::vector<std::unique_ptr<ServiceEntry>>& all() const { return entries_; }

 private:
  std::vector<std::unique_ptr<ServiceEntry>> entries_;
};

// Each ops module defines one of these (ops/<family>.cc) and main() calls them.
void register_dynamodb(Registry&);
void register_s3(Registry&);
void register_kms(Registry&);
void register_secretsmanager(Registry&);
void register_ssm(Registry&);
void register_sqs(Registry&);
void register_sns(Registry&);
void register_events(Registry&);
// Calls every register_* above, in port-map order.
void register_all_services(Registry&);

}  // namespace nimbrel
