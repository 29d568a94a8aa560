#include "app/porchlight/porchlight_request.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "app/porchlight/porchlight_errors.h"
#include "platform/text/text.h"

namespace tby::porchlight {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_line_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool value_is_logged(std::string_view raw_name) {
  const std::string name = percent_decode(raw_name, true);
  for (std::string_view kept : kLoggedQueryValues) {
    if (name == kept) return true;
  }
  return false;
}

// One word of a request line with its query values masked.
void append_loggable_word(std::string& out, std::string_view word) {
  std::size_t cut = word.find_first_of("?#");
  out.append(word.substr(0, cut));
  if (cut == std::string_view::npos || word[cut] == '#') return;
  std::string_view query = word.substr(cut + 1);
  query = query.substr(0, query.find('#'));
  out.push_back('?');
  for (;;) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos || value_is_logged(piece.substr(0, eq))) {
      out.append(piece);
    } else {
      out.append(piece.substr(0, eq)).append("=***");
    }
    if (amp == std::string_view::npos) return;
    out.push_back('&');
    query.remove_prefix(amp + 1);
  }
}

// RFC 8187 attr-char.
bool is_attr_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

RequestTarget split_target(std::string_view target) {
  std::string_view rest = target;
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_alpha(rest[0])) {
    bool scheme = true;
    for (char c : rest.substr(0, colon)) {
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
        scheme = false;
        break;
      }
    }
    if (scheme) rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    std::size_t end = rest.find_first_of("/?#", 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  RequestTarget out;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::size_t last_slash = rest.rfind('/');
  std::size_t semi = rest.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
  if (semi != std::string_view::npos) rest = rest.substr(0, semi);
  out.path = std::string(rest);
  return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  std::string run;  // bytes awaiting UTF-8 decoding
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      run.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      out.append(platform::text::repair_utf8(run));
      run.clear();
      platform::text::append_utf8(out, static_cast<unsigned char>(c));
    } else {
      run.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
  }
  out.append(platform::text::repair_utf8(run));
  return out;
}

QueryMap parse_query(std::string_view query) {
  QueryMap out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string name = percent_decode(piece.substr(0, eq), true);
      std::string value =
          eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1), true);
      out[name].push_back(std::move(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string normalize_path(std::string_view raw_path) {
  std::string raw(raw_path);
  if (raw.starts_with("//")) {
    std::size_t first = raw.find_first_not_of('/');
    raw = "/" + (first == std::string::npos ? std::string() : raw.substr(first));
  }
  std::string decoded = percent_decode(raw, false);
  if (decoded.find('\0') != std::string::npos) throw HttpError(400, "invalid_request");
  if (decoded.find('\\') != std::string::npos || platform::text::icontains_ascii(raw, "%5c") ||
      platform::text::icontains_ascii(raw, "%2f")) {
    throw HttpError(404, "not_found");
  }
  std::vector<std::string_view> kept;
  std::string_view rest = decoded;
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "..") throw HttpError(404, "not_found");
    if (!segment.empty() && segment != ".") kept.push_back(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::string_view segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  if (out.empty()) return decoded.starts_with('/') ? "/" : "/.";
  return out;
}

void check_transfer_encoding(std::span<const std::string_view> values) {
  if (values.empty()) return;
  if (values.size() > 1) throw HttpError(400, "unsupported_transfer_encoding");
  std::string_view rest = values.front();
  for (;;) {
    std::size_t comma = rest.find(',');
    if (!platform::text::iequals_ascii(platform::text::strip(rest.substr(0, comma)), "identity")) {
      throw HttpError(400, "unsupported_transfer_encoding");
    }
    if (comma == std::string_view::npos) return;
    rest.remove_prefix(comma + 1);
  }
}

bool force_https_enabled() {
  const char* raw = std::getenv("FORCE_HTTPS");
  return raw != nullptr && platform::text::lower(platform::text::strip(raw)) == "true";
}

bool is_upload_request(std::string_view method, std::string_view norm_path) {
  if (method != "PUT" && method != "POST") return false;
  if (!norm_path.starts_with("/api/documents/")) return false;
  return norm_path.ends_with("/content") || norm_path.ends_with("/bytes");
}

std::string loggable_request_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t start = i;
    if (is_line_space(line[i])) {
      while (i < line.size() && is_line_space(line[i])) ++i;
      out.append(line.substr(start, i - start));
      continue;
    }
    while (i < line.size() && !is_line_space(line[i])) ++i;
    append_loggable_word(out, line.substr(start, i - start));
  }
  return out;
}

std::string content_disposition(std::string_view file_name) {
  if (file_name.empty()) return "attachment";
  const std::string name = platform::text::repair_utf8(file_name);
  std::string fallback;
  std::string encoded;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool continuation = (c & 0xC0) == 0x80;
    const bool control = c < 0x20 || c == 0x7F;
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '/') {
      fallback.push_back(static_cast<char>(c));
    } else if (!continuation) {
      fallback.push_back('_');
    }
    if (control) continue;
    if (is_attr_char(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  std::string out = fmt::format("attachment; filename=\"{}\"", fallback);
  if (fallback != name) out += fmt::format("; filename*=UTF-8''{}", encoded);
  return out;
}

}  // namespace tby::porchlight
