// JSON text: the strict reader (request bodies, token segments, JSON held in
// text fields) and the one writer (reply bodies; with sorted keys, the
// hashed, signed and published texts).
//
// Thread-safe: pure functions.
//
// Reader (parse):
//   - the text must be well-formed UTF-8; a byte-order mark is refused;
//   - exactly one value, with only space, tab, LF and CR around it: trailing
//     text is refused;
//   - the tokens NaN, Infinity and -Infinity are read as floats, or refused
//     with the reason "Non-finite JSON constant: " and the token when the
//     options say so; a number literal beyond the range of a double reads as
//     an infinity of its sign (one too small for a double reads as zero);
//   - an integer literal (no fraction, no exponent) is kept exact: int64, or
//     uint64 above the int64 range; an integer beyond 64 bits is held as the
//     nearest double (an infinity beyond the double range);
//   - an object that repeats a key keeps the key where it first appeared,
//     with the value given last;
//   - raw control characters (U+0000..U+001F) inside strings are refused;
//     a \u escape of a lone surrogate is refused (it has no UTF-8 form);
//   - arrays and objects nest at most kMaxDepth levels; the reader keeps its
//     own stack, so no input reaches the machine stack's limit.
//
// Writer (write): ASCII only; keys in the order the value holds them, or
// sorted by code point at every level (a prefix first); members joined by
// ", " and keys followed by ": " (spaced) or "," and ":" (compact); no other
// white space. Strings: \" \\ \b \f \n \r \t, every other character outside
// U+0020..U+007E as \u and four lower-case hex digits, a character above
// U+FFFF as its UTF-16 surrogate pair; "/" not escaped. Integers with all
// their digits; floats in their shortest round-trip form keeping ".0" on
// integral values (1.0, 1e+16, 1e-05). NaN and the infinities are refused,
// or written NaN, Infinity and -Infinity. Ill-formed UTF-8 gets U+FFFD for
// each ill-formed run, or is refused. The writer keeps its own stack too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace tby::platform::json {

inline constexpr int kMaxDepth = 512;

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

// What the reader does with the tokens NaN, Infinity and -Infinity.
enum class NonFiniteTokens {
  kAccept,  // read as floats: request bodies, whose finite check comes later
  kRefuse,  // JsonSyntaxError "Non-finite JSON constant: <token>"
};

struct ReadOptions {
  NonFiniteTokens non_finite = NonFiniteTokens::kAccept;
};

// The value of one JSON text (see the top of this file). Any kind of value
// is returned; callers that need an object check it.
// Throws: JsonSyntaxError for every refused text (the empty text included).
Value parse(std::string_view text, ReadOptions options = {});

// A value to write holds a NaN or an infinity. Code "non_finite_number".
class NonFiniteNumber : public InvalidValue {
 public:
  NonFiniteNumber() : InvalidValue("non_finite_number") {}
};

// A value to write holds something with no JSON form. Code
// "unsupported_json_type:bytes" or "unsupported_json_type:discarded".
class UnencodableValue : public WrongType {
 public:
  explicit UnencodableValue(std::string_view kind)
      : WrongType("unsupported_json_type:" + std::string(kind)) {}
};

enum class KeyOrder { kAsHeld, kSorted };
enum class Layout {
  kSpaced,   // ", " and ": "
  kCompact,  // "," and ":"
};
enum class IllFormedText {
  kReplace,  // U+FFFD for each ill-formed run
  kRefuse,   // WrongType "invalid_utf8"
};

// The defaults are the reply form.
struct WriteOptions {
  KeyOrder keys = KeyOrder::kAsHeld;
  Layout layout = Layout::kSpaced;
  // Write NaN, Infinity and -Infinity instead of refusing them.
  bool non_finite_tokens = false;
  IllFormedText ill_formed = IllFormedText::kReplace;
  // Values nested deeper than this (the top value at depth 0) are refused;
  // 0 sets no bound.
  int max_depth = 0;
};

// The JSON text of `value` (see the top of this file).
// Throws, at the first offending value in writing order: NonFiniteNumber;
// UnencodableValue; WrongType "invalid_utf8" (text or key, kRefuse);
// WrongType "value_too_deep" past max_depth. Nothing is returned in part.
std::string write(const Value& value, const WriteOptions& options = {});

// Appends `text` as a JSON string (quotes included), escaped as above.
// Throws: WrongType "invalid_utf8" for ill-formed text under kRefuse.
void append_string(std::string& out, std::string_view text,
                   IllFormedText ill_formed = IllFormedText::kReplace);

}  // namespace tby::platform::json
