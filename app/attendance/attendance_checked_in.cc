// Who is checked in, as other areas ask it: from the presence rows, which
// stay a handful whatever the length of the history.
#include "app/attendance/attendance_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/tenants/tenants.h"

namespace tby::attendance {
namespace {

constexpr std::string_view kAttendanceId = "attendance_id";

// The answer's form of one open check-in; created_at left out when the
// record has none, as a cut of the record would.
Value open_row(std::string_view attendance_id, std::string_view child_id, std::string_view room_id,
               const Value& created_at) {
  Value row{{kAttendanceId, attendance_id}, {"child_id", child_id}, {"room_id", room_id}};
  if (!created_at.is_null()) row["created_at"] = created_at;
  return row;
}

Value open_row_of(const Value& record) {
  return open_row(detail::text_of(record, "sk"), detail::text_of(record, "child_id"),
                  detail::text_of(record, "room_id"), record.value("created_at", Value()));
}

bool kept(const CheckedInOptions& opts, std::string_view child_id, std::string_view room_id) {
  return (opts.child_id.empty() || child_id == opts.child_id) &&
         (opts.room_id.empty() || room_id == opts.room_id);
}

// Without the completion marker the rows may miss check-ins: the records
// answer, filtered by the service.
std::vector<Value> from_records(std::string_view corp_id, const CheckedInOptions& opts) {
  cloudhold::CorpQuery q{.where = Value{{"status", CHECKED_IN}},
                         .fields = {"sk", "child_id", "room_id", "created_at"},
                         .consistent = opts.consistent};
  if (!opts.child_id.empty()) q.where["child_id"] = opts.child_id;
  if (!opts.room_id.empty()) q.where["room_id"] = opts.room_id;
  std::vector<Value> out;
  for (const Value& record : cloudhold::query_corp(ATTENDANCE_TABLE, corp_id, q)) {
    out.push_back(open_row_of(record));
  }
  return out;
}

}  // namespace

std::vector<Value> checked_in(std::string_view corp_id, const CheckedInOptions& opts) {
  tenants::check_corp(corp_id);
  const std::vector<Value> rows =
      cloudhold::query_corp(rowshape::PRESENCE_TABLE, corp_id, {.consistent = opts.consistent});
  if (!detail::presence_complete(rows)) return from_records(corp_id, opts);

  std::vector<Value> out;
  for (const Value& row : rows) {
    if (detail::text_of(row, "kind") != rowshape::PRESENCE_CHILD) continue;
    const std::string child_id = detail::text_of(row, "subject_id");
    const std::string room_id = detail::text_of(row, "room_id");
    if (!kept(opts, child_id, room_id)) continue;
    const std::string sk = detail::text_of(row, "sk");
    const Value created_at = row.value("created_at", Value());
    if (!created_at.is_null()) {
      out.push_back(open_row(sk, child_id, room_id, created_at));
      continue;
    }
    // A row of an older build: its record has the stamp, and has the last
    // word on whether the check-in is still open.
    const Value record = cloudhold::get_item(ATTENDANCE_TABLE, corp_id, sk,
                                             {.consistent = opts.consistent});
    if (record.is_null() || detail::text_of(record, "status") != CHECKED_IN) continue;
    const Value open = open_row_of(record);
    if (kept(opts, open["child_id"].get<std::string>(), open["room_id"].get<std::string>())) {
      out.push_back(open);
    }
  }
  return out;
}

Value open_check_in(std::string_view corp_id, std::string_view attendance_id,
                    std::string_view child_id) {
  const Value record = detail::read_row(ATTENDANCE_TABLE, corp_id, attendance_id);
  if (record.is_null() || detail::text_of(record, "status") != CHECKED_IN ||
      detail::text_of(record, "child_id") != child_id) {
    return nullptr;
  }
  return open_row_of(record);
}

}  // namespace tby::attendance
