// Byte-to-text encodings: base64 (RFC 4648, standard and URL-safe alphabets),
// hexadecimal and percent-encoding.
//
// Thread-safe: every function is pure.
//
// Base64 decoding is strict: a character outside the alphabet (whitespace
// and line breaks included), padding in the wrong place or of the wrong
// length, a length that no encoding produces, or non-zero unused bits in the
// last character (a non-canonical encoding, such as "QR==" for "A") are
// refused, so that every byte string has exactly one accepted text. The one
// leniency on offer, for peers whose encoders leave them set, ignores the
// unused bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tby::platform::text {

enum class Base64Alphabet {
  kStandard,  // A-Z a-z 0-9 + /
  kUrlSafe,   // A-Z a-z 0-9 - _
};

struct Base64Options {
  Base64Alphabet alphabet = Base64Alphabet::kStandard;
  // Encode: append "=" to a multiple of four characters. Decode: padding is
  // then required; when false, any "=" is refused.
  bool padded = true;
  // Decode: the unused low bits of the last character are not checked, so
  // "QR==" reads as "A".
  bool ignore_unused_bits = false;
};

// The base64 text of `bytes`.
std::string encode_base64(std::string_view bytes, Base64Options options = {});
std::string encode_base64(std::span<const std::uint8_t> bytes, Base64Options options = {});

// The bytes of a canonical base64 text, or nullopt when it is not one.
// The empty text decodes to no bytes.
std::optional<std::string> decode_base64(std::string_view text, Base64Options options = {});

// As decode_base64. Throws: InvalidValue with `code` when the text is refused.
std::string decode_base64_or_throw(std::string_view text, const std::string& code,
                                   Base64Options options = {});

// The value of one hexadecimal digit (either case), or -1 for any other
// character.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-case hexadecimal, two digits per byte.
std::string encode_hex(std::string_view bytes);

// The bytes of an even-length text of hexadecimal digits (either case), or
// nullopt for anything else (odd length, blanks, a "0x" prefix).
std::optional<std::string> decode_hex(std::string_view text);

// As decode_hex. Throws: InvalidValue with `code` when the text is refused.
std::string decode_hex_or_throw(std::string_view text, const std::string& code);

// The bytes of `text` with every "%" and two hex digits (either case)
// replaced by that byte; a "%" without two hex digits after it stays as it
// is. With plus_is_space (form encoding), "+" becomes a space. The result is
// bytes: it need not be UTF-8.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace tby::platform::text
