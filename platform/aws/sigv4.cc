#include "platform/aws/sigv4.h"

#include <algorithm>
#include <unordered_map>

#include "platform/text/encoding.h"
#include "platform/text/text.h"

namespace tby::platform::aws {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends `v` trimmed, every inner run of blanks folded to one space: the
// header-value rule of the canonical request.
void append_folded(std::string& out, std::string_view v) {
  bool started = false;
  size_t i = 0;
  while (i < v.size()) {
    size_t blanks = i;
    while (blanks < v.size() && is_blank(v[blanks])) ++blanks;
    if (blanks == v.size()) return;
    if (started && blanks > i) out.push_back(' ');
    size_t run = blanks;
    while (run < v.size() && !is_blank(v[run])) ++run;
    out.append(v.substr(blanks, run - blanks));
    started = true;
    i = run;
  }
}

// An S3 path is signed as sent; bytes a client should have escaped (a raw
// space, UTF-8) are escaped here so that the signer and the verifier agree
// whichever of them saw the raw form. A '%' is an escape already made.
std::string escape_unescaped(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t pos = 0;
  for (size_t pct = path.find('%'); pct != std::string_view::npos; pct = path.find('%', pos)) {
    out.append(uri_encode(path.substr(pos, pct - pos), /*keep_slash=*/true)).push_back('%');
    pos = pct + 1;
  }
  out.append(uri_encode(path.substr(pos), /*keep_slash=*/true));
  return out;
}

// Resolves "." and ".." and merges repeated slashes (RFC 3986 dot removal);
// a trailing slash stays.
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  bool trailing = false;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    bool last = end == path.size();
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      trailing = last;
    } else if (seg == ".") {
      trailing = last;
    } else if (seg.empty()) {
      trailing = last;
    } else {
      segments.push_back(seg);
      trailing = false;
    }
    pos = end + 1;
  }
  std::string out = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out.push_back('/');
    out.append(segments[i]);
  }
  if (trailing && !segments.empty()) out.push_back('/');
  return out;
}

std::string canonical_uri(std::string_view path, bool normalize) {
  if (path.empty()) return "/";
  if (!normalize) return escape_unescaped(path);
  return uri_encode(normalize_path(path), /*keep_slash=*/true);
}

std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t pos = 0;
  while (pos < query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(pos, end - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
      pairs.emplace_back(uri_encode(text::percent_decode(name)),
                         uri_encode(text::percent_decode(value)));
    }
    pos = end + 1;
  }
  std::stable_sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [n, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out.append(n).push_back('=');
    out.append(v);
  }
  return out;
}

std::string date_of(std::string_view amz_date) { return std::string(amz_date.substr(0, 8)); }

std::string scope_of(std::string_view yyyymmdd, std::string_view region,
                     std::string_view service) {
  std::string s;
  s.append(yyyymmdd).append("/").append(region).append("/").append(service).append("/aws4_request");
  return s;
}

// The fields of `text` between `sep`s, empty ones included, one at a time.
class Fields {
 public:
  Fields(std::string_view text, char sep) : rest_(text), sep_(sep) {}
  bool next(std::string_view& field) {
    if (done_) return false;
    size_t end = rest_.find(sep_);
    field = rest_.substr(0, end);
    if (end == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(end + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  char sep_;
  bool done_ = false;
};

bool is_lower_name(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::vector<std::string> default_signed_headers(const HttpRequest& req) {
  std::vector<std::string> names;
  names.reserve(req.headers.size());
  for (const auto& h : req.headers) names.push_back(ascii_lower(h.first));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string canonical_request(const HttpRequest& req,
                              const std::vector<std::string>& signed_headers,
                              std::string_view payload_hash, bool normalize_path) {
  std::string out;
  size_t values = 0;
  for (const auto& h : req.headers) values += h.first.size() + h.second.size() + 2;
  out.reserve(256 + req.method.size() + 3 * req.path.size() + 3 * req.query.size() + 2 * values);
  out.append(req.method).push_back('\n');
  out.append(canonical_uri(req.path, normalize_path)).push_back('\n');
  out.append(canonical_query(req.query)).push_back('\n');
  for (const auto& name : signed_headers) {
    out.append(name).push_back(':');
    bool first = true;
    for (const auto& [n, v] : req.headers) {
      if (!text::iequals_ascii(n, name)) continue;
      if (!first) out.push_back(',');
      append_folded(out, v);
      first = false;
    }
    out.push_back('\n');
  }
  out.push_back('\n');
  for (size_t i = 0; i < signed_headers.size(); ++i) {
    if (i) out.push_back(';');
    out.append(signed_headers[i]);
  }
  out.push_back('\n');
  out.append(payload_hash);
  return out;
}

std::string string_to_sign(std::string_view amz_date, std::string_view scope,
                           std::string_view canonical_request) {
  std::string out;
  out.append(kAlgorithm).push_back('\n');
  out.append(amz_date).push_back('\n');
  out.append(scope).push_back('\n');
  out.append(sha256_hex(canonical_request));
  return out;
}

std::string signing_key(std::string_view secret, std::string_view yyyymmdd,
                        std::string_view region, std::string_view service) {
  // The key changes once a day per scope; every request of a thread reuses it.
  thread_local std::unordered_map<std::string, std::string> cache;
  thread_local std::string id;  // its room is kept from one call to the next
  id.clear();
  id.append(secret).push_back('\0');
  id.append(yyyymmdd).push_back('\0');
  id.append(region).push_back('\0');
  id.append(service);
  if (auto it = cache.find(id); it != cache.end()) return it->second;
  std::string k = "AWS4";
  k.append(secret);
  k = crypto::hmac_sha256(k, yyyymmdd);
  k = crypto::hmac_sha256(k, region);
  k = crypto::hmac_sha256(k, service);
  k = crypto::hmac_sha256(k, "aws4_request");
  if (cache.size() >= 64) cache.clear();
  cache.emplace(id, k);
  return k;
}

std::string signature_hex(std::string_view signing_key, std::string_view string_to_sign) {
  std::string mac = crypto::hmac_sha256(signing_key, string_to_sign);
  return text::encode_hex(mac);
}

SigningResult sign_request(HttpRequest& req, const Credentials& creds, const SigningInput& in) {
  req.set_header("X-Amz-Date", in.amz_date);
  if (!creds.session_token.empty()) req.set_header("X-Amz-Security-Token", creds.session_token);
  SigningResult r;
  std::string payload;
  if (auto h = req.header("x-amz-content-sha256")) {
    payload = std::string(*h);
  } else {
    payload = sha256_hex(req.body);
    if (in.content_sha256_header) req.set_header("X-Amz-Content-Sha256", payload);
  }
  req.headers.erase(std::remove_if(req.headers.begin(), req.headers.end(),
                                   [](const auto& h) {
                                     return text::iequals_ascii(h.first, "authorization");
                                   }),
                    req.headers.end());
  std::vector<std::string> names = default_signed_headers(req);
  std::string date = date_of(in.amz_date);
  std::string scope = scope_of(date, in.region, in.service);
  r.canonical_request = canonical_request(req, names, payload, in.normalize_path);
  r.string_to_sign = string_to_sign(in.amz_date, scope, r.canonical_request);
  r.signature = signature_hex(signing_key(creds.secret_access_key, date, in.region, in.service),
                              r.string_to_sign);
  std::string auth;
  auth.append(kAlgorithm).append(" Credential=").append(creds.access_key_id).append("/");
  auth.append(scope).append(", SignedHeaders=");
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) auth.push_back(';');
    auth.append(names[i]);
  }
  auth.append(", Signature=").append(r.signature);
  req.headers.emplace_back("Authorization", std::move(auth));
  return r;
}

std::optional<AuthorizationParts> parse_authorization(std::string_view header) {
  header = trim(header);
  if (header.substr(0, kAlgorithm.size()) != kAlgorithm) return std::nullopt;
  std::string_view rest = header.substr(kAlgorithm.size());
  if (rest.empty() || !is_blank(rest.front())) return std::nullopt;
  AuthorizationParts parts;
  bool have_cred = false, have_headers = false, have_sig = false;
  // Walked field by field rather than split into vectors: every signed
  // request passes here.
  Fields items(trim(rest), ',');
  for (std::string_view item; items.next(item);) {
    item = trim(item);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "Credential" && !have_cred) {
      std::string_view c[5];
      size_t n = 0;
      Fields scope(value, '/');
      for (std::string_view field; scope.next(field); ++n) {
        if (n == 5) return std::nullopt;
        c[n] = field;
      }
      if (n != 5 || c[4] != "aws4_request") return std::nullopt;
      if (c[0].empty() || c[1].size() != 8 || c[2].empty() || c[3].empty()) return std::nullopt;
      parts.access_key_id = c[0];
      parts.date = c[1];
      parts.region = c[2];
      parts.service = c[3];
      have_cred = true;
    } else if (key == "SignedHeaders" && !have_headers) {
      parts.signed_headers.reserve(static_cast<size_t>(std::count(value.begin(), value.end(), ';')) + 1);
      Fields names(value, ';');
      for (std::string_view h; names.next(h);) {
        if (h.empty() || !is_lower_name(h)) return std::nullopt;
        parts.signed_headers.emplace_back(h);
      }
      have_headers = true;
    } else if (key == "Signature" && !have_sig) {
      if (value.size() != 64 || !is_lower_hex(value)) return std::nullopt;
      parts.signature = value;
      have_sig = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_cred || !have_headers || !have_sig) return std::nullopt;
  return parts;
}

VerifyResult verify_request(const HttpRequest& req, const SecretLookup& secret_for) {
  auto auth = req.header("authorization");
  if (!auth) return VerifyResult::kMissing;
  auto parts = parse_authorization(*auth);
  if (!parts) return VerifyResult::kMalformed;
  return verify_request(req, *parts, secret_for);
}

VerifyResult verify_request(const HttpRequest& req, const AuthorizationParts& parts,
                            const SecretLookup& secret_for) {
  auto amz_date = req.header("x-amz-date");
  if (!amz_date || amz_date->size() != 16 || amz_date->substr(0, 8) != parts.date) {
    return VerifyResult::kMalformed;
  }
  std::optional<std::string> secret = secret_for(parts.access_key_id);
  if (!secret) return VerifyResult::kUnknownKey;

  std::string payload;
  if (auto h = req.header("x-amz-content-sha256")) {
    payload = std::string(*h);
    // A declared hash must be the body's unless the client opted out of one.
    bool opted_out = payload == "UNSIGNED-PAYLOAD" || payload.rfind("STREAMING-", 0) == 0;
    if (!opted_out && payload != sha256_hex(req.body)) return VerifyResult::kMismatch;
  } else {
    payload = sha256_hex(req.body);
  }
  std::string creq = canonical_request(req, parts.signed_headers, payload,
                                       /*normalize_path=*/parts.service != "s3");
  std::string scope = scope_of(parts.date, parts.region, parts.service);
  std::string sts = string_to_sign(*amz_date, scope, creq);
  std::string expected =
      signature_hex(signing_key(*secret, parts.date, parts.region, parts.service), sts);
  if (!crypto::constant_time_equal(expected, parts.signature)) return VerifyResult::kMismatch;
  return VerifyResult::kOk;
}

}  // namespace tby::platform::aws
