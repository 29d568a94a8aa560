#include "nimbrel/ops/secrets.h"

#include <fmt/format.h>

#include "nimbrel/ops/service_util.h"
#include "nimbrel/store/secrets_store.h"

namespace nimbrel::secrets {

namespace {

constexpr std::string_view kCurrent = "AWSCURRENT";
constexpr std::string_view kPrevious = "AWSPREVIOUS";
constexpr int64_t kDayMs = 24LL * 3600 * 1000;
// Persisted kinds of a version's value; never renumber.
constexpr int64_t kKindString = 1;
constexpr int64_t kKindBinary = 2;

// A version's value as given in a request.
struct SecretValue {
  int64_t kind = 0;  // 0: none given
  std::string bytes;
  bool operator==(const SecretValue&) const = default;
};

ApiError not_found() {
  return ApiError(400, "ResourceNotFoundException",
                  "Secrets Manager can't find the specified secret.");
}

ApiError marked_for_deletion() {
  return ApiError(400, "InvalidRequestException",
                  "You can't perform this operation on the secret because it was marked for "
                  "deletion.");
}

void check_name(std::string_view name) {
  if (name.empty() || name.size() > 512 || !svc::only_chars(name, "/_+=.@-")) {
    throw ApiError(400, "ValidationException",
                   "Invalid name. Must be a valid name containing alphanumeric characters, or "
                   "any of the following: -/_+=.@!");
  }
}

SecretValue read_value(const Value& request) {
  auto text = svc::optional_string(request, "SecretString", "InvalidParameterException");
  auto binary = svc::optional_blob(request, "SecretBinary", "InvalidParameterException");
  if (text && binary) {
    throw ApiError(400, "InvalidParameterException",
                   "You can't specify both a binary secret value and a string secret value in "
                   "the same secret.");
  }
  const std::string* bytes = text ? &*text : binary ? &*binary : nullptr;
  if (bytes && (bytes->empty() || bytes->size() > 65536)) {
    throw ApiError(400, "InvalidParameterException",
                   "The secret value must be between 1 and 65536 bytes.");
  }
  if (text) return {kKindString, *text};
  if (binary) return {kKindBinary, *binary};
  return {};
}

std::optional<std::string> read_token(const Value& request) {
  auto token = svc::optional_string(request, "ClientRequestToken", "InvalidParameterException");
  if (token && (token->size() < 32 || token->size() > 64)) {
    throw ApiError(400, "InvalidParameterException",
                   "ClientRequestToken must be between 32 and 64 characters.");
  }
  return token;
}

std::string arn_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string raw = svc::random_bytes(6);
  std::string out;
  for (unsigned char c : raw) out.push_back(kChars[c % 62]);
  return out;
}

// The secret `id` (name or ARN) names, or nullopt. A secret whose recovery
// window has passed is removed here.
std::optional<SecretRow> find_secret(Database& db, std::string_view region, std::string_view id) {
  auto s = find_secret_row(db, region, id);
  if (!s) return std::nullopt;
  if (s->deletion_ms && *s->deletion_ms <= svc::now_millis()) {
    purge_secret(db, region, s->name);
    return std::nullopt;
  }
  return s;
}

SecretRow get_secret(Database& db, std::string_view region, std::string_view id) {
  auto s = find_secret(db, region, id);
  if (!s) throw not_found();
  return *s;
}

std::optional<SecretValue> find_version(Database& db, std::string_view region,
                                        std::string_view name, std::string_view version_id) {
  auto version = find_version_row(db, region, name, version_id);
  if (!version) return std::nullopt;
  return SecretValue{version->kind, std::move(version->bytes)};
}

Value stages_of(Database& db, std::string_view region, std::string_view name,
                std::string_view version_id) {
  Value out = Value::array();
  for (std::string& stage : version_stages(db, region, name, version_id)) {
    out.push_back(std::move(stage));
  }
  return out;
}

// Adds a version and moves `stages` onto it (AWSCURRENT drags AWSPREVIOUS
// along to the version it leaves).
void add_version(Database& db, std::string_view region, std::string_view name,
                 std::string_view version_id, const SecretValue& value,
                 const std::vector<std::string>& stages, int64_t now) {
  insert_version(db, region, name, version_id, StoredVersion{value.kind, value.bytes, now});
  for (const auto& stage : stages) {
    if (stage == kCurrent) {
      auto old = version_at(db, region, name, kCurrent);
      if (old && *old != version_id) set_stage(db, region, name, kPrevious, *old);
    }
    set_stage(db, region, name, stage, version_id);
  }
  set_changed(db, region, name, now);
}

std::vector<std::string> read_stages(const Value& request) {
  auto stages = svc::optional_string_list(request, "VersionStages", "InvalidParameterException");
  if (!stages) return {std::string(kCurrent)};
  if (stages->empty() || stages->size() > 20) {
    throw ApiError(400, "InvalidParameterException",
                   "VersionStages must hold between 1 and 20 labels.");
  }
  for (const auto& s : *stages) {
    if (s.empty() || s.size() > 256) {
      throw ApiError(400, "InvalidParameterException",
                     "A staging label must be between 1 and 256 characters.");
    }
  }
  return *stages;
}

}  // namespace

Value create_secret(Context& ctx, const Call& call, const Value& request) {
  std::string name = svc::required_string(request, "Name");
  check_name(name);
  SecretValue value = read_value(request);
  std::string version_id = read_token(request).value_or(svc::new_uuid());
  std::string description = svc::optional_string(request, "Description").value_or("");
  if (description.size() > 2048) {
    throw ApiError(400, "InvalidParameterException", "Description is longer than 2048 characters.");
  }
  return ctx.store(Store::kSecrets).transaction([&](Database& db) {
    if (auto existing = find_secret(db, call.region, name)) {
      if (existing->deletion_ms) {
        throw ApiError(400, "InvalidRequestException",
                       "You can't create this secret because a secret with this name is already "
                       "scheduled for deletion.");
      }
      // A retried create (same token, same value) answers as the first did.
      auto version = find_version(db, call.region, name, version_id);
      if (value.kind != 0 && version && *version == value) {
        return Value{{"ARN", existing->arn}, {"Name", name}, {"VersionId", version_id}};
      }
      throw ApiError(
          400, "ResourceExistsException",
          fmt::format("The operation failed because the secret {} already exists.", name));
    }
    std::string arn = fmt::format("arn:aws:secretsmanager:{}:{}:secret:{}-{}", call.region,
                                  ctx.account_id, name, arn_suffix());
    int64_t now = svc::now_millis();
    insert_secret(db, call.region, name, arn, description, now);
    Value reply{{"ARN", arn}, {"Name", name}};
    if (value.kind != 0) {
      add_version(db, call.region, name, version_id, value, {std::string(kCurrent)}, now);
      reply["VersionId"] = version_id;
    }
    return reply;
  });
}

Value get_secret_value(Context& ctx, const Call& call, const Value& request) {
  std::string id = svc::required_string(request, "SecretId");
  auto version_id = svc::optional_string(request, "VersionId", "InvalidParameterException");
  auto stage = svc::optional_string(request, "VersionStage", "InvalidParameterException");
  return ctx.store(Store::kSecrets).transaction([&](Database& db) {
    SecretRow s = get_secret(db, call.region, id);
    if (s.deletion_ms) throw marked_for_deletion();
    std::string vid;
    if (version_id) {
      vid = *version_id;
      if (!find_version(db, call.region, s.name, vid)) {
        throw ApiError(400, "ResourceNotFoundException",
                       fmt::format("Secrets Manager can't find the specified secret value for "
                                   "VersionId: {}",
                                   vid));
      }
      if (stage && version_at(db, call.region, s.name, *stage) != vid) {
        throw ApiError(400, "InvalidRequestException",
                       "The VersionId and VersionStage you specified don't name the same "
                       "version.");
      }
    } else {
      std::string label = stage.value_or(std::string(kCurrent));
      auto at = version_at(db, call.region, s.name, label);
      if (!at) {
        throw ApiError(400, "ResourceNotFoundException",
                       fmt::format("Secrets Manager can't find the specified secret value for "
                                   "staging label: {}",
                                   label));
      }
      vid = *at;
    }
    const StoredVersion version = find_version_row(db, call.region, s.name, vid).value();
    Value reply{{"ARN", s.arn}, {"Name", s.name}, {"VersionId", vid}};
    if (version.kind == kKindBinary) {
      reply["SecretBinary"] = encode_base64(version.bytes);
    } else {
      reply["SecretString"] = version.bytes;
    }
    reply["VersionStages"] = stages_of(db, call.region, s.name, vid);
    reply["CreatedDate"] = svc::epoch_seconds(version.created_ms);
    set_accessed(db, call.region, s.name, svc::now_millis());
    return reply;
  });
}

Value put_secret_value(Context& ctx, const Call& call, const Value& request) {
  std::string id = svc::required_string(request, "SecretId");
  SecretValue value = read_value(request);
  if (value.kind == 0) {
    throw ApiError(400, "InvalidRequestException",
                   "You must provide either SecretString or SecretBinary.");
  }
  std::string version_id = read_token(request).value_or(svc::new_uuid());
  std::vector<std::string> stages = read_stages(request);
  return ctx.store(Store::kSecrets).transaction([&](Database& db) {
    SecretRow s = get_secret(db, call.region, id);
    if (s.deletion_ms) throw marked_for_deletion();
    if (auto existing = find_version(db, call.region, s.name, version_id)) {
      if (!(*existing == value)) {
        throw ApiError(400, "ResourceExistsException",
                       "You can't modify an existing version, you can only create new versions.");
      }
    } else {
      add_version(db, call.region, s.name, version_id, value, stages, svc::now_millis());
    }
    return Value{{"ARN", s.arn},
                 {"Name", s.name},
                 {"VersionId", version_id},
                 {"VersionStages", stages_of(db, call.region, s.name, version_id)}};
  });
}

Value describe_secret(Context& ctx, const Call& call, const Value& request) {
  std::string id = svc::required_string(request, "SecretId");
  return ctx.store(Store::kSecrets).transaction([&](Database& db) {
    SecretRow s = get_secret(db, call.region, id);
    Value reply{{"ARN", s.arn}, {"Name", s.name}};
    if (!s.description.empty()) reply["Description"] = s.description;
    reply["RotationEnabled"] = false;
    reply["LastChangedDate"] = svc::epoch_seconds(s.changed_ms);
    if (s.accessed_ms) {
      // Real Secrets Manager reports the access date at day granularity.
      reply["LastAccessedDate"] = svc::epoch_seconds(*s.accessed_ms / kDayMs * kDayMs);
    }
    if (s.deletion_ms) reply["DeletedDate"] = svc::epoch_seconds(*s.deletion_ms);
    Value versions = Value::object();
    for (const auto& [version_id, stage] : stages_by_version(db, call.region, s.name)) {
      versions[version_id].push_back(stage);
    }
    reply["VersionIdsToStages"] = std::move(versions);
    reply["CreatedDate"] = svc::epoch_seconds(s.created_ms);
    return reply;
  });
}

Value delete_secret(Context& ctx, const Call& call, const Value& request) {
  std::string id = svc::required_string(request, "SecretId");
  auto window = svc::optional_int(request, "RecoveryWindowInDays", "InvalidParameterException");
  bool force =
      svc::optional_bool(request, "ForceDeleteWithoutRecovery", "InvalidParameterException")
          .value_or(false);
  if (force && window) {
    throw ApiError(400, "InvalidParameterException",
                   "You can't use ForceDeleteWithoutRecovery in conjunction with "
                   "RecoveryWindowInDays.");
  }
  if (window && (*window < 7 || *window > 30)) {
    throw ApiError(400, "InvalidParameterException",
                   "The RecoveryWindowInDays value must be between 7 and 30 days (inclusive).");
  }
  return ctx.store(Store::kSecrets).transaction([&](Database& db) {
    SecretRow s = get_secret(db, call.region, id);
    int64_t now = svc::now_millis();
    if (force) {
      purge_secret(db, call.region, s.name);
      return Value{{"ARN", s.arn}, {"Name", s.name}, {"DeletionDate", svc::epoch_seconds(now)}};
    }
    if (s.deletion_ms) throw marked_for_deletion();
    int64_t when = now + window.value_or(30) * kDayMs;
    set_deletion(db, call.region, s.name, when);
    return Value{{"ARN", s.arn}, {"Name", s.name}, {"DeletionDate", svc::epoch_seconds(when)}};
  });
}

Value restore_secret(Context& ctx, const Call& call, const Value& request) {
  std::string id = svc::required_string(request, "SecretId");
  return ctx.store(Store::kSecrets).transaction([&](Database& db) {
    SecretRow s = get_secret(db, call.region, id);
    set_deletion(db, call.region, s.name, std::nullopt);
    return Value{{"ARN", s.arn}, {"Name", s.name}};
  });
}

}  // namespace nimbrel::secrets

namespace nimbrel {

void register_secretsmanager(Registry& registry) {
  auto json = std::make_unique<JsonService>();
  json->signing_name = "secretsmanager";
  json->target_prefix = "secretsmanager";
  json->json_version = "1.1";
  json->operations = {
      {"CreateSecret", secrets::create_secret},      {"GetSecretValue", secrets::get_secret_value},
      {"PutSecretValue", secrets::put_secret_value}, {"DescribeSecret", secrets::describe_secret},
      {"DeleteSecret", secrets::delete_secret},      {"RestoreSecret", secrets::restore_secret},
  };
  ServiceEntry entry;
  entry.name = "secretsmanager";
  entry.store = Store::kSecrets;
  entry.default_port = 4594;
  entry.json = std::move(json);
  entry.create_schema = secrets::create_schema;
  registry.add(std::move(entry));
}

}  // namespace nimbrel
