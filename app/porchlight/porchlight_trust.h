// Which peers may speak for the client through forwarding headers
// (X-Forwarded-Proto) and the trusted identity headers (X-Corp-Id, X-Role).
//
// Thread-safe: pure; TRUSTED_PROXIES is read at every call.
//
// Trusted: every loopback address (127.0.0.0/8, ::1, and 127.x mapped into
// IPv6 as ::ffff:127.x.x.x), and each address listed in TRUSTED_PROXIES
// (comma-separated, each trimmed; empty items ignored). Addresses compare by
// their numeric value, so "::0:1" matches "::1"; an item that is not a
// numeric IPv4 or IPv6 address (a host name, a range) matches nothing.
#pragma once

#include <string_view>

namespace tby::porchlight {

// True when `address` (numeric, as the listener reports it) is trusted.
// An empty or non-numeric address is not. Never throws.
bool is_trusted_peer(std::string_view address);

}  // namespace tby::porchlight
