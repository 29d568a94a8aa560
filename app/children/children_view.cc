// The child view, the sealed-field helpers and the dedupe token.
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "app/children/children.h"
#include "app/children/children_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::children {
namespace {

namespace text = tby::platform::text;

const Value* field_of(const Value& row, std::string_view field) {
  auto it = row.find(field);
  return it == row.end() ? nullptr : &*it;
}

// The record's value, or `fallback` when missing or empty.
Value or_default(const Value& row, std::string_view field, Value fallback) {
  const Value* v = detail::truthy_field(row, field);
  return v ? *v : std::move(fallback);
}

// A stored week count read as an integer: integers as they are, floats cut
// toward zero, booleans 0/1, a text of an optionally signed decimal integer.
std::int64_t stored_weeks(const Value& row) {
  const Value* v = field_of(row, "gestational_weeks");
  if (v != nullptr) {
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(v->get<std::uint64_t>());
    }
    if (v->is_number_float()) {
      const double d = std::trunc(v->get<double>());
      if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
    }
    if (v->is_string()) {
      const std::string_view s = text::strip(v->get_ref<const std::string&>());
      std::size_t pos = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
      if (pos < s.size() && s.size() - pos <= 18) {
        std::int64_t n = 0;
        bool digits = true;
        for (std::size_t i = pos; i < s.size(); ++i) {
          if (s[i] < '0' || s[i] > '9') {
            digits = false;
            break;
          }
          n = n * 10 + (s[i] - '0');
        }
        if (digits) return s[0] == '-' ? -n : n;
      }
    }
  }
  throw invalid_record();
}

}  // namespace

std::string field_aad(std::string_view corp_id, std::string_view child_id,
                      std::string_view field) {
  return rowshape::sealed_field_aad(corp_id, CHILDREN_TABLE, child_id, field);
}

std::string open_child_field(std::string_view corp_id, const Value& record,
                             std::string_view field) {
  const Value* sealed = record.is_object() ? field_of(record, field) : nullptr;
  const std::string aad = field_aad(corp_id, detail::child_id_of(record), field);
  if (sealed == nullptr || !sealed->is_string()) {
    // Not a sealed text at all; decrypt_pii names the fault.
    return cloudhold::decrypt_pii("", aad);
  }
  return cloudhold::decrypt_pii(sealed->get_ref<const std::string&>(), aad);
}

std::string dedupe_token(std::string_view corp_id, std::string_view first_name,
                         std::string_view last_name, std::string_view dob) {
  return cloudhold::hmac_token(corp_id, "child_dedupe",
                              rowshape::child_dedupe_text(first_name, last_name, dob));
}

namespace detail {

const Value* truthy_field(const Value& row, std::string_view field) {
  if (!row.is_object()) return nullptr;
  const Value* v = field_of(row, field);
  return (v != nullptr && truthy(*v)) ? v : nullptr;
}

std::string erasure_status_of(const Value& row) {
  const Value* v = truthy_field(row, "erasure_status");
  if (v == nullptr) return std::string(ERASURE_ACTIVE);
  return text_form(*v);
}

std::string child_id_of(const Value& row) {
  const Value* v = row.is_object() ? field_of(row, "child_id") : nullptr;
  if (v == nullptr) return "";
  return text_form(*v);
}

Value view_of(std::string_view corp_id, const Value& row, std::string_view now_iso,
              std::string_view role) {
  const std::string dob = open_child_field(corp_id, row, "dob");
  // now_iso is canonical, so its first ten characters are its date text.
  const std::int64_t months = rowshape::age_months(dob, now_iso.substr(0, 10));

  const Value* until = truthy_field(row, "excluded_until");
  const std::string until_text = until == nullptr ? "" : text_form(*until);
  const Value* created = field_of(row, "created_at");
  const Value* updated = field_of(row, "updated_at");

  // The names open in field order.
  Value view = rowshape::make_row(
      kChildViewFields,
      {child_id_of(row), open_child_field(corp_id, row, "first_name"),
       open_child_field(corp_id, row, "last_name"), dob, or_default(row, "subject_ref", ""),
       or_default(row, "party_ref", ""), stored_weeks(row), months,
       std::string(rowshape::age_band(months)), or_default(row, "primary_language", "en"),
       or_default(row, "medical_notes", ""), or_default(row, "excluded_until", ""),
       !until_text.empty() && now_iso < until_text,
       or_default(row, "erasure_status", std::string(ERASURE_ACTIVE)),
       truthy_field(row, "legal_hold") != nullptr, created ? *created : Value(nullptr),
       updated ? *updated : Value(nullptr)});
  return validation::mask_pii_row(CHILDREN_TABLE, std::move(view), role);
}

}  // namespace detail
}  // namespace tby::children
