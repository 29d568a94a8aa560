// Digests, checksums and base64 of S3 requests.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

#include "nimbrel/ops/s3_common.h"

namespace nimbrel::s3 {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// zlib is not linked and both polynomials are needed, so a small table each.
std::array<uint32_t, 256> crc_table(uint32_t poly) {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (poly ^ (c >> 1)) : (c >> 1);
    t[i] = c;
  }
  return t;
}

uint32_t crc_with(const std::array<uint32_t, 256>& t, std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = t[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  return s;
}

}  // namespace

std::string md5_bytes(std::string_view data) { return digest(EVP_md5(), data); }
std::string sha1_bytes(std::string_view data) { return digest(EVP_sha1(), data); }
std::string sha256_bytes(std::string_view data) { return digest(EVP_sha256(), data); }
uint32_t crc32(std::string_view data) {
  static const auto table = crc_table(0xEDB88320u);
  return crc_with(table, data);
}
uint32_t crc32c(std::string_view data) {
  static const auto table = crc_table(0x82F63B78u);
  return crc_with(table, data);
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '+' ||
              c == '/' || (c == '=' && i + 2 >= text.size());
    if (!ok) return std::nullopt;
  }
  if (text.empty()) return std::string();
  if (text[text.size() - 2] == '=' && text.back() != '=') return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

bool check_integrity(const HttpRequest& http) {
  bool any = false;
  if (auto md5 = http.header("Content-MD5")) {
    any = true;
    auto raw = base64_decode(*md5);
    if (!raw || raw->size() != 16) {
      throw ApiError(400, "InvalidDigest", "The Content-MD5 you specified was not valid.");
    }
    if (*raw != md5_bytes(http.body)) {
      throw ApiError(400, "BadDigest",
                     "The Content-MD5 you specified did not match what we received.");
    }
  }
  struct Algorithm {
    std::string_view header, name;
    std::string (*compute)(std::string_view);
  };
  static const Algorithm kAlgorithms[] = {
      {"x-amz-checksum-crc32", "CRC32", [](std::string_view d) { return be32(crc32(d)); }},
      {"x-amz-checksum-crc32c", "CRC32C", [](std::string_view d) { return be32(crc32c(d)); }},
      {"x-amz-checksum-sha1", "SHA1", sha1_bytes},
      {"x-amz-checksum-sha256", "SHA256", sha256_bytes},
  };
  for (const auto& alg : kAlgorithms) {
    auto value = http.header(alg.header);
    if (!value) continue;
    any = true;
    auto raw = base64_decode(*value);
    std::string expected = alg.compute(http.body);
    if (!raw || raw->size() != expected.size()) {
      throw invalid_request(
          fmt::format("Value for {} header is invalid.", alg.header));
    }
    if (*raw != expected) {
      throw ApiError(400, "BadDigest",
                     fmt::format("The {} you specified did not match the calculated checksum.",
                                 alg.name));
    }
  }
  return any;
}

std::string checksum_header(const HttpRequest& http) {
  for (std::string_view name : {"x-amz-checksum-crc32", "x-amz-checksum-crc32c",
                                "x-amz-checksum-sha1", "x-amz-checksum-sha256"}) {
    if (auto v = http.header(name)) return fmt::format("{}:{}", name, *v);
  }
  return {};
}

}  // namespace nimbrel::s3
