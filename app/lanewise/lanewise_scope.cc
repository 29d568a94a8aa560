// The list pipeline: visibility, declared query filters, search and paging.
#include <cmath>
#include <cstdint>

#include "app/lanewise/lanewise_internal.h"
#include "app/validation/validation_checks.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::lanewise::detail {
namespace {

namespace text = tby::platform::text;

const Value* field_of(const Value& row, std::string_view field) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(field);
  return it == row.end() ? nullptr : &*it;
}

template <class Keep>
void keep_if(std::vector<Value>& rows, Keep keep) {
  std::erase_if(rows, [&](const Value& row) { return !keep(row); });
}

// A record matches the search when one of its values' text form contains it.
bool matches_search(const Value& row, std::string_view term) {
  if (!row.is_object()) return false;
  for (const Value& v : row) {
    if (text::lower(text_form(v)).find(term) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string filter_text(const Value* field) {
  if (!field || !truthy(*field)) return "";
  return text_form(*field);
}

std::optional<std::int64_t> filter_int(const Value* field) {
  if (!field || !truthy(*field)) return 0;
  const Value& v = *field;
  if (v.is_boolean()) return 1;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Only doubles strictly inside the 64-bit range convert without overflow.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    Value n = query_int_value(v.get_ref<const std::string&>());
    if (n.is_number_integer()) return n.get<std::int64_t>();
  }
  return std::nullopt;
}

std::vector<Value> filter_by_specs(std::vector<Value> rows, const QueryMap& qs,
                                   const ScopeOptions& spec) {
  for (const FilterPair& pair : spec.exact) {
    const std::string_view raw = q1(qs, pair.key);
    if (raw.empty()) continue;
    const std::string_view want = text::strip(raw);
    if (want.empty()) return {};
    keep_if(rows, [&](const Value& row) { return filter_text(field_of(row, pair.field)) == want; });
  }
  for (const FilterPair& pair : spec.substr) {
    const std::string_view raw = q1(qs, pair.key);
    if (raw.empty()) continue;
    const std::string want = text::lower(text::strip(raw));
    if (want.empty()) return {};
    keep_if(rows, [&](const Value& row) {
      return text::lower(filter_text(field_of(row, pair.field))).find(want) != std::string::npos;
    });
  }
  for (const FilterPair& pair : spec.bool_fields) {
    const std::optional<bool> want = q_bool_opt(qs, pair.key);
    if (!want) continue;
    keep_if(rows, [&](const Value& row) {
      const Value* v = field_of(row, pair.field);
      return (v != nullptr && truthy(*v)) == *want;
    });
  }
  for (const FilterPair& pair : spec.int_fields) {
    if (qs.find(pair.key) == qs.end()) continue;
    const std::string_view trimmed = text::strip(q1(qs, pair.key));
    if (trimmed.empty()) throw BadRequest("invalid_request");
    const std::int64_t want =
        validation::require_strict_int(query_int_value(trimmed), "invalid_request");
    keep_if(rows, [&](const Value& row) { return filter_int(field_of(row, pair.field)) == want; });
  }
  return rows;
}

ListResult scope_page(std::vector<Value> rows, const QueryMap& qs, const ScopeOptions& opts) {
  const auto [limit, offset] = q_limit_offset(qs);
  const std::string_view known_at = !opts.known_at.empty() ? opts.known_at : q1(qs, "as_known_at");
  std::string_view as_of;
  if (opts.temporal) as_of = !opts.as_of.empty() ? opts.as_of : q1(qs, "as_of");

  rows = rowshape::visible_at(std::move(rows), as_of, known_at);
  rows = filter_by_specs(std::move(rows), qs, opts);

  const std::string_view raw = q1(qs, "q");
  if (!raw.empty()) {
    const std::string term = text::lower(text::strip(raw));
    if (term.empty()) return ListResult{{}, 0, limit, offset};
    keep_if(rows, [&](const Value& row) { return matches_search(row, term); });
  }
  const auto total = static_cast<std::int64_t>(rows.size());
  return ListResult{rowshape::slice_page(std::move(rows), offset, limit), total, limit, offset};
}

}  // namespace tby::lanewise::detail
