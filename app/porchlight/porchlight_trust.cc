#include "app/porchlight/porchlight_trust.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/porchlight/porchlight_errors.h"
#include "platform/text/text.h"

namespace tby::porchlight {
namespace {

// An address as 16 bytes, IPv4 in its IPv6-mapped form so that both
// spellings of one peer compare equal.
using Address = std::array<unsigned char, 16>;

std::optional<Address> parse_address(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  Address out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool is_loopback(const Address& a) {
  static constexpr Address kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == kLoopback6) return true;
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF && a[12] == 127;
}

// Loopback by address: 127.0.0.0/8 and ::1 (no other spelling).
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  std::optional<Address> address = parse_address(host);
  return address && is_loopback(*address);
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// The host of a Host value, lower-cased, brackets and port removed; nullopt
// for a malformed one.
std::optional<std::string> host_of(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    in6_addr v6{};
    if (host.empty() || inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) {
      return std::nullopt;
    }
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!is_name_char(c)) return std::nullopt;
    }
  }
  if (port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return platform::text::lower(host);
}

// ALLOWED_HOSTS as lower-cased names.
std::vector<std::string> allowed_hosts() {
  std::vector<std::string> out;
  const char* list = std::getenv("ALLOWED_HOSTS");
  std::string_view rest = list == nullptr ? "" : list;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = platform::text::strip(rest.substr(0, comma));
    if (item.ends_with('.')) item.remove_suffix(1);
    if (!item.empty()) out.push_back(platform::text::lower(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

void check_host(const std::vector<httpd::Header>& headers, bool bearer, std::string_view peer) {
  std::optional<Address> peer_address = parse_address(peer);
  const bool loopback_rule = !bearer && peer_address && is_loopback(*peer_address);
  const std::vector<std::string> allowed = allowed_hosts();
  if (!loopback_rule && allowed.empty()) return;
  const httpd::Header* host_header = nullptr;
  for (const httpd::Header& h : headers) {
    if (!platform::text::iequals_ascii(h.name, "host")) continue;
    if (host_header != nullptr) throw HttpError(400, "invalid_host");
    host_header = &h;
  }
  if (host_header == nullptr) throw HttpError(400, "invalid_host");
  std::optional<std::string> host = host_of(host_header->value);
  if (!host) throw HttpError(400, "invalid_host");
  for (const std::string& name : allowed) {
    if (*host == name) return;
  }
  if (loopback_rule && is_loopback_host(*host)) return;
  throw HttpError(400, "invalid_host");
}

bool is_trusted_peer(std::string_view address) {
  std::optional<Address> peer = parse_address(address);
  if (!peer) return false;
  if (is_loopback(*peer)) return true;
  const char* list = std::getenv("TRUSTED_PROXIES");
  if (list == nullptr) return false;
  std::string_view rest = list;
  for (;;) {
    std::size_t comma = rest.find(',');
    std::optional<Address> item = parse_address(platform::text::strip(rest.substr(0, comma)));
    if (item && *item == *peer) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace tby::porchlight
