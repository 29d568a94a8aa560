// The households module's records: households, guardians with their two look-
// up indexes, custody links and delegate pickup passes. Each list is the
// record's fields in stored order, after the key fields corp_id and sk; every
// writer (the module and the demo seed) builds its rows from it with
// make_row, and readers may rely on the order.
//
// Thread-safe: constants.
#pragma once

#include <array>
#include <string_view>

namespace tby::rowshape {

// Table "households", prefix "HH".
inline constexpr std::array<std::string_view, 6> kHouseholdFields = {
    "household_id", "name", "street_address", "open_balance_cents", "created_at", "updated_at"};

// Table "guardians", prefix "GUARD". first_name, last_name, email and
// pickup_pin are sealed; email_hash, pickup_pin_hash and access_key_lookup
// are keyed tokens, access_key_hash a salted hash.
inline constexpr std::array<std::string_view, 13> kGuardianFields = {
    "guardian_id",       "household_id", "first_name",      "last_name", "email",
    "email_hash",        "pickup_pin",   "pickup_pin_hash", "phone",     "access_key_hash",
    "access_key_lookup", "created_at",   "updated_at"};

// Table "guardian_dedupe", sk = the e-mail token.
inline constexpr std::array<std::string_view, 2> kGuardianDedupeFields = {"guardian_id",
                                                                          "created_at"};

// Table "guardian_key_index", sk = the access key's look-up token.
inline constexpr std::array<std::string_view, 2> kGuardianKeyIndexFields = {"guardian_id",
                                                                            "created_at"};

// Table "custody_links", prefix "CUST".
inline constexpr std::array<std::string_view, 16> kCustodyLinkFields = {"custody_id",
                                                                        "child_id",
                                                                        "guardian_id",
                                                                        "household_id",
                                                                        "relationship",
                                                                        "legal_custody",
                                                                        "pickup_right",
                                                                        "medical_consent",
                                                                        "education_view",
                                                                        "media_publish",
                                                                        "financial_payer",
                                                                        "restriction_kind",
                                                                        "restriction_expires_at",
                                                                        "court_document_id",
                                                                        "created_at",
                                                                        "updated_at"};

// Table "pickup_passes", prefix "PASS"; the code is kept only as its token.
inline constexpr std::array<std::string_view, 12> kPickupPassFields = {
    "pass_id",       "child_id",       "issued_by_guardian_id",
    "delegate_name", "pass_code_hash", "expires_at",
    "status",        "used_at",        "cancelled_at",
    "cancel_reason", "created_at",     "updated_at"};

}  // namespace tby::rowshape
