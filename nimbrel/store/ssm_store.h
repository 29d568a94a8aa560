// SSM's storage: parameters with their version history, per region.
//
// Layout:
//   ssm_parameters(region, name, version, type, value, description, tier,
//                  data_type, modified_ms), primary key (region, name, version)
//   ssm_meta(name PK, value): the per-database key that masks SecureString
//     values read without decryption (name "secure_key").
//
// Every function here REQUIRES: called inside db.transaction(...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/store/db.h"

namespace nimbrel::ssm {

struct ParameterRow {
  std::string name;
  std::string type;
  std::string value;
  int64_t version = 0;
  int64_t modified_ms = 0;
  std::string data_type;
  std::string description;  // written, not read back
  std::string tier;         // written, not read back
};

// Creates the ssm_parameters and ssm_meta tables when missing.
void create_schema(Database& db);

// The parameter at `version`, or its newest version for nullopt; nullopt
// when there is none.
std::optional<ParameterRow> find_parameter(Database& db, std::string_view region,
                                           std::string_view name, std::optional<int64_t> version);

// Adds one version of a parameter.
void insert_parameter(Database& db, std::string_view region, const ParameterRow& row);

// Removes every version of a parameter; false when there was none.
bool remove_parameter(Database& db, std::string_view region, std::string_view name);

// The masking key, or nullopt before one is kept.
std::optional<std::string> find_secure_key(Database& db);
void insert_secure_key(Database& db, std::string_view key);

}  // namespace nimbrel::ssm
