// The AWS SDK stand-in: one client per service, JSON in and JSON out.
//
// Every client is thread-safe: one client is shared by all threads; each
// thread keeps its own keep-alive connection per endpoint. Requests and
// replies are shaped like the service's wire messages (the same member names
// and nesting as the service's API reference; blobs as base64 text), so that
// the same calls run unchanged against real AWS endpoints.
//
// Transport (transport.h): connect time-out 1 s, read time-out 5 s, at most
// two attempts; the second attempt is made only after no reply, a time-out, a
// 5xx status or a throttling code. Every call below throws AwsError for any
// failure, with the service's code for a refusal; a client constructor throws
// std::invalid_argument for an endpoint that is not scheme://host[:port].
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/aws/sigv4.h"
#include "platform/value/value.h"

namespace tby::platform::aws {

struct ClientConfig {
  std::string endpoint = "http://127.0.0.1:13160";  // scheme://host:port, no trailing slash
  std::string region = "us-east-1";
  Credentials credentials{"brisk", "brisk", ""};
  long connect_timeout_ms = 1000;
  long read_timeout_ms = 5000;
  int max_attempts = 2;
  bool s3_path_style = true;  // S3 only; the bucket always goes in the path
};

// The one error type of this layer. Thread-safe: immutable.
// what(): "<service> <operation>: <status> <code>: <message>".
class AwsError : public std::runtime_error {
 public:
  AwsError(std::string service, std::string operation, int status, std::string code,
           std::string message, bool got_reply, bool timed_out = false,
           Value details = nullptr);

  const std::string& service() const noexcept { return service_; }
  const std::string& operation() const noexcept { return operation_; }
  // HTTP status of the reply; 0 when no reply was received.
  int status() const noexcept { return status_; }
  // Service error code ("ConditionalCheckFailedException", the XML Code); empty when none.
  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  // False for client-side failures: no connection, time-out, dropped connection.
  bool got_reply() const noexcept { return got_reply_; }
  bool timed_out() const noexcept { return timed_out_; }
  // A JSON error reply's whole body (TransactionCanceledException's
  // CancellationReasons, for one); null for XML replies and without a reply.
  const Value& details() const noexcept { return details_; }

 private:
  std::string service_, operation_;
  int status_;
  std::string code_, message_;
  bool got_reply_, timed_out_;
  Value details_;
};

// DynamoDB (JSON 1.0, target "DynamoDB_20120810.<Operation>"). An interface,
// so that a store can be handed another implementation.
class DynamoDb {
 public:
  virtual ~DynamoDb() = default;
  // Sends one operation with its request; returns the reply. Throws: AwsError.
  virtual Value call(std::string_view operation, const Value& request) = 0;

  Value list_tables(const Value& r) { return call("ListTables", r); }
  Value create_table(const Value& r) { return call("CreateTable", r); }
  Value describe_table(const Value& r) { return call("DescribeTable", r); }
  Value update_table(const Value& r) { return call("UpdateTable", r); }
  Value delete_table(const Value& r) { return call("DeleteTable", r); }
  Value get_item(const Value& r) { return call("GetItem", r); }
  Value put_item(const Value& r) { return call("PutItem", r); }
  Value delete_item(const Value& r) { return call("DeleteItem", r); }
  Value update_item(const Value& r) { return call("UpdateItem", r); }
  Value query(const Value& r) { return call("Query", r); }
  Value scan(const Value& r) { return call("Scan", r); }
  Value batch_write_item(const Value& r) { return call("BatchWriteItem", r); }
  Value batch_get_item(const Value& r) { return call("BatchGetItem", r); }
  Value transact_write_items(const Value& r) { return call("TransactWriteItems", r); }
};
std::shared_ptr<DynamoDb> make_dynamodb(const ClientConfig& cfg);

// A service spoken in the AWS JSON protocol: POST /, X-Amz-Target "<prefix>.<Operation>".
class JsonServiceClient {
 public:
  JsonServiceClient(std::string signing_name, std::string target_prefix,
                    std::string json_version, ClientConfig cfg);
  virtual ~JsonServiceClient();
  // Sends `request` (null is sent as {}) and returns the parsed reply ({} for
  // an empty body). Throws: AwsError; nlohmann::json::type_error when
  // `request` holds text that is not UTF-8.
  Value call(std::string_view operation, const Value& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// KMS (JSON 1.1, "TrentService").
class Kms : public JsonServiceClient {
 public:
  explicit Kms(ClientConfig cfg);
  Value list_aliases(const Value& r) { return call("ListAliases", r); }
  Value describe_key(const Value& r) { return call("DescribeKey", r); }
  Value create_key(const Value& r) { return call("CreateKey", r); }
  Value create_alias(const Value& r) { return call("CreateAlias", r); }
  Value generate_data_key(const Value& r) { return call("GenerateDataKey", r); }
  Value decrypt(const Value& r) { return call("Decrypt", r); }
  Value sign(const Value& r) { return call("Sign", r); }
  Value get_public_key(const Value& r) { return call("GetPublicKey", r); }
};

// Secrets Manager (JSON 1.1, "secretsmanager").
class SecretsManager : public JsonServiceClient {
 public:
  explicit SecretsManager(ClientConfig cfg);
  Value get_secret_value(const Value& r) { return call("GetSecretValue", r); }
  Value create_secret(const Value& r) { return call("CreateSecret", r); }
  Value put_secret_value(const Value& r) { return call("PutSecretValue", r); }
};

// SSM parameter store (JSON 1.1, "AmazonSSM").
class Ssm : public JsonServiceClient {
 public:
  explicit Ssm(ClientConfig cfg);
  Value put_parameter(const Value& r) { return call("PutParameter", r); }
  Value get_parameter(const Value& r) { return call("GetParameter", r); }
};

// EventBridge (JSON 1.1, "AWSEvents").
class EventBridge : public JsonServiceClient {
 public:
  explicit EventBridge(ClientConfig cfg);
  Value create_event_bus(const Value& r) { return call("CreateEventBus", r); }
  Value put_events(const Value& r) { return call("PutEvents", r); }
};

// SQS (AWS JSON 1.0 protocol, "AmazonSQS").
class Sqs : public JsonServiceClient {
 public:
  explicit Sqs(ClientConfig cfg);
  Value create_queue(const Value& r) { return call("CreateQueue", r); }
  Value get_queue_url(const Value& r) { return call("GetQueueUrl", r); }
  Value send_message(const Value& r) { return call("SendMessage", r); }
  Value receive_message(const Value& r) { return call("ReceiveMessage", r); }
  Value get_queue_attributes(const Value& r) { return call("GetQueueAttributes", r); }
};

// SNS (query protocol, XML replies). Requests and replies are JSON shaped like
// the API reference's members: {"Name": ...} -> {"TopicArn": ...}.
class Sns {
 public:
  explicit Sns(ClientConfig cfg);
  ~Sns();
  // Members are flattened as SNS names them: a map becomes
  // "<Name>.entry.N.key/value" (MessageAttributes: ".Name" and
  // ".Value.<field>"), a list "<Name>.member.N[.<field>]". The reply is the
  // result element's simple children as strings.
  Value create_topic(const Value& r);  // {"Name","Attributes"?,"Tags"?} -> {"TopicArn"}
  Value publish(const Value& r);       // {"TopicArn","Message","Subject"?} -> {"MessageId"}

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// S3 (REST, path-style, XML replies).
struct S3Object {
  std::string body;
  std::string content_type;
  std::string version_id;  // empty when the bucket is not versioned
  std::string etag;
};
struct PutObjectOptions {
  std::string content_type = "application/octet-stream";
  std::string object_lock_mode = {};          // "COMPLIANCE" or empty
  std::string object_lock_retain_until = {};  // ISO 8601, "2030-01-01T00:00:00Z"
};
class S3 {
 public:
  explicit S3(ClientConfig cfg);
  ~S3();
  // CreateBucket; sends the region as location constraint unless it is
  // us-east-1. Throws: AwsError (BucketAlreadyOwnedByYou included).
  void create_bucket(std::string_view bucket, bool object_lock_enabled);
  // Sends Content-MD5 always (S3 demands it beside Object Lock headers) and
  // the lock headers when set. -> {"ETag" (quoted, as S3 sends it), "VersionId"?}
  Value put_object(std::string_view bucket, std::string_view key, std::string_view body,
                   const PutObjectOptions& opts = {});
  // Throws: AwsError (NoSuchKey, NoSuchBucket: 404).
  S3Object get_object(std::string_view bucket, std::string_view key,
                      std::string_view version_id = "");
  // Without a version id a versioned bucket gets a delete marker. Throws:
  // AwsError (AccessDenied 403 for a version under Object Lock retention).
  // -> {"DeleteMarker"?: true, "VersionId"?}
  Value delete_object(std::string_view bucket, std::string_view key,
                      std::string_view version_id = "");
  // POST ?delete with Content-MD5. Per-object refusals come back in
  // "Errors", not as a throw. objects: [{"Key", "VersionId"?}] (at most 1000) ->
  // {"Deleted": [{"Key","VersionId"?,"DeleteMarker"?,"DeleteMarkerVersionId"?}],
  //  "Errors": [{"Key","VersionId"?,"Code","Message"}]}
  Value delete_objects(std::string_view bucket, const Value& objects, bool quiet = false);
  // One page, versions and delete markers apart (each in key order as S3
  // lists them). params: {"Prefix"?, "KeyMarker"?, "VersionIdMarker"?, "MaxKeys"?} ->
  // {"IsTruncated", "NextKeyMarker"?, "NextVersionIdMarker"?,
  //  "Versions": [{"Key","VersionId","IsLatest","Size","ETag","LastModified"}],
  //  "DeleteMarkers": [{"Key","VersionId","IsLatest","LastModified"}]}
  Value list_object_versions(std::string_view bucket, const Value& params = Value::object());

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tby::platform::aws
