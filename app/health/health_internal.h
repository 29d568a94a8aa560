// What the health operations share among themselves: table names, the id
// checks, the reads of named records, the reply form and the list pipeline.
// Not for other modules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/health/health.h"
#include "app/tenants/tenants.h"
#include "platform/value/value.h"

namespace tby::health::detail {

using rowshape::kAllergyFields;
using rowshape::kImmunizationFields;
using rowshape::kIncidentFields;
using rowshape::kMarLogFields;
using rowshape::kMedAuthorizationFields;

inline constexpr std::string_view kAllergies = "allergies";
inline constexpr std::string_view kImmunizations = "immunizations";
inline constexpr std::string_view kMedAuthorizations = "med_authorizations";
inline constexpr std::string_view kMarLogs = "mar_logs";
inline constexpr std::string_view kIncidents = "incidents";

// The caller checks of a write: the corp, the role, and the role in `allowed`;
// returns the role.
// Throws: "missing_corp"; "missing_role" / "invalid_role"; "insufficient_role".
std::string admit(std::string_view corp_id, std::string_view actor_role,
                  const tenants::RoleSet& allowed);

// The row's field as text; "" when missing or not text.
std::string text_of(const Value& row, std::string_view field);

// The row's field when it holds an integer; nullopt otherwise.
std::optional<std::int64_t> int_of(const Value& row, std::string_view field);

// An id of `prefix` ("CHD-0001"): one word, the prefix, "-" and four or more
// digits. "" passes unless `required`.
// Throws: InvalidValue `code`.
std::string require_id(const Value& value, std::string_view prefix, std::string_view code,
                       bool required = true);

// "" for null or "", else the canonical form of a timestamp text.
// Throws: InvalidValue `code` (with parse_iso's error as its cause).
std::string optional_stamp(const Value& value, std::string_view code);

// "" for null or "", else a date text (YYYY-MM-DD, a real date).
// Throws: InvalidValue `code` (with parse_date's error as its cause).
std::string optional_date(const Value& value, std::string_view code);

// A named record that must exist (as seen through the transaction).
// Throws: NotFound `not_found`; the store's errors.
Value require_row(std::string_view table, std::string_view corp_id, std::string_view id,
                  std::string_view not_found);

// A stored row as the operations return it: in the order of `fields`, without
// the key fields, masked for the role.
Value reply(std::string_view table, const Value& row, std::span<const std::string_view> fields,
            std::string_view role);

// One list: the table's rows of the corp (of the child, when not ""), visible
// at as_known_at and, when `temporal`, at as_of; newest first; paged.
struct ListSpec {
  std::string_view table;
  std::span<const std::string_view> fields;  // the first is the id field
  bool temporal;
};
// Throws: "missing_corp"; "invalid_limit"; "invalid_offset"; "invalid_as_of";
// the store's errors.
std::vector<Value> list_rows(std::string_view corp_id, const ListSpec& spec,
                             std::string_view child_id, const Value& limit, const Value& offset,
                             std::string_view as_of, std::string_view as_known_at);

// The guardian's custody links (child_id, medical_consent, restriction_kind),
// read from the corp's links filtered by the service rather than through the
// index on child_id, which cannot be read consistently.
// Throws: the store's errors.
std::vector<Value> links_of_guardian(std::string_view corp_id, std::string_view guardian_id);

// How a guardian stands to a child by those links.
struct Standing {
  bool linked = false;         // some link to the child
  bool consenting = false;     // some link with medical_consent true
  bool court_ordered = false;  // some link under a court order
};
Standing standing_to(const std::vector<Value>& links, std::string_view child_id);

}  // namespace tby::health::detail
