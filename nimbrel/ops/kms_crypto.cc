// KMS cryptographic operations: data keys, Encrypt/Decrypt, Sign/Verify and
// public keys, over OpenSSL 3.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

#include "nimbrel/ops/kms.h"
#include "nimbrel/ops/kms_keys.h"
#include "nimbrel/ops/service_util.h"

namespace nimbrel::kms {

namespace {

constexpr char kBlobVersion = 0x01;
constexpr size_t kKeyIdSize = 36;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kHeaderSize = 1 + kKeyIdSize + kNonceSize;
constexpr size_t kMaxPlaintext = 4096;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Pkey load_private_key(const std::string& der) {
  const unsigned char* p = bytes(der);
  Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (!key) throw std::runtime_error("stored KMS key material does not parse");
  return key;
}

// The encryption context as AAD text: compact JSON, keys sorted.
std::string context_text(const Value& request) {
  const Value* ctx = svc::member(request, "EncryptionContext");
  if (!ctx) return "{}";
  if (!ctx->is_object()) throw validation_error("EncryptionContext must be a map of strings.");
  std::map<std::string, std::string> sorted;
  for (auto it = ctx->begin(); it != ctx->end(); ++it) {
    if (!it.value().is_string()) {
      throw validation_error("EncryptionContext values must be strings.");
    }
    sorted[it.key()] = it.value().get<std::string>();
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : sorted) out[k] = v;
  return out.dump();
}

void require_encrypt_key(const Context& ctx, const KeyRow& key) {
  if (key.key_usage != "ENCRYPT_DECRYPT") {
    throw ApiError(400, "InvalidKeyUsageException",
                   fmt::format("{} key usage is {} which is not valid for this operation.",
                               key_arn(ctx, key.region, key.key_id), key.key_usage));
  }
}

void require_sign_key(const Context& ctx, const KeyRow& key, std::string_view algorithm) {
  if (key.key_usage != "SIGN_VERIFY") {
    throw ApiError(400, "InvalidKeyUsageException",
                   fmt::format("{} key usage is {} which is not valid for signing.",
                               key_arn(ctx, key.region, key.key_id), key.key_usage));
  }
  if (algorithm != "ECDSA_SHA_256") {
    throw ApiError(
        400, "InvalidKeyUsageException",
        fmt::format("Algorithm {} is incompatible with key spec {}.", algorithm, key.key_spec));
  }
}

std::string seal_with_nonce(std::string_view key, std::string_view nonce,
                            std::string_view plaintext, std::string_view aad) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  std::string out(nonce);
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int len = 0;
  if (!c ||
      EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), dst, &len, bytes(plaintext), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(c.get(), dst + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plaintext.size()) != 1) {
    throw std::runtime_error("AES-GCM encryption failed");
  }
  return out;
}

// The blob of kms.h: the nonce is part of the authenticated header.
std::string make_blob(const KeyRow& key, std::string_view plaintext, std::string_view context) {
  std::string header(1, kBlobVersion);
  header += key.key_id;
  std::string nonce = svc::random_bytes(kNonceSize);
  std::string aad = header + nonce + std::string(context);
  return header + seal_with_nonce(key.material, nonce, plaintext, aad);
}

// SHA-256 digest to sign: RAW messages are hashed, DIGEST ones taken as they are.
std::string digest_of(const Value& request) {
  auto message = svc::optional_blob(request, "Message");
  if (!message) {
    throw validation_error(svc::constraint_message("null", "message", "Member must not be null"));
  }
  if (message->empty() || message->size() > kMaxPlaintext) {
    throw validation_error(svc::constraint_message(
        "(message)", "message",
        "Member must have length less than or equal to 4096 and greater than or equal to 1"));
  }
  std::string type = svc::optional_string(request, "MessageType").value_or("RAW");
  if (type == "RAW") return sha256(*message);
  if (type == "DIGEST") {
    if (message->size() != 32) {
      throw validation_error("Digest is invalid length for algorithm ECDSA_SHA_256.");
    }
    return *message;
  }
  throw validation_error(svc::constraint_message(fmt::format("'{}'", type), "messageType",
                                                 "Member must satisfy enum value set: "
                                                 "[RAW, DIGEST, EXTERNAL_MU]"));
}

std::string signing_algorithm(const Value& request) {
  std::string algorithm = svc::required_string(request, "SigningAlgorithm");
  static const std::vector<std::string_view> kAlgorithms = {"RSASSA_PSS_SHA_256",
                                                            "RSASSA_PSS_SHA_384",
                                                            "RSASSA_PSS_SHA_512",
                                                            "RSASSA_PKCS1_V1_5_SHA_256",
                                                            "RSASSA_PKCS1_V1_5_SHA_384",
                                                            "RSASSA_PKCS1_V1_5_SHA_512",
                                                            "ECDSA_SHA_256",
                                                            "ECDSA_SHA_384",
                                                            "ECDSA_SHA_512",
                                                            "SM2DSA",
                                                            "ML_DSA_SHAKE_256"};
  if (std::find(kAlgorithms.begin(), kAlgorithms.end(), algorithm) == kAlgorithms.end()) {
    throw validation_error(svc::constraint_message(
        fmt::format("'{}'", algorithm), "signingAlgorithm", "Member must satisfy enum value set"));
  }
  return algorithm;
}

std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> digest_ctx(EVP_PKEY* key) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!pctx) throw std::runtime_error("EVP_PKEY_CTX_new failed");
  return pctx;
}

Value data_key(Context& ctx, const Call& call, const Value& request, bool with_plaintext) {
  std::string ref = svc::required_string(request, "KeyId");
  auto spec = svc::optional_string(request, "KeySpec");
  auto count = svc::optional_int(request, "NumberOfBytes");
  std::string context = context_text(request);
  if (spec && count) {
    throw validation_error("Please specify either number of bytes or key spec, not both.");
  }
  if (!spec && !count) throw validation_error("Please specify either number of bytes or key spec.");
  size_t size = 0;
  if (spec) {
    if (*spec == "AES_256") {
      size = 32;
    } else if (*spec == "AES_128") {
      size = 16;
    } else {
      throw validation_error(svc::constraint_message(fmt::format("'{}'", *spec), "keySpec",
                                                     "Member must satisfy enum value set: "
                                                     "[AES_256, AES_128]"));
    }
  } else {
    if (*count < 1 || *count > 1024) {
      throw validation_error(svc::constraint_message(std::to_string(*count), "numberOfBytes",
                                                     "Member must have value between 1 and 1024"));
    }
    size = static_cast<size_t>(*count);
  }
  return ctx.store(Store::kKms).transaction([&](Database& db) {
    KeyRow key = resolve_enabled_key(db, ctx, call.region, ref);
    require_encrypt_key(ctx, key);
    std::string plaintext = svc::random_bytes(size);
    Value reply{{"CiphertextBlob", encode_base64(make_blob(key, plaintext, context))}};
    if (with_plaintext) reply["Plaintext"] = encode_base64(plaintext);
    reply["KeyId"] = key_arn(ctx, key.region, key.key_id);
    return reply;
  });
}

}  // namespace

std::string generate_material(std::string_view key_spec) {
  if (key_spec == "SYMMETRIC_DEFAULT") return svc::random_bytes(32);
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key.get(), &der);
  if (len <= 0) throw std::runtime_error("EC key encoding failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string seal(std::string_view key, std::string_view plaintext, std::string_view aad) {
  return seal_with_nonce(key, svc::random_bytes(kNonceSize), plaintext, aad);
}

std::optional<std::string> open(std::string_view key, std::string_view sealed,
                                std::string_view aad) {
  if (sealed.size() < kNonceSize + kTagSize || key.size() != 32) return std::nullopt;
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  std::string out(body.size(), '\0');
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!c ||
      EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.get(), dst, &len, bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), dst + len, &len) != 1) {
    return std::nullopt;
  }
  return out;
}

Value generate_data_key(Context& ctx, const Call& call, const Value& request) {
  return data_key(ctx, call, request, true);
}

Value generate_data_key_without_plaintext(Context& ctx, const Call& call, const Value& request) {
  return data_key(ctx, call, request, false);
}

Value encrypt(Context& ctx, const Call& call, const Value& request) {
  std::string ref = svc::required_string(request, "KeyId");
  auto plaintext = svc::optional_blob(request, "Plaintext");
  std::string context = context_text(request);
  if (!plaintext) {
    throw validation_error(svc::constraint_message("null", "plaintext", "Member must not be null"));
  }
  if (plaintext->empty() || plaintext->size() > kMaxPlaintext) {
    throw validation_error(svc::constraint_message(
        "(plaintext)", "plaintext",
        "Member must have length less than or equal to 4096 and greater than or equal to 1"));
  }
  if (auto alg = svc::optional_string(request, "EncryptionAlgorithm");
      alg && *alg != "SYMMETRIC_DEFAULT") {
    throw ApiError(
        400, "InvalidKeyUsageException",
        fmt::format("Algorithm {} is incompatible with key spec SYMMETRIC_DEFAULT.", *alg));
  }
  return ctx.store(Store::kKms).transaction([&](Database& db) {
    KeyRow key = resolve_enabled_key(db, ctx, call.region, ref);
    require_encrypt_key(ctx, key);
    return Value{{"CiphertextBlob", encode_base64(make_blob(key, *plaintext, context))},
                 {"KeyId", key_arn(ctx, key.region, key.key_id)},
                 {"EncryptionAlgorithm", "SYMMETRIC_DEFAULT"}};
  });
}

Value decrypt(Context& ctx, const Call& call, const Value& request) {
  auto blob = svc::optional_blob(request, "CiphertextBlob");
  auto ref = svc::optional_string(request, "KeyId");
  std::string context = context_text(request);
  if (!blob) {
    throw validation_error(
        svc::constraint_message("null", "ciphertextBlob", "Member must not be null"));
  }
  auto invalid = [] { return ApiError(400, "InvalidCiphertextException", ""); };
  if (blob->size() < kHeaderSize + kTagSize || (*blob)[0] != kBlobVersion) throw invalid();
  std::string key_id = blob->substr(1, kKeyIdSize);
  if (!svc::looks_like_uuid(key_id)) throw invalid();
  return ctx.store(Store::kKms).transaction([&](Database& db) {
    if (ref) {
      KeyRow named = resolve_key(db, ctx, call.region, *ref);
      if (named.key_id != key_id) {
        throw ApiError(400, "IncorrectKeyException",
                       "The key ID in the request does not identify a CMK that can perform "
                       "this operation.");
      }
    }
    auto key = find_key(db, call.region, key_id);
    if (!key || key->key_usage != "ENCRYPT_DECRYPT") throw invalid();
    if (key->key_state != "Enabled") {
      throw ApiError(400, "DisabledException",
                     fmt::format("{} is disabled.", key_arn(ctx, key->region, key->key_id)));
    }
    std::string aad = blob->substr(0, kHeaderSize) + context;
    auto plaintext = open(key->material, std::string_view(*blob).substr(1 + kKeyIdSize), aad);
    if (!plaintext) throw invalid();
    return Value{{"KeyId", key_arn(ctx, key->region, key->key_id)},
                 {"Plaintext", encode_base64(*plaintext)},
                 {"EncryptionAlgorithm", "SYMMETRIC_DEFAULT"}};
  });
}

Value sign(Context& ctx, const Call& call, const Value& request) {
  std::string ref = svc::required_string(request, "KeyId");
  std::string algorithm = signing_algorithm(request);
  std::string digest = digest_of(request);
  return ctx.store(Store::kKms).transaction([&](Database& db) {
    KeyRow key = resolve_enabled_key(db, ctx, call.region, ref);
    require_sign_key(ctx, key, algorithm);
    Pkey pkey = load_private_key(key.material);
    auto pctx = digest_ctx(pkey.get());
    size_t len = 0;
    if (EVP_PKEY_sign_init(pctx.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(pctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(pctx.get(), nullptr, &len, bytes(digest), digest.size()) != 1) {
      throw std::runtime_error("ECDSA signing failed");
    }
    std::string signature(len, '\0');
    if (EVP_PKEY_sign(pctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                      bytes(digest), digest.size()) != 1) {
      throw std::runtime_error("ECDSA signing failed");
    }
    signature.resize(len);
    return Value{{"KeyId", key_arn(ctx, key.region, key.key_id)},
                 {"Signature", encode_base64(signature)},
                 {"SigningAlgorithm", algorithm}};
  });
}

Value verify(Context& ctx, const Call& call, const Value& request) {
  std::string ref = svc::required_string(request, "KeyId");
  std::string algorithm = signing_algorithm(request);
  std::string digest = digest_of(request);
  auto signature = svc::optional_blob(request, "Signature");
  if (!signature || signature->empty()) {
    throw validation_error(svc::constraint_message("null", "signature", "Member must not be null"));
  }
  return ctx.store(Store::kKms).transaction([&](Database& db) {
    KeyRow key = resolve_enabled_key(db, ctx, call.region, ref);
    require_sign_key(ctx, key, algorithm);
    Pkey pkey = load_private_key(key.material);
    auto pctx = digest_ctx(pkey.get());
    if (EVP_PKEY_verify_init(pctx.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(pctx.get(), EVP_sha256()) != 1) {
      throw std::runtime_error("ECDSA verification setup failed");
    }
    if (EVP_PKEY_verify(pctx.get(), bytes(*signature), signature->size(), bytes(digest),
                        digest.size()) != 1) {
      throw ApiError(400, "KMSInvalidSignatureException", "");
    }
    return Value{{"KeyId", key_arn(ctx, key.region, key.key_id)},
                 {"SignatureValid", true},
                 {"SigningAlgorithm", algorithm}};
  });
}

Value get_public_key(Context& ctx, const Call& call, const Value& request) {
  std::string ref = svc::required_string(request, "KeyId");
  return ctx.store(Store::kKms).transaction([&](Database& db) {
    KeyRow key = resolve_enabled_key(db, ctx, call.region, ref);
    if (key.key_usage != "SIGN_VERIFY") {
      throw ApiError(400, "UnsupportedOperationException",
                     fmt::format("{} key usage is {} which is not valid for GetPublicKey.",
                                 key_arn(ctx, key.region, key.key_id), key.key_usage));
    }
    Pkey pkey = load_private_key(key.material);
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(pkey.get(), &der);
    if (len <= 0) throw std::runtime_error("public key encoding failed");
    std::string spki(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return Value{{"KeyId", key_arn(ctx, key.region, key.key_id)},
                 {"PublicKey", encode_base64(spki)},
                 {"CustomerMasterKeySpec", key.key_spec},
                 {"KeySpec", key.key_spec},
                 {"KeyUsage", key.key_usage},
                 {"SigningAlgorithms", Value::array({"ECDSA_SHA_256"})}};
  });
}

}  // namespace nimbrel::kms
