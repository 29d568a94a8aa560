// The demo rooms, waitlist, enrollments and enrollment requirements (24 rows).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/rowshape/rowshape.h"
#include "app/sproutbed/sproutbed_internal.h"

namespace tby::sproutbed::detail {
namespace {

struct Room {
  std::string_view id, name;
  std::int64_t age_min_months, age_max_months, licensed_capacity, max_ratio, nap_ratio;
  bool allow_infant_mixing;
  std::string_view stamp;
};

constexpr std::array<Room, 3> kRooms = {{
    {"ROOM-0001", "Butterfly Discovery Room", 0, 24, 12, 6, 8, false, kT12},
    {"ROOM-0002", "Oak Toddler Studio", 12, 48, 12, 6, 10, true, kT11},
    {"ROOM-0003", "Pre-K Garden Room", 0, 72, 16, 10, 12, true, kT10},
}};

constexpr std::string_view kOfferExpiry = "2028-12-31T23:59:59.000000Z";

struct WaitlistEntry {
  std::string_view id, child_id, room_id, priority_tier;
  std::int64_t priority_rank;
  std::string_view desired_start_date, status, offer_expires_at, offered_at, stamp;
};

constexpr std::array<WaitlistEntry, 3> kWaitlist = {{
    {"WAIT-0001", "CHD-0004", "ROOM-0001", "sibling", 1, "2026-02-01", "waiting", "", "", kT12},
    {"WAIT-0002", "CHD-0003", "ROOM-0002", "standard", 5, "2026-03-01", "offered", kOfferExpiry,
     kT11, kT11},
    {"WAIT-0003", "CHD-0002", "ROOM-0002", "staff_child", 2, "2026-04-01", "offered",
     kOfferExpiry, kT10, kT10},
}};

struct Enrollment {
  std::string_view id, child_id, room_id, start_date, waitlist_id;
  std::int64_t sibling_rank;
  std::string_view status, enrolled_at, stamp;
};

constexpr std::array<Enrollment, 3> kEnrollments = {{
    {"ENR-0001", "CHD-0001", "ROOM-0001", "2026-01-12", "WAIT-0001", 1, "active", kT12, kT12},
    {"ENR-0002", "CHD-0002", "ROOM-0002", "2026-01-15", "WAIT-0002", 2, "pending", "", kT11},
    {"ENR-0003", "CHD-0004", "ROOM-0001", "2026-01-12", "", 2, "active", kT10, kT10},
}};

constexpr std::array<std::string_view, 5> kReqKinds = {
    "immunization_record", "physical_exam", "emergency_contacts", "tuition_agreement",
    "media_consent"};

// One enrollment's five requirements, numbered from `first`. The number
// `waived` (0: none) is waived; the others of an unresolved group stay open.
struct RequirementGroup {
  std::int64_t first;
  std::string_view enrollment_id, child_id;
  bool received;
  std::string_view due_at, document_id, stamp;
  std::int64_t waived;
};

constexpr std::string_view kWaiveReason = "Medical deferral approved";

constexpr std::array<RequirementGroup, 3> kRequirementGroups = {{
    {1, "ENR-0001", "CHD-0001", true, "2026-02-01T00:00:00.000000Z", "DOC-0001", kT11, 0},
    {6, "ENR-0002", "CHD-0002", false, "2028-02-15T00:00:00.000000Z", "", kT11, 10},
    {11, "ENR-0003", "CHD-0004", true, "2026-02-01T00:00:00.000000Z", "DOC-0001", kT10, 0},
}};

}  // namespace

void seed_rooms_and_enrollment(const SeedContext& ctx) {
  const std::string rooms = table_for(ctx.tables, "rooms");
  for (const Room& r : kRooms) {
    put_row(
        ctx, rooms,
        rowshape::make_row(rowshape::kRoomFields,
                           {r.id, r.name, r.age_min_months, r.age_max_months, r.licensed_capacity,
                            r.max_ratio, r.nap_ratio, r.allow_infant_mixing, r.stamp, r.stamp}));
  }

  const std::string waitlist = table_for(ctx.tables, "waitlist");
  for (const WaitlistEntry& w : kWaitlist) {
    put_row(ctx, waitlist,
            rowshape::make_row(rowshape::kWaitlistEntryFields,
                               {w.id, w.child_id, w.room_id, w.priority_tier, w.priority_rank,
                                w.desired_start_date, w.status, w.offer_expires_at, w.offered_at,
                                "", "", w.stamp, w.stamp}));
  }

  const std::string enrollments = table_for(ctx.tables, "enrollments");
  for (const Enrollment& e : kEnrollments) {
    put_row(
        ctx, enrollments,
        rowshape::make_row(rowshape::kEnrollmentFields,
                           {e.id, e.child_id, e.room_id, "full_time", e.start_date, e.waitlist_id,
                            e.sibling_rank, e.status, e.enrolled_at, e.stamp, e.stamp}));
  }

  const std::string requirements = table_for(ctx.tables, "enrollment_requirements");
  for (const RequirementGroup& g : kRequirementGroups) {
    for (std::size_t k = 0; k < kReqKinds.size(); ++k) {
      const std::int64_t number = g.first + static_cast<std::int64_t>(k);
      const bool waived = number == g.waived;
      const std::string id = rowshape::new_id("REQ", number);
      std::string_view status = "open";
      if (g.received) status = "received";
      if (waived) status = "waived";
      put_row(ctx, requirements,
              rowshape::make_row(
                  rowshape::kEnrollmentRequirementFields,
                  {id, g.enrollment_id, g.child_id, kReqKinds[k], status, g.due_at, false,
                   g.document_id, waived ? kWaiveReason : std::string_view(),
                   g.received || waived ? g.stamp : std::string_view(), g.stamp, g.stamp}));
    }
  }
}

}  // namespace tby::sproutbed::detail
