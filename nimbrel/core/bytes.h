// Digests and text encodings of bytes, shared by every simulated service.
// Thread-safe: pure functions.
//
// Base64 is the standard alphabet with padding (platform/text's encoder).
// Decoding follows platform/text's strict rules (no blanks, padding only at
// the end and of the right length) with one leniency that most decoders
// (OpenSSL's, python's) share: the unused low bits of the last character are
// ignored, so "QR==" reads as "A".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"
#include "platform/text/encoding.h"

namespace nimbrel {

using tby::platform::text::encode_base64;
// Lower-case hex, two digits per byte.
using tby::platform::text::encode_hex;
// The 32-byte SHA-256 digest.
using tby::platform::crypto::sha256;

// The bytes of `text`, or nullopt when it is not base64 as described above.
// The empty text decodes to no bytes.
inline std::optional<std::string> decode_base64(std::string_view text) {
  return tby::platform::text::decode_base64(text, {.ignore_unused_bits = true});
}

// Digests of `data`, as raw bytes. Throws std::runtime_error if OpenSSL fails.
std::string md5_bytes(std::string_view data);
std::string sha1_bytes(std::string_view data);

}  // namespace nimbrel
