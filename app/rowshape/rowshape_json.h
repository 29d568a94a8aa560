// The sorted JSON text form of hashed, signed and published texts (audit
// details, domain event messages, receipt signing input). The same value
// gives the same bytes on every run.
//
// Thread-safe: pure function.
//
// Format: platform/json's writer with the keys of every map, at every depth,
// in ascending code-point order (a prefix first); lists keep their order.
// Layouts: spaced, members joined by ", " and keys followed by ": ";
// compact, "," and ":". No other whitespace, no line breaks. Integers as
// decimal digits; floats as float_text ("100.0", "1e+16", "1e-05"), NaN as
// NaN and the infinities as Infinity and -Infinity. Strings escape '"' '\\'
// \b \f \n \r \t, every other character below U+0020 or above U+007E as \u
// with four lower-case hex digits, and a character above U+FFFF as its
// UTF-16 surrogate pair; "/" is not escaped. The whole text is ASCII. The
// escaping is the reply writer's, byte for byte.
//
// Codes: WrongType "unsupported_json_type:bytes" / ":discarded" for values
// JSON has no form for, "invalid_utf8" for text (value or key) that is not
// well-formed UTF-8, "value_too_deep" past kMaxJsonDepth. Map keys are always
// text in Value, so no other key kind can reach the writer.
#pragma once

#include <string>

#include "platform/json/json.h"
#include "platform/value/value.h"

namespace tby::rowshape {

using JsonLayout = platform::json::Layout;

// Nesting deeper than this is refused.
inline constexpr int kMaxJsonDepth = platform::json::kMaxDepth;

// The sorted JSON text of `value` in `layout`.
// Throws: WrongType with the codes above; nothing is returned in part.
std::string sorted_json(const Value& value, JsonLayout layout = JsonLayout::kSpaced);

}  // namespace tby::rowshape
