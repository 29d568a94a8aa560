// Small cryptographic helpers shared by the platform and the domain modules:
// the one SHA-256 and HMAC-SHA256 of the tree, and a constant-time compare.
//
// Thread-safe: pure functions (HMAC keeps one OpenSSL context per thread).
#pragma once

#include <string>
#include <string_view>

namespace tby::platform::crypto {

// True when `a` and `b` have the same length and the same bytes. For equal
// lengths the time taken does not depend on where, or whether, the bytes
// differ, so a secret held by the caller (a PIN token, a pass-code token, a
// key or a signature) leaks nothing through it; the length itself is not
// secret. Never throws.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// The 32-byte SHA-256 digest of `data`.
// Throws: RuntimeFailure "digest_failed" when OpenSSL fails.
std::string sha256(std::string_view data);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
// Throws: as sha256.
std::string sha256_hex(std::string_view data);

// The 32-byte HMAC-SHA256 of `data` under `key` (any length, empty included).
// Throws: RuntimeFailure "hmac_failed" when OpenSSL fails.
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace tby::platform::crypto
