// Checksums of S3 requests.
#include <fmt/format.h>

#include <array>

#include "nimbrel/ops/s3_common.h"

namespace nimbrel::s3 {
namespace {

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

uint32_t crc32(std::string_view data) {
  static const auto table = crc_table(0xEDB88320u);
  return crc_with(table, data);
}
uint32_t crc32c(std::string_view data) {
  static const auto table = crc_table(0x82F63B78u);
  return crc_with(table, data);
}

bool check_integrity(const HttpRequest& http) {
  bool any = false;
  if (auto md5 = http.header("Content-MD5")) {
    any = true;
    auto raw = decode_base64(*md5);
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
      {"x-amz-checksum-sha256", "SHA256", sha256},
  };
  for (const auto& alg : kAlgorithms) {
    auto value = http.header(alg.header);
    if (!value) continue;
    any = true;
    auto raw = decode_base64(*value);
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
