// Sealed fields, keyed tokens and secret hashes.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <stdexcept>

#include "app/sealcraft/sealcraft.h"
#include "app/sealcraft/sealcraft_internal.h"

namespace tby::sealcraft {
namespace {

constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kScryptLen = 64;
constexpr uint64_t kScryptN = 16384, kScryptR = 8, kScryptP = 1;
// 128 * r * N bytes of working memory plus OpenSSL's block buffers; the
// default limit (32 MiB) is close enough that we state our own.
constexpr uint64_t kScryptMaxMem = 64ull * 1024 * 1024;

// Fetched once: implicit fetching on every init costs more than the sealing.
const EVP_CIPHER* gcm_cipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Per-thread contexts, set up once with their algorithm: building one per call
// costs more than sealing a short field. Each call replaces the key state;
// the contexts are wiped and freed when the thread ends.
EVP_CIPHER_CTX* thread_cipher_ctx(bool encrypt) {
  thread_local CipherCtx enc_ctx, dec_ctx;
  CipherCtx& ctx = encrypt ? enc_ctx : dec_ctx;
  if (!ctx) {
    CipherCtx fresh(EVP_CIPHER_CTX_new());
    int ok = !fresh ? 0
             : encrypt ? EVP_EncryptInit_ex2(fresh.get(), gcm_cipher(), nullptr, nullptr, nullptr)
                       : EVP_DecryptInit_ex2(fresh.get(), gcm_cipher(), nullptr, nullptr, nullptr);
    if (ok == 1) ctx = std::move(fresh);
  }
  return ctx.get();
}

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

[[noreturn]] void fail_open(const char* why) {
  throw InvalidValue("decryption_failed", std::make_exception_ptr(std::runtime_error(why)));
}

std::string scrypt(std::string_view secret, std::string_view salt) {
  std::string out(kScryptLen, '\0');
  if (EVP_PBE_scrypt(secret.data(), secret.size(), u8(salt), salt.size(), kScryptN, kScryptR,
                     kScryptP, kScryptMaxMem, u8(out), out.size()) != 1) {
    throw RuntimeFailure("scrypt_failed");
  }
  return out;
}

}  // namespace

namespace detail {

// Straight from the kernel: getrandom is the OS source the formats call for,
// and for a 12-byte nonce it is several times cheaper than OpenSSL's DRBG.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    ssize_t got = getrandom(out.data() + filled, n - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (n - filled <= INT_MAX && RAND_bytes(u8(out) + filled, static_cast<int>(n - filled)) == 1) {
      filled = n;
    } else {
      throw RuntimeFailure("random_unavailable");
    }
  }
  return out;
}

}  // namespace detail

std::string encrypt_value(std::string_view plaintext, const KeyRing& ring, std::string_view aad) {
  // Bytes that are not UTF-8 are not text and could not be stored as JSON.
  if (plaintext.size() > INT_MAX / 2 || aad.size() > INT_MAX || !detail::is_utf8(plaintext)) {
    throw InvalidValue("invalid_plaintext");
  }
  const std::string& key = ring.current_key();
  std::string blob = detail::random_bytes(kNonceLen);
  blob.resize(kNonceLen + plaintext.size() + kTagLen);
  unsigned char* nonce = u8(blob);
  unsigned char* body = nonce + kNonceLen;

  EVP_CIPHER_CTX* ctx = thread_cipher_ctx(true);
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex2(ctx, nullptr, u8(key), nonce, nullptr) == 1;
  if (ok && !aad.empty()) {
    ok = EVP_EncryptUpdate(ctx, nullptr, &len, u8(aad), static_cast<int>(aad.size())) == 1;
  }
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx, body, &len, u8(plaintext),
                           static_cast<int>(plaintext.size())) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, body + plaintext.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen,
                           body + plaintext.size()) == 1;
  if (!ok) throw RuntimeFailure("encryption_failed");

  std::string out;
  out.reserve(kCipherPrefix.size() + ring.current_version().size() + 1 + blob.size() * 4 / 3 + 4);
  out.append(kCipherPrefix).append(ring.current_version()).append(1, ':');
  out.append(platform::text::encode_base64(blob));
  return out;
}

std::string sealed_key_version(std::string_view ciphertext) {
  if (!ciphertext.starts_with(kCipherPrefix)) return {};
  std::string_view rest = ciphertext.substr(kCipherPrefix.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(rest.substr(0, colon));
}

std::string decrypt_value(std::string_view ciphertext, const KeyRing& ring, std::string_view aad) {
  if (!ciphertext.starts_with(kCipherPrefix)) throw InvalidValue("invalid_ciphertext");
  std::string_view rest = ciphertext.substr(kCipherPrefix.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) throw InvalidValue("invalid_ciphertext");
  std::string_view label = rest.substr(0, colon);
  std::string_view payload = rest.substr(colon + 1);

  auto key_it = ring.keys().find(label);
  if (key_it == ring.keys().end()) throw InvalidValue("unknown_key_version");
  const std::string& key = key_it->second;

  std::optional<std::string> blob = platform::text::decode_base64(payload);
  if (!blob || blob->size() < kNonceLen + kTagLen) throw InvalidValue("invalid_ciphertext");
  if (aad.size() > INT_MAX || blob->size() > INT_MAX) throw InvalidValue("invalid_ciphertext");
  if (key.size() != kKeyLen) fail_open("key is not 32 bytes");

  const unsigned char* nonce = u8(*blob);
  const unsigned char* body = nonce + kNonceLen;
  std::size_t body_len = blob->size() - kNonceLen - kTagLen;
  std::string tag = blob->substr(kNonceLen + body_len);
  std::string plain(body_len, '\0');

  EVP_CIPHER_CTX* ctx = thread_cipher_ctx(false);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx, nullptr, u8(key), nonce, nullptr) != 1) {
    fail_open("cipher setup failed");
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) {
    fail_open("associated data refused");
  }
  if (body_len > 0 &&
      EVP_DecryptUpdate(ctx, u8(plain), &len, body, static_cast<int>(body_len)) != 1) {
    fail_open("ciphertext refused");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, u8(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx, u8(plain) + body_len, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    fail_open("authentication tag does not verify");
  }
  if (!detail::is_utf8(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    fail_open("opened bytes are not UTF-8");
  }
  return plain;
}

std::string hmac_digest(std::string_view message, const KeyRing& ring) {
  auto v1 = ring.keys().find(std::string_view("v1"));
  const std::string& key =
      (v1 != ring.keys().end() && !v1->second.empty()) ? v1->second : ring.current_key();
  return platform::text::encode_hex(platform::crypto::hmac_sha256(key, message));
}

std::string hmac_token(std::string_view corp_id, std::string_view domain,
                       std::string_view value, const KeyRing& ring) {
  std::string message;
  message.reserve(corp_id.size() + domain.size() + value.size() + 2);
  message.append(corp_id).append(1, '|').append(domain).append(1, '|').append(value);
  return hmac_digest(message, ring);
}

std::string hash_secret(std::string_view secret_text) {
  std::string salt = detail::random_bytes(kSaltLen);
  std::string digest = scrypt(secret_text, salt);
  std::string out = "scrypt$";
  out.append(platform::text::encode_hex(salt)).append(1, '$').append(platform::text::encode_hex(digest));
  return out;
}

bool verify_secret(std::string_view secret_text, std::string_view encoded_hash) {
  auto first = encoded_hash.find('$');
  if (first == std::string_view::npos) return false;
  auto second = encoded_hash.find('$', first + 1);
  if (second == std::string_view::npos) return false;
  if (encoded_hash.find('$', second + 1) != std::string_view::npos) return false;
  if (encoded_hash.substr(0, first) != "scrypt") return false;
  std::string_view salt_hex = encoded_hash.substr(first + 1, second - first - 1);
  std::string_view digest_hex = encoded_hash.substr(second + 1);
  std::optional<std::string> salt = platform::text::decode_hex(salt_hex);
  std::optional<std::string> expected = platform::text::decode_hex(digest_hex);
  if (!salt || !expected) return false;
  std::string actual = scrypt(secret_text, *salt);
  return platform::crypto::constant_time_equal(*expected, actual);
}

}  // namespace tby::sealcraft
