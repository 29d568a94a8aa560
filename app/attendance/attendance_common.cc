// The helpers the attendance operations share: patterns, field readers, the
// guarded store reads and the wire forms.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "app/attendance/attendance_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/lanechart/lanechart.h"
#include "app/validation/validation_checks.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::attendance::detail {

bool is_child_id(std::string_view text) { return lanechart::is_entity_id(text, "CHD"); }
bool is_room_id(std::string_view text) { return lanechart::is_entity_id(text, "ROOM"); }
bool is_guardian_id(std::string_view text) { return lanechart::is_entity_id(text, "GUARD"); }

bool is_pin(std::string_view text) {
  return text.size() >= 4 && text.size() <= 8 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string text_of(const Value& row, std::string_view field) {
  if (!row.is_object()) return {};
  auto it = row.find(field);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_true(const Value& row, std::string_view field) {
  if (!row.is_object()) return false;
  auto it = row.find(field);
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t int_of(const Value& row, std::string_view field) {
  if (!row.is_object()) return 0;
  auto it = row.find(field);
  if (it == row.end()) return 0;
  const Value& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? static_cast<std::int64_t>(std::trunc(std::clamp(d, -9e18, 9e18)))
                            : 0;
  }
  if (!v.is_string()) return 0;
  std::string_view s = platform::text::strip(v.get_ref<const std::string&>());
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 18 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  std::int64_t n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return negative ? -n : n;
}

bool visible(const Value& row, std::string_view as_of, std::string_view as_known_at) {
  return !rowshape::visible_at({row}, as_of, as_known_at).empty();
}

std::string admission_age_date(std::string_view now) {
  return std::min(std::string(now.substr(0, 10)), rowshape::utc_now().substr(0, 10));
}

std::string admission_count_stamp(std::string_view now) {
  return std::max(std::string(now), rowshape::utc_now());
}

// Inside a transaction every read is consistent anyway; outside one these are
// gates too (the ratio report, the list filters) and must see the last commit.
Value read_row(std::string_view table, std::string_view corp_id, std::string_view sk) {
  return cloudhold::get_item(table, corp_id, sk, {.consistent = true});
}

cloudhold::TableQuery where_query(std::string_view table, const std::vector<Equals>& where) {
  cloudhold::TableQuery tq{std::string(table), {.consistent = true}};
  for (const Equals& cond : where) tq.query.where[std::string(cond.field)] = cond.value;
  return tq;
}

std::vector<Value> rows_where(std::string_view table, std::string_view corp_id,
                              const std::vector<Equals>& where) {
  const cloudhold::TableQuery tq = where_query(table, where);
  return cloudhold::query_corp(tq.table, corp_id, tq.query);
}

void refuse_inside_transaction() {
  if (cloudhold::current_tx() != nullptr) throw nested_transaction();
}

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

namespace {

// The stored value, or null when the record lacks it.
Value stored(const Value& row, std::string_view field) {
  auto it = row.find(field);
  return it == row.end() ? Value() : *it;
}

// The stored value when it holds something, else `fallback`.
Value stored_or(const Value& row, std::string_view field, Value fallback) {
  auto it = row.find(field);
  return it != row.end() && truthy(*it) ? *it : std::move(fallback);
}

}  // namespace

Value wire_att(const Value& row, std::string_view role) {
  Value out = Value::object();
  out["attendance_id"] = text_form(stored(row, "attendance_id"));
  out["child_id"] = stored(row, "child_id");
  out["room_id"] = stored(row, "room_id");
  out["guardian_id"] =
      stored_or(row, "guardian_id", stored_or(row, "checked_in_by_guardian_id", ""));
  out["client_event_id"] = stored_or(row, "client_event_id", "");
  out["status"] = stored(row, "status");
  out["checked_in_at"] = stored_or(row, "checked_in_at", "");
  out["checked_out_at"] = stored_or(row, "checked_out_at", "");
  out["created_at"] = stored(row, "created_at");
  out["updated_at"] = stored(row, "updated_at");
  return validation::mask_pii_row(ATTENDANCE_TABLE, std::move(out), role);
}

Value wire_muster(const Value& row) {
  Value out = view_of(row, rowshape::kMusterFields);
  std::int64_t unaccounted = 0;
  if (auto it = out.find("subjects"); it != out.end() && it->is_array()) {
    for (Value& subject : *it) {
      if (!subject.is_object()) continue;
      if (text_of(subject, "status") == UNACCOUNTED) ++unaccounted;
      subject = view_of(subject, rowshape::kMusterSubjectFields);
    }
  }
  out["unaccounted_count"] = unaccounted;
  return out;
}

}  // namespace tby::attendance::detail
