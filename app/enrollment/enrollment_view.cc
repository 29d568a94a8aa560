// Replies of the module's records, readers of stored fields, and the reads
// that decide a write.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/enrollment/enrollment_internal.h"
#include "app/lanechart/lanechart.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::enrollment::detail {
namespace {

namespace text = tby::platform::text;

const Value* field_of(const Value& row, std::string_view field) {
  auto it = row.find(field);
  return it == row.end() ? nullptr : &*it;
}

}  // namespace

bool child_id_re(std::string_view text) {
  return lanechart::is_entity_id(text, children::CHILD_PREFIX);
}

bool room_id_re(std::string_view text) { return lanechart::is_entity_id(text, ROOM_PREFIX); }

ChildAndRoom child_and_room(std::string_view corp_id, const Value& child_id, const Value& room_id,
                            std::string_view child_code, std::string_view room_code) {
  ChildAndRoom ids;
  ids.child = validation::require_text(
      child_id, child_code, {.required = true, .one_word = true, .pattern = child_id_re});
  ids.room = validation::require_text(room_id, room_code,
                                      {.required = true, .one_word = true, .pattern = room_id_re});
  const Value child = children::get_child_raw(corp_id, ids.child);
  if (child.is_null()) throw InvalidValue(std::string(child_code));
  if (text_field(child, "erasure_status") == children::ERASURE_SHREDDED) {
    throw child_erased();
  }
  if (gate_get(ROOMS_TABLE, corp_id, ids.room).is_null())
    throw InvalidValue(std::string(room_code));
  return ids;
}

Value clean_wire(const Value& row, std::span<const std::string_view> fields,
                 std::span<const std::string_view> blank) {
  Value out = Value::object();
  if (!row.is_object()) return out;
  // Each key goes in once, so the members are appended without a lookup;
  // room for one more, the flag a reply may add.
  auto& members = out.get_ref<Value::object_t&>();
  members.reserve(fields.size() + 1);
  std::size_t taken = 0;
  for (std::string_view field : fields) {
    const Value* v = field_of(row, field);
    if (v != nullptr) ++taken;
    if (std::find(blank.begin(), blank.end(), field) != blank.end() &&
        (v == nullptr || !truthy(*v))) {
      members.emplace_back(std::string(field), "");
    } else if (v != nullptr) {
      members.emplace_back(std::string(field), *v);
    }
  }
  const std::size_t keys = row.size() - row.count("corp_id") - row.count("sk");
  if (keys == taken) return out;
  for (const auto& [key, value] : row.items()) {
    if (key == "corp_id" || key == "sk") continue;
    if (std::find(fields.begin(), fields.end(), key) != fields.end()) continue;
    members.emplace_back(key, value);
  }
  return out;
}

Value room_view(const Value& row) { return clean_wire(row, rowshape::kRoomFields); }

Value enrollment_view(const Value& row) { return clean_wire(row, rowshape::kEnrollmentFields); }

Value waitlist_view(const Value& row, std::string_view now) {
  static constexpr std::array<std::string_view, 1> kBlank = {"desired_start_date"};
  Value view = clean_wire(row, rowshape::kWaitlistEntryFields, kBlank);
  const Value* expiry = field_of(view, "offer_expires_at");
  view["is_offer_expired"] = text_field(view, "status") == OFFERED && expiry != nullptr &&
                             truthy(*expiry) && later_than(now, *expiry);
  return view;
}

Value requirement_view(const Value& row, std::string_view now) {
  // is_overdue keeps its place even when the row lacks it.
  static constexpr std::array<std::string_view, 3> kBlank = {"is_overdue", "document_id",
                                                             "waive_reason"};
  Value view = clean_wire(row, rowshape::kEnrollmentRequirementFields, kBlank);
  const Value* due = field_of(view, "due_at");
  view["is_overdue"] =
      text_field(view, "status") == OPEN && due != nullptr && truthy(*due) && later_than(now, *due);
  return view;
}

bool later_than(std::string_view now, const Value& stamp) {
  try {
    return rowshape::parse_iso(now) > rowshape::parse_ir_timestamp(stamp).first;
  } catch (const InvalidValue&) {
    return std::string(now) > text_form(stamp);
  }
}

std::string text_field(const Value& row, std::string_view field) {
  const Value* v = row.is_object() ? field_of(row, field) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::int64_t stored_int(const Value& row, std::string_view field) {
  const Value* v = row.is_object() ? field_of(row, field) : nullptr;
  if (v != nullptr) {
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number_unsigned()) {
      if (v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(v->get<std::uint64_t>());
      }
    } else if (v->is_number_integer()) {
      return v->get<std::int64_t>();
    } else if (v->is_number_float()) {
      const double d = std::trunc(v->get<double>());
      if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
    } else if (v->is_string()) {
      const std::string_view s = text::strip(v->get_ref<const std::string&>());
      const std::size_t sign = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
      const std::string_view digits = s.substr(sign);
      if (!digits.empty() && digits.size() <= 18 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t n = 0;
        for (char c : digits) n = n * 10 + (c - '0');
        return s[0] == '-' ? -n : n;
      }
    }
  }
  throw invalid_record();
}

rowshape::Instant created_instant(const Value& row) {
  const Value* v = row.is_object() ? field_of(row, "created_at") : nullptr;
  return v == nullptr ? rowshape::LEAST_INSTANT : rowshape::parse_utc_dt_opt(*v);
}

bool visible(const Value& row, std::string_view as_of, std::string_view as_known_at) {
  return !rowshape::visible_at({row}, as_of, as_known_at).empty();
}

Value gate_get(std::string_view table, std::string_view corp_id, std::string_view sk) {
  return cloudhold::get_item(table, corp_id, sk, {.consistent = true});
}

std::vector<Value> gate_where(std::string_view table, std::string_view corp_id,
                              std::string_view field, std::string_view value) {
  return cloudhold::query_corp(
      table, corp_id,
      {.where = Value{{std::string(field), std::string(value)}}, .consistent = true});
}

}  // namespace tby::enrollment::detail
