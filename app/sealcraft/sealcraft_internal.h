// Helpers shared by the sealcraft sources; not part of the module's API.
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/sealcraft/sealcraft.h"
#include "platform/aws/clients.h"
#include "platform/crypto/crypto.h"
#include "platform/text/encoding.h"
#include "platform/value/value.h"

namespace tby::sealcraft::detail {

// n bytes from the OS secure random source. Throws: RuntimeFailure
// "random_unavailable" when the source fails.
std::string random_bytes(std::size_t n);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view text);
// Strips the store's whitespace set from both ends.
std::string_view strip_space(std::string_view text);

// A member counts as absent when missing, null, "", 0, false or empty.
bool is_absent(const Value& obj, std::string_view key);
// The text of a member: the string itself, the printed form of any other
// value, "" when absent.
std::string member_text(const Value& obj, std::string_view key);

// The service error code of an error, "" for any other error.
std::string error_code_of(const std::exception& e);
// Whether an error means the service is unreachable or failing on its side.
bool is_unavailable(const std::exception& e);
// Rethrows the error being handled: as StoreUnavailable "sim_unavailable"
// (cause attached) when it means the service is unreachable, else unchanged
// (a StoreUnavailable included).
// REQUIRES: called inside a catch block.
[[noreturn]] void rethrow_mapped();

}  // namespace tby::sealcraft::detail

namespace tby::sealcraft::detail {

// Reads a key-ring payload; opens wrapped keys through kms_fn, one Decrypt per
// wrapped version, in stored order. Throws: InvalidValue
// "invalid_keyring_payload", "invalid_hex", "invalid_keyring_key" and the
// codes of unwrap_kms_data_key.
KeyRingPtr decode_payload(std::string_view raw_text, const KmsFn& kms_fn);

// KMS Decrypt of a wrapped data key -> 32 plain bytes. Throws: InvalidValue
// "kms_unavailable" (kms_fn empty), "kms_decrypt_failed" (refused, cause
// attached), "invalid_kms_data_key"; StoreUnavailable "sim_unavailable".
std::string unwrap_kms_data_key(const KmsFn& kms_fn, std::string_view blob);

// The signature record of a KMS Sign reply; signing_key_id is the id the
// signing key was found under (empty: the alias). Throws: RuntimeFailure
// "kms_sign_failed" when the reply holds no non-empty base64 "Signature".
ReceiptSignature signature_from_reply(const Value& reply, const std::string& signing_key_id);

}  // namespace tby::sealcraft::detail
