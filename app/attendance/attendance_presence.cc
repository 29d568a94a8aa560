// Presence rows: who is on site, kept beside the attendance and shift records
// so that the gates of a busy morning read a handful of rows.
#include <algorithm>

#include "app/attendance/attendance_internal.h"
#include "app/cloudhold/cloudhold.h"

namespace tby::attendance::detail {
namespace {

constexpr std::string_view kShiftOpen = "active";

bool by_key(const Present& a, const Present& b) { return a.sk < b.sk; }

Present present_of(const Value& row, std::string_view subject_field) {
  return {text_of(row, "sk"), text_of(row, subject_field), text_of(row, "room_id"),
          row.value("created_at", Value())};
}

// The rows as they stand, in the key order of their record tables.
Presence from_rows(const std::vector<Value>& rows) {
  Presence presence;
  for (const Value& row : rows) {
    const std::string kind = text_of(row, "kind");
    if (kind == rowshape::PRESENCE_CHILD) {
      presence.children.push_back(present_of(row, "subject_id"));
    }
    if (kind == rowshape::PRESENCE_STAFF) presence.staff.push_back(present_of(row, "subject_id"));
  }
  std::stable_sort(presence.children.begin(), presence.children.end(), by_key);
  std::stable_sort(presence.staff.begin(), presence.staff.end(), by_key);
  return presence;
}

// What the record tables say, staged over whatever rows there were, with the
// marker that makes the rows trusted from now on.
Presence rebuild(std::string_view corp_id, const std::vector<Value>& existing) {
  Presence derived;
  for (const Value& row : rows_where(ATTENDANCE_TABLE, corp_id, {{"status", CHECKED_IN}})) {
    derived.children.push_back(present_of(row, "child_id"));
  }
  for (const Value& row : rows_where(SHIFTS_TABLE, corp_id, {{"status", kShiftOpen}})) {
    derived.staff.push_back(present_of(row, "staff_id"));
  }

  std::vector<std::pair<Present, Value>> wanted;
  for (const Present& p : derived.children) {
    wanted.emplace_back(p, rowshape::child_presence_row(p.subject_id, p.room_id, p.created_at));
  }
  for (const Present& p : derived.staff) {
    wanted.emplace_back(p, rowshape::shift_presence_row(p.subject_id, p.room_id, p.created_at));
  }
  for (const Value& row : existing) {
    const std::string sk = text_of(row, "sk");
    const bool kept = std::any_of(wanted.begin(), wanted.end(),
                                  [&](const auto& w) { return w.first.sk == sk; });
    if (!kept) cloudhold::delete_item(rowshape::PRESENCE_TABLE, corp_id, sk);
  }
  for (const auto& [p, row] : wanted) {
    const bool same = std::any_of(existing.begin(), existing.end(), [&](const Value& old) {
      return text_of(old, "sk") == p.sk && view_of(old, rowshape::kPresenceFields) == row;
    });
    if (!same) cloudhold::put_item(rowshape::PRESENCE_TABLE, corp_id, p.sk, row);
  }
  cloudhold::put_item(rowshape::PRESENCE_TABLE, corp_id, rowshape::PRESENCE_COMPLETE_SK,
                      rowshape::make_row(rowshape::kPresenceCompleteFields, {rowshape::utc_now()}));
  std::stable_sort(derived.children.begin(), derived.children.end(), by_key);
  std::stable_sort(derived.staff.begin(), derived.staff.end(), by_key);
  return derived;
}

}  // namespace

bool presence_complete(const std::vector<Value>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const Value& row) {
    return text_of(row, "sk") == rowshape::PRESENCE_COMPLETE_SK;
  });
}

std::vector<Value> Presence::children_in(std::string_view room_id) const {
  std::vector<Value> rows;
  for (const Present& p : children) {
    if (p.room_id != room_id) continue;
    rows.push_back(Value{{"attendance_id", p.sk}, {"child_id", p.subject_id}, {"room_id", p.room_id}});
  }
  return rows;
}

std::int64_t Presence::staff_in(std::string_view room_id) const {
  return std::count_if(staff.begin(), staff.end(),
                       [&](const Present& p) { return p.room_id == room_id; });
}

std::vector<Present> Presence::child_records(std::string_view child_id) const {
  std::vector<Present> records;
  std::copy_if(children.begin(), children.end(), std::back_inserter(records),
               [&](const Present& p) { return p.subject_id == child_id; });
  return records;
}

Presence read_presence(std::string_view corp_id) {
  const std::vector<Value> rows = rows_where(rowshape::PRESENCE_TABLE, corp_id, {});
  return presence_complete(rows) ? from_rows(rows) : rebuild(corp_id, rows);
}

std::optional<Presence> stored_presence(std::string_view corp_id) {
  const std::vector<Value> rows = rows_where(rowshape::PRESENCE_TABLE, corp_id, {});
  if (!presence_complete(rows)) return std::nullopt;
  return from_rows(rows);
}

void put_child_presence(std::string_view corp_id, std::string_view attendance_id,
                        std::string_view child_id, std::string_view room_id,
                        const Value& created_at) {
  cloudhold::put_item(rowshape::PRESENCE_TABLE, corp_id, attendance_id,
                      rowshape::child_presence_row(child_id, room_id, created_at));
}

void drop_presence(std::string_view corp_id, std::string_view sk) {
  cloudhold::delete_item(rowshape::PRESENCE_TABLE, corp_id, sk);
}

}  // namespace tby::attendance::detail
