// The services spoken in the AWS JSON protocol: POST / with the operation in
// X-Amz-Target and the request and reply as JSON bodies.
#include <fmt/format.h>

#include "platform/aws/clients.h"
#include "platform/aws/transport.h"
#include "platform/value/value_read.h"

namespace tby::platform::aws {

struct JsonServiceClient::Impl {
  Transport transport;
  std::string target_prefix;
  std::string content_type;
};

JsonServiceClient::JsonServiceClient(std::string signing_name, std::string target_prefix,
                                     std::string json_version, ClientConfig cfg)
    : impl_(std::make_unique<Impl>(Impl{Transport(std::move(cfg), std::move(signing_name)),
                                        std::move(target_prefix),
                                        "application/x-amz-json-" + json_version})) {}

JsonServiceClient::~JsonServiceClient() = default;

Value JsonServiceClient::call(std::string_view operation, const Value& request) {
  HttpRequest req;
  req.method = "POST";
  req.path = "/";
  req.headers = {{"Content-Type", impl_->content_type},
                 {"X-Amz-Target", fmt::format("{}.{}", impl_->target_prefix, operation)}};
  req.body = request.is_null() ? std::string("{}") : request.dump();
  HttpResponse reply = impl_->transport.send(operation, std::move(req));
  if (reply.body.empty()) return Value::object();
  Value v = read_json(reply.body);
  if (v.is_discarded()) {
    throw AwsError(impl_->transport.signing_name(), std::string(operation), reply.status, "",
                   "reply body is not JSON", /*got_reply=*/true);
  }
  return v;
}

namespace {

class DynamoDbClient final : public DynamoDb {
 public:
  explicit DynamoDbClient(const ClientConfig& cfg)
      : client_("dynamodb", "DynamoDB_20120810", "1.0", cfg) {}
  Value call(std::string_view operation, const Value& request) override {
    return client_.call(operation, request);
  }

 private:
  JsonServiceClient client_;
};

}  // namespace

std::shared_ptr<DynamoDb> make_dynamodb(const ClientConfig& cfg) {
  return std::make_shared<DynamoDbClient>(cfg);
}

Kms::Kms(ClientConfig cfg) : JsonServiceClient("kms", "TrentService", "1.1", std::move(cfg)) {}
SecretsManager::SecretsManager(ClientConfig cfg)
    : JsonServiceClient("secretsmanager", "secretsmanager", "1.1", std::move(cfg)) {}
Ssm::Ssm(ClientConfig cfg) : JsonServiceClient("ssm", "AmazonSSM", "1.1", std::move(cfg)) {}
EventBridge::EventBridge(ClientConfig cfg)
    : JsonServiceClient("events", "AWSEvents", "1.1", std::move(cfg)) {}
Sqs::Sqs(ClientConfig cfg) : JsonServiceClient("sqs", "AmazonSQS", "1.0", std::move(cfg)) {}

}  // namespace tby::platform::aws
