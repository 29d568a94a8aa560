// Service clients of the store, their endpoints, and the one place where a
// failure of a backing service becomes a store error.
//
// Endpoint of a service: the first of its own variables, then
// NIMBREL_GATEWAY_URL, then AWS_ENDPOINT_URL, that is set and not blank after
// trimming the system's whitespace, with every trailing "/" removed; else
// "http://127.0.0.1:<default port>".
//   dynamodb        NIMBREL_DYNAMODB_URL DYNAMODB_ENDPOINT_URL AWS_ENDPOINT_URL_DYNAMODB DYNAMODB_ENDPOINT  13160
//   s3              NIMBREL_S3_URL S3_ENDPOINT_URL AWS_ENDPOINT_URL_S3 S3_ENDPOINT                          13161 (path-style)
//   secretsmanager  NIMBREL_SECRETS_URL SECRETS_ENDPOINT_URL AWS_ENDPOINT_URL_SECRETSMANAGER
//                   AWS_ENDPOINT_URL_SECRETS_MANAGER                                                        4594
//   kms, sqs, sns, events, ssm: the lists of rowshape::EXTENDED_ENV_VARS; ports 4616, 4596, 4601, 4600, 4593
// Region: AWS_REGION if set and not empty, else AWS_DEFAULT_REGION if set and
// not empty, trimmed; "us-east-1" when nothing is left. Credentials:
// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY exactly as set, "brisk" when unset
// or empty. The environment is read at every accessor call.
//
// Thread-safe: the client cache is guarded by a leaf mutex (no other lock is
// taken under it); clients are shared by every thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/sealcraft/sealcraft.h"
#include "platform/aws/clients.h"

namespace tby::cloudhold {

namespace aws = platform::aws;

// ---- Accessors: the cached client of each service ---------------------------
// Each returns the client built for the current endpoint and region, building
// a new one when either changed since the cached one was built. An injected
// DynamoDB client is returned whatever the environment says.
// Throws: std::invalid_argument when the client layer refuses the endpoint
// text (the accessors map nothing; callers decide).
std::shared_ptr<aws::DynamoDb> ddb();
std::shared_ptr<aws::S3> s3();
std::shared_ptr<aws::SecretsManager> secrets();
std::shared_ptr<aws::Kms> kms();
std::shared_ptr<aws::Sqs> sqs();
std::shared_ptr<aws::Sns> sns();
std::shared_ptr<aws::EventBridge> events();
std::shared_ptr<aws::Ssm> ssm();

// The KMS factory (the accessor kms) when KMS counts as configured (a KMS
// client is cached, or a KMS or gateway endpoint variable is not blank), else
// an empty function. Read afresh at every call.
sealcraft::KmsFn kms_or_none();

// True when the service ("kms", "ssm", "sqs", "sns", "events") has an entry
// in the client cache, whatever it holds, or else a non-blank endpoint
// variable (rowshape::service_endpoint_configured).
bool is_configured(std::string_view service);

// Makes `client` the cached DynamoDB client and forgets what it was built
// for, so that ddb() returns it whatever the endpoint settings say; marks the
// store as injected (the lazy start-up then provisions nothing). A null
// client leaves null in the cache (the next ddb() builds an ordinary client)
// and clears the injected mark.
void inject_ddb_client(std::shared_ptr<aws::DynamoDb> client);

// ---- Error mapping ------------------------------------------------------------

// Never returns. For `exc`:
//   service code ConditionalCheckFailedException or TransactionCanceledException
//       -> StoreConflict "conflict";
//   any other AwsError, a client-side refusal (std::invalid_argument, a JSON
//   error of the request), an operating-system error (std::system_error)
//       -> StoreUnavailable `fallback_msg`;
//   both keep `exc` as their cause;
//   anything else (application errors included) is rethrown unchanged.
// Callers pass "sim_unavailable" for tables, parameters and messaging and
// "blob_unavailable" for objects. REQUIRES: exc is not null.
[[noreturn]] void raise_mapped(const std::exception_ptr& exc,
                               std::string_view fallback_msg = "sim_unavailable");

// Runs fn() and returns its result; any failure goes through raise_mapped
// with `fallback_msg`.
template <class F>
decltype(auto) with_mapping(std::string_view fallback_msg, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    raise_mapped(std::current_exception(), fallback_msg);
  }
}

// ---- Internals, exposed for the store's own files and tests ----------------------
namespace detail {

// The endpoint of algorithm "Endpoint" above for a service whose own
// variables are `names`; `default_url` unchanged when none yields a value.
std::string endpoint(std::span<const std::string_view> names, std::string_view default_url);
// The region rule above.
std::string region();
// The credentials rule above.
aws::Credentials credentials();
// The shared client settings: 1 s connect, 5 s read, two attempts; path-style
// only when s3_path.
aws::ClientConfig boto_config(bool s3_path = false);

// The cache's service names, copied under the guard.
std::vector<std::string> cached_services();
// The (endpoint, region) a cached client was built for; nullopt for none or
// an injected client.
std::optional<std::pair<std::string, std::string>> client_meta(std::string_view service);

// The store's logger "tallowby.store". Lines go to stderr as
// "<LEVEL> tallowby.store: <message>" unless a sink is set (tests).
enum class LogLevel { kWarning, kError };
void log_store(LogLevel level, std::string_view message);
using LogSink = std::function<void(LogLevel, std::string_view)>;
// Replaces the sink; an empty function restores stderr. Not for concurrent use
// with logging.
void set_log_sink(LogSink sink);

}  // namespace detail
}  // namespace tby::cloudhold
