/*
 * Builds and caches one client per AWS-style service, and turns client failures into the store's
 * own errors. An accessor such as ddb() names its service row; cached_client works out endpoint
 * and region from the environment, reuses the cached client while both still match, and otherwise
 * builds a replacement. An injected DynamoDB client has no recorded endpoint and is therefore
 * served whatever the environment says. The cache also feeds is_configured, which the bootstrap
 * asks before using an optional service. Logging has its own lock and sink, apart from the cache.
 */
#include "app/cloudhold/cloudhold_clients.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "app/cloudhold/cloudhold_internal.h"
#include "app/rowshape/rowshape.h"
#include "app/validation/validation.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace tby::cloudhold {
namespace {

// Holds views only, so the names, the variable lists and the addresses must have static storage,
// as the constants below do.
struct ServiceRow {
  std::string_view name;
  std::span<const std::string_view> vars;
  std::string_view default_url;
};

// Order is precedence: endpoint takes the first variable with a non-blank value.
constexpr std::string_view kDdbVars[] = {"NIMBREL_DYNAMODB_URL", "DYNAMODB_ENDPOINT_URL",
                                         "AWS_ENDPOINT_URL_DYNAMODB", "DYNAMODB_ENDPOINT"};
constexpr std::string_view kS3Vars[] = {"NIMBREL_S3_URL", "S3_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3",
                                        "S3_ENDPOINT"};
constexpr std::string_view kSecretsVars[] = {"NIMBREL_SECRETS_URL", "SECRETS_ENDPOINT_URL",
                                             "AWS_ENDPOINT_URL_SECRETSMANAGER",
                                             "AWS_ENDPOINT_URL_SECRETS_MANAGER"};

const ServiceRow kDdbRow{"dynamodb", kDdbVars, "http://127.0.0.1:13160"};
const ServiceRow kS3Row{"s3", kS3Vars, "http://127.0.0.1:13161"};
const ServiceRow kSecretsRow{"secretsmanager", kSecretsVars, "http://127.0.0.1:4594"};
const ServiceRow kKmsRow{"kms", rowshape::kKmsVars, "http://127.0.0.1:4616"};
const ServiceRow kSqsRow{"sqs", rowshape::kSqsVars, "http://127.0.0.1:4596"};
const ServiceRow kSnsRow{"sns", rowshape::kSnsVars, "http://127.0.0.1:4601"};
const ServiceRow kEventsRow{"events", rowshape::kEventsVars,
                            "http://127.0.0.1:4600"};
const ServiceRow kSsmRow{"ssm", rowshape::kSsmVars, "http://127.0.0.1:4593"};

// The cache holds clients of different types; each entry keeps its client
// as shared_ptr<void> next to the typed pointer's owner.
struct CacheEntry {
  // The erased pointer still destroys the client with its real type. cached_client casts it back
  // by service name alone, so a name must stay tied to one client type.
  std::shared_ptr<void> client;
};

// _CLIENTS_GUARD: a leaf lock; nothing else is requested while it is held.
std::mutex g_clients_guard;
std::map<std::string, CacheEntry, std::less<>> g_clients;
// Endpoint and region each cached client was built with. An entry missing here marks an injected
// client.
std::map<std::string, std::pair<std::string, std::string>, std::less<>> g_client_meta;

std::mutex g_log_mutex;
detail::LogSink g_log_sink;

// Unset and empty variables read alike.
std::optional<std::string> env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

template <class Client, class Make>
std::shared_ptr<Client> cached_client(const ServiceRow& row, bool s3_path, Make make) {
  // Read on every call and before the guard is taken, so a changed variable is noticed at the next
  // use without a restart.
  std::string url = detail::endpoint(row.vars, row.default_url);
  std::string reg = detail::region();
  std::lock_guard guard(g_clients_guard);
  auto it = g_clients.find(row.name);
  // The pointer can be null after inject_ddb_client(nullptr); that counts as not cached and leads
  // to a new client.
  if (it != g_clients.end() && it->second.client) {
    auto meta = g_client_meta.find(row.name);
    if (meta == g_client_meta.end() || (meta->second.first == url && meta->second.second == reg)) {
      return std::static_pointer_cast<Client>(it->second.client);
    }
  }
  aws::ClientConfig cfg = detail::boto_config(s3_path);
  cfg.endpoint = url;
  cfg.region = reg;
  // Runs under the guard, so two threads cannot build the same client twice; make must not call
  // back into this cache. If it throws, the previous entry stays. Code still holding a replaced
  // client keeps it alive through its own shared_ptr.
  std::shared_ptr<Client> client = make(cfg);
  g_clients[std::string(row.name)] = CacheEntry{client};
  g_client_meta[std::string(row.name)] = {url, reg};
  return client;
}

template <class Client>
std::shared_ptr<Client> json_client(const ServiceRow& row) {
  return cached_client<Client>(row, false,
                               [](const aws::ClientConfig& cfg) { return std::make_shared<Client>(cfg); });
}

// "Refused parameters" of the client layer: a request it cannot encode.
bool is_client_side_refusal(const std::exception& e) {
  // For example, the JSON library throws its own exception type when asked to serialise a string
  // that is not valid UTF-8.
  return dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
         dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr;
}

}  // namespace

namespace detail {

std::string endpoint(std::span<const std::string_view> names, std::string_view default_url) {
  auto try_one = [](std::string_view name) -> std::optional<std::string> {
    auto raw = env_value(name);
    if (!raw) return std::nullopt;
    std::string_view trimmed = platform::text::strip(*raw);
    // A variable holding only whitespace is treated as unset, so the search moves on to the next
    // name.
    if (trimmed.empty()) return std::nullopt;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    return std::string(trimmed);
  };
  for (std::string_view name : names) {
    if (auto v = try_one(name)) return *v;
  }
  // The shared gateway comes after the service's own variables, so a single service can be pointed
  // elsewhere while the rest use the gateway.
  for (std::string_view name : rowshape::GATEWAY_ENV_VARS) {
    if (auto v = try_one(name)) return *v;
  }
  return std::string(default_url);
}

std::string region() {
  // A blank AWS_REGION wins over AWS_DEFAULT_REGION and then falls to the default.
  auto raw = env_value("AWS_REGION");
  if (!raw) raw = env_value("AWS_DEFAULT_REGION");
  if (!raw) return "us-east-1";
  std::string_view trimmed = platform::text::strip(*raw);
  return trimmed.empty() ? "us-east-1" : std::string(trimmed);
}

// Read only when a client is built. Endpoint and region decide whether a cached client is reused,
// so changing the key variables alone does not replace it. Each of the two falls back separately.
aws::Credentials credentials() {
  aws::Credentials creds{"brisk", "brisk", ""};
  if (auto v = env_value("AWS_ACCESS_KEY_ID")) creds.access_key_id = *v;
  if (auto v = env_value("AWS_SECRET_ACCESS_KEY")) creds.secret_access_key = *v;
  return creds;
}

aws::ClientConfig boto_config(bool s3_path) {
  aws::ClientConfig cfg;
  cfg.credentials = credentials();
  cfg.connect_timeout_ms = 1000;
  cfg.read_timeout_ms = 5000;
  cfg.max_attempts = 2;
  // Path style puts the bucket name in the URL path instead of the host name, so an endpoint given
  // as a plain IP address works without a DNS name per bucket.
  cfg.s3_path_style = s3_path;
  return cfg;
}

std::vector<std::string> cached_services() {
  std::lock_guard guard(g_clients_guard);
  std::vector<std::string> names;
  // Names come out in sorted order, and an entry whose client is null is listed as well.
  for (const auto& [name, entry] : g_clients) names.push_back(name);
  return names;
}

std::optional<std::pair<std::string, std::string>> client_meta(std::string_view service) {
  std::lock_guard guard(g_clients_guard);
  auto it = g_client_meta.find(service);
  if (it == g_client_meta.end()) return std::nullopt;
  return it->second;
}

void log_store(LogLevel level, std::string_view message) {
  // Clean-up failures quote object keys and service messages; the scrubber
  // keeps secrets out of the log once the host has installed it.
  std::string scrubbed = validation::filter_log_line(message);
  // Scrubbing is done before the lock. The sink runs while the lock is held, so it must not call
  // log_store or set_log_sink: the mutex is not re-entrant and the thread would block itself.
  std::lock_guard lock(g_log_mutex);
  if (g_log_sink) {
    g_log_sink(level, scrubbed);
    return;
  }
  std::string line = fmt::format("{} tallowby.store: {}\n",
                                 level == LogLevel::kError ? "ERROR" : "WARNING", scrubbed);
  std::fputs(line.c_str(), stderr);
}

void set_log_sink(LogSink sink) {
  std::lock_guard lock(g_log_mutex);
  g_log_sink = std::move(sink);
}

}  // namespace detail

std::shared_ptr<aws::DynamoDb> ddb() {
  return cached_client<aws::DynamoDb>(kDdbRow, false, [](const aws::ClientConfig& cfg) {
    return aws::make_dynamodb(cfg);
  });
}

std::shared_ptr<aws::S3> s3() {
  return cached_client<aws::S3>(
      kS3Row, true, [](const aws::ClientConfig& cfg) { return std::make_shared<aws::S3>(cfg); });
}

std::shared_ptr<aws::SecretsManager> secrets() { return json_client<aws::SecretsManager>(kSecretsRow); }
std::shared_ptr<aws::Kms> kms() { return json_client<aws::Kms>(kKmsRow); }
std::shared_ptr<aws::Sqs> sqs() { return json_client<aws::Sqs>(kSqsRow); }
std::shared_ptr<aws::EventBridge> events() { return json_client<aws::EventBridge>(kEventsRow); }
std::shared_ptr<aws::Ssm> ssm() { return json_client<aws::Ssm>(kSsmRow); }
std::shared_ptr<aws::Sns> sns() { return json_client<aws::Sns>(kSnsRow); }

bool is_configured(std::string_view service) {
  // Asked once per sealed field read: look the name up in place rather
  // than copying the cache.
  {
    std::lock_guard guard(g_clients_guard);
    // A cached client counts as configured even after its variables are unset. The DynamoDB entry
    // counts also when it holds null.
    if (g_clients.find(service) != g_clients.end()) return true;
  }
  return rowshape::service_endpoint_configured(service);
}

// An empty function tells the caller there is no KMS. Otherwise the returned one fetches the
// client at each call, so it follows a later change of endpoint or region.
sealcraft::KmsFn kms_or_none() {
  if (!is_configured("kms")) return {};
  return [] { return kms(); };
}

void inject_ddb_client(std::shared_ptr<aws::DynamoDb> client) {
  // Must be worked out before the pointer is moved into the cache, after which it would read as
  // null.
  bool injected = client != nullptr;
  {
    std::lock_guard guard(g_clients_guard);
    g_clients["dynamodb"] = CacheEntry{std::move(client)};
    // Without recorded values cached_client has nothing to compare and returns the injected client
    // as it is; a leftover record that no longer matched would get it replaced.
    g_client_meta.erase("dynamodb");
  }
  // Set after the swap, so a thread that sees the flag and skips the bootstrap finds the injected
  // client in the cache.
  detail::set_ddb_injected(injected);
}

// Always throws. The original exception travels along as the cause of a mapped error, and
// exceptions not derived from std::exception pass through unchanged.
void raise_mapped(const std::exception_ptr& exc, std::string_view fallback_msg) {
  try {
    std::rethrow_exception(exc);
  } catch (const aws::AwsError& e) {
    const std::string& code = e.code();
    // Both codes mean that a write condition did not hold, which callers must be able to tell from
    // an outage: the service answered and refused.
    if (code == "ConditionalCheckFailedException" || code == "TransactionCanceledException") {
      throw StoreConflict("conflict", exc);
    }
    throw StoreUnavailable(std::string(fallback_msg), exc);
  } catch (const AppError&) {
    // Errors already in the application's own form keep their code, so nested mapping does not
    // overwrite "conflict" with the outer fallback message.
    throw;
  } catch (const std::system_error&) {
    throw StoreUnavailable(std::string(fallback_msg), exc);
  } catch (const std::exception& e) {
    // Requests the client could not encode are reported as unavailable too; what remains, such as
    // std::bad_alloc, leaves with its own type.
    if (is_client_side_refusal(e)) throw StoreUnavailable(std::string(fallback_msg), exc);
    throw;
  }
}

}  // namespace tby::cloudhold
