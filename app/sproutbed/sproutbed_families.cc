// The demo families: two households, three guardians with their sealed
// fields, tokens and portal keys, the guardians' look-up rows, and two
// delegate pickup passes (13 rows).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/sealcraft/sealcraft.h"
#include "app/sproutbed/sproutbed_internal.h"
#include "platform/text/text.h"

namespace tby::sproutbed::detail {
namespace {

struct Household {
  std::string_view id, name, street;
  std::int64_t open_balance_cents;
  std::string_view stamp;
};

constexpr std::array<Household, 2> kHouseholds = {{
    {"HH-0001", "Rivera Family Primary Household", "14 Alder Lane", 125000, kT12},
    {"HH-0002", "Okafor Co-Parent Household", "88 Birch Street", 90000, kT11},
}};

struct Guardian {
  std::string_view id, household_id, first_name, last_name, email, phone, stamp;
};

// The PINs and access keys come from the credential settings, by position.
constexpr std::array<Guardian, 3> kGuardians = {{
    {"GUARD-0001", "HH-0001", "Maya", "Rivera", "maya.rivera@example.com", "+1-555-0101", kT12},
    {"GUARD-0002", "HH-0002", "Daniel", "Okafor", "daniel.okafor@example.com", "+1-555-0102",
     kT11},
    {"GUARD-0003", "HH-0002", "Grace", "Lindqvist", "grace.lindqvist@example.com",
     "+1-555-0103", kT10},
}};

struct Pass {
  std::string_view id, child_id, issued_by, delegate_name, status, cancelled_at, cancel_reason,
      stamp;
};

// The codes come from the credential settings, by position.
constexpr std::array<Pass, 2> kPasses = {{
    {"PASS-0001", "CHD-0001", "GUARD-0001", "Aunt Sofia Rivera", "active", "", "", kT12},
    {"PASS-0002", "CHD-0002", "GUARD-0002", "Uncle Marcus Okafor", "revoked", kT11,
     "schedule_change", kT11},
}};

constexpr std::string_view kPassExpiry = "2028-12-31T23:59:59.000000Z";

std::string aad(std::string_view guardian_id, std::string_view field) {
  return rowshape::sealed_field_aad(kCorp, "guardians", guardian_id, field);
}

}  // namespace

void seed_families(const SeedContext& ctx) {
  const DemoCredentials& creds = ctx.credentials;

  const std::string households = table_for(ctx.tables, "households");
  for (const Household& h : kHouseholds) {
    put_row(ctx, households,
            rowshape::make_row(rowshape::kHouseholdFields,
                               {h.id, h.name, h.street, h.open_balance_cents, h.stamp, h.stamp}));
  }

  const std::string guardians = table_for(ctx.tables, "guardians");
  const std::string dedupe = table_for(ctx.tables, "guardian_dedupe");
  const std::string key_index = table_for(ctx.tables, "guardian_key_index");
  for (std::size_t i = 0; i < kGuardians.size(); ++i) {
    const Guardian& g = kGuardians[i];
    const std::string& pin = creds.pickup_pins[i];
    const std::string& access_key = creds.access_keys[i];
    const std::string email_hash =
        ctx.hmac_fn(kCorp, "guardian_email", platform::text::lower(g.email));
    const std::string key_lookup = ctx.hmac_fn(kCorp, "access_key", access_key);

    // The callbacks among the values run in field order.
    put_row(ctx, guardians,
            rowshape::make_row(
                rowshape::kGuardianFields,
                {g.id, g.household_id, ctx.enc_fn(g.first_name, aad(g.id, "first_name")),
                 ctx.enc_fn(g.last_name, aad(g.id, "last_name")),
                 ctx.enc_fn(g.email, aad(g.id, "email")), email_hash,
                 ctx.enc_fn(pin, aad(g.id, "pickup_pin")), ctx.hmac_fn(kCorp, "guardian_pin", pin),
                 g.phone, sealcraft::hash_secret(access_key), key_lookup, g.stamp, g.stamp}));
    put_if_absent(ctx.ddb, dedupe, email_hash,
                  rowshape::make_row(rowshape::kGuardianDedupeFields, {g.id, g.stamp}));
    put_if_absent(ctx.ddb, key_index, key_lookup,
                  rowshape::make_row(rowshape::kGuardianKeyIndexFields, {g.id, g.stamp}));
  }

  const std::string passes = table_for(ctx.tables, "pickup_passes");
  for (std::size_t i = 0; i < kPasses.size(); ++i) {
    const Pass& p = kPasses[i];
    put_row(ctx, passes,
            rowshape::make_row(rowshape::kPickupPassFields,
                               {p.id, p.child_id, p.issued_by, p.delegate_name,
                                ctx.hmac_fn(kCorp, "pass_code", creds.pass_codes[i]), kPassExpiry,
                                p.status, "", p.cancelled_at, p.cancel_reason, p.stamp, p.stamp}));
  }
}

}  // namespace tby::sproutbed::detail
