// Single-value checks with the caller's error code, role masking of records,
// the text scrubber of logs and error bodies, and the finite-number check of
// request bodies.
//
// Thread-safe: every function is pure, except that install_log_scrubbing sets
// (and filter_log_line reads) one process-wide atomic flag.
//
// Every check returns the accepted value, which the caller uses from then on,
// and refuses with InvalidValue carrying exactly the code it was given. A
// null Value stands for an absent one (a body key that is missing).
//
// Role masking (mask_pii_row), the same for every table:
//   - the roles owner, director, lead_teacher, teacher and nurse see the row
//     as it was built;
//   - viewer, and any other role name (fail closed), gets the contact details
//     and medical notes masked: the value of a field named email, phone,
//     phone_number, address, street_address or medical_notes, or ending in
//     "_email", "_phone", "_address" or "_medical_notes", becomes kMaskedValue
//     when it is not empty (null, "", 0, false, [] and {} stay as they are),
//     at any depth of nested maps and lists;
//   - masking never adds, drops or reorders keys, and never touches ids (a
//     name ending in "_id", "sk", "corp_id"), whatever their name.
//
// Scrubbed text (scrub), in this order:
//   1. the credential after "Bearer " or "Basic " (any letter case; a run of
//      8 or more characters that are not all lower-case letters) becomes
//      "***"; so does the value of a "key=value" or "key: value" pair (the
//      key optionally quoted, the value optionally quoted) whose key names a
//      secret (is_secret_key of validation.h); an access key "key-" + 24
//      lower-case hex digits becomes "key-***"; the local part of an e-mail
//      address becomes "***" ("***@example.org");
//   2. ill-formed UTF-8 becomes U+FFFD; control characters (U+0000..U+001F,
//      U+007F..U+009F, U+2028, U+2029) become \n, \r, \t or \xhh / \uhhhh,
//      so a scrubbed text is always one line;
//   3. past kMaxScrubbedBytes the text is cut at a character boundary and
//      kTruncatedMark appended.
//
// Error codes (InvalidValue unless noted): the caller's code for every check;
// "invalid_json_number" (validate_json_finite); WrongType "not_a_map"
// (mask_pii_row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace tby::validation {

// A full-match test of a whole text (no trailing newline tolerated), such as
// [](std::string_view s) { return lanechart::is_entity_id(s, "STF"); }.
using TextPattern = std::function<bool(std::string_view)>;

struct TextOptions {
  bool required = false;               // refuse absent, null and the empty text
  bool one_word = false;               // refuse any whitespace character anywhere
  std::optional<std::size_t> min_len = std::nullopt;  // code points, inclusive
  std::optional<std::size_t> max_len = std::nullopt;  // code points, inclusive
  TextPattern pattern = nullptr;       // empty: no pattern
};

// The text, unchanged (never trimmed). Absent or null gives "" unless
// `required`; the empty text without `required` passes every other check
// and comes back empty. For a non-empty text: `one_word` refuses any of the
// system's whitespace characters; lengths count code points; `pattern` must
// accept the whole text.
// Throws: InvalidValue `code` for a value that is neither text nor null, an
// empty or absent value with `required`, or a failed option.
std::string require_text(const Value& value, std::string_view code, const TextOptions& opts = {});

// The text when it is exactly one of `allowed` (case-sensitive).
// Throws: InvalidValue `code` for a value that is not text or not a member.
std::string require_enum(const Value& value, std::span<const std::string_view> allowed,
                         std::string_view code);
std::string require_enum(const Value& value, std::initializer_list<std::string_view> allowed,
                         std::string_view code);

// The integer, when `value` is a JSON integer within lo..hi (both inclusive,
// each optional). Text is refused: query readers convert digit texts first.
// Throws: InvalidValue `code` for a boolean, a float (40.0 included), text,
// any other kind, an unsigned value beyond the 64-bit signed range, or a
// value outside the bounds.
std::int64_t require_strict_int(const Value& value, std::string_view code,
                                std::optional<std::int64_t> lo = std::nullopt,
                                std::optional<std::int64_t> hi = std::nullopt);

// The boolean. Throws: InvalidValue `code` for anything but true or false.
bool require_strict_bool(const Value& value, std::string_view code);

// The text, unchanged, when it holds something other than whitespace.
// Throws: InvalidValue `code` for a value that is not text, or blank text.
std::string require_non_empty_id(const Value& value, std::string_view code);

// What is put in place of a masked value.
inline constexpr std::string_view kMaskedValue = "***";

// True when `field` is masked for a role that does not see personal details
// (see the top of this file).
bool is_pii_field(std::string_view field);

// True when `role` sees rows unmasked: owner, director, lead_teacher,
// teacher, nurse (exact names).
bool sees_unmasked(std::string_view role);

// The copy of `row` to send to `role` (see the top of this file); `table`
// names the record's table and does not change the rules today.
// Throws: WrongType "not_a_map" when `row` is not a map.
Value mask_pii_row(std::string_view table, const Value& row, std::string_view role);
// The same, moving `row` into the result when `role` sees it unmasked.
Value mask_pii_row(std::string_view table, Value&& row, std::string_view role);

// Cap of a scrubbed text, before the mark.
inline constexpr std::size_t kMaxScrubbedBytes = 4096;
inline constexpr std::string_view kTruncatedMark = "...[truncated]";

// The text made safe for logs and error bodies (see the top of this file).
// Throws: std::bad_alloc only.
std::string scrub(std::string_view text);

// Returns normally when every float in `value`, at any depth, is finite.
// Throws: InvalidValue "invalid_json_number" for a NaN or an infinity.
void validate_json_finite(const Value& value);

// Makes every service logger scrub its lines from now on: the loggers pass
// each line through filter_log_line. Idempotent; returns true. Throws nothing.
bool install_log_scrubbing();

// True once install_log_scrubbing ran in this process.
bool log_scrubbing_installed() noexcept;

// What a service logger writes for `line`: scrub(line) once scrubbing is
// installed, otherwise the line unchanged. Throws: std::bad_alloc only.
std::string filter_log_line(std::string_view line);

}  // namespace tby::validation
