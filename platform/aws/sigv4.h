// AWS Signature Version 4, header form. Thread-safe: pure functions.
//
// Canonical request (one line each, joined by "\n"):
//   METHOD
//   canonical URI   (path; for every service but S3 normalised: "." and ".."
//                    segments resolved, repeated slashes merged, then the
//                    path as sent URI-encoded once more, '/' kept, so each
//                    segment ends up encoded twice; for S3 used as sent, only
//                    bytes that should have been escaped are escaped)
//   canonical query (name=value pairs, each side percent-decoded then
//                    URI-encoded, a bare name getting "=", sorted by name
//                    then value)
//   canonical headers, one "name:value\n" each (names lower-case and sorted,
//                    values trimmed with inner runs of blanks folded to one
//                    space, repeated names joined by "," in arrival order)
//   signed headers  (the lower-case names joined by ";")
//   payload hash    (hex SHA-256 of the body, or the x-amz-content-sha256 value)
// String to sign: "AWS4-HMAC-SHA256\n" amz_date "\n" scope "\n" hex(SHA-256(canonical request)),
// scope = yyyymmdd "/" region "/" service "/aws4_request".
// Signature: hex HMAC chain "AWS4"+secret -> date -> region -> service -> "aws4_request" -> string to sign.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aws/http.h"
#include "platform/crypto/crypto.h"

namespace tby::platform::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty: none
};

struct SigningInput {
  std::string region;
  std::string service;       // the credential scope's service ("dynamodb", "s3", ...)
  std::string amz_date;      // "20150830T123600Z"
  bool normalize_path = true;   // false for S3
  bool content_sha256_header = false;  // S3: send x-amz-content-sha256
};

using platform::crypto::sha256_hex;

// Lower-case names of the headers to sign: every header of the request
// (host and x-amz-* included), sorted, duplicates once.
std::vector<std::string> default_signed_headers(const HttpRequest& req);

// The canonical request above, for exactly `signed_headers` (lower-case,
// sorted; a name the request lacks gives "name:"). An empty path counts as "/".
std::string canonical_request(const HttpRequest& req,
                              const std::vector<std::string>& signed_headers,
                              std::string_view payload_hash, bool normalize_path);
// `scope` is "yyyymmdd/region/service/aws4_request".
std::string string_to_sign(std::string_view amz_date, std::string_view scope,
                           std::string_view canonical_request);
// The derived key (raw bytes); cached per thread, so repeating it is cheap.
std::string signing_key(std::string_view secret, std::string_view yyyymmdd,
                        std::string_view region, std::string_view service);
// Lower-case hex HMAC of the string to sign under the derived key.
std::string signature_hex(std::string_view signing_key, std::string_view string_to_sign);

// The intermediate texts of one signing, for tests and diagnostics.
struct SigningResult {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;  // lower-case hex
};

// Adds X-Amz-Date, X-Amz-Security-Token (when a session token is set),
// x-amz-content-sha256 (when asked and not already present) and Authorization
// to `req`, replacing earlier ones, so a retried request can be signed again.
// Every header of `req` is signed. An x-amz-content-sha256 header already on
// the request is used as the payload hash ("UNSIGNED-PAYLOAD" included).
// REQUIRES: req carries a Host header.
SigningResult sign_request(HttpRequest& req, const Credentials& creds, const SigningInput& in);

// The parts of an "AWS4-HMAC-SHA256 Credential=AK/date/region/service/aws4_request,
// SignedHeaders=a;b, Signature=hex" header. nullopt when it is not of that shape.
struct AuthorizationParts {
  std::string access_key_id;
  std::string date;      // yyyymmdd
  std::string region;
  std::string service;
  std::vector<std::string> signed_headers;
  std::string signature;
};
std::optional<AuthorizationParts> parse_authorization(std::string_view header);

// Outcome of checking a received request's signature.
enum class VerifyResult { kOk, kMissing, kMalformed, kUnknownKey, kMismatch };

// Recomputes the signature of a received request (path and query as on the
// request line) with the secret that `secret_for` returns for its access key
// (nullopt: unknown key) and compares it in constant time. The path is
// normalised unless the scope's service is "s3"; only the headers named in
// SignedHeaders are used; the payload hash is x-amz-content-sha256 when sent
// (which must then match the body unless it is "UNSIGNED-PAYLOAD" or
// "STREAMING-..."), else the body's SHA-256.
// kMissing: no Authorization header. kMalformed: not of the shape above, or
// X-Amz-Date absent or of another day than the scope. kUnknownKey: the lookup
// returned nullopt. kMismatch: wrong signature or payload hash.
// No clock-skew check: that is the caller's policy.
using SecretLookup = std::function<std::optional<std::string>(std::string_view access_key_id)>;
VerifyResult verify_request(const HttpRequest& req, const SecretLookup& secret_for);
// The same for a request whose Authorization header the caller has already
// parsed into `parts` (so never kMissing).
VerifyResult verify_request(const HttpRequest& req, const AuthorizationParts& parts,
                            const SecretLookup& secret_for);

}  // namespace tby::platform::aws
