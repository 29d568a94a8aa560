// Language-like helpers over Value: truthiness, kind names, the text form of
// a value and the shortest round-trip text of a floating number.
//
// Thread-safe: every function is pure.
//
// Text form (text_form), by kind:
//   text     the text itself
//   integer  decimal digits, "-" in front when negative
//   float    float_text: "3.0", "0.1", "1e+16", "1e-05", "nan", "inf", "-inf"
//   boolean  "True" / "False";   null  "None"
//   bytes    b'...' (as a quoted item below, with \xhh for bytes outside
//            U+0020..U+007E)
//   list     "[" items' quoted forms joined by ", " "]"
//   map      "{" quoted key ": " quoted value, joined by ", ", in stored order "}"
// Inside a list or map a text is quoted: between single quotes, or double
// quotes when it holds a single quote and no double quote; a backslash goes
// before a backslash and before the enclosing quote; \n \r \t for those
// controls; other non-printable characters as \xhh (below U+0100), \uhhhh
// (below U+10000) or \Uhhhhhhhh; printable non-ASCII characters stay as they
// are. Non-printable: the Unicode categories Cc, Cf, Cs, Co, Cn, Zl, Zp and
// Zs except U+0020. An invalid UTF-8 byte in a quoted text is written \xhh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace tby {

// False for null, false, 0, 0.0 (either sign), the empty text, an empty list
// or map, empty bytes and a discarded value; true otherwise (NaN is true).
bool truthy(const Value& value) noexcept;

// The kind of a value: "null", "boolean", "integer", "float", "text",
// "bytes", "list", "map" or "discarded". The view is static.
std::string_view kind_name(const Value& value) noexcept;

// True when both values have the same kind and the same content, recursively:
// 40 and 40.0 differ, 0.0 and -0.0 differ, NaN equals NaN, maps must hold
// the same keys in the same order. Signed and unsigned integers of equal value
// are the same (the value type's choice between them is not a kind).
bool identical(const Value& a, const Value& b) noexcept;

// The shortest decimal text that reads back as exactly `v` (the nearest such
// text when several have that length). With d1..dn the digits and E the
// decimal exponent: positional when -4 <= E <= 15, with at least one digit on
// each side of the point ("100.0", "0.0001", "1000000000000000.0"); otherwise
// d1["." d2..dn] "e" sign and at least two exponent digits ("1e+16", "1e-05",
// "1.5e-07"). Negative zero is "-0.0"; NaN "nan", infinities "inf", "-inf".
std::string float_text(double v);

// The text form of the table above. Throws: std::bad_alloc only.
std::string text_form(const Value& value);

// The integer a stored number stands for: an integer as it is, a finite
// float cut toward zero, a boolean 0 or 1, a text of 1 to 18 ASCII digits by
// its value; nullopt for anything else (null, other text, lists, maps) and
// for a value outside the 64-bit signed range.
std::optional<std::int64_t> stored_integer(const Value& value) noexcept;

}  // namespace tby
