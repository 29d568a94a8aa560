// Secrets Manager's storage: secrets, their versions and the staging labels
// that point at versions, per region.
//
// Layout:
//   sm_secrets(region, name, arn, description, created_ms, changed_ms,
//     accessed_ms (null until read), deletion_ms (null unless scheduled)),
//     primary key (region, name), index (region, arn)
//   sm_versions(region, name, version_id, kind, value, created_ms), primary
//     key (region, name, version_id); kind as ops/secrets.cc persists it
//   sm_stages(region, name, stage, version_id), primary key (region, name,
//     stage): each label on one version
//
// Every function here REQUIRES: called inside db.transaction(...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/store/db.h"

namespace nimbrel::secrets {

// One row of sm_secrets (its region aside).
struct SecretRow {
  std::string name;
  std::string arn;
  std::string description;
  int64_t created_ms = 0;
  int64_t changed_ms = 0;
  std::optional<int64_t> accessed_ms;
  std::optional<int64_t> deletion_ms;
};

// One row of sm_versions (its keys aside).
struct StoredVersion {
  int64_t kind = 0;
  std::string bytes;
  int64_t created_ms = 0;
};

// Creates the sm_secrets, sm_versions and sm_stages tables when missing.
void create_schema(Database& db);

// The secret whose name or ARN is `id`, or nullopt.
std::optional<SecretRow> find_secret_row(Database& db, std::string_view region,
                                         std::string_view id);
// Adds a secret created and changed at `now_ms`, with no version.
void insert_secret(Database& db, std::string_view region, std::string_view name,
                   std::string_view arn, std::string_view description, int64_t now_ms);
// Removes the secret with its versions and labels.
void purge_secret(Database& db, std::string_view region, std::string_view name);
void set_changed(Database& db, std::string_view region, std::string_view name, int64_t ms);
void set_accessed(Database& db, std::string_view region, std::string_view name, int64_t ms);
// Schedules the deletion at `ms`, or cancels it for nullopt.
void set_deletion(Database& db, std::string_view region, std::string_view name,
                  std::optional<int64_t> ms);

std::optional<StoredVersion> find_version_row(Database& db, std::string_view region,
                                              std::string_view name, std::string_view version_id);
void insert_version(Database& db, std::string_view region, std::string_view name,
                    std::string_view version_id, const StoredVersion& version);

// The labels on one version, in label order.
std::vector<std::string> version_stages(Database& db, std::string_view region,
                                        std::string_view name, std::string_view version_id);
// The version a label is on, or nullopt.
std::optional<std::string> version_at(Database& db, std::string_view region, std::string_view name,
                                      std::string_view stage);
// Puts the label on the version (moving it off any other).
void set_stage(Database& db, std::string_view region, std::string_view name, std::string_view stage,
               std::string_view version_id);
// Every (version id, label) of the secret, by version id and label.
std::vector<std::pair<std::string, std::string>> stages_by_version(Database& db,
                                                                   std::string_view region,
                                                                   std::string_view name);

}  // namespace nimbrel::secrets
