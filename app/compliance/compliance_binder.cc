// The inspection binder: rooms with their ratios, staff eligibility,
// briefings, the immunization and food-safety summaries, the alerts of the
// next 60 days and the state of the audit log, at one point in time.
#include <map>
#include <utility>

#include "app/cloudhold/cloudhold.h"
#include "app/compliance/compliance.h"
#include "app/compliance/compliance_internal.h"
#include "app/rowshape/rowshape.h"
#include "app/staff/staff.h"
#include "app/tenants/tenants.h"

namespace tby::compliance {
namespace {

using detail::text_of;

constexpr std::int64_t kBinderWindowDays = 60;

// Puts each record into one of three groups: exempt, in grace, or neither. The last group appears
// only in the total, so the two counts need not add up to it.
Value immunization_summary(const std::vector<Value>& immunizations, std::size_t children,
                           const std::string& generated_at) {
  // generated_at is already normalised, so its first ten characters are the UTC date, and
  // comparing such dates as text compares them by time.
  const std::string as_of_date = generated_at.substr(0, 10);
  std::int64_t in_grace = 0;
  std::int64_t exempt = 0;
  for (const Value& row : immunizations) {
    // A record without exemption_kind counts as exempt, as an empty one does.
    if (text_of(row, "exemption_kind") != "none") {
      ++exempt;
      continue;
    }
    const std::string grace = text_of(row, "grace_expires_at");
    // The last day of grace still counts: on 2026-03-01 a grace date of 2026-03-01 is in and
    // 2026-02-28 is out. A record without a date is never in grace.
    if (!grace.empty() && as_of_date <= grace.substr(0, 10)) ++in_grace;
  }
  return Value{{"total_children", children},
               {"total_records", immunizations.size()},
               {"in_grace_count", in_grace},
               {"exempt_count", exempt}};
}

Value haccp_summary(const std::vector<Value>& logs) {
  std::int64_t out_of_range = 0;
  for (const Value& row : logs) out_of_range += detail::is_true(row, "out_of_range") ? 1 : 0;
  return Value{{"total_logs", logs.size()}, {"out_of_range_count", out_of_range}};
}

// Starts from an explicit array so that no rows give [] and not null.
Value listed(const std::vector<Value>& rows, detail::FieldList fields) {
  Value out = Value::array();
  for (const Value& row : rows) out.push_back(rowshape::in_field_order(row, fields));
  return out;
}

}  // namespace

// Checks the caller, the role, as_of and as_known_at in that order before it gathers any section,
// so a caller without an admin role learns nothing about the other arguments.
Value inspection_binder(std::string_view corp_id, TextArg as_of, std::string_view actor_role,
                        std::string_view as_known_at) {
  const std::string role = tenants::check_caller(corp_id, actor_role);
  if (!tenants::ADMIN_ROLES.contains(role)) throw insufficient_role();
  const std::string generated_at = detail::required_moment(as_of);
  // The result is dropped; the call is here to reject an unreadable bound before any table is
  // read.
  if (!as_known_at.empty()) rowshape::clamp_as_of(as_known_at);
  const auto visible = [&](std::string_view table) {
    return rowshape::visible_at(cloudhold::query_corp(table, corp_id), as_of, as_known_at);
  };

  // One ratio report per room, shared by the rooms list and the alert feed.
  std::map<std::string, Value> ratios;
  Value rooms = Value::array();
  for (const Value& room : visible("rooms")) {
    const std::string room_id = text_of(room, "room_id");
    // A std::map reference stays valid when later rooms are inserted. The report is stored here
    // first and copied into the room's entry below.
    Value& report = ratios[room_id];
    report = detail::ratio_report(corp_id, room_id, generated_at, as_known_at);
    Value entry = rowshape::in_field_order(room, rowshape::kRoomFields);
    entry["ratio"] = report;
    rooms.push_back(std::move(entry));
  }
  Value eligibility = Value::array();
  for (const Value& member : visible("staff")) {
    const std::string staff_id = text_of(member, "staff_id");
    Value entry{{"staff_id", staff_id}};
    // Held in a named variable because items() refers to the object throughout the loop.
    const Value result = staff::check_staff_eligibility(
        corp_id, staff_id, {.as_of = generated_at, .as_known_at = as_known_at});
    for (const auto& [key, value] : result.items()) entry[key] = value;
    eligibility.push_back(std::move(entry));
  }
  const std::vector<Value> immunizations = visible("immunizations");
  const std::vector<Value> haccp = visible("haccp_logs");
  const std::size_t children = visible(detail::CHILDREN_TABLE).size();
  // valid speaks for the whole log, while visible_count covers only the entries visible at the two
  // bounds.
  const ChainStatus chain = audit_chain_status(corp_id, as_of.text(), as_known_at);
  const Value briefings = listed(visible("room_briefings"), rowshape::kRoomBriefingFields);
  std::vector<Value> alerts = detail::collect_alerts(
      corp_id, generated_at, kBinderWindowDays, generated_at, as_known_at,
      [&](const std::string& room_id) {
        // Reuses the report from the rooms list, so the binder's list and its alerts agree on a
        // room. A room id that was not among the visible rooms gets its report worked out here.
        const auto it = ratios.find(room_id);
        return it != ratios.end() ? it->second
                                  : detail::ratio_report(corp_id, room_id, generated_at,
                                                         as_known_at);
      });
  Value open_alerts = Value::array();
  // Moves the alerts out one by one; the vector is not used again.
  for (Value& alert : alerts) open_alerts.push_back(std::move(alert));
  // make_row matches values to kBinderFields by position, so a section added or moved here must be
  // added or moved there too.
  return rowshape::make_row(
      kBinderFields,
      {generated_at, std::move(rooms), std::move(eligibility), briefings,
       immunization_summary(immunizations, children, generated_at), haccp_summary(haccp),
       std::move(open_alerts), chain.visible_count, chain.valid});
}

}  // namespace tby::compliance
