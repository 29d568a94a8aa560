// Secrets Manager (JSON 1.1, target prefix "secretsmanager"): secrets, their
// versions and staging labels.
//
// A secret is named by its name or its ARN
// arn:aws:secretsmanager:REGION:ACCOUNT:secret:NAME-XXXXXX, where XXXXXX are
// six random letters and digits drawn when the secret is created. Secrets
// live per region.
//
// Versions and stages: each version has an id (the ClientRequestToken, or a
// fresh UUID) and holds SecretString or SecretBinary. A staging label sits on
// at most one version. Moving AWSCURRENT to a new version moves AWSPREVIOUS
// to the version that was current. A version without labels is kept and can
// still be read by its id.
//
// A ClientRequestToken that names an existing version makes the request
// idempotent when the value is the same, and fails with
// ResourceExistsException when it differs.
//
// Errors (ApiError code, status 400): ResourceNotFoundException,
// ResourceExistsException, InvalidParameterException, InvalidRequestException
// (the secret is scheduled for deletion), ValidationException.
#pragma once

#include "nimbrel/core/api.h"
#include "nimbrel/store/secrets_store.h"

namespace nimbrel::secrets {

// CreateSecret: {ARN, Name, VersionId?} (no VersionId when created without a
// value). Throws: ResourceExistsException (the name is taken),
// InvalidRequestException (the name is scheduled for deletion),
// InvalidParameterException (both SecretString and SecretBinary, a token of
// bad length), ValidationException (name).
Value create_secret(Context& ctx, const Call& call, const Value& request);
// GetSecretValue: the version named by VersionId and/or VersionStage (default
// AWSCURRENT): {ARN, Name, VersionId, SecretString|SecretBinary, VersionStages,
// CreatedDate}. Throws: ResourceNotFoundException (secret, version or stage),
// InvalidRequestException (scheduled for deletion).
Value get_secret_value(Context& ctx, const Call& call, const Value& request);
// PutSecretValue: a new version with VersionStages (default ["AWSCURRENT"]):
// {ARN, Name, VersionId, VersionStages}. Throws: ResourceNotFoundException,
// ResourceExistsException (token reused with another value),
// InvalidParameterException (no value or both), InvalidRequestException.
Value put_secret_value(Context& ctx, const Call& call, const Value& request);
// DescribeSecret: {ARN, Name, Description?, RotationEnabled, CreatedDate,
// LastChangedDate, LastAccessedDate?, DeletedDate?, VersionIdsToStages}.
// Throws: ResourceNotFoundException.
Value describe_secret(Context& ctx, const Call& call, const Value& request);
// DeleteSecret: schedules deletion after RecoveryWindowInDays (7..30, default
// 30), or removes at once with ForceDeleteWithoutRecovery. {ARN, Name,
// DeletionDate}. Throws: ResourceNotFoundException, InvalidParameterException
// (window out of range, or both options), InvalidRequestException (already
// scheduled, unless forcing).
Value delete_secret(Context& ctx, const Call& call, const Value& request);
// RestoreSecret: cancels a scheduled deletion. {ARN, Name}.
// Throws: ResourceNotFoundException.
Value restore_secret(Context& ctx, const Call& call, const Value& request);

}  // namespace nimbrel::secrets
