// What the learning operations share among themselves: table names, the id
// checks, the reads of named records, the reply form and the list pipeline.
// Not for other modules.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/learning/learning.h"
#include "app/tenants/tenants.h"
#include "platform/value/value.h"

namespace tby::learning::detail {

using rowshape::kDocumentFields;
using rowshape::kObservationFields;
using rowshape::kScreeningFields;

inline constexpr std::string_view kDocuments = "documents";
inline constexpr std::string_view kObservations = "observations";
inline constexpr std::string_view kScreenings = "screenings";

// The caller checks of a write: the corp, the role, and the role in
// STAFF_WRITE_ROLES; returns the role.
// Throws: "missing_corp"; "missing_role" / "invalid_role"; "insufficient_role".
std::string admit(std::string_view corp_id, std::string_view actor_role);

// The row's field as text; "" when missing or not text.
std::string text_of(const Value& row, std::string_view field);

// An id of `prefix` ("CHD-0001"): one word, the prefix, "-" and four or more
// digits. "" passes unless `required`.
// Throws: InvalidValue `code`.
std::string require_id(const Value& value, std::string_view prefix, std::string_view code,
                       bool required = true);

// A list of at most `most` distinct ids of `prefix`; null gives an empty list.
// Throws: InvalidValue `code` for anything else.
std::vector<std::string> require_id_list(const Value& value, std::string_view prefix,
                                         std::string_view code, std::size_t most);

// The stored row when it exists and is visible at the stamps, else null.
// Throws: "invalid_as_of"; the store's errors.
Value visible_row(std::string_view table, std::string_view corp_id, std::string_view id,
                  std::string_view as_of, std::string_view as_known_at);

// A stored row as the operations return it: in the order of `fields`, without
// the key fields, masked for the role.
Value reply(std::string_view table, const Value& row, std::span<const std::string_view> fields,
            std::string_view role);

// The table's rows of the corp (of the child, when not ""), visible at the
// earlier of as_of and as_known_at, newest first, paged.
// Throws: "missing_corp"; "invalid_limit"; "invalid_offset"; "invalid_as_of";
// the store's errors.
std::vector<Value> list_rows(std::string_view corp_id, std::string_view table,
                             std::span<const std::string_view> fields, const ListOptions& opts);

}  // namespace tby::learning::detail
