// The helpers the learning operations share.
#include <algorithm>
#include <optional>
#include <set>

#include "app/cloudhold/cloudhold.h"
#include "app/lanechart/lanechart.h"
#include "app/learning/learning_internal.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"

namespace tby::learning::detail {

std::string admit(std::string_view corp_id, std::string_view actor_role) {
  std::string role = tenants::check_caller(corp_id, actor_role);
  if (!tenants::STAFF_WRITE_ROLES.contains(role)) throw PermissionDenied("insufficient_role");
  return role;
}

std::string text_of(const Value& row, std::string_view field) {
  auto it = row.find(field);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string require_id(const Value& value, std::string_view prefix, std::string_view code,
                       bool required) {
  return validation::require_text(
      value, code,
      {.required = required, .one_word = true, .pattern = [prefix](std::string_view s) {
         return lanechart::is_entity_id(s, prefix);
       }});
}

std::vector<std::string> require_id_list(const Value& value, std::string_view prefix,
                                         std::string_view code, std::size_t most) {
  if (value.is_null()) return {};
  if (!value.is_array() || value.size() > most) throw InvalidValue(std::string(code));
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  for (const Value& item : value) {
    std::string id = require_id(item, prefix, code);
    if (!seen.insert(id).second) throw InvalidValue(std::string(code));
    ids.push_back(std::move(id));
  }
  return ids;
}

Value visible_row(std::string_view table, std::string_view corp_id, std::string_view id,
                  std::string_view as_of, std::string_view as_known_at) {
  Value row = cloudhold::get_item(table, corp_id, id);
  if (row.is_null()) return row;
  std::vector<Value> seen = rowshape::visible_at({std::move(row)}, as_of, as_known_at);
  return seen.empty() ? Value() : std::move(seen.front());
}

Value reply(std::string_view table, const Value& row, std::span<const std::string_view> fields,
            std::string_view role) {
  return validation::mask_pii_row(table, rowshape::in_field_order(row, fields), role);
}

std::vector<Value> list_rows(std::string_view corp_id, std::string_view table,
                             std::span<const std::string_view> fields, const ListOptions& opts) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> limit = rowshape::resolve_limit(opts.limit);
  const std::int64_t offset = rowshape::validate_offset(opts.offset);
  rowshape::operation_now(opts.as_of, opts.as_known_at);
  if (rowshape::has_blank_filter(opts.child_id)) return {};
  return rowshape::newest_page(cloudhold::query_corp(table, corp_id),
                               {.fields = fields,
                                .child_id = opts.child_id,
                                .limit = limit,
                                .offset = offset,
                                .as_of = opts.as_of,
                                .as_known_at = opts.as_known_at});
}

}  // namespace tby::learning::detail
