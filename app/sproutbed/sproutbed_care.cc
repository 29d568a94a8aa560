// Care log and clinical rows of the demo corp: three children asleep with
// their checks overdue, two bottles far from expiry, a severe peanut allergy
// with an EpiPen, a mild dairy allergy, one immunization in its grace period
// and one medical exemption.
#include <array>
#include <string>
#include <string_view>

#include "app/rowshape/rowshape.h"
#include "app/sproutbed/sproutbed_internal.h"

namespace tby::sproutbed::detail {
namespace {

constexpr std::string_view kFarFuture = "2028-12-31T23:59:59.000000Z";

// One check already logged, where the care log's own start writes none, so
// the demo shows a count beside the overdue flag.
Value sleeping(std::string_view id, std::string_view child, std::string_view room,
               std::string_view position, std::string_view staff, std::string_view stamp) {
  return rowshape::make_row(
      rowshape::kSleepEpisodeFields,
      {id, child, room, position, "sleeping", stamp, 1, Value::array(), staff, "", stamp, stamp});
}

}  // namespace

void seed_care_and_clinical(const SeedContext& ctx) {
  const std::string care = table_for(ctx.tables, "care_events");
  put_row(ctx, care,
          rowshape::make_row(rowshape::kCareEventFields,
                             {"CARE-0001", "CHD-0001", "ROOM-0001", "diaper_wet",
                              "Routine diaper change", 0, kT12}));
  put_row(ctx, care,
          rowshape::make_row(rowshape::kCareEventFields,
                             {"CARE-0002", "CHD-0004", "ROOM-0001", "bottle",
                              "Mid-morning bottle feed", 120, kT11}));

  const std::string milk = table_for(ctx.tables, "breastmilk");
  put_row(ctx, milk,
          rowshape::make_row(rowshape::kBreastmilkFields,
                             {"MILK-0001", "BMK-0001", "CHD-0001", 120, "frozen", kT11, kFarFuture,
                              "stored", "", "", kT12, kT12}));
  put_row(ctx, milk,
          rowshape::make_row(rowshape::kBreastmilkFields,
                             {"MILK-0002", "BMK-0002", "CHD-0004", 90, "refrigerated", kT10,
                              kFarFuture, "stored", "", "", kT11, kT11}));

  const std::string sleep = table_for(ctx.tables, "sleep_episodes");
  put_row(ctx, sleep, sleeping("SLP-0001", "CHD-0002", "ROOM-0002", "back", "STF-0003", kT12));
  put_row(ctx, sleep, sleeping("SLP-0002", "CHD-0001", "ROOM-0001", "side", "STF-0002", kT11));
  put_row(ctx, sleep, sleeping("SLP-0003", "CHD-0004", "ROOM-0001", "back", "STF-0002", kT10));

  const std::string allergies = table_for(ctx.tables, "allergies");
  put_row(
      ctx, allergies,
      rowshape::make_row(rowshape::kAllergyFields,
                         {"ALRG-0001", "CHD-0002", "peanuts", "severe_anaphylaxis",
                          "Administer EpiPen Junior immediately", true, kFarFuture, kT12, kT12}));
  put_row(ctx, allergies,
          rowshape::make_row(rowshape::kAllergyFields,
                             {"ALRG-0002", "CHD-0003", "dairy", "mild",
                              "Serve lactose-free oat milk substitute", false, "", kT11, kT11}));

  const std::string immunizations = table_for(ctx.tables, "immunizations");
  put_row(ctx, immunizations,
          rowshape::make_row(
              rowshape::kImmunizationFields,
              {"IMM-0001", "CHD-0001", "DTaP", 1, "2026-01-10", "none", "2028-06-01", kT12}));
  put_row(ctx, immunizations,
          rowshape::make_row(rowshape::kImmunizationFields, {"IMM-0002", "CHD-0002", "MMR", 1,
                                                             "2026-01-10", "medical", "", kT11}));
}

}  // namespace tby::sproutbed::detail
