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

    // Members are added one by one so that the seals run in field order.
    Value row = Value::object();
    row["child_id"] = c.id;
    row["first_name"] = ctx.enc_fn(c.first_name, aad(c.id, "first_name"));
    row["last_name"] = ctx.enc_fn(c.last_name, aad(c.id, "last_name"));
    row["dob"] = ctx.enc_fn(c.dob, aad(c.id, "dob"));
    row["dedupe_hash"] = dedupe_hash;
    row["subject_ref"] = "seed-subject-" + id_lower;
    row["party_ref"] = "pty-seed-" + id_lower;
    row["gestational_weeks"] = c.gestational_weeks;
    row["primary_language"] = c.primary_language;
    row["medical_notes"] = c.medical_notes;
    row["excluded_until"] = c.excluded_until;
    row["erasure_status"] = c.id == "CHD-0003" ? "restricted" : "active";
    row["legal_hold"] = c.legal_hold;
    row["created_at"] = c.stamp;
    row["updated_at"] = c.stamp;

    put_if_absent(ctx.ddb, children, c.id, row);
    put_if_absent(ctx.ddb, dedupe, dedupe_hash,
                  Value{{"child_id", c.id}, {"created_at", c.stamp}});
  }

  const std::string custody = table_for(ctx.tables, "custody_links");
  for (const Custody& l : kCustodyLinks) {
    put_if_absent(ctx.ddb, custody, l.id,
                  Value{{"custody_id", l.id},
                        {"child_id", l.child_id},
                        {"guardian_id", l.guardian_id},
                        {"household_id", l.household_id},
                        {"relationship", l.relationship},
                        {"legal_custody", l.rights.legal_custody},
                        {"pickup_right", l.rights.pickup_right},
                        {"medical_consent", l.rights.medical_consent},
                        {"education_view", l.rights.education_view},
                        {"media_publish", l.rights.media_publish},
                        {"financial_payer", l.rights.financial_payer},
                        {"restriction_kind", l.restriction_kind},
                        {"restriction_expires_at", l.restriction_expires_at},
                        {"court_document_id", l.court_document_id},
                        {"created_at", l.stamp},
                        {"updated_at", l.stamp}});
  }
}

}  // namespace tby::sproutbed::detail
