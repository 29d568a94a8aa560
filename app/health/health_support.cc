// The helpers the health operations share.
#include <algorithm>
#include <exception>
#include <optional>

#include "app/cloudhold/cloudhold.h"
#include "app/health/health_internal.h"
#include "app/lanechart/lanechart.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"

namespace tby::health::detail {

std::string admit(std::string_view corp_id, std::string_view actor_role,
                  const tenants::RoleSet& allowed) {
  std::string role = tenants::check_caller(corp_id, actor_role);
  if (!allowed.contains(role)) throw PermissionDenied("insufficient_role");
  return role;
}

std::string text_of(const Value& row, std::string_view field) {
  auto it = row.find(field);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> int_of(const Value& row, std::string_view field) {
  auto it = row.find(field);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::string require_id(const Value& value, std::string_view prefix, std::string_view code,
                       bool required) {
  return validation::require_text(
      value, code,
      {.required = required, .one_word = true, .pattern = [prefix](std::string_view s) {
         return lanechart::is_entity_id(s, prefix);
       }});
}

namespace {

// "" for null or "", else what `form` makes of the one-word text; its error
// becomes `code`.
template <class Form>
std::string optional_text_of_form(const Value& value, std::string_view code, Form&& form) {
  const std::string text = validation::require_text(value, code, {.one_word = true});
  if (text.empty()) return text;
  try {
    return form(text);
  } catch (const AppError&) {
    throw InvalidValue(std::string(code), std::current_exception());
  }
}

}  // namespace

std::string optional_stamp(const Value& value, std::string_view code) {
  return optional_text_of_form(value, code, [](const std::string& text) {
    return rowshape::format_canonical(rowshape::parse_iso(text));
  });
}

std::string optional_date(const Value& value, std::string_view code) {
  return optional_text_of_form(value, code, [](const std::string& text) {
    return rowshape::format_date(rowshape::parse_date(text));
  });
}

Value require_row(std::string_view table, std::string_view corp_id, std::string_view id,
                  std::string_view not_found) {
  Value row = cloudhold::get_item(table, corp_id, id);
  if (row.is_null()) throw NotFound(std::string(not_found));
  return row;
}

Value reply(std::string_view table, const Value& row, std::span<const std::string_view> fields,
            std::string_view role) {
  return validation::mask_pii_row(table, rowshape::in_field_order(row, fields), role);
}

std::vector<Value> list_rows(std::string_view corp_id, const ListSpec& spec,
                             std::string_view child_id, const Value& limit, const Value& offset,
                             std::string_view as_of, std::string_view as_known_at) {
  tenants::check_corp(corp_id);
  const std::optional<std::int64_t> page = rowshape::resolve_limit(limit);
  const std::int64_t skip = rowshape::validate_offset(offset);
  rowshape::operation_now(as_of, as_known_at);
  if (rowshape::has_blank_filter(child_id)) return {};

  return rowshape::newest_page(cloudhold::query_corp(spec.table, corp_id),
                               {.fields = spec.fields,
                                .child_id = child_id,
                                .limit = page,
                                .offset = skip,
                                .as_of = spec.temporal ? as_of : "",
                                .as_known_at = as_known_at});
}

std::vector<Value> links_of_guardian(std::string_view corp_id, std::string_view guardian_id) {
  return cloudhold::query_corp(
      "custody_links", corp_id,
      {.where = {{"guardian_id", guardian_id}},
       .fields = {"child_id", "medical_consent", "restriction_kind"}});
}

Standing standing_to(const std::vector<Value>& links, std::string_view child_id) {
  Standing standing;
  for (const Value& link : links) {
    if (text_of(link, "child_id") != child_id) continue;
    standing.linked = true;
    auto consent = link.find("medical_consent");
    if (consent != link.end() && consent->is_boolean() && consent->get<bool>()) {
      standing.consenting = true;
    }
    if (text_of(link, "restriction_kind") == "court_order") standing.court_ordered = true;
  }
  return standing;
}

}  // namespace tby::health::detail
