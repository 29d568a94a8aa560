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
    put_if_absent(ctx.ddb, staff, s.id,
                  Value{{"staff_id", s.id},
                        {"full_name", s.full_name},
                        {"role_title", s.role_title},
                        {"home_room_id", s.home_room_id},
                        {"linked_guardian_id", ""},
                        {"status", s.status},
                        {"status_reason", s.status == "suspended" ? "Leave review" : ""},
                        {"created_at", s.stamp},
                        {"updated_at", s.stamp}});
    if (!active) continue;
    for (std::string_view kind : kClearanceKinds) {
      const std::string id = rowshape::new_id("CRED", ++clearance_no);
      put_if_absent(ctx.ddb, clearances, id,
                    Value{{"clearance_id", id},
                          {"staff_id", s.id},
                          {"clearance_kind", kind},
                          {"certificate_no", rowshape::new_id("SEED-CERT", clearance_no)},
                          {"issued_at", "2026-01-05"},
                          {"expires_at", "2028-12-31"},
                          {"created_at", s.stamp},
                          {"updated_at", s.stamp}});
    }
    for (std::string_view room : kBriefingRooms) {
      const std::string id = rowshape::new_id("BRIEF", ++briefing_no);
      put_if_absent(ctx.ddb, briefings, id,
                    Value{{"briefing_id", id},
                          {"staff_id", s.id},
                          {"room_id", room},
                          {"acknowledged_at", s.stamp},
                          {"is_valid", true},
                          {"created_at", s.stamp},
                          {"updated_at", s.stamp}});
    }
  }

  const std::string shifts = table_for(ctx.tables, "staff_shifts");
  for (const Shift& s : kShifts) {
    put_if_absent(ctx.ddb, shifts, s.id,
                  Value{{"shift_id", s.id},
                        {"staff_id", s.staff_id},
                        {"room_id", s.room_id},
                        {"status", s.status},
                        {"clocked_in_at", s.stamp},
                        {"clocked_out_at", s.clocked_out_at},
                        {"override_used", false},
                        {"override_reason", ""},
                        {"created_at", s.stamp},
                        {"updated_at", s.stamp}});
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

    Value row = Value::object();
    row["attendance_id"] = a.id;
    row["child_id"] = a.child_id;
    row["room_id"] = a.room_id;
    row["guardian_id"] = a.guardian_id;
    row["pickup_pin"] = ctx.enc_fn(pin, pin_aad);
    row["pass_code_hash"] =
        a.code_of_pass < 0
            ? std::string()
            : ctx.hmac_fn(kCorp, "pass_code",
                          creds.pass_codes.at(static_cast<std::size_t>(a.code_of_pass)));
    row["client_event_id"] = a.client_event_id;
    row["status"] = a.status;
    row["checked_in_at"] = a.stamp;
    row["checked_out_at"] = a.checked_out_at;
    row["checked_out_by_guardian_id"] = a.checked_out_by;
    row["created_at"] = a.stamp;
    row["updated_at"] = a.stamp;

    put_if_absent(ctx.ddb, attendance, a.id, row);
    put_if_absent(ctx.ddb, dedupe, "in:" + std::string(a.client_event_id),
                  Value{{"attendance_id", a.id}, {"created_at", a.stamp}});
  }
}

void write_movements(const SeedContext& ctx) {
  const std::string transfers = table_for(ctx.tables, "room_transfers");
  for (const Transfer& t : kTransfers) {
    put_if_absent(ctx.ddb, transfers, t.id,
                  Value{{"transfer_id", t.id},
                        {"child_id", t.child_id},
                        {"from_room_id", t.from_room_id},
                        {"to_room_id", t.to_room_id},
                        {"reason", t.reason},
                        {"status", "in_transit"},
                        {"accepting_staff_id", ""},
                        {"accepted_at", ""},
                        {"cancelled_at", ""},
                        {"created_at", t.stamp},
                        {"updated_at", t.stamp}});
  }

  const std::string musters = table_for(ctx.tables, "emergency_musters");
  for (const Muster& m : kMusters) {
    Value subject{{"subject_kind", m.subject_kind},
                  {"subject_id", m.subject_id},
                  {"room_id", "ROOM-0001"},
                  {"status", m.subject_status},
                  {"updated_at", m.stamp}};
    put_if_absent(ctx.ddb, musters, m.id,
                  Value{{"muster_id", m.id},
                        {"reason", m.reason},
                        {"status", m.status},
                        {"subjects", Value::array({subject})},
                        {"closed_at", m.closed_at},
                        {"created_at", m.stamp},
                        {"updated_at", m.stamp}});
  }
}

}  // namespace

void seed_staff_and_attendance(const SeedContext& ctx) {
  write_staff(ctx);
  write_attendance(ctx, ctx.credentials);
  write_movements(ctx);
}

}  // namespace tby::sproutbed::detail
