// KMS keys and aliases, and the service's registration.
#include "nimbrel/ops/kms_keys.h"

#include <fmt/format.h>

#include <algorithm>

#include "nimbrel/ops/kms.h"
#include "nimbrel/ops/service_util.h"

namespace nimbrel::kms {

namespace {

constexpr std::string_view kAliasPrefix = "alias/";
constexpr int64_t kDefaultAliasLimit = 50;

ApiError not_found(std::string message) {
  return ApiError(400, "NotFoundException", std::move(message));
}

// The "NAME" part after "arn:aws:kms:REGION:ACCOUNT:" when `ref` is a KMS ARN
// of this region and account; empty otherwise.
std::string arn_resource(const Context& ctx, std::string_view region, std::string_view ref) {
  std::string prefix = fmt::format("arn:aws:kms:{}:{}:", region, ctx.account_id);
  if (ref.substr(0, prefix.size()) != prefix) return {};
  return std::string(ref.substr(prefix.size()));
}

void check_alias_name(std::string_view name) {
  if (name.empty() || name.size() > 256 || !svc::only_chars(name, ":/_-")) {
    throw validation_error(svc::constraint_message(
        fmt::format("'{}'", name), "aliasName",
        "Member must satisfy regular expression pattern: ^[a-zA-Z0-9:/_-]+$"));
  }
  if (name.substr(0, kAliasPrefix.size()) != kAliasPrefix || name.size() == kAliasPrefix.size()) {
    throw ApiError(400, "InvalidAliasNameException",
                   "Alias must start with the prefix \"alias/\". Please see "
                   "https://docs.aws.amazon.com/kms/latest/developerguide/kms-alias.html");
  }
  if (name.substr(0, 10) == "alias/aws/") {
    throw ApiError(400, "InvalidAliasNameException",
                   "Alias names starting with 'alias/aws/' are reserved for AWS managed keys.");
  }
}

}  // namespace

std::string key_arn(const Context& ctx, std::string_view region, std::string_view key_id) {
  return fmt::format("arn:aws:kms:{}:{}:key/{}", region, ctx.account_id, key_id);
}

std::string alias_arn(const Context& ctx, std::string_view region, std::string_view alias_name) {
  return fmt::format("arn:aws:kms:{}:{}:{}", region, ctx.account_id, alias_name);
}

KeyRow resolve_key(Database& db, const Context& ctx, std::string_view region,
                   std::string_view key_ref) {
  if (key_ref.empty()) {
    throw validation_error(svc::constraint_message(
        "''", "keyId", "Member must have length greater than or equal to 1"));
  }
  std::string resource = arn_resource(ctx, region, key_ref);
  std::string alias;
  std::string key_id;
  if (!resource.empty()) {
    if (resource.substr(0, kAliasPrefix.size()) == kAliasPrefix) {
      alias = resource;
    } else if (resource.substr(0, 4) == "key/") {
      key_id = resource.substr(4);
    }
  } else if (key_ref.substr(0, kAliasPrefix.size()) == kAliasPrefix) {
    alias = std::string(key_ref);
  } else if (key_ref.substr(0, 4) != "arn:") {
    key_id = std::string(key_ref);
  }
  if (!alias.empty()) {
    auto target = alias_target(db, region, alias);
    if (!target) {
      throw not_found(fmt::format("Alias {} is not found.", alias_arn(ctx, region, alias)));
    }
    key_id = *target;
  }
  if (!key_id.empty()) {
    if (auto key = find_key(db, region, key_id)) return *key;
  }
  throw not_found(fmt::format("Key '{}' does not exist", key_id.empty()
                                                             ? std::string(key_ref)
                                                             : key_arn(ctx, region, key_id)));
}

KeyRow resolve_enabled_key(Database& db, const Context& ctx, std::string_view region,
                           std::string_view key_ref) {
  KeyRow key = resolve_key(db, ctx, region, key_ref);
  if (key.key_state != "Enabled") {
    throw ApiError(400, "DisabledException",
                   fmt::format("{} is disabled.", key_arn(ctx, region, key.key_id)));
  }
  return key;
}

Value key_metadata(const Context& ctx, const KeyRow& key) {
  Value m = Value::object();
  m["AWSAccountId"] = ctx.account_id;
  m["KeyId"] = key.key_id;
  m["Arn"] = key_arn(ctx, key.region, key.key_id);
  m["CreationDate"] = svc::epoch_seconds(key.created_ms);
  m["Enabled"] = key.key_state == "Enabled";
  m["Description"] = key.description;
  m["KeyUsage"] = key.key_usage;
  m["KeyState"] = key.key_state;
  m["Origin"] = "AWS_KMS";
  m["KeyManager"] = "CUSTOMER";
  m["CustomerMasterKeySpec"] = key.key_spec;
  m["KeySpec"] = key.key_spec;
  if (key.key_usage == "SIGN_VERIFY") {
    m["SigningAlgorithms"] = Value::array({"ECDSA_SHA_256"});
  } else {
    m["EncryptionAlgorithms"] = Value::array({"SYMMETRIC_DEFAULT"});
  }
  m["MultiRegion"] = false;
  return m;
}

Value create_key(Context& ctx, const Call& call, const Value& request) {
  std::string spec =
      svc::optional_string(request, "KeySpec")
          .value_or(
              svc::optional_string(request, "CustomerMasterKeySpec").value_or("SYMMETRIC_DEFAULT"));
  std::string usage = svc::optional_string(request, "KeyUsage").value_or("ENCRYPT_DECRYPT");
  std::string description = svc::optional_string(request, "Description").value_or("");
  static const std::vector<std::string_view> kKnownSpecs = {"RSA_2048",
                                                            "RSA_3072",
                                                            "RSA_4096",
                                                            "ECC_NIST_P256",
                                                            "ECC_NIST_P384",
                                                            "ECC_NIST_P521",
                                                            "ECC_SECG_P256K1",
                                                            "SYMMETRIC_DEFAULT",
                                                            "HMAC_224",
                                                            "HMAC_256",
                                                            "HMAC_384",
                                                            "HMAC_512",
                                                            "SM2"};
  if (std::find(kKnownSpecs.begin(), kKnownSpecs.end(), spec) == kKnownSpecs.end()) {
    throw validation_error(svc::constraint_message(
        fmt::format("'{}'", spec), "keySpec",
        "Member must satisfy enum value set: [SYMMETRIC_DEFAULT, ECC_NIST_P256, ...]"));
  }
  if (usage != "ENCRYPT_DECRYPT" && usage != "SIGN_VERIFY" && usage != "GENERATE_VERIFY_MAC" &&
      usage != "KEY_AGREEMENT") {
    throw validation_error(svc::constraint_message(
        fmt::format("'{}'", usage), "keyUsage",
        "Member must satisfy enum value set: [SIGN_VERIFY, ENCRYPT_DECRYPT, "
        "GENERATE_VERIFY_MAC, KEY_AGREEMENT]"));
  }
  if (spec != "SYMMETRIC_DEFAULT" && spec != "ECC_NIST_P256") {
    throw ApiError(400, "UnsupportedOperationException",
                   fmt::format("KeySpec {} is not supported by this endpoint.", spec));
  }
  std::string_view wanted = spec == "SYMMETRIC_DEFAULT" ? "ENCRYPT_DECRYPT" : "SIGN_VERIFY";
  if (usage != wanted) {
    throw validation_error(
        fmt::format("KeyUsage {} is not compatible with KeySpec {}", usage, spec));
  }
  if (description.size() > 8192) {
    throw validation_error(svc::constraint_message(
        "(description)", "description", "Member must have length less than or equal to 8192"));
  }
  if (auto origin = svc::optional_string(request, "Origin"); origin && *origin != "AWS_KMS") {
    throw ApiError(400, "UnsupportedOperationException",
                   fmt::format("Origin {} is not supported by this endpoint.", *origin));
  }
  KeyRow key;
  key.key_id = svc::new_uuid();
  key.region = call.region;
  key.description = description;
  key.key_spec = spec;
  key.key_usage = usage;
  key.key_state = "Enabled";
  key.created_ms = svc::now_millis();
  key.material = generate_material(spec);
  ctx.store(Store::kKms).transaction([&](Database& db) { insert_key(db, key); });
  return Value{{"KeyMetadata", key_metadata(ctx, key)}};
}

Value describe_key(Context& ctx, const Call& call, const Value& request) {
  std::string ref = svc::required_string(request, "KeyId");
  return ctx.store(Store::kKms).transaction([&](Database& db) {
    return Value{{"KeyMetadata", key_metadata(ctx, resolve_key(db, ctx, call.region, ref))}};
  });
}

namespace {
Value set_state(Context& ctx, const Call& call, const Value& request, std::string_view state) {
  std::string ref = svc::required_string(request, "KeyId");
  ctx.store(Store::kKms).transaction([&](Database& db) {
    KeyRow key = resolve_key(db, ctx, call.region, ref);
    set_key_state(db, key.region, key.key_id, state);
  });
  return Value::object();
}
}  // namespace

Value enable_key(Context& ctx, const Call& call, const Value& request) {
  return set_state(ctx, call, request, "Enabled");
}

Value disable_key(Context& ctx, const Call& call, const Value& request) {
  return set_state(ctx, call, request, "Disabled");
}

Value create_alias(Context& ctx, const Call& call, const Value& request) {
  std::string name = svc::required_string(request, "AliasName");
  std::string target = svc::required_string(request, "TargetKeyId");
  check_alias_name(name);
  if (target.substr(0, kAliasPrefix.size()) == kAliasPrefix ||
      arn_resource(ctx, call.region, target).substr(0, kAliasPrefix.size()) == kAliasPrefix) {
    throw validation_error("TargetKeyId must be a key id or key ARN, not an alias.");
  }
  ctx.store(Store::kKms).transaction([&](Database& db) {
    KeyRow key = resolve_key(db, ctx, call.region, target);
    if (alias_target(db, call.region, name)) {
      throw ApiError(400, "AlreadyExistsException",
                     fmt::format("An alias with the name {} already exists",
                                 alias_arn(ctx, call.region, name)));
    }
    insert_alias(db, call.region, name, key.key_id, svc::now_millis());
  });
  return Value::object();
}

Value delete_alias(Context& ctx, const Call& call, const Value& request) {
  std::string name = svc::required_string(request, "AliasName");
  ctx.store(Store::kKms).transaction([&](Database& db) {
    if (!kms::remove_alias(db, call.region, name)) {
      throw not_found(fmt::format("Alias {} is not found.", alias_arn(ctx, call.region, name)));
    }
  });
  return Value::object();
}

Value list_aliases(Context& ctx, const Call& call, const Value& request) {
  auto key_ref = svc::optional_string(request, "KeyId");
  int64_t limit = svc::optional_int(request, "Limit").value_or(kDefaultAliasLimit);
  auto marker = svc::optional_string(request, "Marker");
  if (limit < 1 || limit > 1000) {
    throw validation_error(svc::constraint_message(std::to_string(limit), "limit",
                                                   "Member must have value between 1 and 1000"));
  }
  std::string after;
  if (marker) {
    // The marker is the base64 of the last alias name already returned.
    auto decoded = decode_base64(*marker);
    if (!decoded || decoded->substr(0, kAliasPrefix.size()) != kAliasPrefix) {
      throw ApiError(400, "InvalidMarkerException", "Invalid marker");
    }
    after = *decoded;
  }
  return ctx.store(Store::kKms).transaction([&](Database& db) {
    std::string key_id;
    if (key_ref) key_id = resolve_key(db, ctx, call.region, *key_ref).key_id;
    Value aliases = Value::array();
    bool truncated = false;
    std::string last;
    for (const AliasRow& row : kms::aliases_after(db, call.region, after, key_id, limit + 1)) {
      if (static_cast<int64_t>(aliases.size()) == limit) {
        truncated = true;
        break;
      }
      last = row.name;
      aliases.push_back(Value{{"AliasName", last},
                              {"AliasArn", alias_arn(ctx, call.region, last)},
                              {"TargetKeyId", row.target_key_id},
                              {"CreationDate", svc::epoch_seconds(row.created_ms)},
                              {"LastUpdatedDate", svc::epoch_seconds(row.updated_ms)}});
    }
    Value reply{{"Aliases", std::move(aliases)}, {"Truncated", truncated}};
    if (truncated) reply["NextMarker"] = encode_base64(last);
    return reply;
  });
}

}  // namespace nimbrel::kms

namespace nimbrel {

void register_kms(Registry& registry) {
  auto json = std::make_unique<JsonService>();
  json->signing_name = "kms";
  json->target_prefix = "TrentService";
  json->json_version = "1.1";
  json->operations = {
      {"CreateKey", kms::create_key},
      {"DescribeKey", kms::describe_key},
      {"EnableKey", kms::enable_key},
      {"DisableKey", kms::disable_key},
      {"CreateAlias", kms::create_alias},
      {"DeleteAlias", kms::delete_alias},
      {"ListAliases", kms::list_aliases},
      {"GenerateDataKey", kms::generate_data_key},
      {"GenerateDataKeyWithoutPlaintext", kms::generate_data_key_without_plaintext},
      {"Encrypt", kms::encrypt},
      {"Decrypt", kms::decrypt},
      {"Sign", kms::sign},
      {"Verify", kms::verify},
      {"GetPublicKey", kms::get_public_key},
  };
  ServiceEntry entry;
  entry.name = "kms";
  entry.store = Store::kKms;
  entry.default_port = 4616;
  entry.json = std::move(json);
  entry.create_schema = kms::create_schema;
  registry.add(std::move(entry));
}

}  // namespace nimbrel
