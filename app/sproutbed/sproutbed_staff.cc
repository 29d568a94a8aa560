// The demo staff with their clearances, briefings and shifts, and the
// attendance side: attendance records with their dedupe rows, room transfers
// and emergency musters (31 rows).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/rowshape/rowshape.h"
#include "app/sproutbed/sproutbed_internal.h"

namespace tby::sproutbed::detail {
namespace {

struct Staff {
  std::string_view id, full_name, role_title, home_room_id, status, stamp;
};

// STF-0004 shares its last name with the child CHD-0004.
constexpr std::array<Staff, 4> kStaff = {{
    {"STF-0001", "Hannah Whitfield", "lead_teacher", "ROOM-0001", "active", kT12},
    {"STF-0002", "Samuel Ortega", "teacher", "ROOM-0001", "active", kT11},
    {"STF-0003", "Priya Raman", "nurse", "ROOM-0002", "active", kT10},
    {"STF-0004", "Connor Brennan", "assistant", "ROOM-0002", "suspended", kT10},
}};

constexpr std::array<std::string_view, 2> kClearanceKinds = {"background_check",
                                                             "cpr_first_aid"};
constexpr std::array<std::string_view, 2> kBriefingRooms = {"ROOM-0001", "ROOM-0002"};

struct Shift {
  std::string_view id, staff_id, room_id, status, clocked_out_at, stamp;
};

constexpr std::array<Shift, 3> kShifts = {{
    {"SHIFT-0001", "STF-0002", "ROOM-0001", "active", "", kT12},
    {"SHIFT-0002", "STF-0003", "ROOM-0002", "active", "", kT11},
    {"SHIFT-0003", "STF-0001", "ROOM-0002", "completed", "2026-01-10T16:00:00.000000Z", kT10},
}};

// Which guardian's PIN and which pass's code were presented at check-in are
// positions in the credential settings (-1: no pass code).
struct Attendance {
  std::string_view id, child_id, room_id, guardian_id;
  int pin_of_guardian, code_of_pass;
  std::string_view client_event_id, status, checked_out_at, checked_out_by, stamp;
};

constexpr std::array<Attendance, 3> kAttendance = {{
    {"ATT-0001", "CHD-0001", "ROOM-0001", "GUARD-0001", 0, 0, "seed-att-0001", "checked_in", "",
     "", kT11},
    {"ATT-0002", "CHD-0004", "ROOM-0001", "GUARD-0001", 0, 0, "seed-att-0002", "checked_out",
     "2026-01-12T16:30:00.000000Z", "GUARD-0001", kT12},
    {"ATT-0003", "CHD-0002", "ROOM-0002", "GUARD-0002", 1, -1, "seed-att-0003", "checked_out",
     "2026-01-12T16:45:00.000000Z", "GUARD-0002", kT10},
}};

struct Transfer {
  std::string_view id, child_id, from_room_id, to_room_id, reason, stamp;
};

constexpr std::array<Transfer, 3> kTransfers = {{
    {"XFER-0001", "CHD-0001", "ROOM-0001", "ROOM-0002", "ratio_balance", kT12},
    {"XFER-0002", "CHD-0002", "ROOM-0003", "ROOM-0002", "age_transition", kT11},
    {"XFER-0003", "CHD-0002", "ROOM-0002", "ROOM-0003", "parent_pickup", kT10},
}};

struct Muster {
  std::string_view id, reason, status, subject_kind, subject_id, subject_status, closed_at,
      stamp;
};

constexpr std::array<Muster, 3> kMusters = {{
    {"MSTR-0001", "Quarterly fire evacuation drill", "active", "child", "CHD-0001",
     "unaccounted", "", kT12},
    {"MSTR-0002", "Perimeter gate check muster", "active", "staff", "STF-0002", "accounted", "",
     kT11},
    {"MSTR-0003", "Storm shelter readiness test", "closed", "staff", "STF-0001", "accounted",
     kT10, kT10},
}};

void write_staff(const SeedContext& ctx) {
  const std::string staff = table_for(ctx.tables, "staff");
  const std::string clearances = table_for(ctx.tables, "staff_clearances");
  const std::string briefings = table_for(ctx.tables, "room_briefings");
  std::int64_t clearance_no = 0;
  std::int64_t briefing_no = 0;
  for (const Staff& s : kStaff) {
    const bool active = s.status == "active";
    put_row(ctx, staff,
            rowshape::make_row(rowshape::kStaffFields,
                               {s.id, s.full_name, s.role_title, s.home_room_id, "", s.status,
                                s.status == "suspended" ? "Leave review" : "", s.stamp, s.stamp}));
    if (!active) continue;
    for (std::string_view kind : kClearanceKinds) {
      const std::string id = rowshape::new_id("CRED", ++clearance_no);
      put_row(ctx, clearances,
              rowshape::make_row(rowshape::kStaffClearanceFields,
                                 {id, s.id, kind, rowshape::new_id("SEED-CERT", clearance_no),
                                  "2026-01-05", "2028-12-31", s.stamp, s.stamp}));
    }
    for (std::string_view room : kBriefingRooms) {
      const std::string id = rowshape::new_id("BRIEF", ++briefing_no);
      put_row(ctx, briefings,
              rowshape::make_row(rowshape::kRoomBriefingFields,
                                 {id, s.id, room, s.stamp, true, s.stamp, s.stamp}));
    }
  }

  const std::string shifts = table_for(ctx.tables, "staff_shifts");
  for (const Shift& s : kShifts) {
    put_row(ctx, shifts,
            rowshape::make_row(rowshape::kStaffShiftFields,
                               {s.id, s.staff_id, s.room_id, s.status, s.stamp, s.clocked_out_at,
                                false, "", s.stamp, s.stamp}));
  }
}

// The PIN is sealed as check-in seals it; the pass code is kept only as the
// token its pass keeps, so that check-out can name the pass presented.
void write_attendance(const SeedContext& ctx, const DemoCredentials& creds) {
  const std::string attendance = table_for(ctx.tables, "attendance");
  const std::string dedupe = table_for(ctx.tables, "attendance_dedupe");
  for (const Attendance& a : kAttendance) {
    const std::string pin = creds.pickup_pins.at(static_cast<std::size_t>(a.pin_of_guardian));
    const std::string pin_aad =
        rowshape::sealed_field_aad(kCorp, "attendance", a.id, "pickup_pin");

    put_row(ctx, attendance,
            rowshape::make_row(
                rowshape::kSeedAttendanceFields,
                {a.id, a.child_id, a.room_id, a.guardian_id, ctx.enc_fn(pin, pin_aad),
                 a.code_of_pass < 0
                     ? std::string()
                     : ctx.hmac_fn(kCorp, "pass_code",
                                   creds.pass_codes.at(static_cast<std::size_t>(a.code_of_pass))),
                 a.client_event_id, a.status, a.stamp, a.checked_out_at, a.checked_out_by, a.stamp,
                 a.stamp}));
    put_if_absent(ctx.ddb, dedupe, "in:" + std::string(a.client_event_id),
                  rowshape::make_row(rowshape::kAttendanceDedupeFields, {a.id, a.stamp}));
  }
}

void write_movements(const SeedContext& ctx) {
  const std::string transfers = table_for(ctx.tables, "room_transfers");
  for (const Transfer& t : kTransfers) {
    put_row(ctx, transfers,
            rowshape::make_row(rowshape::kRoomTransferFields,
                               {t.id, t.child_id, t.from_room_id, t.to_room_id, t.reason,
                                "in_transit", "", "", "", t.stamp, t.stamp}));
  }

  const std::string musters = table_for(ctx.tables, "emergency_musters");
  for (const Muster& m : kMusters) {
    const Value subject =
        rowshape::make_row(rowshape::kMusterSubjectFields,
                           {m.subject_kind, m.subject_id, "ROOM-0001", m.subject_status, m.stamp});
    put_row(ctx, musters,
            rowshape::make_row(rowshape::kMusterFields,
                               {m.id, m.reason, m.status, Value::array({subject}), m.closed_at,
                                m.stamp, m.stamp}));
  }
}

}  // namespace

void seed_staff_and_attendance(const SeedContext& ctx) {
  write_staff(ctx);
  write_attendance(ctx, ctx.credentials);
  write_movements(ctx);
}

}  // namespace tby::sproutbed::detail
