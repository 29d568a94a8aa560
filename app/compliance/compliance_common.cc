// The shared ground of the compliance operations: references, record
// readers, the outgoing form and the list frame.
#include <utility>

#include "app/compliance/compliance.h"
#include "app/compliance/compliance_internal.h"
#include "app/lanechart/lanechart.h"
#include "app/rowshape/rowshape.h"
#include "app/validation/validation_checks.h"
#include "platform/text/text.h"

namespace tby::compliance::detail {

// A reference is a single word of at most 20 characters that is_entity_id accepts for the prefix;
// code is what the caller sees when it is not.
std::string require_ref(const Value& value, std::string_view prefix, std::string_view code,
                        bool required) {
  return validation::require_text(
      value, code,
      {.required = required, .one_word = true, .max_len = 20,
       .pattern = [prefix](std::string_view text) {
         return lanechart::is_entity_id(text, prefix);
       }});
}

// A missing field, a null and a value that is not a string all read as "", so callers cannot tell
// them from an empty text.
std::string text_of(const Value& row, std::string_view field) {
  const auto it = row.find(field);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; 1, "true" or a missing field is false.
bool is_true(const Value& row, std::string_view field) {
  const auto it = row.find(field);
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

Value view_of(const Value& row, FieldList fields) { return rowshape::in_field_order(row, fields); }

// The limit is resolved first, so its error wins when both values are bad.
Page page_of(const Value& limit, const Value& offset) {
  Page page;
  page.limit = rowshape::resolve_limit(limit);
  page.offset = rowshape::validate_offset(offset);
  return page;
}

std::vector<Value> newest_list(std::vector<Value> rows, std::string_view as_of,
                               std::string_view as_known_at,
                               const std::function<bool(const Value&)>& keep,
                               std::string_view id_field, const Page& page,
                               const std::function<Value(const Value&)>& out) {
  rows = rowshape::visible_at(std::move(rows), as_of, as_known_at);
  // Filtering comes before the cut, so offset and limit count matching rows: with five matches,
  // offset 1 and limit 2 give the second and third newest.
  std::erase_if(rows, [&](const Value& row) { return !keep(row); });
  rowshape::sort_newest_first(rows, id_field);
  rows = rowshape::slice_page(std::move(rows), page.offset, page.limit);
  std::vector<Value> result;
  result.reserve(rows.size());
  for (const Value& row : rows) result.push_back(out(row));
  return result;
}

std::string required_moment(TextArg as_of) {
  // Absent and blank moments get the missing code; anything else goes to clamp_as_of, which
  // reports an unreadable one as invalid.
  if (as_of.is_absent() || (as_of.is_text() && platform::text::is_blank(as_of.text()))) {
    throw invalid(kMissingAsOf);
  }
  return rowshape::clamp_as_of(as_of);
}

}  // namespace tby::compliance::detail
