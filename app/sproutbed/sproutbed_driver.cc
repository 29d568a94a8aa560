// The seed driver: the marker check, the refusal of a corp that already holds
// data of its own, the eight steps, the counters and the marker; plus the
// conditional row writer, the demo audit chain and the credential settings
// that the steps share.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/rowshape/rowshape.h"
#include "app/sproutbed/sproutbed.h"
#include "app/sproutbed/sproutbed_internal.h"
#include "platform/errors/errors.h"

namespace tby::sproutbed {
namespace detail {
namespace {

struct SeedCount {
  std::string_view name;
  std::int64_t n;
};

// The number of rows each step writes per id prefix, numbered from 1 without
// gaps, so each is also the highest seeded number.
constexpr std::array<SeedCount, 39> kSeedCounts = {{
    {"HH", 2},     {"GUARD", 3}, {"CUST", 5},  {"PASS", 2},  {"CHD", 4},   {"ROOM", 3},
    {"WAIT", 3},   {"ENR", 3},   {"REQ", 15},  {"STF", 4},   {"CRED", 6},  {"BRIEF", 6},
    {"SHIFT", 3},  {"ATT", 3},   {"XFER", 3},  {"MSTR", 3},  {"CARE", 2},  {"MILK", 2},
    {"SLP", 3},    {"ALRG", 2},  {"IMM", 2},   {"MED", 2},   {"MAR", 2},   {"INC", 4},
    {"DOC", 2},    {"OBS", 2},   {"SCRN", 2},  {"PLAN", 2},  {"INV", 2},   {"PAY", 2},
    {"SUB", 2},    {"CLM", 2},   {"MENU", 2},  {"MEAL", 2},  {"HACCP", 2}, {"MSG", 2},
    {"ACT", 3},    {"ERAS", 2},  {"AUD", 2},
}};

std::int64_t seed_count(std::string_view name) {
  for (const SeedCount& row : kSeedCounts) {
    if (row.name == name) return row.n;
  }
  return 0;
}

struct ChainEntry {
  std::string_view audit_id, entity_type, entity_id, actor_role, action, stamp;
  Value details;
};

// The two demo entries; their texts are what the audit log writer hashes.
std::array<ChainEntry, 2> chain_entries() {
  return {{{"AUD-0001", "child", "CHD-0001", "owner", "seed_init", kT11,
            Value{{"child_id", "CHD-0001"}}},
           {"AUD-0002", "room", "ROOM-0001", "director", "seed_ready", kT12,
            Value{{"room_id", "ROOM-0001"}}}}};
}

std::string entry_hash(std::string_view prev_hash, const ChainEntry& entry,
                       std::string_view details) {
  return rowshape::audit_entry_hash(prev_hash, entry.audit_id, entry.entity_type,
                                    entry.entity_id, entry.actor_role, entry.action, details,
                                    entry.stamp);
}

// The hash the demo chain ends with; the same on every run.
std::string demo_head_hash() {
  std::string prev(rowshape::GENESIS_HASH);
  for (const ChainEntry& entry : chain_entries()) {
    prev = entry_hash(prev, entry, rowshape::sorted_json(entry.details));
  }
  return prev;
}

[[noreturn]] void rethrow_classified() {
  std::exception_ptr error = std::current_exception();
  if (rowshape::is_conn_error(error)) throw StoreUnavailable("sim_unavailable", error);
  std::rethrow_exception(error);
}

// The stored item of the demo corp under `sk` as the service sent it, or
// nullopt.
std::optional<Value> find_item(platform::aws::DynamoDb& ddb, std::string_view table_name,
                               std::string_view sk) {
  const Value request{{"TableName", table_name},
                      {"Key", {{"corp_id", {{"S", kCorp}}}, {"sk", {{"S", sk}}}}}};
  Value reply;
  try {
    reply = ddb.get_item(request);
  } catch (...) {
    rethrow_classified();
  }
  if (!reply.is_object() || !reply.contains("Item")) return std::nullopt;
  return std::move(reply["Item"]);
}

// The plain row of the demo corp under `sk`, or nullopt.
std::optional<Value> find_row(platform::aws::DynamoDb& ddb, std::string_view table_name,
                              std::string_view sk) {
  std::optional<Value> item = find_item(ddb, table_name, sk);
  if (!item) return std::nullopt;
  return rowshape::to_plain(*item);
}

// Counters and the audit head are the two traces every write through the
// store leaves. Without the marker they may only be what an earlier,
// interrupted run of the seed wrote: the demo head, and counters at their
// seeded values, which the seed writes only after the chain. Anything else
// means ids were issued here, and seeding would leave counters below them.
bool holds_foreign_data(platform::aws::DynamoDb& ddb, std::span<const rowshape::TableRow> tables,
                        std::string_view seq_table) {
  const std::optional<Value> head =
      find_row(ddb, table_for(tables, "audit_logs"), rowshape::AUDIT_HEAD_SK);
  if (head && !(head->contains("head") && (*head)["head"] == demo_head_hash())) return true;
  for (std::string_view name : rowshape::COUNTER_NAMES) {
    const std::optional<Value> counter = find_row(ddb, seq_table, name);
    if (!counter) continue;
    if (!head) return true;
    const Value* n = counter->contains("n") ? &(*counter)["n"] : nullptr;
    if (n == nullptr || !n->is_number_integer() || n->get<std::int64_t>() != seed_count(name)) {
      return true;
    }
  }
  return false;
}

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool valid_setting(std::size_t index, std::string_view value) {
  if (index < 3) {  // access keys: one header word, as the portal reads it
    if (value.empty() || value.size() > 128) return false;
    for (char c : value) {
      if (c < '!' || c > '~') return false;
    }
    return true;
  }
  return value.size() >= 4 && value.size() <= 8 && all_digits(value);
}

}  // namespace

const std::array<CredentialSetting, 8> kCredentialSettings = {{
    {"TBY_DEMO_GUARD_0001_ACCESS_KEY", "key-738264915527384619285736"},
    {"TBY_DEMO_GUARD_0002_ACCESS_KEY", "key-496173825864917253648291"},
    {"TBY_DEMO_GUARD_0003_ACCESS_KEY", "key-815392746618293574826153"},
    {"TBY_DEMO_GUARD_0001_PICKUP_PIN", "8093"},
    {"TBY_DEMO_GUARD_0002_PICKUP_PIN", "7618"},
    {"TBY_DEMO_GUARD_0003_PICKUP_PIN", "2958"},
    {"TBY_DEMO_PASS_0001_CODE", "4718"},
    {"TBY_DEMO_PASS_0002_CODE", "3084"},
}};

DemoCredentials demo_credentials() {
  std::array<std::string, 8> values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const char* set = std::getenv(std::string(kCredentialSettings[i].variable).c_str());
    values[i] = (set != nullptr && *set != '\0') ? std::string(set)
                                                 : std::string(kCredentialSettings[i].default_value);
    if (!valid_setting(i, values[i])) throw InvalidValue("invalid_seed_setting");
  }
  DemoCredentials creds{{values[0], values[1], values[2]},
                        {values[3], values[4], values[5]},
                        {values[6], values[7]}};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = i + 1; j < 3; ++j) {
      if (creds.access_keys[i] == creds.access_keys[j] ||
          creds.pickup_pins[i] == creds.pickup_pins[j]) {
        throw InvalidValue("duplicate_seed_setting");
      }
    }
  }
  return creds;
}

std::string table_for(std::span<const rowshape::TableRow> tables, std::string_view entity) {
  for (const rowshape::TableRow& row : tables) {
    if (row.entity == entity) return std::string(row.table);
  }
  throw InvalidValue("unknown_table");
}

void put_if_absent(platform::aws::DynamoDb& ddb, std::string_view table_name,
                   std::string_view sk, const Value& item) {
  if (!item.is_object()) throw WrongType("invalid_record");
  Value record = Value::object();
  record["corp_id"] = kCorp;
  record["sk"] = sk;
  for (const auto& [name, value] : item.items()) record[name] = value;
  const Value request{{"TableName", table_name},
                      {"Item", rowshape::from_plain(record)},
                      {"ConditionExpression", "attribute_not_exists(sk)"}};
  try {
    ddb.put_item(request);
  } catch (const std::exception& e) {
    if (rowshape::err_code(e) == "ConditionalCheckFailedException") return;
    rethrow_classified();
  }
}

void put_row(const SeedContext& ctx, const std::string& table, const Value& row) {
  put_if_absent(ctx.ddb, table, row.front().get<std::string>(), row);
}

void seed_audit_chain(platform::aws::DynamoDb& ddb, std::string_view audit_table) {
  std::string prev(rowshape::GENESIS_HASH);
  for (const ChainEntry& entry : chain_entries()) {
    const std::string details = rowshape::sorted_json(entry.details);
    const std::string hash = entry_hash(prev, entry, details);
    put_if_absent(
        ddb, audit_table, entry.audit_id,
        rowshape::make_row(rowshape::kAuditEntryFields,
                           {entry.audit_id, entry.entity_type, entry.entity_id, entry.actor_role,
                            entry.action, details, prev, hash, entry.stamp}));
    prev = hash;
  }
  put_if_absent(ddb, audit_table, rowshape::AUDIT_HEAD_SK,
                rowshape::make_row(rowshape::kAuditHeadFields, {prev}));
}

}  // namespace detail

void seed_alpha_corp(const std::shared_ptr<platform::aws::DynamoDb>& ddb,
                     std::span<const rowshape::TableRow> tables, std::string_view seq_table,
                     std::string_view sentinel_sk, const EncFn& enc_fn, const HmacFn& hmac_fn,
                     const S3PutFn& s3_put_fn) {
  // The marker counts by being there, whatever it holds.
  if (detail::find_item(*ddb, seq_table, sentinel_sk)) return;
  if (detail::holds_foreign_data(*ddb, tables, seq_table)) {
    throw StoreConflict("seed_corp_not_empty");
  }
  // Read here so that a bad setting fails before the first write.
  const detail::SeedContext ctx{*ddb, tables, enc_fn, hmac_fn, s3_put_fn,
                                detail::demo_credentials()};
  detail::seed_families(ctx);
  detail::seed_children_and_custody(ctx);
  detail::seed_rooms_and_enrollment(ctx);
  detail::seed_staff_and_attendance(ctx);
  detail::seed_care_and_clinical(ctx);
  detail::seed_meds_and_incidents(ctx);
  detail::seed_learning_and_billing(ctx);
  detail::seed_nutrition_and_compliance(ctx);

  for (std::string_view name : rowshape::COUNTER_NAMES) {
    detail::put_if_absent(*ddb, seq_table, name,
                          rowshape::make_row(rowshape::kCounterFields, {detail::seed_count(name)}));
  }
  detail::put_if_absent(*ddb, seq_table, sentinel_sk,
                        rowshape::make_row(rowshape::kSeedMarkerFields, {true}));
}

}  // namespace tby::sproutbed
