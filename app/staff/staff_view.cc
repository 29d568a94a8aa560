// The helpers the staff operations share: records in declared order, the
// partition reads, eligibility from rows already read and the staff view.
#include <algorithm>
#include <tuple>

#include "app/cloudhold/cloudhold.h"
#include "app/lanechart/lanechart.h"
#include "app/staff/staff.h"
#include "app/staff/staff_internal.h"

namespace tby::staff::detail {

bool is_staff_id(std::string_view text) { return lanechart::is_entity_id(text, STAFF_PREFIX); }
bool is_room_id(std::string_view text) { return lanechart::is_entity_id(text, "ROOM"); }

Value view_of(const Value& row, FieldList fields) {
  Value out = Value::object();
  for (std::string_view field : fields) {
    auto it = row.find(field);
    if (it != row.end()) out[std::string(field)] = *it;
  }
  for (const auto& [key, value] : row.items()) {
    if (key == "corp_id" || key == "sk" || out.contains(key)) continue;
    out[key] = value;
  }
  return out;
}

std::string text_of(const Value& row, std::string_view field) {
  auto it = row.find(field);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_true(const Value& row, std::string_view field) {
  auto it = row.find(field);
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

bool visible(const Value& row, std::string_view as_of, std::string_view as_known_at) {
  return !rowshape::visible_at({row}, as_of, as_known_at).empty();
}

// Until the store filters and projects a partition itself, the whole
// partition is read and cut here; the result is the same.
std::vector<Value> partition_rows(std::string_view table, std::string_view corp_id,
                                  const std::vector<Equals>& where,
                                  const std::vector<std::string_view>& fields) {
  cloudhold::CorpQuery q{.consistent = true};
  for (const Equals& cond : where) {
    const std::string field(cond.field);
    // One field held to two values matches no row.
    if (q.where.contains(field) && q.where[field] != cond.value) return {};
    q.where[field] = std::string(cond.value);
  }
  if (!fields.empty()) {
    q.fields.emplace_back("sk");
    for (std::string_view field : fields) q.fields.emplace_back(field);
  }
  return cloudhold::query_corp(table, corp_id, q);
}

std::vector<Value> member_clearances(std::string_view corp_id, std::string_view staff_id) {
  return partition_rows(CLEARANCES_TABLE, corp_id, {{"staff_id", staff_id}});
}

std::optional<Value> eligibility_of(const Value& staff_row, const std::vector<Value>& clearances,
                                    std::string_view as_of, std::string_view as_known_at,
                                    std::string_view now) {
  if (!visible(staff_row, as_of, as_known_at)) return std::nullopt;
  const std::string status = text_of(staff_row, "status");
  std::string_view reason;
  if (status == STATUS_SUSPENDED) {
    reason = kStaffSuspended;
  } else if (status == STATUS_TERMINATED) {
    reason = kStaffTerminated;
  } else {
    const std::vector<Value> held = rowshape::visible_at(clearances, as_of, as_known_at);
    const auto is_kind = [](const Value& row, std::string_view kind) {
      return text_of(row, "clearance_kind") == kind;
    };
    const bool missing = std::any_of(REQUIRED.begin(), REQUIRED.end(), [&](std::string_view kind) {
      return std::none_of(held.begin(), held.end(),
                          [&](const Value& row) { return is_kind(row, kind); });
    });
    const std::string today(now.substr(0, 10));
    const bool expired = std::any_of(held.begin(), held.end(), [&](const Value& row) {
      const bool required = std::any_of(REQUIRED.begin(), REQUIRED.end(),
                                        [&](std::string_view kind) { return is_kind(row, kind); });
      return required && today > text_of(row, "expires_at").substr(0, 10);
    });
    if (missing) {
      reason = kClearanceMissing;
    } else if (expired) {
      reason = kClearanceExpired;
    }
  }
  Value reasons = Value::array();
  if (!reason.empty()) reasons.push_back(reason);
  return Value{{"eligible", reason.empty()}, {"reasons", std::move(reasons)}};
}

bool is_eligible(const Value& staff_row, const std::vector<Value>& clearances,
                 std::string_view as_of, std::string_view as_known_at, std::string_view now) {
  const std::optional<Value> result =
      eligibility_of(staff_row, clearances, as_of, as_known_at, now);
  return result && (*result)["eligible"].get<bool>();
}

Value staff_view(const Value& staff_row, bool eligible, const std::vector<Value>& briefings) {
  Value view = view_of(staff_row, rowshape::kStaffFields);
  const std::string staff_id = text_of(staff_row, "staff_id");
  Value own = Value::array();
  std::int64_t valid = 0;
  std::string last;
  for (const Value& row : briefings) {
    if (text_of(row, "staff_id") != staff_id) continue;
    if (is_true(row, "is_valid")) ++valid;
    last = std::max(last, text_of(row, "acknowledged_at"));
    own.push_back(view_of(row, rowshape::kRoomBriefingFields));
  }
  view["is_eligible"] = eligible;
  view["briefings_count"] = valid;
  view["last_briefing_at"] = last;
  view["room_briefings"] = std::move(own);
  return view;
}

}  // namespace tby::staff::detail
