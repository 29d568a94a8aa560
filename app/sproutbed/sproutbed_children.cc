// The demo children with their sealed names and birth dates, their dedupe
// rows, and the custody links to the demo guardians (13 rows).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/sproutbed/sproutbed_internal.h"
#include "platform/text/text.h"

namespace tby::sproutbed::detail {
namespace {

struct Child {
  std::string_view id, first_name, last_name, dob;
  std::int64_t gestational_weeks;
  std::string_view primary_language, medical_notes, excluded_until;
  bool legal_hold;
  std::string_view stamp;
};

// Each last name is that of the guardian or staff member the child belongs
// to: GUARD-0001, GUARD-0002, GUARD-0003 and STF-0004.
constexpr std::array<Child, 4> kChildren = {{
    {"CHD-0001", "Lucia", "Rivera", "2024-06-15", 40, "en", "Pollen sensitivity", "", false,
     "2024-12-01T08:00:00.000000Z"},
    {"CHD-0002", "Theo", "Okafor", "2024-01-10", 39, "en", "Peanut anaphylaxis plan", "", true,
     kT11},
    {"CHD-0003", "Elsa", "Lindqvist", "2023-09-01", 38, "es", "Dairy sensitivity",
     "2028-01-01T00:00:00.000000Z", false, kT10},
    {"CHD-0004", "Milo", "Brennan", "2025-08-01", 34, "en", "Prematurity follow-up", "", false,
     kT10},
}};

struct Rights {
  bool legal_custody, pickup_right, medical_consent, education_view, media_publish,
      financial_payer;
};

constexpr Rights kFull{true, true, true, true, true, true};
constexpr Rights kNone{false, false, false, false, false, false};
constexpr Rights kNoMedia{true, true, true, true, false, true};

struct Custody {
  std::string_view id, child_id, guardian_id, household_id, relationship;
  Rights rights;
  std::string_view restriction_kind, restriction_expires_at, court_document_id, stamp;
};

constexpr std::array<Custody, 5> kCustodyLinks = {{
    {"CUST-0001", "CHD-0001", "GUARD-0001", "HH-0001", "parent", kFull, "none", "", "", kT12},
    {"CUST-0002", "CHD-0001", "GUARD-0002", "HH-0002", "parent", kFull, "none", "", "", kT11},
    {"CUST-0003", "CHD-0002", "GUARD-0003", "HH-0002", "emergency_contact", kNone, "court_order",
     "2028-12-31T23:59:59.000000Z", "DOC-0001", kT10},
    {"CUST-0004", "CHD-0002", "GUARD-0002", "HH-0002", "parent", kFull, "none", "", "", kT11},
    {"CUST-0005", "CHD-0004", "GUARD-0001", "HH-0001", "parent", kNoMedia, "none", "", "", kT10},
}};

std::string aad(std::string_view child_id, std::string_view field) {
  return rowshape::sealed_field_aad(kCorp, "children", child_id, field);
}

}  // namespace

void seed_children_and_custody(const SeedContext& ctx) {
  const std::string children = table_for(ctx.tables, "children");
  const std::string dedupe = table_for(ctx.tables, "child_dedupe");
  for (const Child& c : kChildren) {
    const std::string dedupe_hash = ctx.hmac_fn(
        kCorp, "child_dedupe", rowshape::child_dedupe_text(c.first_name, c.last_name, c.dob));
    const std::string id_lower = platform::text::lower(c.id);

    // The seals run in field order.
    put_row(
        ctx, children,
        rowshape::make_row(
            rowshape::kChildFields,
            {c.id, ctx.enc_fn(c.first_name, aad(c.id, "first_name")),
             ctx.enc_fn(c.last_name, aad(c.id, "last_name")), ctx.enc_fn(c.dob, aad(c.id, "dob")),
             dedupe_hash, "seed-subject-" + id_lower, "pty-seed-" + id_lower, c.gestational_weeks,
             c.primary_language, c.medical_notes, c.excluded_until,
             c.id == "CHD-0003" ? "restricted" : "active", c.legal_hold, c.stamp, c.stamp}));
    put_if_absent(ctx.ddb, dedupe, dedupe_hash,
                  rowshape::make_row(rowshape::kChildDedupeFields, {c.id, c.stamp}));
  }

  const std::string custody = table_for(ctx.tables, "custody_links");
  for (const Custody& l : kCustodyLinks) {
    const Rights& r = l.rights;
    put_row(
        ctx, custody,
        rowshape::make_row(rowshape::kCustodyLinkFields,
                           {l.id, l.child_id, l.guardian_id, l.household_id, l.relationship,
                            r.legal_custody, r.pickup_right, r.medical_consent, r.education_view,
                            r.media_publish, r.financial_payer, l.restriction_kind,
                            l.restriction_expires_at, l.court_document_id, l.stamp, l.stamp}));
  }
}

}  // namespace tby::sproutbed::detail
