#include "nimbrel/ops/ssm.h"

#include <fmt/format.h>

#include "nimbrel/ops/kms.h"
#include "nimbrel/ops/service_util.h"
#include "nimbrel/store/ssm_store.h"

namespace nimbrel::ssm {

namespace {

constexpr size_t kMaxValue = 4096;
constexpr int kMaxLevels = 15;

ApiError not_found(std::string_view name) {
  return ApiError(400, "ParameterNotFound", fmt::format("Parameter {} not found.", name));
}

bool starts_reserved(std::string_view name) {
  std::string_view bare = name.substr(name.find_first_not_of('/') == std::string_view::npos
                                          ? name.size()
                                          : name.find_first_not_of('/'));
  auto lower3 = [&](std::string_view want) {
    if (bare.size() < want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      char c = bare[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want[i]) return false;
    }
    return true;
  };
  return lower3("aws") || lower3("ssm");
}

void check_name(std::string_view name) {
  if (name.empty() || name.size() > 2048 || !svc::only_chars(name, "_.-/")) {
    throw validation_error(
        fmt::format("Parameter name must be 1 to 2048 characters of a-zA-Z0-9_.-/: {}", name));
  }
  if (name.find('/') != std::string_view::npos && name[0] != '/') {
    throw validation_error(
        "Parameter name: a name in a hierarchy must be fully qualified, beginning with a "
        "slash (/).");
  }
  if (name.find("//") != std::string_view::npos || name.back() == '/') {
    throw validation_error("Parameter name: empty hierarchy levels are not allowed.");
  }
  if (starts_reserved(name)) {
    throw validation_error(
        "No access to reserved parameter name: Parameter name can't be prefixed with \"aws\" "
        "or \"ssm\" (case-insensitive).");
  }
  int levels = 0;
  for (char c : name) levels += c == '/';
  if (levels > kMaxLevels) {
    throw ApiError(400, "HierarchyLevelLimitExceededException",
                   "A hierarchy can have a maximum of 15 levels.");
  }
}

std::string parameter_arn(const Context& ctx, std::string_view region, std::string_view name) {
  return fmt::format("arn:aws:ssm:{}:{}:parameter{}{}", region, ctx.account_id,
                     name[0] == '/' ? "" : "/", name);
}

// The per-database key that masks SecureString values read without decryption.
std::string secure_key(Database& db) {
  if (auto key = find_secure_key(db)) return *key;
  std::string key = svc::random_bytes(32);
  insert_secure_key(db, key);
  return key;
}

Value parameter_json(Database& db, const Context& ctx, std::string_view region,
                     const ParameterRow& p, bool decrypt, const std::string* selector) {
  std::string value = p.value;
  if (p.type == "SecureString" && !decrypt) {
    value = encode_base64(kms::seal(secure_key(db), p.value, p.name));
  }
  Value out{{"Name", p.name}, {"Type", p.type}, {"Value", value}, {"Version", p.version}};
  if (selector) out["Selector"] = *selector;
  out["LastModifiedDate"] = svc::epoch_seconds(p.modified_ms);
  out["ARN"] = parameter_arn(ctx, region, p.name);
  out["DataType"] = p.data_type;
  return out;
}

// Looks up "NAME" or "NAME:VERSION". Throws: ParameterNotFound,
// ParameterVersionNotFound, ValidationException.
std::optional<Value> lookup(Database& db, const Context& ctx, std::string_view region,
                            const std::string& ref, bool decrypt, bool throw_missing) {
  std::string name = ref;
  std::optional<int64_t> version;
  std::string selector;
  if (auto colon = ref.rfind(':'); colon != std::string::npos && ref.substr(0, 4) != "arn:") {
    name = ref.substr(0, colon);
    selector = ref.substr(colon);
    version = svc::parse_int(ref.substr(colon + 1));
    if (!version || *version < 1) {
      throw validation_error(fmt::format("Invalid parameter version or label: {}", ref));
    }
  }
  if (name.empty()) throw validation_error("Parameter name must not be empty.");
  auto p = find_parameter(db, region, name, version);
  if (!p) {
    if (!throw_missing) return std::nullopt;
    if (version && find_parameter(db, region, name, std::nullopt)) {
      throw ApiError(
          400, "ParameterVersionNotFound",
          fmt::format("Systems Manager could not find version {} of {}.", *version, name));
    }
    throw not_found(name);
  }
  return parameter_json(db, ctx, region, *p, decrypt, selector.empty() ? nullptr : &selector);
}

}  // namespace

Value put_parameter(Context& ctx, const Call& call, const Value& request) {
  std::string name = svc::required_string(request, "Name");
  std::string value = svc::required_string(request, "Value");
  auto type = svc::optional_string(request, "Type");
  bool overwrite = svc::optional_bool(request, "Overwrite").value_or(false);
  std::string description = svc::optional_string(request, "Description").value_or("");
  std::string tier = svc::optional_string(request, "Tier").value_or("Standard");
  std::string data_type = svc::optional_string(request, "DataType").value_or("text");
  check_name(name);
  if (type && *type != "String" && *type != "StringList" && *type != "SecureString") {
    throw ApiError(400, "UnsupportedParameterType",
                   fmt::format("The parameter type {} is not supported.", *type));
  }
  if (tier != "Standard" && tier != "Advanced" && tier != "Intelligent-Tiering") {
    throw validation_error(svc::constraint_message(
        fmt::format("'{}'", tier), "tier",
        "Member must satisfy enum value set: [Standard, Advanced, Intelligent-Tiering]"));
  }
  if (tier == "Intelligent-Tiering") tier = value.size() > kMaxValue ? "Advanced" : "Standard";
  size_t limit = tier == "Advanced" ? 8192 : kMaxValue;
  if (value.empty() || value.size() > limit) {
    throw validation_error(svc::constraint_message(
        "(value)", "value", fmt::format("Member must have length between 1 and {}", limit)));
  }
  if (description.size() > 1024) {
    throw validation_error(svc::constraint_message(
        "(description)", "description", "Member must have length less than or equal to 1024"));
  }
  if (data_type != "text" && data_type != "aws:ec2:image" && data_type != "aws:ssm:integration") {
    throw validation_error(
        fmt::format("The following data type is not supported: {} (Data type names are all "
                    "lowercase.)",
                    data_type));
  }
  return ctx.store(Store::kKms).transaction([&](Database& db) {
    auto current = find_parameter(db, call.region, name, std::nullopt);
    if (current && !overwrite) {
      throw ApiError(400, "ParameterAlreadyExists",
                     "The parameter already exists. To overwrite this value, set the overwrite "
                     "option in the request to true.");
    }
    int64_t version = current ? current->version + 1 : 1;
    std::string final_type = type ? *type : current ? current->type : "String";
    insert_parameter(db, call.region,
                     {.name = name,
                      .type = final_type,
                      .value = value,
                      .version = version,
                      .modified_ms = svc::now_millis(),
                      .data_type = data_type,
                      .description = description,
                      .tier = tier});
    return Value{{"Version", version}, {"Tier", tier}};
  });
}

Value get_parameter(Context& ctx, const Call& call, const Value& request) {
  std::string name = svc::required_string(request, "Name");
  bool decrypt = svc::optional_bool(request, "WithDecryption").value_or(false);
  return ctx.store(Store::kKms).transaction([&](Database& db) {
    return Value{{"Parameter", *lookup(db, ctx, call.region, name, decrypt, true)}};
  });
}

Value get_parameters(Context& ctx, const Call& call, const Value& request) {
  auto names = svc::optional_string_list(request, "Names");
  bool decrypt = svc::optional_bool(request, "WithDecryption").value_or(false);
  if (!names || names->empty() || names->size() > 10) {
    throw validation_error(
        svc::constraint_message("(names)", "names", "Member must have length between 1 and 10"));
  }
  return ctx.store(Store::kKms).transaction([&](Database& db) {
    Value found = Value::array();
    Value invalid = Value::array();
    for (const auto& name : *names) {
      std::optional<Value> p;
      try {
        p = lookup(db, ctx, call.region, name, decrypt, false);
      } catch (const ApiError&) {
        p.reset();
      }
      if (p) {
        found.push_back(std::move(*p));
      } else {
        invalid.push_back(name);
      }
    }
    return Value{{"Parameters", std::move(found)}, {"InvalidParameters", std::move(invalid)}};
  });
}

Value delete_parameter(Context& ctx, const Call& call, const Value& request) {
  std::string name = svc::required_string(request, "Name");
  ctx.store(Store::kKms).transaction([&](Database& db) {
    if (!ssm::remove_parameter(db, call.region, name)) throw not_found(name);
  });
  return Value::object();
}

}  // namespace nimbrel::ssm

namespace nimbrel {

void register_ssm(Registry& registry) {
  auto json = std::make_unique<JsonService>();
  json->signing_name = "ssm";
  json->target_prefix = "AmazonSSM";
  json->json_version = "1.1";
  json->operations = {
      {"PutParameter", ssm::put_parameter},
      {"GetParameter", ssm::get_parameter},
      {"GetParameters", ssm::get_parameters},
      {"DeleteParameter", ssm::delete_parameter},
  };
  ServiceEntry entry;
  entry.name = "ssm";
  entry.store = Store::kKms;
  entry.default_port = 4593;
  entry.json = std::move(json);
  entry.create_schema = ssm::create_schema;
  registry.add(std::move(entry));
}

}  // namespace nimbrel
