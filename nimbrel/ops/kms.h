// KMS (JSON 1.1, target prefix "TrentService"): keys, aliases, data keys,
// symmetric encryption and ECDSA P-256 signatures.
//
// Keys live per region. A key is named by its id (a UUID), its ARN
// arn:aws:kms:REGION:ACCOUNT:key/ID, an alias "alias/NAME" or the alias ARN
// arn:aws:kms:REGION:ACCOUNT:alias/NAME.
//
// Key material, kept in SQLite (table kms_keys, column material):
//   SYMMETRIC_DEFAULT  32 random bytes, an AES-256-GCM key
//   ECC_NIST_P256      the private key as DER PKCS#8 (OpenSSL i2d_PrivateKey)
//
// Ciphertext blob (what Encrypt and GenerateDataKey hand out, base64 on the
// wire), 65 + N bytes for N bytes of plaintext:
//   byte  0       format version, 0x01
//   bytes 1..36   the key id, 36 ASCII characters
//   bytes 37..48  the 12-byte GCM nonce
//   bytes 49..    AES-256-GCM ciphertext (N bytes), then the 16-byte tag
// The additional authenticated data is bytes 0..48 followed by the
// encryption context as compact JSON with its keys sorted, so a blob opens
// only under its own key and with the same context.
//
// Errors (ApiError code, status 400): NotFoundException, AlreadyExistsException,
// InvalidAliasNameException, ValidationException, InvalidKeyUsageException,
// IncorrectKeyException, InvalidCiphertextException, DisabledException,
// KMSInvalidSignatureException, UnsupportedOperationException,
// KMSInvalidStateException, InvalidMarkerException.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/core/api.h"
#include "nimbrel/store/kms_store.h"

namespace nimbrel::kms {

// Each operation takes the JSON request and returns the JSON reply of the
// KMS API reference, and runs in one transaction.

// CreateKey: KeySpec SYMMETRIC_DEFAULT (KeyUsage ENCRYPT_DECRYPT, the default)
// or ECC_NIST_P256 (KeyUsage SIGN_VERIFY). Returns {KeyMetadata}.
// Throws: ValidationException (unknown spec or usage, a usage the spec does
// not allow, Description over 8192), UnsupportedOperationException (a spec
// nimbrel does not implement: RSA, HMAC, other curves).
Value create_key(Context& ctx, const Call& call, const Value& request);
// DescribeKey: {KeyMetadata}. Throws: NotFoundException.
Value describe_key(Context& ctx, const Call& call, const Value& request);
// ListAliases: {Aliases, Truncated, NextMarker?}, sorted by name; Limit
// 1..1000 (default 50); optional KeyId narrows to one key's aliases.
// Throws: ValidationException (Limit), InvalidMarkerException, NotFoundException (KeyId).
Value list_aliases(Context& ctx, const Call& call, const Value& request);
// CreateAlias: {}. Throws: ValidationException (name pattern),
// InvalidAliasNameException (no "alias/" prefix, or "alias/aws/"),
// AlreadyExistsException, NotFoundException (target).
Value create_alias(Context& ctx, const Call& call, const Value& request);
// DeleteAlias: {}. Throws: NotFoundException.
Value delete_alias(Context& ctx, const Call& call, const Value& request);
// EnableKey / DisableKey: {}. A disabled key refuses every cryptographic
// operation with DisabledException. Throws: NotFoundException.
Value enable_key(Context& ctx, const Call& call, const Value& request);
Value disable_key(Context& ctx, const Call& call, const Value& request);

// GenerateDataKey: KeySpec AES_256 | AES_128 or NumberOfBytes 1..1024 (one of
// them). Returns {CiphertextBlob, Plaintext, KeyId (ARN)}.
// GenerateDataKeyWithoutPlaintext: the same without Plaintext.
// Throws: NotFoundException, DisabledException, InvalidKeyUsageException
// (not an ENCRYPT_DECRYPT key), ValidationException.
Value generate_data_key(Context& ctx, const Call& call, const Value& request);
Value generate_data_key_without_plaintext(Context& ctx, const Call& call, const Value& request);
// Encrypt: Plaintext 1..4096 bytes. Returns {CiphertextBlob, KeyId, EncryptionAlgorithm}.
// Throws: as GenerateDataKey.
Value encrypt(Context& ctx, const Call& call, const Value& request);
// Decrypt: the key comes from the blob; a given KeyId must name that key.
// Returns {KeyId, Plaintext, EncryptionAlgorithm}. Throws:
// InvalidCiphertextException (malformed, tampered, other context, unknown
// key), IncorrectKeyException, DisabledException, NotFoundException (KeyId).
Value decrypt(Context& ctx, const Call& call, const Value& request);
// Sign: ECDSA_SHA_256 over Message (RAW: hashed here; DIGEST: a 32-byte
// SHA-256). Returns {KeyId, Signature (DER), SigningAlgorithm}.
// Throws: InvalidKeyUsageException (not a SIGN_VERIFY key, or another
// algorithm), ValidationException (message size, digest length, enums),
// NotFoundException, DisabledException.
Value sign(Context& ctx, const Call& call, const Value& request);
// Verify: {KeyId, SignatureValid: true, SigningAlgorithm}.
// Throws: KMSInvalidSignatureException, and the errors of Sign.
Value verify(Context& ctx, const Call& call, const Value& request);
// GetPublicKey: {KeyId, PublicKey (DER SubjectPublicKeyInfo), KeySpec,
// CustomerMasterKeySpec, KeyUsage, SigningAlgorithms}.
// Throws: UnsupportedOperationException (a symmetric key), NotFoundException.
Value get_public_key(Context& ctx, const Call& call, const Value& request);

// AES-256-GCM with a random nonce: nonce (12) || ciphertext || tag (16).
// REQUIRES: key.size() == 32. Throws std::runtime_error if OpenSSL fails.
std::string seal(std::string_view key, std::string_view plaintext, std::string_view aad);
// Inverse of seal; nullopt when the input is short or does not authenticate.
std::optional<std::string> open(std::string_view key, std::string_view sealed,
                                std::string_view aad);

}  // namespace nimbrel::kms
