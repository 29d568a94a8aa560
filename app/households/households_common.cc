// Patterns, reads that decide a write, token compares and stored-field readers
// shared by the households operations.
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/households/households.h"
#include "app/households/households_internal.h"
#include "app/lanechart/lanechart.h"
#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::households::detail {
namespace {

namespace text = tby::platform::text;

bool has_space_or_at(std::string_view part) {
  return part.find('@') != std::string_view::npos || text::contains_space(part);
}

}  // namespace

bool is_pin(std::string_view text) noexcept {
  if (text.size() < 4 || text.size() > 8) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_email(std::string_view text) noexcept {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (has_space_or_at(local) || has_space_or_at(domain)) return false;
  // Some "." with a character on each side of it.
  return domain.size() >= 3 &&
         domain.substr(1, domain.size() - 2).find('.') != std::string_view::npos;
}

std::string require_id(const Value& value, std::string_view prefix, std::string_view code) {
  return validation::require_text(
      value, code,
      {.required = true,
       .one_word = true,
       .pattern = [prefix](std::string_view s) { return lanechart::is_entity_id(s, prefix); }});
}

Value read_for_write(std::string_view table, std::string_view corp_id, std::string_view sk) {
  return cloudhold::get_item(table, corp_id, sk, {.consistent = true});
}

std::vector<Value> query_for_write(std::string_view table, std::string_view corp_id,
                                   Value where, std::vector<std::string> fields) {
  return cloudhold::query_corp(
      table, corp_id, {.where = std::move(where), .fields = std::move(fields), .consistent = true});
}

std::vector<Value> child_links_for_write(std::string_view corp_id, std::string_view child_id) {
  return query_for_write(CUSTODY_LINKS_TABLE, corp_id, Value{{"child_id", std::string(child_id)}});
}

bool holds_token(const std::vector<std::string>& tokens, std::string_view token) noexcept {
  bool found = false;
  for (const std::string& t : tokens) found |= platform::crypto::constant_time_equal(t, token);
  return found;
}

const Value* field_of(const Value& row, std::string_view field) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(field);
  return it == row.end() ? nullptr : &*it;
}

std::string text_of(const Value& row, std::string_view field) {
  const Value* v = field_of(row, field);
  if (v == nullptr || !truthy(*v)) return "";
  return v->is_string() ? v->get<std::string>() : text_form(*v);
}

bool flag_of(const Value& row, std::string_view field) {
  const Value* v = field_of(row, field);
  return v != nullptr && truthy(*v);
}

Value value_of(const Value& row, std::string_view field) {
  const Value* v = field_of(row, field);
  return v == nullptr ? Value(nullptr) : *v;
}

std::int64_t whole_number(const Value* value) {
  if (value == nullptr || value->is_null()) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n);
    }
  } else if (value->is_number_integer()) {
    return value->get<std::int64_t>();
  } else if (value->is_number_float()) {
    const double d = std::trunc(value->get<double>());
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
  } else if (value->is_string()) {
    const std::string_view s = text::strip(value->get_ref<const std::string&>());
    if (value->get_ref<const std::string&>().empty()) return 0;
    const std::size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (s.size() > sign && s.size() - sign <= 18 &&
        std::all_of(s.begin() + static_cast<std::ptrdiff_t>(sign), s.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      std::int64_t n = 0;
      for (std::size_t i = sign; i < s.size(); ++i) n = n * 10 + (s[i] - '0');
      return s[0] == '-' ? -n : n;
    }
  }
  throw invalid_record();
}

void sort_newest_first(std::vector<Value>& rows, std::string_view id_field,
                       std::string_view fallback_field) {
  using Key = std::tuple<rowshape::Instant, std::string>;
  std::vector<std::pair<Key, std::size_t>> order;
  order.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value* created = field_of(rows[i], "created_at");
    std::string id = text_of(rows[i], id_field);
    if (id.empty() && !fallback_field.empty()) id = text_of(rows[i], fallback_field);
    order.emplace_back(Key{created == nullptr ? rowshape::LEAST_INSTANT
                                              : rowshape::parse_utc_dt_opt(*created),
                           std::move(id)},
                       i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Value> sorted;
  sorted.reserve(rows.size());
  for (const auto& [key, i] : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

Value find_child(std::string_view corp_id, std::string_view child_id) {
  return read_for_write(children::CHILDREN_TABLE, corp_id, child_id);
}

}  // namespace tby::households::detail
