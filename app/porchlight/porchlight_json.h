// The front end's JSON: the strict reader of request bodies (and of token
// segments), and the writer of replies.
//
// Thread-safe: pure functions.
//
// Reader (parse_json_text):
//   - the text must be well-formed UTF-8; a byte-order mark is refused;
//   - exactly one value, with only space, tab, LF and CR around it;
//   - the tokens NaN, Infinity and -Infinity are read as floats; a number
//     literal beyond the range of a double reads as an infinity of its sign
//     (one too small for a double reads as zero); the finite-number check of
//     the validation module refuses these later;
//   - an integer literal (no fraction, no exponent) is kept exact: int64, or
//     uint64 above the int64 range; an integer beyond 64 bits is held as the
//     nearest double (an infinity beyond the double range);
//   - an object that repeats a key keeps the key where it first appeared,
//     with the value given last;
//   - raw control characters (U+0000..U+001F) inside strings are refused;
//     a \u escape of a lone surrogate is refused (it has no UTF-8 form);
//   - arrays and objects nest at most kMaxJsonDepth levels; the reader keeps
//     its own stack, so no input reaches the machine stack's limit.
//
// Writer (encode_reply_json): ASCII only, ", " between items and ": " after
// keys, no line breaks; keys in the order the value holds them; characters
// outside U+0020..U+007E as \u escapes of four lower-case hex digits (a
// surrogate pair beyond U+FFFF), with \" \\ \b \f \n \r \t for those; "/"
// not escaped; integers with all their digits; floats in their shortest
// round-trip form keeping ".0" on integral values (1.0, 1e+16, 1e-05); a
// text holding ill-formed UTF-8 gets U+FFFD for each ill-formed run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::porchlight {

inline constexpr int kMaxJsonDepth = 512;

// A text the reader refuses. Code "invalid_json"; reason() says what was
// wrong and offset() the byte where it was noticed.
class JsonSyntaxError : public InvalidValue {
 public:
  JsonSyntaxError(std::string reason, std::size_t offset);
  const std::string& reason() const noexcept { return reason_; }
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::string reason_;
  std::size_t offset_;
};

// The reply value holds a NaN or an infinity. Code "non_finite_number".
class NonFiniteNumber : public InvalidValue {
 public:
  NonFiniteNumber() : InvalidValue("non_finite_number") {}
};

// The reply value holds something with no JSON form (bytes, a discarded
// value). Code "unencodable_value".
class UnencodableValue : public WrongType {
 public:
  UnencodableValue() : WrongType("unencodable_value") {}
};

// The value of one JSON text (see the top of this file). Any kind of value
// is returned; callers that need an object check it.
// Throws: JsonSyntaxError for every refused text (the empty text included).
Value parse_json_text(std::string_view text);

// The reply text of `value` (see the top of this file).
// Throws: NonFiniteNumber for a NaN or an infinity at any depth;
// UnencodableValue for bytes or a discarded value at any depth.
std::string encode_reply_json(const Value& value);

}  // namespace tby::porchlight
