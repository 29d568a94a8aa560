#include "app/porchlight/porchlight_trust.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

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

}  // namespace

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
