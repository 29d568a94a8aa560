// The key ring value and its stored payload form.
#include <openssl/crypto.h>

#include <stdexcept>

#include "app/sealcraft/sealcraft.h"
#include "app/sealcraft/sealcraft_internal.h"

namespace tby::sealcraft {
namespace {

constexpr std::size_t kKeyLen = 32;

// A JSON string with every non-ASCII character as a \u escape.
std::string json_text(std::string_view s) {
  return Value(std::string(s)).dump(-1, ' ', /*ensure_ascii=*/true);
}

// {"a": "x", "b": "y"}; std::map already orders the labels by bytes, which for
// UTF-8 is code-point order.
void append_member_map(std::string& out, const KeyMap& entries, bool as_base64,
                       const KeyMap* skip) {
  out.append("{");
  bool first = true;
  for (const auto& [label, bytes] : entries) {
    if (skip && skip->count(label)) continue;
    if (!first) out.append(", ");
    first = false;
    out.append(json_text(label)).append(": ");
    std::string encoded = as_base64 ? platform::text::encode_base64(bytes) : platform::text::encode_hex(bytes);
    out.append(json_text(encoded));
    OPENSSL_cleanse(encoded.data(), encoded.size());
  }
  out.append("}");
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Hex digit pairs of either case, ASCII blanks between pairs skipped; the
// text is already stripped of the whitespace set at both ends.
std::optional<std::string> hex_pairs(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (is_ascii_space(text[i])) {
      ++i;
      continue;
    }
    if (i + 1 >= text.size() || is_ascii_space(text[i + 1])) return std::nullopt;
    compact.append(text.substr(i, 2));
    i += 2;
  }
  auto out = platform::text::decode_hex(compact);
  OPENSSL_cleanse(compact.data(), compact.size());
  return out;
}

std::string plain_key(const Value& value) {
  if (!value.is_string()) throw InvalidValue("invalid_keyring_payload");
  std::optional<std::string> key = hex_pairs(detail::strip_space(value.get_ref<const std::string&>()));
  if (!key) throw InvalidValue("invalid_hex");
  if (key->size() != kKeyLen) throw InvalidValue("invalid_keyring_key");
  return std::move(*key);
}

}  // namespace

KeyRing::KeyRing(std::string current_version, KeyMap keys, std::string kms_key_id,
                 KeyMap wrapped_keys)
    : current_version_(std::move(current_version)),
      keys_(std::move(keys)),
      kms_key_id_(std::move(kms_key_id)),
      wrapped_keys_(std::move(wrapped_keys)) {
  auto it = keys_.find(current_version_);
  if (current_version_.empty() || it == keys_.end()) {
    throw InvalidValue("invalid_keyring_payload");
  }
  for (const auto& [label, key] : keys_) {
    if (key.size() != kKeyLen) throw InvalidValue("invalid_keyring_key");
  }
  current_key_ = &it->second;
}

KeyRing::KeyRing(const KeyRing& other)
    : current_version_(other.current_version_),
      keys_(other.keys_),
      kms_key_id_(other.kms_key_id_),
      wrapped_keys_(other.wrapped_keys_),
      current_key_(&keys_.find(current_version_)->second) {}

KeyRing::~KeyRing() {
  for (auto& [label, key] : keys_) OPENSSL_cleanse(key.data(), key.size());
}

std::string KeyRing::to_payload() const {
  std::string out = "{\"current_version\": ";
  out.append(json_text(current_version_));
  out.append(", \"kms_key_id\": ").append(json_text(kms_key_id_));
  if (!wrapped_keys_.empty()) {
    out.append(", \"wrapped_keys\": ");
    append_member_map(out, wrapped_keys_, /*as_base64=*/true, nullptr);
    // Versions minted before KMS was configured have no wrapped copy; their
    // plain keys were stored before and must stay readable.
    bool all_wrapped = true;
    for (const auto& [label, key] : keys_) all_wrapped = all_wrapped && wrapped_keys_.count(label);
    if (!all_wrapped) {
      out.append(", \"keys\": ");
      append_member_map(out, keys_, /*as_base64=*/false, &wrapped_keys_);
    }
  } else {
    out.append(", \"keys\": ");
    append_member_map(out, keys_, /*as_base64=*/false, nullptr);
  }
  out.append("}");
  return out;
}

namespace detail {

KeyRingPtr decode_payload(std::string_view raw_text, const KmsFn& kms_fn) {
  Value doc;
  try {
    doc = Value::parse(raw_text);
  } catch (const Value::exception&) {
    throw InvalidValue("invalid_keyring_payload", std::current_exception());
  }
  if (!doc.is_object()) throw InvalidValue("invalid_keyring_payload");
  std::string current = member_text(doc, "current_version");
  std::string kms_key_id = member_text(doc, "kms_key_id");

  auto wrapped_it = doc.find("wrapped_keys");
  auto keys_it = doc.find("keys");
  KeyMap keys, wrapped;
  if (wrapped_it != doc.end() && wrapped_it->is_object() && !wrapped_it->empty()) {
    const Value& wrapped_doc = *wrapped_it;
    const Value* extra = (keys_it != doc.end() && keys_it->is_object()) ? &*keys_it : nullptr;
    bool current_known = wrapped_doc.contains(current) ||
                         (extra && extra->contains(current));
    if (current.empty() || !current_known) throw InvalidValue("invalid_keyring_payload");
    for (const auto& [label, value] : wrapped_doc.items()) {
      if (!value.is_string()) throw InvalidValue("invalid_keyring_payload");
      std::optional<std::string> blob = platform::text::decode_base64(value.get_ref<const std::string&>());
      if (!blob) throw InvalidValue("invalid_keyring_payload");
      keys[label] = unwrap_kms_data_key(kms_fn, *blob);
      wrapped[label] = std::move(*blob);
    }
    if (extra) {
      for (const auto& [label, value] : extra->items()) {
        if (!wrapped.count(label)) keys[label] = plain_key(value);
      }
    }
  } else {
    if (keys_it == doc.end() || !keys_it->is_object() || current.empty() ||
        !keys_it->contains(current)) {
      throw InvalidValue("invalid_keyring_payload");
    }
    for (const auto& [label, value] : keys_it->items()) keys[label] = plain_key(value);
  }
  return std::make_shared<const KeyRing>(std::move(current), std::move(keys),
                                         std::move(kms_key_id), std::move(wrapped));
}

}  // namespace detail
}  // namespace tby::sealcraft
