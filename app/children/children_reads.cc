// Reads of child records: raw, one view at a point in time, and the list.
#include <algorithm>
#include <tuple>

#include "app/children/children.h"
#include "app/children/children_internal.h"
#include "app/tenants/tenants.h"
#include "app/cloudhold/cloudhold.h"
#include "app/validation/validation_checks.h"
#include "platform/text/text.h"

namespace tby::children {
namespace {

namespace text = tby::platform::text;

using SortKey = std::tuple<rowshape::Instant, std::string>;

SortKey sort_key(const Value& row) {
  auto it = row.find("created_at");
  return {it == row.end() ? rowshape::LEAST_INSTANT : rowshape::parse_utc_dt_opt(*it),
          detail::child_id_of(row)};
}

}  // namespace

Value get_child_raw(std::string_view corp_id, std::string_view child_id) {
  return cloudhold::get_item(CHILDREN_TABLE, corp_id, child_id);
}

Value get_child(std::string_view corp_id, std::string_view child_id, const ReadOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::string now = rowshape::operation_now(opts.as_of, opts.as_known_at);
  Value row = cloudhold::get_item(CHILDREN_TABLE, corp_id, child_id);
  if (row.is_null()) return Value::object();
  std::vector<Value> seen = rowshape::visible_at({row}, opts.as_of, opts.as_known_at);
  if (seen.empty()) return Value::object();
  return detail::view_of(corp_id, seen.front(), now, role);
}

std::vector<Value> list_children(std::string_view corp_id, const ListOptions& opts) {
  const std::string role = tenants::check_caller(corp_id, opts.actor_role);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  const std::string now = rowshape::clamp_as_of(opts.as_of);
  if (rowshape::has_blank_filter(opts.last_name, opts.erasure_status)) return {};

  std::vector<Value> rows = rowshape::visible_at(
      cloudhold::query_corp(CHILDREN_TABLE, corp_id), opts.as_of, opts.as_known_at);
  if (!opts.erasure_status.empty()) {
    std::erase_if(rows, [&](const Value& row) {
      return detail::erasure_status_of(row) != opts.erasure_status;
    });
  }
  if (!opts.legal_hold.is_null()) {
    const bool hold = validation::require_strict_bool(opts.legal_hold, kInvalidChild);
    std::erase_if(rows, [&](const Value& row) {
      return (detail::truthy_field(row, "legal_hold") != nullptr) != hold;
    });
  }

  std::vector<std::pair<SortKey, const Value*>> order;
  order.reserve(rows.size());
  for (const Value& row : rows) order.emplace_back(sort_key(row), &row);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<Value> views;
  views.reserve(order.size());
  for (const auto& [key, row] : order) views.push_back(detail::view_of(corp_id, *row, now, role));

  if (!opts.last_name.empty()) {
    const std::string want = text::lower(text::strip(opts.last_name));
    std::erase_if(views, [&](const Value& view) {
      const Value* name = detail::truthy_field(view, "last_name");
      const std::string have = name && name->is_string() ? text::lower(name->get<std::string>())
                                                          : std::string();
      return have.find(want) == std::string::npos;
    });
  }
  return rowshape::slice_page(std::move(views), offset, limit);
}

}  // namespace tby::children
