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
//
// Host rule of API requests (check_host): where a loopback peer is trusted
// for the identity headers (trusted-header mode), a page that a browser on
// the same machine fetched from a foreign name rebound to 127.0.0.1 would
// speak as that peer; its requests carry the foreign name as Host. So, in
// trusted-header mode from a loopback peer, the one Host header must name
// a loopback host ("localhost", a name ending in ".localhost", an address
// of 127.0.0.0/8, "[::1]"), with or without a port, or a name of
// ALLOWED_HOSTS (comma-separated, each trimmed, letter case ignored, empty
// items ignored). In bearer mode and from other trusted peers (proxies)
// only ALLOWED_HOSTS counts, and only when it lists something. A Host is
// host [":" digits], the host being a bracketed IPv6 address or letters,
// digits, ".", "-" and "_"; one trailing "." of a name is ignored.
#pragma once

#include <string_view>
#include <vector>

#include "platform/httpd/httpd.h"

namespace tby::porchlight {

// True when `address` (numeric, as the listener reports it) is trusted.
// An empty or non-numeric address is not. Never throws.
bool is_trusted_peer(std::string_view address);

// Returns normally when the Host of a request from `peer` may be served
// (see the top of this file); `bearer`: the request authenticates by token.
// ALLOWED_HOSTS is read at every call.
// Throws: HttpError 400 "invalid_host" (no Host, two, a malformed one, or
// one the rule does not admit).
void check_host(const std::vector<httpd::Header>& headers, bool bearer, std::string_view peer);

}  // namespace tby::porchlight
