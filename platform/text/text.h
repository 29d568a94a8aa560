// Text helpers over UTF-8: the system's whitespace set, strip and blank tests,
// UTF-8 decoding, JSON string escapes, code-point length and full Unicode
// case mapping (ICU).
//
// Thread-safe: every function is pure.
//
// Whitespace is exactly these 29 code points: U+0009..U+000D, U+001C..U+001F,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. U+200B (zero width space) is not whitespace.
//
// Invalid UTF-8: decoding consumes one "maximal subpart" per error (the
// longest prefix of a well-formed sequence, at least one byte), as the Unicode
// standard recommends, and reports it as U+FFFD. Such bytes are never
// whitespace, count as one code point each subpart, and are kept byte for byte
// by strip; the case mappings replace each subpart with U+FFFD. Encoded
// surrogates (ED A0..BF ..) and overlong forms are invalid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tby::platform::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// True for the 29 whitespace code points listed above.
bool is_space(char32_t cp) noexcept;

// One decoded step of a UTF-8 text.
struct Utf8Step {
  char32_t cp;   // the code point, or kReplacementChar when !valid
  size_t length; // bytes consumed, at least 1 (0 only at the end of the text)
  bool valid;    // false for a maximal subpart of an ill-formed sequence
};

// Decodes the code point starting at byte `pos`. At or past the end returns
// {kReplacementChar, 0, false}.
Utf8Step decode_utf8_at(std::string_view text, size_t pos) noexcept;

// True when the whole text is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view text) noexcept;

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF is
// appended as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// What one JSON string escape held, as decode_json_escape reads it.
enum class JsonEscape {
  kDecoded,   // appended
  kUnknown,   // a letter JSON has no escape for
  kShortHex,  // fewer than four characters after "\u"
  kBadHex,    // a character among the four that is no hex digit
  kLoneLow,   // a low surrogate with no high one before it
  kLoneHigh,  // a high surrogate not followed by "\u" and a low one
};

// Decodes the escape whose letter `at` points to (just past its backslash;
// requires at < end), a surrogate pair taken together, appends what it
// stands for to `out` as UTF-8 and moves `at` past it. On a fault `at` stops
// just past the character found wrong (the letter, the bad digit, the fourth
// digit of a lone half), or just past the "u" when fewer than four
// characters follow it.
JsonEscape decode_json_escape(const char*& at, const char* end, std::string& out);

// Number of code points; each maximal subpart of invalid bytes counts as one.
size_t code_point_length(std::string_view text) noexcept;

// The text without leading and/or trailing whitespace. The views point into
// `text` and stay valid as long as it does.
std::string_view strip(std::string_view text) noexcept;
std::string_view lstrip(std::string_view text) noexcept;
std::string_view rstrip(std::string_view text) noexcept;

// True when the text is empty or holds only whitespace.
bool is_blank(std::string_view text) noexcept;

// True when the text holds a whitespace code point; invalid bytes are not
// whitespace.
bool contains_space(std::string_view text) noexcept;

// The text with each maximal subpart of invalid UTF-8 replaced by U+FFFD;
// well-formed text comes back unchanged. Throws: std::bad_alloc only.
std::string repair_utf8(std::string_view text);

// ASCII letters and digits (A-Z, a-z, 0-9).
constexpr bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Byte-wise equality where ASCII letters match either case; every other
// byte (non-ASCII included) matches only itself.
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// True when `needle` occurs in `hay` under the comparison of iequals_ascii;
// the empty needle occurs in every text.
bool icontains_ascii(std::string_view hay, std::string_view needle) noexcept;

// Full Unicode lower-case mapping, locale independent (root locale): "ß"
// stays "ß", "İ" (U+0130) becomes "i̇" (U+0069 U+0307), a final capital sigma
// becomes "ς". Throws: std::bad_alloc only.
std::string lower(std::string_view text);

// Full Unicode case folding, for caseless comparison: "ß" becomes "ss".
// Throws: std::bad_alloc only.
std::string casefold(std::string_view text);

}  // namespace tby::platform::text
