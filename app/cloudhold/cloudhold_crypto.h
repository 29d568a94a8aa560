// The store's entry points into the encryption layer: sealed fields, keyed
// tokens and digests, key rotation and receipt signatures. Each fetches the
// ring through the cached key ring of sealcraft with the store's secrets
// accessor and, when KMS is configured, the KMS accessor; none of them starts
// the lazy provisioning of tables and buckets.
//
// Receipt signing input: a bytes payload as it is; any other payload as its
// compact sorted JSON (keys sorted at every depth, ASCII escapes), so equal
// records sign the same bytes whatever their key order.
//
// Error codes: those of sealcraft (sealcraft.h), unchanged; the JSON writer's
// WrongType codes for a receipt it cannot write, before any service call.
//
// Thread-safe: no state of its own; the key-ring lock serialises loading and
// rotation.
#pragma once

#include <string>
#include <string_view>

#include "app/sealcraft/sealcraft.h"
#include "platform/value/value.h"

namespace tby::cloudhold {

// Seals a personal field under the ring's current version.
// Throws: InvalidValue "invalid_plaintext"; the key-ring errors.
std::string encrypt_pii(std::string_view plaintext, std::string_view aad = "");

// Opens a sealed field; a version the cached ring lacks makes it reload the
// ring once (another process rotated). Opens only with the aad it was sealed
// with. Throws: InvalidValue "invalid_ciphertext", "unknown_key_version",
// "decryption_failed"; the key-ring errors.
std::string decrypt_pii(std::string_view ciphertext, std::string_view aad = "");

// Adds a key version and makes it current; returns its label ("v3").
// Throws: the key-ring errors; StoreConflict "conflict".
std::string rotate_encryption_key();

// Lower-case hex HMAC-SHA256 of message under the ring's first key.
// Throws: the key-ring errors.
std::string hmac_hex(std::string_view message);

// The keyed token of corp_id "|" domain "|" value; the same across rotations.
// Throws: the key-ring errors.
std::string hmac_token(std::string_view corp_id, std::string_view domain,
                       std::string_view value);

// The byte form a receipt is signed in (see the header comment).
// Throws: WrongType from the JSON writer.
std::string receipt_bytes(const Value& payload);

// Signs the receipt with the KMS signing key, or with the local HMAC fallback
// when KMS is not configured. Throws: the JSON writer's WrongType (before any
// service call); StoreUnavailable "sim_unavailable"; RuntimeFailure
// "kms_sign_failed"; the key-ring errors.
sealcraft::ReceiptSignature sign_receipt(const Value& payload);

}  // namespace tby::cloudhold
