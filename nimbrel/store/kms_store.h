// KMS's storage: keys and aliases, per region.
//
// Layout:
//   kms_keys(key_id, region, description, key_spec, key_usage, key_state,
//            created_ms, material), primary key (region, key_id)
//   kms_aliases(region, name, target_key_id, created_ms, updated_ms),
//     primary key (region, name)
//
// Every function here REQUIRES: called inside db.transaction(...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  std::string material;  // see ops/kms.h
};

// One row of kms_aliases (its region aside).
struct AliasRow {
  std::string name;
  std::string target_key_id;
  int64_t created_ms = 0;
  int64_t updated_ms = 0;
};

// Creates the kms_keys and kms_aliases tables when missing.
void create_schema(Database& db);

// The key of this id in this region, or nullopt.
std::optional<KeyRow> find_key(Database& db, std::string_view region, std::string_view key_id);
void insert_key(Database& db, const KeyRow& key);
void set_key_state(Database& db, std::string_view region, std::string_view key_id,
                   std::string_view state);

// The key id an alias names, or nullopt.
std::optional<std::string> alias_target(Database& db, std::string_view region,
                                        std::string_view alias_name);
// Adds an alias created and updated at `now_ms`.
void insert_alias(Database& db, std::string_view region, std::string_view name,
                  std::string_view target_key_id, int64_t now_ms);
// Removes an alias; false when there was none.
bool remove_alias(Database& db, std::string_view region, std::string_view name);
// Up to `count` aliases of the region named after `after`, in name order;
// only those of `key_id` unless it is empty.
std::vector<AliasRow> aliases_after(Database& db, std::string_view region, std::string_view after,
                                   std::string_view key_id, int64_t count);

}  // namespace nimbrel::kms
