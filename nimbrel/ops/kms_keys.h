// What the KMS operation files share: the stored key and how a request names
// one. Internal to ops/kms*.cc. Thread-safe: functions only; call them inside
// a db.transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/core/api.h"
#include "nimbrel/store/db.h"

namespace nimbrel::kms {

// One row of kms_keys.
struct KeyRow {
  std::string key_id;
  std::string region;
  std::string description;
  std::string key_spec;   // "SYMMETRIC_DEFAULT" | "ECC_NIST_P256"
  std::string key_usage;  // "ENCRYPT_DECRYPT" | "SIGN_VERIFY"
  std::string key_state;  // "Enabled" | "Disabled"
  int64_t created_ms = 0;
  std::string material;  // see kms.h
};

std::string key_arn(const Context& ctx, std::string_view region, std::string_view key_id);
std::string alias_arn(const Context& ctx, std::string_view region, std::string_view alias_name);

// The key of this id in this region, or nullopt.
std::optional<KeyRow> find_key(Database& db, std::string_view region, std::string_view key_id);
// The key a KeyId member names (id, key ARN, alias name or alias ARN).
// Throws: NotFoundException when nothing matches, ValidationException when empty.
KeyRow resolve_key(Database& db, const Context& ctx, std::string_view region,
                   std::string_view key_ref);
// As resolve_key, then refuses a disabled key with DisabledException.
KeyRow resolve_enabled_key(Database& db, const Context& ctx, std::string_view region,
                           std::string_view key_ref);
// Fresh key material for a spec (see kms.h).
std::string generate_material(std::string_view key_spec);

// The KeyMetadata object of DescribeKey and CreateKey.
Value key_metadata(const Context& ctx, const KeyRow& key);

}  // namespace nimbrel::kms
