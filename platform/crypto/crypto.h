// Small cryptographic helpers shared by the platform and the domain modules.
//
// Thread-safe: pure functions.
#pragma once

#include <string_view>

namespace tby::platform::crypto {

// True when `a` and `b` have the same length and the same bytes. For equal
// lengths the time taken does not depend on where, or whether, the bytes
// differ, so a secret held by the caller (a PIN token, a pass-code token, a
// key or a signature) leaks nothing through it; the length itself is not
// secret. Never throws.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace tby::platform::crypto
