#include "nimbrel/core/bytes.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace nimbrel {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  if (pad == 0 || text.size() % 4 != 0) return tby::platform::text::decode_base64(text);
  // Clear the bits the last character carries beyond the final byte, which
  // the strict decoder would refuse.
  const size_t last = text.size() - pad - 1;
  const size_t value = kAlphabet.find(text[last]);
  if (value == std::string_view::npos) return std::nullopt;
  std::string canonical(text);
  canonical[last] = kAlphabet[value & (pad == 2 ? 0x30 : 0x3C)];
  return tby::platform::text::decode_base64(canonical);
}

std::string md5_bytes(std::string_view data) { return digest(EVP_md5(), data); }
std::string sha1_bytes(std::string_view data) { return digest(EVP_sha1(), data); }
std::string sha256_bytes(std::string_view data) { return digest(EVP_sha256(), data); }

}  // namespace nimbrel
