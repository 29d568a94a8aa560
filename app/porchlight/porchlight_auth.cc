#include "app/porchlight/porchlight_auth.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "app/porchlight/porchlight_errors.h"
#include "app/porchlight/porchlight_handler.h"
#include "app/porchlight/porchlight_trust.h"
#include "app/tenants/tenants.h"
#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/text/encoding.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::porchlight {
namespace {

namespace text = platform::text;

HttpError unauthorized() { return HttpError(401, "unauthorized"); }

bool all_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Reads one segment as a JSON value; any failure is a token defect.
Value segment_json(std::string_view segment) {
  std::string bytes;
  try {
    bytes = b64u_decode(segment);
  } catch (const AppError&) {
    throw unauthorized();
  }
  if (!text::is_valid_utf8(bytes)) throw unauthorized();
  try {
    return platform::json::parse(bytes);
  } catch (...) {
    // The reader's failures (malformed text, depth, numbers) all mean the
    // same to a client: the token is not acceptable.
    throw unauthorized();
  }
}

double as_double(const Value& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return v.get<double>();
}

std::string claim_text(const Value& payload, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto it = payload.find(name);
    if (it == payload.end() || !truthy(*it)) continue;
    return std::string(text::strip(text_form(*it)));
  }
  return {};
}

bool is_portal_route(int route_no) {
  return route_no >= kFirstPortalRoute && route_no <= kLastPortalRoute;
}

}  // namespace

std::string b64u_decode(std::string_view segment) {
  // Tokens may leave the unused low bits of the last character set.
  if (segment.empty()) throw InvalidValue("invalid_base64");
  return text::decode_base64_or_throw(segment, "invalid_base64",
                                      {.alphabet = text::Base64Alphabet::kUrlSafe,
                                       .padded = false,
                                       .ignore_unused_bits = true});
}

bool valid_num_claim(const Value& value) noexcept {
  if (value.is_boolean()) return false;
  if (value.is_number_integer()) return true;  // signed and unsigned
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  return false;
}

DecodedJwt decode_jwt_token(std::string_view auth_header) {
  DecodedJwt out;
  out.secret = env_text("JWT_SECRET");
  constexpr std::string_view kPrefix = "bearer ";
  if (out.secret.empty() || auth_header.size() < kPrefix.size() ||
      !text::iequals_ascii(auth_header.substr(0, kPrefix.size()), kPrefix)) {
    throw unauthorized();
  }
  std::string_view token = text::strip(auth_header.substr(kPrefix.size()));
  if (token.empty() || text::iequals_ascii(token, "null") ||
      text::iequals_ascii(token, "undefined") || !all_ascii(token)) {
    throw unauthorized();
  }
  std::size_t first = token.find('.');
  std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    throw unauthorized();
  }
  out.segments = {std::string(token.substr(0, first)),
                  std::string(token.substr(first + 1, second - first - 1)),
                  std::string(token.substr(second + 1))};
  out.header = segment_json(out.segments[0]);
  out.payload = segment_json(out.segments[1]);
  try {
    out.signature = b64u_decode(out.segments[2]);
  } catch (const AppError&) {
    throw unauthorized();
  }
  if (!out.header.is_object() || !out.payload.is_object()) throw unauthorized();
  auto alg = out.header.find("alg");
  if (alg == out.header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    throw unauthorized();
  }
  return out;
}

std::pair<std::string, std::string> verify_jwt(std::string_view auth_header, double now) {
  DecodedJwt jwt = decode_jwt_token(auth_header);
  const std::string signing_input = jwt.segments[0] + "." + jwt.segments[1];
  std::string mac;
  try {
    mac = platform::crypto::hmac_sha256(jwt.secret, signing_input);
  } catch (const RuntimeFailure&) {
    throw unauthorized();
  }
  if (!constant_time_equal(mac, jwt.signature)) throw unauthorized();
  auto exp = jwt.payload.find("exp");
  if (exp == jwt.payload.end() || !valid_num_claim(*exp) || !(as_double(*exp) > now)) {
    throw unauthorized();
  }
  auto nbf = jwt.payload.find("nbf");
  if (nbf != jwt.payload.end() && (!valid_num_claim(*nbf) || as_double(*nbf) > now)) {
    throw unauthorized();
  }
  return {claim_text(jwt.payload, {"corp", "corp_id", "tenant"}),
          claim_text(jwt.payload, {"role", "user_role"})};
}

std::pair<std::string, std::string> verify_jwt(std::string_view auth_header) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return verify_jwt(auth_header, std::chrono::duration<double>(since_epoch).count());
}

bool bearer_mode() {
  const std::string mode = env_text("AUTH_MODE");
  return text::lower(text::strip(mode)) == "jwt";
}

std::pair<std::string, std::string> resolve_auth(int route_no,
                                                 const std::vector<httpd::Header>& headers,
                                                 bool trusted_peer) {
  if (bearer_mode()) {
    const httpd::Header* auth = httpd::find_header(headers, "Authorization");
    auto [corp, role] = verify_jwt(auth ? std::string_view(auth->value) : std::string_view());
    std::string corp_id = tenants::check_corp(corp);
    if (is_portal_route(route_no)) return {corp_id, role.empty() ? "portal" : role};
    return {corp_id, tenants::check_role(route_no, role)};
  }
  // The headers are whatever the client wrote; only a peer we trust to have
  // set them (a local proxy) may speak for a corp this way. A portal request
  // from anywhere only names the corp whose guardian key it then has to
  // prove: the portal serves nothing before that key verifies.
  const bool portal = is_portal_route(route_no);
  if (!trusted_peer && !portal) throw unauthorized();
  const httpd::Header* corp = httpd::find_header(headers, "X-Corp-Id");
  std::string corp_id =
      tenants::check_corp(corp ? TextArg(corp->value) : TextArg());
  if (portal) return {corp_id, "portal"};
  const httpd::Header* role = httpd::find_header(headers, "X-Role");
  if (role == nullptr) role = httpd::find_header(headers, "X-User-Role");
  return {corp_id, tenants::check_role(route_no, role ? TextArg(role->value)
                                                      : TextArg())};
}

std::pair<std::string, std::string> SpaHandler::resolve_auth_context(int route_no) {
  static const std::vector<httpd::Header> kNoHeaders;
  return resolve_auth(route_no, headers() ? *headers() : kNoHeaders, is_trusted_peer(peer().host));
}

}  // namespace tby::porchlight
