// The pieces every care operation shares: id patterns, lookups, views of
// stored records, the partition read and the list pipeline.
#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "app/care/care.h"
#include "app/care/care_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/lanechart/lanechart.h"
#include "app/validation/validation_checks.h"
#include "platform/text/text.h"

namespace tby::care {

std::int64_t clock_allowance_seconds() {
  const char* raw = std::getenv(std::string(kClockAllowanceVar).c_str());
  if (raw == nullptr) return kDefaultClockAllowanceSeconds;
  const std::string_view digits = platform::text::strip(raw);
  // Ten digits at most keeps the sum with the clock far from overflow.
  if (digits.empty() || digits.size() > 10 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultClockAllowanceSeconds;
  }
  return std::stoll(std::string(digits));
}

namespace detail {

bool chd_id_re(std::string_view text) { return lanechart::is_entity_id(text, "CHD"); }
bool room_id_re(std::string_view text) { return lanechart::is_entity_id(text, "ROOM"); }

std::string require_id(const Value& value, std::string_view code,
                       bool (*pattern)(std::string_view)) {
  return validation::require_text(value, code,
                                  {.required = true, .one_word = true, .pattern = pattern});
}

Value read_record(std::string_view table, std::string_view corp_id, std::string_view sk) {
  return cloudhold::get_item(table, corp_id, sk, {.consistent = true});
}

Value child_or_404(std::string_view corp_id, std::string_view child_id, bool refuse_shredded) {
  Value child = read_record("children", corp_id, child_id);
  if (child.is_null()) throw not_found(kChildNotFound);
  if (refuse_shredded && text_of(child, "erasure_status") == "crypto_shredded") {
    throw invalid(kChildErased);
  }
  return child;
}

std::string require_staff(std::string_view corp_id, const Value& staff_id, std::string_view code) {
  std::string id =
      validation::require_text(staff_id, code, {.one_word = true, .max_len = kStaffIdMaxLen});
  if (!id.empty() && read_record("staff", corp_id, id).is_null()) throw not_found(kStaffNotFound);
  return id;
}

std::vector<Value> read_partition(std::string_view table, std::string_view corp_id,
                                  const std::vector<std::pair<std::string, std::string>>& where,
                                  const std::vector<std::string>& fields) {
  cloudhold::CorpQuery q{.fields = fields};
  for (const auto& [field, value] : where) q.where[field] = value;
  return cloudhold::query_corp(table, corp_id, q);
}

const Value* field_of(const Value& row, std::string_view field) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(field);
  return it == row.end() ? nullptr : &*it;
}

std::string text_of(const Value& row, std::string_view field) {
  const Value* v = field_of(row, field);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

Value wire_clean(const Value& row, std::span<const std::string_view> fields) {
  Value out = Value::object();
  for (std::string_view field : fields) {
    if (const Value* v = field_of(row, field)) out[std::string(field)] = *v;
  }
  if (!row.is_object()) return out;
  for (const auto& [key, value] : row.items()) {
    if (key == "corp_id" || key == "sk" || out.contains(key)) continue;
    out[key] = value;
  }
  return out;
}

rowshape::Instant server_now() { return rowshape::parse_iso(rowshape::utc_now()); }

std::vector<Value> list_page(const ListQuery& q) {
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(q.limit);
  const std::int64_t offset = rowshape::validate_offset(q.offset);
  std::vector<std::pair<std::string, std::string>> where;
  for (const auto& [field, value] : q.filters) {
    if (rowshape::has_blank_filter(std::string_view(value))) return {};
    if (!value.empty()) where.emplace_back(field, value);
  }
  // A malformed bound is refused before anything is read.
  rowshape::visible_at({}, q.as_of, q.as_known_at);
  std::vector<Value> rows = rowshape::visible_at(read_partition(q.table, q.corp_id, where),
                                                 q.as_of, q.as_known_at);

  using SortKey = std::tuple<rowshape::Instant, std::string>;
  std::vector<std::pair<SortKey, std::size_t>> order;
  order.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value* stamp = field_of(rows[i], "created_at");
    order.push_back({{stamp ? rowshape::parse_utc_dt_opt(*stamp) : rowshape::LEAST_INSTANT,
                      text_of(rows[i], q.id_field)},
                     i});
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Value> sorted;
  sorted.reserve(order.size());
  for (const auto& entry : order) sorted.push_back(std::move(rows[entry.second]));
  return rowshape::slice_page(std::move(sorted), offset, limit);
}

}  // namespace detail
}  // namespace tby::care
