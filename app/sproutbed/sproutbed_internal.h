// What the seed's steps share: the fixed corp and stamps, the context of one
// run, the conditional row writer and the eight steps in the driver's order.
//
// Thread-compatible: a context belongs to one run on one thread.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/rowshape/rowshape.h"
#include "app/sproutbed/sproutbed.h"
#include "platform/aws/clients.h"
#include "platform/value/value.h"

namespace tby::sproutbed::detail {

inline constexpr std::string_view kCorp = "alpha-corp";
inline constexpr std::string_view kT10 = "2026-01-10T08:00:00.000000Z";
inline constexpr std::string_view kT11 = "2026-01-11T08:00:00.000000Z";
inline constexpr std::string_view kT12 = "2026-01-12T08:00:00.000000Z";

// The demo corp's built-in credentials, each read from its environment
// variable once per run (unset or empty: the built-in demo value). They are
// demo values: change them, or leave the demo corp unseeded, in production.
//   TBY_DEMO_GUARD_0001_ACCESS_KEY  "key-738264915527384619285736"
//   TBY_DEMO_GUARD_0002_ACCESS_KEY  "key-496173825864917253648291"
//   TBY_DEMO_GUARD_0003_ACCESS_KEY  "key-815392746618293574826153"
//   TBY_DEMO_GUARD_0001_PICKUP_PIN  "8093"  (also presented at ATT-0001/0002)
//   TBY_DEMO_GUARD_0002_PICKUP_PIN  "7618"  (also presented at ATT-0003)
//   TBY_DEMO_GUARD_0003_PICKUP_PIN  "2958"
//   TBY_DEMO_PASS_0001_CODE         "4718"  (also presented at ATT-0001/0002)
//   TBY_DEMO_PASS_0002_CODE         "3084"
struct DemoCredentials {
  std::array<std::string, 3> access_keys;  // GUARD-0001 .. GUARD-0003
  std::array<std::string, 3> pickup_pins;  // GUARD-0001 .. GUARD-0003
  std::array<std::string, 2> pass_codes;   // PASS-0001, PASS-0002
};

struct CredentialSetting {
  std::string_view variable;
  std::string_view default_value;
};
// The eight settings above, in the order access keys, PINs, pass codes.
extern const std::array<CredentialSetting, 8> kCredentialSettings;

// The credentials as the environment sets them now.
// Throws: InvalidValue "invalid_seed_setting" when a PIN or pass code is not
// 4 to 8 ASCII digits or an access key is not 1 to 128 visible ASCII
// characters; InvalidValue "duplicate_seed_setting" when two guardians would
// share an access key or a PIN (the second one could never be told apart).
DemoCredentials demo_credentials();

// Everything one run hands its steps; the references outlive the run.
struct SeedContext {
  platform::aws::DynamoDb& ddb;
  std::span<const rowshape::TableRow> tables;
  const EncFn& enc_fn;
  const HmacFn& hmac_fn;
  const S3PutFn& s3_put_fn;
  // Read once per run, before the first write; left empty only by a context
  // whose steps use none of them.
  DemoCredentials credentials = {};
};

// The physical table of `entity` in `tables`.
// Throws: InvalidValue "unknown_table" when the map has no such entity.
std::string table_for(std::span<const rowshape::TableRow> tables, std::string_view entity);

// Writes {corp_id: "alpha-corp", sk, then the members of `item` in order}
// to `table_name` unless a row with that key exists (an existing row stays
// unchanged and is no error).
// Throws: WrongType "invalid_record" when `item` is not a map (nothing is
// sent); StoreUnavailable "sim_unavailable" (cause kept) when the table
// service is unreachable; other service errors unchanged.
void put_if_absent(platform::aws::DynamoDb& ddb, std::string_view table_name,
                   std::string_view sk, const Value& item);

// put_if_absent of `row` under its first member's value as sk, to the run's
// client. REQUIRES: row is a non-empty map whose first member is text (a
// record made by rowshape::make_row from a list whose first field is the
// record's id). Throws: as put_if_absent.
void put_row(const SeedContext& ctx, const std::string& table, const Value& row);

// The eight steps, in the order the driver runs them. Each writes its rows
// through put_if_absent and passes every error on.
void seed_families(const SeedContext& ctx);
void seed_children_and_custody(const SeedContext& ctx);
void seed_rooms_and_enrollment(const SeedContext& ctx);
void seed_staff_and_attendance(const SeedContext& ctx);
void seed_care_and_clinical(const SeedContext& ctx);
void seed_meds_and_incidents(const SeedContext& ctx);
void seed_learning_and_billing(const SeedContext& ctx);
// Ends with seed_audit_chain on the audit table.
void seed_nutrition_and_compliance(const SeedContext& ctx);

// The demo audit chain: AUD-0001, AUD-0002 and the head record, each written
// with put_if_absent on `audit_table`.
void seed_audit_chain(platform::aws::DynamoDb& ddb, std::string_view audit_table);

}  // namespace tby::sproutbed::detail
