// The encryption layer of the store: the versioned key ring, sealed fields,
// keyed tokens, secret hashes and receipt signatures.
//
// Sealed field (the text stored in place of a protected value):
//   "enc:v2:" <key version> ":" base64(nonce[12] | AES-256-GCM ciphertext | tag[16])
// standard padded base64; the ciphertext is as long as the UTF-8 value. The
// associated data is the caller's aad text, by convention
// corp "|" entity "|" record id "|" field; empty aad means none.
//
// Keyed token: lower-case hex HMAC-SHA256 of corp "|" purpose "|" value under
// the ring's "v1" key. Secret hash: "scrypt$" hex(salt[16]) "$" hex(scrypt
// N=16384 r=8 p=1, 64 bytes).
//
// Key-ring payload (the string value of the secret "tallowby/pii-key"):
//   {"current_version": "v2", "kms_key_id": "", "keys": {"v1": "<64 hex>", ...}}
// or, when the keys are wrapped by KMS,
//   {"current_version": "v2", "kms_key_id": "<id>", "wrapped_keys": {"v1": "<base64 blob>"}}
// Labels inside a member are in byte order ("v10" before "v2"); ", " and ": "
// separate; everything outside ASCII is a \u escape. A ring in which only some
// versions have wrapped copies (a plain ring rotated once KMS was configured)
// writes both members: "wrapped_keys" with the wrapped versions, then "keys"
// with only the versions that have no wrapped copy.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/errors/errors.h"
#include "platform/value/value.h"

// The factories below only name the clients: a module that seals fields does
// not take the client layer in with this header.
namespace tby::platform::aws {
class Kms;
class SecretsManager;
}  // namespace tby::platform::aws

namespace tby::sealcraft {

// Error codes of this module, all InvalidValue unless noted:
//   "invalid_plaintext", "invalid_ciphertext", "unknown_key_version",
//   "decryption_failed", "invalid_keyring_payload", "invalid_keyring_key",
//   "invalid_hex" (a plain key text that is not hexadecimal),
//   "kms_unavailable", "kms_decrypt_failed", "invalid_kms_data_key";
//   RuntimeFailure "kms_sign_failed" (a Sign reply without a usable signature);
//   RuntimeFailure "random_unavailable", "encryption_failed", "hmac_failed",
//   "scrypt_failed" (the OS random source or OpenSSL failing; not input errors);
//   StoreUnavailable "sim_unavailable" (Secrets Manager or KMS unreachable);
//   StoreConflict "conflict" (rotations of other processes kept overwriting ours).

inline constexpr std::string_view SECRET_ID = "tallowby/pii-key";
inline constexpr std::string_view KMS_ALIAS = "alias/tby-pii-key";
inline constexpr std::string_view KMS_SIGN_ALIAS = "alias/tby-mar-custody-sign";
inline constexpr std::string_view kCipherPrefix = "enc:v2:";

// Zero-argument client factories. An empty KmsFn means KMS is not configured.
using SecretsFn = std::function<std::shared_ptr<platform::aws::SecretsManager>()>;
using KmsFn = std::function<std::shared_ptr<platform::aws::Kms>()>;

// Version label -> bytes.
using KeyMap = std::map<std::string, std::string, std::less<>>;

// Thread-safe (immutable): one version set of data keys, shared by all
// threads once built. Key bytes are wiped when the ring dies.
class KeyRing {
 public:
  // Throws: InvalidValue "invalid_keyring_payload" when current_version is
  // empty or not a key of `keys`, "invalid_keyring_key" when a key is not 32
  // bytes.
  KeyRing(std::string current_version, KeyMap keys, std::string kms_key_id = "",
          KeyMap wrapped_keys = {});
  ~KeyRing();
  KeyRing(const KeyRing& other);
  KeyRing& operator=(const KeyRing&) = delete;

  const std::string& current_version() const noexcept { return current_version_; }
  // Plain 32-byte keys of every version; valid while the ring lives.
  const KeyMap& keys() const noexcept { return keys_; }
  const std::string& kms_key_id() const noexcept { return kms_key_id_; }
  // KMS ciphertext blobs of the versions that have one.
  const KeyMap& wrapped_keys() const noexcept { return wrapped_keys_; }
  // The key of current_version(); 32 bytes.
  const std::string& current_key() const noexcept { return *current_key_; }

  // The payload text of the header comment. Plain keys of wrapped versions
  // never appear in it.
  std::string to_payload() const;

 private:
  std::string current_version_;
  KeyMap keys_;
  std::string kms_key_id_;
  KeyMap wrapped_keys_;
  const std::string* current_key_;
};

using KeyRingPtr = std::shared_ptr<const KeyRing>;

// ---- Key ring (service-backed; every call below holds the key-ring lock) ----

// Returns the process's cached ring, loading it from the secret on first use,
// creating the secret with "v1" and "v2" when it does not exist, and rotating
// a stored ring of one version once. Wrapped keys are opened through KMS.
// REQUIRES: secrets_fn is set. Factories are called under the key-ring lock.
// Throws: StoreUnavailable "sim_unavailable"; InvalidValue with the payload,
// key and KMS codes above; a factory's own error unchanged; other service
// errors unchanged. A failure leaves the cache empty.
KeyRingPtr ensure_keyring(const SecretsFn& secrets_fn, const KmsFn& kms_fn);

// Adds one version to the stored ring (re-read from the secret, never the
// cache; versions only this process's cache still holds are kept too), makes
// it current, caches and returns the new ring. A missing secret is created
// first, so the result is then at "v3". Throws: as ensure_keyring, and
// StoreConflict "conflict" when other processes overwrote the new version on
// every attempt.
KeyRingPtr rotate_keyring(const SecretsFn& secrets_fn, const KmsFn& kms_fn);

// Forgets the cached ring; the next ensure_keyring reads the secret again.
void reset_keyring_cache();

// Opens a sealed field with the cached ring; when the field names a version
// the cached ring lacks (another process rotated), reloads the ring once and
// tries again. Throws: the codes of decrypt_value, and those of
// ensure_keyring for the load or the reload.
std::string decrypt_with_keyring(std::string_view ciphertext, const SecretsFn& secrets_fn,
                                 const KmsFn& kms_fn, std::string_view aad = "");

// ---- Sealed fields, tokens and secret hashes (pure; thread-safe) ----

// Seals UTF-8 text under the ring's current version with a fresh nonce.
// Empty text is sealed too (a 40-character payload). Throws: InvalidValue
// "invalid_plaintext" for bytes that are not well-formed UTF-8.
std::string encrypt_value(std::string_view plaintext, const KeyRing& ring,
                          std::string_view aad = "");
// As above for a request value. Throws: InvalidValue "invalid_plaintext"
// when `plaintext` is not a string (null included).
template <class V>
  requires std::is_same_v<V, Value>
std::string encrypt_value(const V& plaintext, const KeyRing& ring, std::string_view aad = "");

// Opens a sealed field. Checks in order: prefix and a second ":"
// ("invalid_ciphertext"), the version label is in the ring
// ("unknown_key_version", before the payload is looked at), the payload is
// strict base64 of at least 28 bytes ("invalid_ciphertext"), the tag verifies
// under that version's key and `aad` and the value is UTF-8
// ("decryption_failed", cause attached).
// Never passes unsealed text through.
std::string decrypt_value(std::string_view ciphertext, const KeyRing& ring,
                          std::string_view aad = "");
// As above; Throws additionally "invalid_ciphertext" when not a string.
template <class V>
  requires std::is_same_v<V, Value>
std::string decrypt_value(const V& ciphertext, const KeyRing& ring, std::string_view aad = "");

// The version label a sealed field names, or empty when the text is not a
// sealed field. Never throws.
std::string sealed_key_version(std::string_view ciphertext);

// Lower-case hex HMAC-SHA256 of `message` under the "v1" key (the current key
// when the ring has no "v1"). Stable across rotations.
std::string hmac_digest(std::string_view message, const KeyRing& ring);
// hmac_digest of corp_id "|" domain "|" value, joined as they are.
std::string hmac_token(std::string_view corp_id, std::string_view domain,
                       std::string_view value, const KeyRing& ring);

// "scrypt$<32 hex salt>$<128 hex digest>" with a fresh salt; 168 characters.
std::string hash_secret(std::string_view secret_text);
// Whether `secret_text` matches `encoded_hash` (empty text stands for null).
// Never throws on malformed hash text: answers false. Hex of either case.
bool verify_secret(std::string_view secret_text, std::string_view encoded_hash);

// ---- Receipt signatures ----

struct ReceiptSignature {
  std::string key_id;
  std::string signing_algorithm;
  std::string signature;
  bool operator==(const ReceiptSignature&) const = default;
};

// The id of the KMS key behind KMS_SIGN_ALIAS, creating an ECC_NIST_P256
// SIGN_VERIFY key and the alias when the alias names none (or names a key of
// another usage: then a new key is made on every call and the alias stays).
// Empty when kms_fn is empty or yields no client (no call made), or when KMS
// gave no id for a new key. Not cached.
// Throws: StoreUnavailable "sim_unavailable"; other KMS errors unchanged.
std::string ensure_signing_key(const KmsFn& kms_fn);

// Signs `payload` (the exact bytes) with the KMS signing key (ECDSA_SHA_256,
// signature in standard base64), or, when kms_fn is empty or yields no
// client, with a local HMAC-SHA256 under the ring's current key
// ("local-hmac", "HMAC_SHA256", 64 hex digits). Throws: StoreUnavailable
// "sim_unavailable"; RuntimeFailure "kms_sign_failed" when the Sign reply
// holds no valid signature; other KMS errors unchanged.
ReceiptSignature kms_sign(const KmsFn& kms_fn, std::string_view payload, const KeyRing& ring);

// ---- template definitions ----

template <class V>
  requires std::is_same_v<V, Value>
std::string encrypt_value(const V& plaintext, const KeyRing& ring, std::string_view aad) {
  if (!plaintext.is_string()) throw InvalidValue("invalid_plaintext");
  return encrypt_value(std::string_view(plaintext.template get_ref<const std::string&>()), ring,
                       aad);
}

template <class V>
  requires std::is_same_v<V, Value>
std::string decrypt_value(const V& ciphertext, const KeyRing& ring, std::string_view aad) {
  if (!ciphertext.is_string()) throw InvalidValue("invalid_ciphertext");
  return decrypt_value(std::string_view(ciphertext.template get_ref<const std::string&>()), ring,
                       aad);
}

}  // namespace tby::sealcraft
