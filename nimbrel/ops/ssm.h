// SSM Parameter Store (JSON 1.1, target prefix "AmazonSSM"): parameters
// with version history, per region.
//
// Names: 1..2048 characters of a-zA-Z0-9 _ . - /; a name with '/' must
// start with '/' and has at most 15 levels; "aws" and "ssm" prefixes
// (any case) are reserved. ARN: arn:aws:ssm:REGION:ACCOUNT:parameter/NAME
// (one '/' between "parameter" and the name, whether or not the name starts
// with one). GetParameter also takes "NAME:VERSION".
//
// SecureString values are stored as given. GetParameter without
// WithDecryption returns base64(nonce || AES-256-GCM ciphertext || tag) of
// the value under a key drawn once per database (table ssm_meta), so the
// plaintext is not handed out by mistake; with WithDecryption the value.
//
// Errors (ApiError code, status 400): ParameterNotFound,
// ParameterVersionNotFound, ParameterAlreadyExists,
// HierarchyLevelLimitExceededException, UnsupportedParameterType,
// ValidationException.
#pragma once

#include "nimbrel/core/api.h"
#include "nimbrel/store/ssm_store.h"

namespace nimbrel::ssm {

// PutParameter: creates version 1, or with Overwrite the next version.
// Type defaults to String for a new parameter and to the current type on
// overwrite. Returns {Version, Tier}. Throws: ParameterAlreadyExists
// (exists, no Overwrite), ValidationException (name, empty or over-long
// value), UnsupportedParameterType, HierarchyLevelLimitExceededException.
Value put_parameter(Context& ctx, const Call& call, const Value& request);
// GetParameter: {Parameter {Name, Type, Value, Version, LastModifiedDate,
// ARN, DataType}} (plus Selector for "NAME:VERSION").
// Throws: ParameterNotFound, ParameterVersionNotFound, ValidationException.
Value get_parameter(Context& ctx, const Call& call, const Value& request);
// GetParameters: {Parameters, InvalidParameters} for up to 10 names.
// Throws: ValidationException (no names or more than 10).
Value get_parameters(Context& ctx, const Call& call, const Value& request);
// DeleteParameter: {}. Throws: ParameterNotFound.
Value delete_parameter(Context& ctx, const Call& call, const Value& request);

}  // namespace nimbrel::ssm
