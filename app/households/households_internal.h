// What the households operations share among themselves: value patterns,
// the checks built on them, the reads that decide a write, token compares,
// readers of stored fields, the newest-first order and the views. Not for
// other modules.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/validation/validation_checks.h"
#include "platform/value/value.h"

namespace tby::households::detail {

// ---- Patterns (whole texts; nothing may follow, not even a line feed) -----------

// 4 to 8 ASCII digits: a pickup PIN or a pass code.
bool is_pin(std::string_view text) noexcept;
// local "@" domain "." tld: no "@" and no white space (the system's set)
// in any part, at least one character in each.
bool is_email(std::string_view text) noexcept;

// The id, unchanged, when it is text of `prefix`, "-" and four or more ASCII
// digits. Throws: InvalidValue `code`.
std::string require_id(const Value& value, std::string_view prefix, std::string_view code);

// ---- Reads that decide a write ----------------------------------------------------
// Existence, uniqueness, replay and entitlement tests read through these:
// strongly consistent, and never through a secondary index, which can only
// be read eventually.

Value read_for_write(std::string_view table, std::string_view corp_id, std::string_view sk);
// The corp's rows of the table whose fields equal `where` (empty: all), each
// cut to `fields` (empty: whole), as cloudhold::query_corp filters and cuts.
std::vector<Value> query_for_write(std::string_view table, std::string_view corp_id,
                                   Value where = Value::object(),
                                   std::vector<std::string> fields = {});
// Every custody link of the child (child_id equal as text), filtered by the
// table service.
std::vector<Value> child_links_for_write(std::string_view corp_id, std::string_view child_id);

// ---- Tokens -------------------------------------------------------------------------

// True when one of `tokens` equals `token`, each compared in constant time;
// looks at every one of them.
bool holds_token(const std::vector<std::string>& tokens, std::string_view token) noexcept;

// ---- Stored fields --------------------------------------------------------------------

// The member, or null when absent or the row is no map.
const Value* field_of(const Value& row, std::string_view field);
// The text form of the field; "" when absent or empty (null, "", 0, false).
std::string text_of(const Value& row, std::string_view field);
// The field's truth; absent counts as false.
bool flag_of(const Value& row, std::string_view field);
// The field's value, or null when absent.
Value value_of(const Value& row, std::string_view field);

// A stored amount as a whole number: integers as they are, floats cut
// toward zero, booleans 0 / 1, text of an optionally signed digit run (white
// space around allowed); absent, null or empty text counts 0.
// Throws: WrongType "invalid_record" for anything else.
std::int64_t whole_number(const Value* value);

// Sorts newest first by (created_at read leniently, the id as text), both
// descending; stable. The id is text_of the id field, else of `fallback_field`
// when one is named.
void sort_newest_first(std::vector<Value>& rows, std::string_view id_field,
                       std::string_view fallback_field = {});

// ---- The household projection ---------------------------------------------------

// Not thread-safe while being built; const use is thread-safe. The member
// tables grouped once by household key and by payer guardian, so that
// projecting many households costs one pass over each table
// (project_household of households.h for each household).
class HouseholdProjector {
 public:
  HouseholdProjector(const std::vector<Value>& guardians, const std::vector<Value>& members,
                     const std::vector<Value>& invoices);
  // Throws: WrongType "invalid_record" for an unreadable balance of a member.
  Value project(const Value& row) const;

 private:
  struct Owed {
    std::int64_t cents = 0;
    bool unreadable = false;
  };
  using Groups = std::unordered_map<std::string, std::set<std::string>>;

  Groups guardians_of_;
  Groups children_of_;
  std::unordered_map<std::string, Owed> owed_by_;
};

// ---- Views --------------------------------------------------------------------------

// The guardian view for an already normalised role; `access_key` goes in
// between phone and created_at when not empty.
// Throws: decrypt_pii's codes (a sealed field missing: "invalid_ciphertext").
Value guardian_view(std::string_view corp_id, const Value& row, std::string_view role,
                    std::string_view access_key = {});

// The custody view of a stored link.
Value custody_view(const Value& row);

// The pass view at the canonical time `now`.
// Throws: WrongType "invalid_record" for a missing field that the view copies
// as it is; the parse errors of is_expired other than InvalidValue.
Value pass_view(const Value& row, std::string_view now);

// The stored child record, or null, read consistently; no visibility or
// erasure test.
Value find_child(std::string_view corp_id, std::string_view child_id);

}  // namespace tby::households::detail
