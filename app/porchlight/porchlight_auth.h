// Authentication of API requests: bearer tokens and trusted headers.
//
// Bearer token (AUTH_MODE "jwt", trimmed, any letter case): the
// Authorization value "bearer " (letter case free) + header "." payload "."
// signature, each segment strict unpadded base64url (A-Z a-z 0-9 - _, never
// empty, length % 4 != 1, unused low bits of the last character ignored).
// header: a JSON object whose "alg" is the text "HS256"; payload: a JSON
// object of claims; signature: HMAC-SHA256 under the UTF-8 bytes of
// JWT_SECRET (untrimmed) of the ASCII text segment1 "." segment2.
// Claims: exp (required numeric, later than now), nbf (when present, even
// null, numeric and not later than now), the corp in the first set claim of
// corp, corp_id, tenant, the role in the first set claim of role, user_role.
// A set claim is present and not null, false, 0, "", [] or {}; its value is
// taken as its text form (text itself, integers in decimal, other values in
// the language-like text form of platform/value) and trimmed.
//
// Trusted-header mode (every other AUTH_MODE): X-Corp-Id, and X-Role (else
// X-User-Role when X-Role is absent), honoured only from a trusted peer; on
// the portal routes X-Corp-Id is taken from any peer (the role is "portal",
// and the portal itself demands the guardian's access key).
//
// Error codes: HttpError 401 "unauthorized" for every token defect and for
// trusted headers from an untrusted peer; PermissionDenied "missing_corp",
// "missing_role", "invalid_role", "insufficient_role" of the tenancy checks;
// InvalidValue "invalid_base64" (b64u_decode).
//
// Thread-safe: no state; the environment is read at every call.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/httpd/httpd.h"
#include "platform/value/value.h"

namespace tby::porchlight {

inline constexpr int kFirstPortalRoute = 124;
inline constexpr int kLastPortalRoute = 128;

// The bytes of one strict unpadded base64url segment (see the top).
// Throws: InvalidValue "invalid_base64" for an empty segment, a character
// outside the alphabet (padding, "+", "/", whitespace, non-ASCII), or a
// length that leaves 1 when divided by 4.
std::string b64u_decode(std::string_view segment);

// True for a JSON integer (any 64-bit value) or a finite float; false for
// booleans, non-finite floats and every other kind.
bool valid_num_claim(const Value& value) noexcept;

using platform::crypto::constant_time_equal;

// Not thread-safe (a plain value): the parts of a bearer token before its
// signature and claims are checked.
struct DecodedJwt {
  std::string secret;                 // JWT_SECRET as set
  std::array<std::string, 3> segments;
  Value header;                       // a JSON object with "alg" "HS256"
  Value payload;                      // a JSON object
  std::string signature;              // the decoded signature bytes
};

// Reads the Authorization value `auth_header` into its parts (the steps up
// to the signature check). A JSON nested beyond the reader's depth limit, a
// non-UTF-8 segment or a malformed one fails like every other defect.
// Throws: HttpError 401 "unauthorized" when JWT_SECRET is unset or empty,
// the value lacks the "bearer " prefix, the token is empty, "null" or
// "undefined" (any case) or holds non-ASCII, it has other than three
// segments, a segment does not decode, or header / payload are not objects
// or the header's alg is not exactly "HS256".
DecodedJwt decode_jwt_token(std::string_view auth_header);

// The (corp, role) a bearer token names, each trimmed and empty when no
// claim is set; `now` is the current time in seconds since the epoch.
// Throws: HttpError 401 "unauthorized" for the errors of decode_jwt_token,
// a wrong signature, exp absent, not numeric or not later than now, nbf
// present and not numeric or later than now.
std::pair<std::string, std::string> verify_jwt(std::string_view auth_header, double now);
// As above at the wall-clock time.
std::pair<std::string, std::string> verify_jwt(std::string_view auth_header);

// True when AUTH_MODE, trimmed and lower-cased, is "jwt".
bool bearer_mode();

// The (corp_id, role) of a request to route `route_no` with `headers`
// (looked up by name without letter case, first occurrence) from a peer
// that `trusted_peer` says is trusted or not. On the portal routes (124 to
// 128) no role check is made: the role is "portal" (bearer mode: the
// token's role when it names one).
// Throws: HttpError 401 "unauthorized" (token defects; trusted-header mode
// from an untrusted peer, off the portal routes), then check_corp's "missing_corp", then
// check_role's "missing_role", "invalid_role", "insufficient_role".
std::pair<std::string, std::string> resolve_auth(int route_no,
                                                 const std::vector<httpd::Header>& headers,
                                                 bool trusted_peer);

}  // namespace tby::porchlight
