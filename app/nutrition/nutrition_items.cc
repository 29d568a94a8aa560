// The helpers every nutrition operation shares: dates, item lists, the
// outward form of records and the list step.
#include <algorithm>
#include <tuple>

#include "app/nutrition/nutrition.h"
#include "app/nutrition/nutrition_internal.h"
#include "app/rowshape/rowshape.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::nutrition {

bool out_of_range(std::string_view check_point, std::int64_t temp_tenths_f) {
  if (check_point == "fridge") return temp_tenths_f > 410;
  if (check_point == "freezer") return temp_tenths_f > 0;
  if (check_point == "hot_hold") return temp_tenths_f < 1350;
  if (check_point == "cooking") return temp_tenths_f < 1650;
  return false;
}

namespace detail {
namespace text = platform::text;
namespace json = platform::json;
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool has_date_shape(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_ascii_digit(s[i])) return false;
  }
  return true;
}

}  // namespace

std::string date_checked(const Value& value, std::string_view code) {
  if (!value.is_string() || !has_date_shape(value.get_ref<const std::string&>())) {
    throw invalid(code);
  }
  try {
    return rowshape::format_date(rowshape::parse_date(value));
  } catch (const AppError&) {
    throw invalid(code, std::current_exception());
  }
}

std::vector<std::string> coerce_items_list(const Value& value, std::size_t min_count,
                                           std::string_view code, bool required) {
  std::vector<std::string> items;
  const auto keep = [&](std::string_view piece) {
    const std::string_view stripped = text::strip(piece);
    if (!stripped.empty()) items.emplace_back(stripped);
  };
  if (value.is_array()) {
    for (const Value& element : value) {
      if (element.is_string()) {
        keep(element.get_ref<const std::string&>());
      } else {
        keep(text_form(element));
      }
    }
  } else if (value.is_string()) {
    const std::string_view stripped = text::strip(value.get_ref<const std::string&>());
    if (stripped.starts_with('[') || stripped.starts_with('{')) {
      Value doc;
      try {
        doc = json::parse(stripped, {.non_finite = json::NonFiniteTokens::kRefuse});
      } catch (const json::JsonSyntaxError&) {
        throw invalid(code, std::current_exception());
      }
      if (!doc.is_array()) throw invalid(code);
      for (const Value& element : doc) {
        if (!element.is_string()) throw invalid(code);
        const std::string_view item = text::strip(element.get_ref<const std::string&>());
        if (item.empty()) throw invalid(code);
        items.emplace_back(item);
      }
    } else {
      std::size_t start = 0;
      for (;;) {
        const std::size_t comma = stripped.find(',', start);
        keep(stripped.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  } else if (value.is_null() && !required) {
    return {};
  } else {
    throw invalid(code);
  }
  if (required && items.size() < min_count) throw invalid(code);
  return items;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (&item != &items.front()) out += ',';
    out += item;
  }
  return out;
}

Value list_value(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

std::string text_of(const Value& row, std::string_view field) {
  if (!row.is_object()) return {};
  const auto it = row.find(field);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Value wire_clean(const Value& row, FieldList fields) {
  Value out = Value::object();
  for (std::string_view field : fields) {
    const auto it = row.find(field);
    if (it != row.end()) out[std::string(field)] = *it;
  }
  for (const auto& [key, value] : row.items()) {
    if (key != "corp_id" && key != "sk" && !out.contains(key)) out[key] = value;
  }
  return out;
}

bool visible(const Value& row, std::string_view as_of, std::string_view as_known_at) {
  return !rowshape::visible_at({row}, as_of, as_known_at).empty();
}

std::vector<std::string> lowered_tags(const Value& menu) {
  std::vector<std::string> tags;
  const auto it = menu.find("allergen_tags");
  if (it == menu.end() || !it->is_array()) return tags;
  for (const Value& tag : *it) {
    if (tag.is_string()) tags.push_back(text::lower(tag.get_ref<const std::string&>()));
  }
  return tags;
}

std::vector<Value> list_page(std::vector<Value> rows, const std::vector<Filter>& filters,
                             std::string_view id_field, FieldList fields,
                             std::optional<std::int64_t> limit, std::int64_t offset,
                             std::string_view as_of, std::string_view as_known_at) {
  rows = rowshape::visible_at(std::move(rows), as_of, as_known_at);
  std::erase_if(rows, [&](const Value& row) {
    return std::any_of(filters.begin(), filters.end(), [&](const Filter& f) {
      return !f.value.empty() && text_of(row, f.field) != f.value;
    });
  });
  // Keys worked out once per row; ties keep the store's order.
  using Key = std::tuple<rowshape::Instant, std::string, std::size_t>;
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto stamp = rows[i].find("created_at");
    keys.emplace_back(rowshape::parse_utc_dt_opt(stamp == rows[i].end() ? Value() : *stamp),
                      text_of(rows[i], id_field), i);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::tie(std::get<0>(b), std::get<1>(b)) < std::tie(std::get<0>(a), std::get<1>(a));
  });
  std::vector<Value> sorted;
  sorted.reserve(rows.size());
  for (const Key& key : keys) sorted.push_back(std::move(rows[std::get<2>(key)]));
  std::vector<Value> page = rowshape::slice_page(std::move(sorted), offset, limit);
  for (Value& row : page) row = wire_clean(row, fields);
  return page;
}

}  // namespace detail
}  // namespace tby::nutrition
