#include "app/cloudhold/cloudhold_crypto.h"

#include "app/cloudhold/cloudhold_internal.h"
#include "app/rowshape/rowshape.h"

namespace tby::cloudhold {

namespace detail {

sealcraft::SecretsFn secrets_factory() {
  return [] { return secrets(); };
}

sealcraft::KeyRingPtr ring() { return sealcraft::ensure_keyring(secrets_factory(), kms_or_none()); }

}  // namespace detail

std::string encrypt_pii(std::string_view plaintext, std::string_view aad) {
  return sealcraft::encrypt_value(plaintext, *detail::ring(), aad);
}

std::string decrypt_pii(std::string_view ciphertext, std::string_view aad) {
  return sealcraft::decrypt_with_keyring(ciphertext, detail::secrets_factory(), kms_or_none(), aad);
}

std::string rotate_encryption_key() {
  return sealcraft::rotate_keyring(detail::secrets_factory(), kms_or_none())->current_version();
}

std::string hmac_hex(std::string_view message) {
  return sealcraft::hmac_digest(message, *detail::ring());
}

std::string hmac_token(std::string_view corp_id, std::string_view domain,
                       std::string_view value) {
  return sealcraft::hmac_token(corp_id, domain, value, *detail::ring());
}

std::string receipt_bytes(const Value& payload) {
  if (payload.is_binary()) {
    const auto& bytes = payload.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  return rowshape::sorted_json(payload, rowshape::JsonLayout::kCompact);
}

sealcraft::ReceiptSignature sign_receipt(const Value& payload) {
  const std::string raw = receipt_bytes(payload);
  sealcraft::KmsFn kms_fn = kms_or_none();
  return sealcraft::kms_sign(kms_fn, raw, *detail::ring());
}

}  // namespace tby::cloudhold
