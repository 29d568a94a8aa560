#include "nimbrel/core/bytes.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace nimbrel {
namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::string md5_bytes(std::string_view data) { return digest(EVP_md5(), data); }
std::string sha1_bytes(std::string_view data) { return digest(EVP_sha1(), data); }

}  // namespace nimbrel
