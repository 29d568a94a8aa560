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
    put_if_absent(ctx.ddb, rooms, r.id,
                  Value{{"room_id", r.id},
                        {"name", r.name},
                        {"age_min_months", r.age_min_months},
                        {"age_max_months", r.age_max_months},
                        {"licensed_capacity", r.licensed_capacity},
                        {"max_ratio_children_per_staff", r.max_ratio},
                        {"nap_ratio_children_per_staff", r.nap_ratio},
                        {"allow_infant_mixing", r.allow_infant_mixing},
                        {"created_at", r.stamp},
                        {"updated_at", r.stamp}});
  }

  const std::string waitlist = table_for(ctx.tables, "waitlist");
  for (const WaitlistEntry& w : kWaitlist) {
    put_if_absent(ctx.ddb, waitlist, w.id,
                  Value{{"waitlist_id", w.id},
                        {"child_id", w.child_id},
                        {"room_id", w.room_id},
                        {"priority_tier", w.priority_tier},
                        {"priority_rank", w.priority_rank},
                        {"desired_start_date", w.desired_start_date},
                        {"status", w.status},
                        {"offer_expires_at", w.offer_expires_at},
                        {"offered_at", w.offered_at},
                        {"accepted_at", ""},
                        {"resolved_at", ""},
                        {"created_at", w.stamp},
                        {"updated_at", w.stamp}});
  }

  const std::string enrollments = table_for(ctx.tables, "enrollments");
  for (const Enrollment& e : kEnrollments) {
    put_if_absent(ctx.ddb, enrollments, e.id,
                  Value{{"enrollment_id", e.id},
                        {"child_id", e.child_id},
                        {"room_id", e.room_id},
                        {"schedule_pattern", "full_time"},
                        {"start_date", e.start_date},
                        {"waitlist_id", e.waitlist_id},
                        {"sibling_rank", e.sibling_rank},
                        {"status", e.status},
                        {"enrolled_at", e.enrolled_at},
                        {"created_at", e.stamp},
                        {"updated_at", e.stamp}});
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
      put_if_absent(ctx.ddb, requirements, id,
                    Value{{"requirement_id", id},
                          {"enrollment_id", g.enrollment_id},
                          {"child_id", g.child_id},
                          {"req_kind", kReqKinds[k]},
                          {"status", status},
                          {"due_at", g.due_at},
                          {"is_overdue", false},
                          {"document_id", g.document_id},
                          {"waive_reason", waived ? kWaiveReason : std::string_view()},
                          {"resolved_at", g.received || waived ? g.stamp : std::string_view()},
                          {"created_at", g.stamp},
                          {"updated_at", g.stamp}});
    }
  }
}

}  // namespace tby::sproutbed::detail
