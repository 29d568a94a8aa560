// The portal's own helpers: the key check, the guardian's children, and the
// orders of its lists. For this module alone.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/portal/portal.h"
#include "platform/value/value.h"

namespace tby::portal::detail {

// The guardian whose key passed, with the children the guardian may see.
struct Guardian {
  std::string corp_id;
  std::string guardian_id;
  // The guardian's children (child id -> the child view at the stamps),
  // ascending id number.
  std::vector<std::pair<std::string, Value>> children;
  // For each of those children, the households of the guardian's qualifying
  // links to it.
  std::map<std::string, std::set<std::string>, std::less<>> households;

  bool has_child(std::string_view child_id) const { return households.contains(child_id); }
};

// The key check, then the guardian's children (see portal.h).
// Throws: "guardian_access_denied"; "invalid_as_of"; the store's errors.
Guardian open_portal(std::string_view corp_id, std::string_view guardian_id,
                     std::string_view access_key, std::string_view as_of,
                     std::string_view as_known_at);

// The text of a row's member, "" when absent or not text.
std::string text_of(const Value& row, std::string_view field);

// The number after the last "-" of an id, -1 when there is none.
long long id_number(std::string_view id);

// Newest first by created_at (unreadable last), then by the id number of
// id_field, then by the id text, all descending.
void sort_newest(std::vector<Value>& rows, std::string_view id_field);

}  // namespace tby::portal::detail
