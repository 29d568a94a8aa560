// Receipt signatures: ECDSA P-256 through KMS, or a local HMAC fallback.
#include "app/sealcraft/sealcraft.h"
#include "app/sealcraft/sealcraft_internal.h"

namespace tby::sealcraft {
namespace {

using detail::member_text;
using detail::rethrow_mapped;

bool code_in(const std::exception& e, std::string_view a, std::string_view b) {
  std::string code = detail::error_code_of(e);
  return code == a || code == b;
}

const Value& metadata_of(const Value& reply) {
  static const Value kEmpty = Value::object();
  if (!reply.is_object()) return kEmpty;
  auto it = reply.find("KeyMetadata");
  return (it != reply.end() && it->is_object()) ? *it : kEmpty;
}

std::string signing_key_of(platform::aws::Kms& kms) {
  try {
    try {
      const Value reply = kms.describe_key(Value{{"KeyId", std::string(KMS_SIGN_ALIAS)}});
      const Value& meta = metadata_of(reply);
      auto usage = meta.find("KeyUsage");
      if (!detail::is_absent(meta, "KeyId") && usage != meta.end() && *usage == "SIGN_VERIFY") {
        return member_text(meta, "KeyId");
      }
    } catch (const std::exception& e) {
      if (!code_in(e, "NotFoundException", "ResourceNotFoundException")) rethrow_mapped();
    }
    const Value created = kms.create_key(Value{{"Description", "Tallowby Custody Signing Key"},
                                               {"KeyUsage", "SIGN_VERIFY"},
                                               {"KeySpec", "ECC_NIST_P256"}});
    std::string kid = member_text(metadata_of(created), "KeyId");
    if (!kid.empty()) {
      try {
        kms.create_alias(
            Value{{"AliasName", std::string(KMS_SIGN_ALIAS)}, {"TargetKeyId", kid}});
      } catch (const std::exception& e) {
        if (!code_in(e, "AlreadyExistsException", "ResourceExistsException")) rethrow_mapped();
      }
    }
    return kid;
  } catch (...) {
    rethrow_mapped();
  }
}

}  // namespace

namespace detail {

ReceiptSignature signature_from_reply(const Value& reply, const std::string& signing_key_id) {
  // A reply without a signature must not become a receipt that looks signed.
  std::optional<std::string> signature;
  if (reply.is_object()) {
    auto it = reply.find("Signature");
    if (it != reply.end() && it->is_string()) {
      signature = platform::text::decode_base64(it->get_ref<const std::string&>());
    }
  }
  if (!signature || signature->empty()) throw RuntimeFailure("kms_sign_failed");
  std::string key_id = member_text(reply, "KeyId");
  if (key_id.empty()) key_id = signing_key_id.empty() ? std::string(KMS_SIGN_ALIAS) : signing_key_id;
  std::string algorithm = member_text(reply, "SigningAlgorithm");
  if (algorithm.empty()) algorithm = "ECDSA_SHA_256";
  return ReceiptSignature{std::move(key_id), std::move(algorithm), platform::text::encode_base64(*signature)};
}

}  // namespace detail

std::string ensure_signing_key(const KmsFn& kms_fn) {
  if (!kms_fn) return {};
  auto kms = kms_fn();
  if (!kms) return {};
  return signing_key_of(*kms);
}

ReceiptSignature kms_sign(const KmsFn& kms_fn, std::string_view payload, const KeyRing& ring) {
  std::shared_ptr<platform::aws::Kms> kms = kms_fn ? kms_fn() : nullptr;
  if (!kms) {
    return ReceiptSignature{
        "local-hmac", "HMAC_SHA256",
        platform::text::encode_hex(platform::crypto::hmac_sha256(ring.current_key(), payload))};
  }
  std::string kid = signing_key_of(*kms);
  try {
    const Value reply =
        kms->sign(Value{{"KeyId", kid.empty() ? std::string(KMS_SIGN_ALIAS) : kid},
                        {"Message", platform::text::encode_base64(payload)},
                        {"MessageType", "RAW"},
                        {"SigningAlgorithm", "ECDSA_SHA_256"}});
    return detail::signature_from_reply(reply, kid);
  } catch (...) {
    rethrow_mapped();
  }
}

}  // namespace tby::sealcraft
