// Medication and incident rows of the demo corp: two authorizations that
// need a witness, one logged dose under each, three open incidents and one
// closed, acknowledged fever incident.
#include <string>
#include <string_view>

#include "app/rowshape/rowshape.h"
#include "app/sproutbed/sproutbed_internal.h"

namespace tby::sproutbed::detail {
namespace {

constexpr std::string_view kExpires = "2028-12-31T23:59:59.000000Z";
constexpr std::string_view kPrescriber = "Dr. Lena Marsh";
constexpr std::string_view kBitingNote =
    "A classmate was involved in a biting contact incident; first aid was applied.";

struct IncidentSeed {
  std::string_view id;
  std::string_view child;
  std::string_view other_child;
  std::string_view room;
  std::string_view kind;
  std::string_view summary;
  std::string_view action;
  int temp_tenths_f;
  std::string_view status;
  std::string_view stamp;
};

constexpr IncidentSeed kIncidents[] = {
    {"INC-0001", "CHD-0001", "", "ROOM-0001", "minor_injury", "Scraped knee on outdoor mat",
     "Washed and bandaged", 0, "open", kT12},
    {"INC-0002", "CHD-0002", "CHD-0003", "ROOM-0002", "biting",
     "Biting contact involving another classmate", "Cooled with pack", 0, "open", kT11},
    {"INC-0003", "CHD-0003", "", "ROOM-0002", "illness_fever", "Elevated afternoon fever check",
     "Parent notified for pickup", 1012, "closed", kT10},
    {"INC-0004", "CHD-0002", "", "ROOM-0002", "behavioral", "Sensory overload transition support",
     "Quiet reading corner", 0, "open", kT10},
};

// A closed incident was acknowledged and closed at its own stamp; the others
// carry none of the closing fields.
Value incident_row(const IncidentSeed& s) {
  const bool closed = s.status == "closed";
  const std::string_view closed_stamp = closed ? s.stamp : "";
  return rowshape::make_row(rowshape::kIncidentFields, {s.id,
                                                        s.child,
                                                        s.other_child,
                                                        s.room,
                                                        s.kind,
                                                        s.summary,
                                                        s.summary,
                                                        s.id == "INC-0002" ? kBitingNote : "",
                                                        s.action,
                                                        s.temp_tenths_f,
                                                        s.status,
                                                        closed ? "GUARD-0001" : "",
                                                        closed_stamp,
                                                        closed ? "Cleared after 24h" : "",
                                                        0,
                                                        "",
                                                        "",
                                                        closed_stamp,
                                                        s.stamp,
                                                        s.stamp});
}

}  // namespace

void seed_meds_and_incidents(const SeedContext& ctx) {
  const std::string meds = table_for(ctx.tables, "med_authorizations");
  put_row(ctx, meds,
          rowshape::make_row(rowshape::kMedAuthorizationFields,
                             {"MED-0001", "CHD-0001", "GUARD-0001", "Albuterol", "2puffs",
                              "inhaled", kPrescriber, true, 4, 6, kExpires, kT12}));
  put_row(ctx, meds,
          rowshape::make_row(rowshape::kMedAuthorizationFields,
                             {"MED-0002", "CHD-0002", "GUARD-0002", "Cetirizine", "5ml", "oral",
                              kPrescriber, true, 12, 2, kExpires, kT11}));

  const std::string mar = table_for(ctx.tables, "mar_logs");
  put_row(ctx, mar,
          rowshape::make_row(rowshape::kMarLogFields,
                             {"MAR-0001", "MED-0001", "CHD-0001", "STF-0001", "STF-0002", "2puffs",
                              "Pre-play dose", kT10, kT10}));
  put_row(
      ctx, mar,
      rowshape::make_row(rowshape::kMarLogFields, {"MAR-0002", "MED-0002", "CHD-0002", "STF-0003",
                                                   "STF-0001", "5ml", "Morning dose", kT10, kT10}));

  const std::string incidents = table_for(ctx.tables, "incidents");
  for (const IncidentSeed& seed : kIncidents) put_row(ctx, incidents, incident_row(seed));
}

}  // namespace tby::sproutbed::detail
