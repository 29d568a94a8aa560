#include "app/rowshape/rowshape_rows.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "app/rowshape/rowshape_clock.h"
#include "app/rowshape/rowshape_paging.h"

namespace tby::rowshape {
namespace {

bool is_key_field(std::string_view name) { return name == "corp_id" || name == "sk"; }

}  // namespace

Value in_field_order(const Value& row, std::span<const std::string_view> fields) {
  Value out = Value::object();
  if (!row.is_object()) return out;
  for (std::string_view field : fields) {
    auto it = row.find(field);
    if (it != row.end() && !is_key_field(field)) out[std::string(field)] = *it;
  }
  for (const auto& [name, value] : row.items()) {
    if (!is_key_field(name) && !out.contains(name)) out[name] = value;
  }
  return out;
}

void sort_newest_first(std::vector<Value>& rows, std::string_view id_field) {
  using Key = std::tuple<Instant, std::string>;
  std::vector<std::pair<Key, Value>> keyed;
  keyed.reserve(rows.size());
  for (Value& row : rows) {
    auto stamp = row.find("created_at");
    auto id = row.find(id_field);
    Key key{stamp == row.end() ? LEAST_INSTANT : parse_utc_dt_opt(*stamp),
            id != row.end() && id->is_string() ? id->get<std::string>() : std::string()};
    keyed.emplace_back(std::move(key), std::move(row));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) rows[i] = std::move(keyed[i].second);
}

std::vector<Value> newest_page(std::vector<Value> rows, const PageSpec& spec) {
  rows = visible_at(std::move(rows), spec.as_of, spec.as_known_at);
  if (!spec.child_id.empty()) {
    std::erase_if(rows, [&](const Value& row) {
      auto it = row.find("child_id");
      return it == row.end() || !it->is_string() ||
             it->get_ref<const std::string&>() != spec.child_id;
    });
  }
  sort_newest_first(rows, spec.fields.front());
  rows = slice_page(std::move(rows), spec.offset, spec.limit);
  for (Value& row : rows) row = in_field_order(row, spec.fields);
  return rows;
}

}  // namespace tby::rowshape
