// Loading, creating, rotating and caching the key ring in Secrets Manager,
// with the data keys wrapped by KMS when it is configured.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <mutex>

#include "app/sealcraft/sealcraft.h"
#include "app/sealcraft/sealcraft_internal.h"

namespace tby::sealcraft {
namespace {

using platform::aws::Kms;
using platform::aws::SecretsManager;
using detail::member_text;
using detail::rethrow_mapped;

constexpr std::size_t kKeyLen = 32;
// A rotation whose new version another process overwrote is redone on top of
// what that process stored; after this many tries we give up.
constexpr int kRotateAttempts = 3;

// The key-ring lock (re-entrant; taken after the store's boot lock and
// before its client-cache guard); guards g_ring.
std::recursive_mutex g_lock;
KeyRingPtr g_ring;

struct CodePair {
  std::string_view a, b;
};
constexpr CodePair kNotFound{"ResourceNotFoundException", "NotFoundException"};
constexpr CodePair kExists{"ResourceExistsException", "AlreadyExistsException"};

bool code_is(const std::exception& e, CodePair codes) {
  std::string code = detail::error_code_of(e);
  return code == codes.a || code == codes.b;
}

const Value& sub(const Value& v, const char* key) {
  static const Value kEmpty = Value::object();
  if (!v.is_object()) return kEmpty;
  auto it = v.find(key);
  return (it != v.end() && it->is_object()) ? *it : kEmpty;
}

// A base64 blob member of a KMS reply, decoded; nullopt when missing or bad.
std::optional<std::string> blob_member(const Value& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return platform::text::decode_base64(it->get_ref<const std::string&>());
}

void wipe_member(Value& reply, const char* key) {
  if (!reply.is_object()) return;
  auto it = reply.find(key);
  if (it != reply.end() && it->is_string()) {
    auto& s = it->get_ref<std::string&>();
    OPENSSL_cleanse(s.data(), s.size());
  }
}

// Factories are called outside the error handling: their failures pass unchanged.
std::shared_ptr<SecretsManager> secrets_client(const SecretsFn& secrets_fn) {
  auto sm = secrets_fn();
  if (!sm) throw StoreUnavailable("sim_unavailable");
  return sm;
}
std::shared_ptr<Kms> kms_client(const KmsFn& kms_fn) {
  auto kms = kms_fn();
  if (!kms) throw InvalidValue("kms_unavailable");
  return kms;
}

// The envelope key's id: found through the alias listing or DescribeKey, else
// created with its alias. Empty without KMS.
std::string ensure_kms_key(const KmsFn& kms_fn) {
  if (!kms_fn) return {};
  auto kms = kms_client(kms_fn);
  try {
    Value listing = kms->list_aliases(Value::object());
    if (listing.is_object() && listing.contains("Aliases") && listing["Aliases"].is_array()) {
      for (const Value& alias : listing["Aliases"]) {
        if (!alias.is_object()) continue;
        auto name = alias.find("AliasName");
        if (name == alias.end() || !name->is_string() ||
            name->get_ref<const std::string&>() != KMS_ALIAS ||
            detail::is_absent(alias, "TargetKeyId")) {
          continue;
        }
        std::string kid = member_text(alias, "TargetKeyId");
        kms->describe_key(Value{{"KeyId", kid}});  // shows the target still exists
        return kid;
      }
    }
    std::string kid;
    try {
      Value described = kms->describe_key(Value{{"KeyId", std::string(KMS_ALIAS)}});
      kid = member_text(sub(described, "KeyMetadata"), "KeyId");
    } catch (const std::exception& e) {
      if (!code_is(e, kNotFound)) rethrow_mapped();
    }
    if (!kid.empty()) return kid;
    Value created = kms->create_key(Value{{"Description", "Tallowby PII Envelope Key"}});
    kid = member_text(sub(created, "KeyMetadata"), "KeyId");
    if (!kid.empty()) {
      try {
        kms->create_alias(Value{{"AliasName", std::string(KMS_ALIAS)}, {"TargetKeyId", kid}});
      } catch (const std::exception& e) {
        if (!code_is(e, kExists)) rethrow_mapped();
      }
    }
    return kid;
  } catch (...) {
    rethrow_mapped();
  }
}

// A fresh data key and its KMS ciphertext blob.
std::pair<std::string, std::string> mint_kms_data_key(const KmsFn& kms_fn,
                                                      const std::string& kms_key_id) {
  auto kms = kms_client(kms_fn);
  Value reply;
  try {
    reply = kms->generate_data_key(Value{
        {"KeyId", kms_key_id.empty() ? std::string(KMS_ALIAS) : kms_key_id},
        {"KeySpec", "AES_256"}});
  } catch (...) {
    rethrow_mapped();
  }
  std::optional<std::string> plain = blob_member(reply, "Plaintext");
  std::optional<std::string> blob = blob_member(reply, "CiphertextBlob");
  wipe_member(reply, "Plaintext");
  if (!plain || plain->size() != kKeyLen || !blob || blob->empty()) {
    if (plain) OPENSSL_cleanse(plain->data(), plain->size());
    throw InvalidValue("invalid_kms_data_key");
  }
  return {std::move(*plain), std::move(*blob)};
}

KeyRingPtr read_stored_ring(SecretsManager& sm, const KmsFn& kms_fn) {
  Value reply = sm.get_secret_value(Value{{"SecretId", std::string(SECRET_ID)}});
  std::string text = member_text(reply, "SecretString");
  wipe_member(reply, "SecretString");
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{text};
  return detail::decode_payload(text, kms_fn);
}

bool holds(const KeyRing& ring, const std::string& label, const std::string& key) {
  auto it = ring.keys().find(label);
  return it != ring.keys().end() && it->second == key;
}

// `primary` with every version of `extra` whose label `primary` lacks.
KeyRingPtr merged(const KeyRingPtr& primary, const KeyRing& extra) {
  KeyMap keys = primary->keys(), wrapped = primary->wrapped_keys();
  bool added = false;
  for (const auto& [label, key] : extra.keys()) {
    if (keys.count(label)) continue;
    keys[label] = key;
    auto w = extra.wrapped_keys().find(label);
    if (w != extra.wrapped_keys().end()) wrapped[label] = w->second;
    added = true;
  }
  if (!added) return primary;
  return std::make_shared<const KeyRing>(primary->current_version(), std::move(keys),
                                         primary->kms_key_id(), std::move(wrapped));
}

KeyRingPtr rotated_copy(const KeyRing& base, const std::string& kms_key_id, const KmsFn& kms_fn) {
  std::size_t n = base.keys().size() + 1;
  while (base.keys().count(fmt::format("v{}", n))) ++n;
  std::string label = fmt::format("v{}", n);
  KeyMap keys = base.keys(), wrapped = base.wrapped_keys();
  if (kms_fn) {
    auto [key, blob] = mint_kms_data_key(kms_fn, kms_key_id);
    keys[label] = std::move(key);
    wrapped[label] = std::move(blob);
    OPENSSL_cleanse(key.data(), key.size());
  } else {
    keys[label] = detail::random_bytes(kKeyLen);
  }
  return std::make_shared<const KeyRing>(label, std::move(keys),
                                         kms_key_id.empty() ? base.kms_key_id() : kms_key_id,
                                         std::move(wrapped));
}

// Writes `base` plus one new version as the secret's current value and reads
// it back: a rotation by another process that landed on top of ours without
// our version is redone on top of theirs, keeping the versions of both.
// Secrets Manager has no compare-and-set, so a write landing between our
// read-back and our first use can still hide our version; the cache merge of
// rotate_keyring brings it back at the next rotation.
KeyRingPtr persist_rotated_ring(SecretsManager& sm, const KeyRing& base_ring,
                                const std::string& kms_key_id, const KmsFn& kms_fn) {
  KeyRingPtr base = std::make_shared<const KeyRing>(base_ring);
  for (int attempt = 0; attempt < kRotateAttempts; ++attempt) {
    KeyRingPtr rotated = rotated_copy(*base, kms_key_id, kms_fn);
    std::string payload = rotated->to_payload();
    std::string stored;
    try {
      sm.put_secret_value(Value{{"SecretId", std::string(SECRET_ID)},
                                {"SecretString", payload},
                                {"VersionStages", Value::array({"AWSCURRENT"})}});
      Value reply = sm.get_secret_value(Value{{"SecretId", std::string(SECRET_ID)}});
      stored = member_text(reply, "SecretString");
      wipe_member(reply, "SecretString");
    } catch (...) {
      OPENSSL_cleanse(payload.data(), payload.size());
      rethrow_mapped();
    }
    bool same = stored == payload;
    OPENSSL_cleanse(payload.data(), payload.size());
    if (same) return rotated;
    KeyRingPtr now;
    try {
      now = detail::decode_payload(stored, kms_fn);
    } catch (...) {
      OPENSSL_cleanse(stored.data(), stored.size());
      rethrow_mapped();
    }
    OPENSSL_cleanse(stored.data(), stored.size());
    if (holds(*now, rotated->current_version(), rotated->current_key())) return rotated;
    // Every writer adds a version; a read that shows nothing new is one that
    // does not see our write yet, not an overwrite.
    bool nothing_new = true;
    for (const auto& [label, key] : now->keys()) nothing_new = nothing_new && holds(*base, label, key);
    if (nothing_new) return rotated;
    base = merged(now, *base);
  }
  throw StoreConflict("conflict");
}

KeyRingPtr load_or_init_ring(const SecretsFn& secrets_fn, const KmsFn& kms_fn) {
  auto sm = secrets_client(secrets_fn);
  std::string envelope = ensure_kms_key(kms_fn);
  try {
    KeyRingPtr ring = read_stored_ring(*sm, kms_fn);
    if (ring->keys().size() >= 2) return ring;
    return persist_rotated_ring(*sm, *ring, envelope, kms_fn);
  } catch (const std::exception& e) {
    if (!code_is(e, kNotFound)) rethrow_mapped();
  }

  KeyMap keys, wrapped;
  if (kms_fn) {
    auto [key, blob] = mint_kms_data_key(kms_fn, envelope);
    keys["v1"] = std::move(key);
    wrapped["v1"] = std::move(blob);
  } else {
    keys["v1"] = detail::random_bytes(kKeyLen);
  }
  KeyRing initial("v1", std::move(keys), envelope, std::move(wrapped));
  try {
    std::string payload = initial.to_payload();
    struct Wipe {
      std::string& s;
      ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipe{payload};
    sm->create_secret(Value{{"Name", std::string(SECRET_ID)}, {"SecretString", payload}});
  } catch (const std::exception& e) {
    if (!code_is(e, kExists)) rethrow_mapped();
    // Another process created the secret first: use its ring as it is.
    try {
      return read_stored_ring(*sm, kms_fn);
    } catch (...) {
      rethrow_mapped();
    }
  }

  KeyRingPtr rotated = persist_rotated_ring(*sm, initial, envelope, kms_fn);
  if (kms_fn && !rotated->wrapped_keys().empty()) {
    // Wrap-and-open check: KMS must give back the key it has just wrapped.
    auto it = rotated->wrapped_keys().find(rotated->current_version());
    if (it != rotated->wrapped_keys().end()) {
      std::string opened = detail::unwrap_kms_data_key(kms_fn, it->second);
      bool same = opened == rotated->current_key();
      OPENSSL_cleanse(opened.data(), opened.size());
      if (!same) throw InvalidValue("invalid_kms_data_key");
    }
  }
  return rotated;
}

}  // namespace

namespace detail {

std::string unwrap_kms_data_key(const KmsFn& kms_fn, std::string_view blob) {
  if (!kms_fn) throw InvalidValue("kms_unavailable");
  auto kms = kms_client(kms_fn);
  Value reply;
  try {
    reply = kms->decrypt(Value{{"CiphertextBlob", platform::text::encode_base64(blob)}});
  } catch (const StoreUnavailable&) {
    throw;
  } catch (const std::exception& e) {
    if (is_unavailable(e)) throw StoreUnavailable("sim_unavailable", std::current_exception());
    throw InvalidValue("kms_decrypt_failed", std::current_exception());
  }
  std::optional<std::string> plain = blob_member(reply, "Plaintext");
  wipe_member(reply, "Plaintext");
  if (!plain || plain->size() != kKeyLen) {
    if (plain) OPENSSL_cleanse(plain->data(), plain->size());
    throw InvalidValue("invalid_kms_data_key");
  }
  return std::move(*plain);
}

}  // namespace detail

KeyRingPtr ensure_keyring(const SecretsFn& secrets_fn, const KmsFn& kms_fn) {
  std::lock_guard lock(g_lock);
  if (g_ring) return g_ring;
  KeyRingPtr ring = load_or_init_ring(secrets_fn, kms_fn);
  g_ring = ring;
  return ring;
}

KeyRingPtr rotate_keyring(const SecretsFn& secrets_fn, const KmsFn& kms_fn) {
  std::lock_guard lock(g_lock);
  auto sm = secrets_client(secrets_fn);
  std::string envelope = ensure_kms_key(kms_fn);
  KeyRingPtr base;
  try {
    base = read_stored_ring(*sm, kms_fn);
  } catch (const std::exception& e) {
    if (!code_is(e, kNotFound)) rethrow_mapped();
  }
  if (!base) base = load_or_init_ring(secrets_fn, kms_fn);
  // A version only our cache holds was overwritten by another process's
  // rotation; what we sealed under it must stay readable.
  if (g_ring) base = merged(base, *g_ring);
  KeyRingPtr rotated = persist_rotated_ring(*sm, *base, envelope, kms_fn);
  g_ring = rotated;
  return rotated;
}

void reset_keyring_cache() {
  std::lock_guard lock(g_lock);
  g_ring.reset();
}

std::string decrypt_with_keyring(std::string_view ciphertext, const SecretsFn& secrets_fn,
                                 const KmsFn& kms_fn, std::string_view aad) {
  KeyRingPtr ring = ensure_keyring(secrets_fn, kms_fn);
  try {
    return decrypt_value(ciphertext, *ring, aad);
  } catch (const InvalidValue& e) {
    if (e.code() != "unknown_key_version") throw;
  }
  KeyRingPtr fresh;
  {
    std::lock_guard lock(g_lock);
    if (g_ring && g_ring != ring) {
      fresh = g_ring;  // reloaded or rotated meanwhile
    } else {
      // Keep what only our cache holds (a version another process's write
      // hid); our next rotation stores it again.
      fresh = merged(load_or_init_ring(secrets_fn, kms_fn), *ring);
      g_ring = fresh;
    }
  }
  return decrypt_value(ciphertext, *fresh, aad);
}

}  // namespace tby::sealcraft
