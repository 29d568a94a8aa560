// What the KMS operation files share: the stored key and how a request names
// one. Internal to ops/kms*.cc. Thread-safe: functions only; call them inside
// a db.transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/core/api.h"
#include "nimbrel/store/kms_store.h"

namespace nimbrel::kms {

std::string key_arn(const Context& ctx, std::string_view region, std::string_view key_id);
std::string alias_arn(const Context& ctx, std::string_view region, std::string_view alias_name);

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
