#include "platform/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "platform/errors/errors.h"
#include "platform/text/encoding.h"

namespace tby::platform::crypto {
namespace {

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fetched once, and one context per thread set up with its digest: building
// either per call costs more than the MAC of a short text.
EVP_MAC_CTX* thread_hmac_ctx() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local MacCtx ctx;
  if (!ctx && mac != nullptr) {
    MacCtx fresh(EVP_MAC_CTX_new(mac));
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end()};
    if (fresh && EVP_MAC_CTX_set_params(fresh.get(), params) == 1) ctx = std::move(fresh);
  }
  return ctx.get();
}

// Fetched once: EVP_sha256() makes EVP_Digest look the digest up again on
// every call, which cost more than hashing a request body.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// The 32 bytes of the digest into `out`.
void sha256_into(std::string_view data, unsigned char* out) {
  // One context per thread, initialised again for each digest: EVP_Digest
  // would allocate and free one every call.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned int n = 0;
  const EVP_MD* md = sha256_md();
  if (md == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &n) != 1 || n != 32) {
    throw RuntimeFailure("digest_failed");
  }
}

}  // namespace

std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  sha256_into(data, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[32];
  sha256_into(data, digest);
  return text::encode_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  EVP_MAC_CTX* ctx = thread_hmac_ctx();
  // The context keeps the pads of the last key; a run of MACs under one key
  // (a server checking signatures) reuses them instead of hashing the key
  // again.
  thread_local std::string last_key;
  thread_local bool keyed = false;
  std::string out(32, '\0');
  std::size_t len = 0;
  // A null key pointer with length 0 keeps the previous key: give it a byte.
  static const unsigned char kNoKey = 0;
  const bool same_key = keyed && constant_time_equal(key, last_key);
  const unsigned char* key_bytes = same_key ? nullptr : key.empty() ? &kNoKey : u8(key);
  const std::size_t key_size = same_key ? 0 : key.size();
  if (!same_key) keyed = false;
  if (ctx == nullptr || EVP_MAC_init(ctx, key_bytes, key_size, nullptr) != 1 ||
      EVP_MAC_update(ctx, u8(data), data.size()) != 1 ||
      EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) != 1 ||
      len != out.size()) {
    throw RuntimeFailure("hmac_failed");
  }
  if (!same_key) {
    last_key.assign(key);
    keyed = true;
  }
  return out;
}

}  // namespace tby::platform::crypto
