// Learning records: documents, observations and screenings. Present so far:
// the two operations that move a document's bytes.
//
// Document record (table "documents", sk = document_id): document_id,
// child_id, name, kind, visibility, tagged_child_ids, s3_key, content_ref,
// content_type, has_bytes, sha256, size_bytes, created_at, updated_at. The
// byte fields describe one stored object together: s3_key (its key in the
// documents bucket), content_ref ("s3://" bucket "/" s3_key), content_type,
// has_bytes true, sha256 (64 lower-case hex digits of the bytes) and
// size_bytes; a document without bytes has them empty, false and 0.
//
// Access: the corp must be allowed and the role one of the six role names;
// which roles may call the byte routes is the route table's decision. A
// document is seen at the earlier of as_of and as_known_at (its created_at
// at or before that bound; empty stamps: now).
//
// Error codes: PermissionDenied "missing_corp", "missing_role",
// "invalid_role"; InvalidValue "invalid_as_of"; NotFound
// "document_not_found", "doc_bytes_not_uploaded"; RuntimeFailure
// "doc_bytes_missing", "doc_bytes_corrupt"; InvalidValue "invalid_document";
// StoreUnavailable
// "blob_unavailable", "sim_unavailable"; StoreConflict "conflict".
//
// Thread-safe: no state of its own; writes run in the store's transactions.
#pragma once

#include <string_view>

#include "platform/value/value.h"

namespace tby::learning {

// Stores `data` as the document's object and, in one transaction with its
// audit entry (entity_type "document", action "document_bytes_uploaded",
// details {content_type, sha256, size_bytes}), sets the byte fields and
// updated_at (clamp_as_of(as_of)). Returns the stored document without
// corp_id and sk, masked for the role. Bytes equal to the stored ones give
// the same key; other bytes another key (the old object stays).
// Throws: the access errors above; InvalidValue "invalid_document" for a
// content type holding a control character (U+0000..U+001F, U+007F), before
// any store call; NotFound "document_not_found" when the document is missing
// or not visible at the stamps; the store's errors (nothing is stored when
// the commit fails).
Value upload_document_bytes(std::string_view corp_id, std::string_view document_id,
                            std::string_view data, std::string_view content_type,
                            std::string_view as_of, std::string_view as_known_at,
                            std::string_view actor_role);

// {"data": the stored bytes as text, "content_type": the object's type,
// "name": the document's name ("" when it has none)},
// read through the store's digest check against the recorded sha256.
// Throws: the access errors above; NotFound "document_not_found";
// NotFound "doc_bytes_not_uploaded" when the document never got bytes;
// RuntimeFailure "doc_bytes_missing" (the recorded object is gone) or
// "doc_bytes_corrupt" (its bytes do not match the recorded digest);
// StoreUnavailable "blob_unavailable".
Value download_document_bytes(std::string_view corp_id, std::string_view document_id,
                              std::string_view actor_role, std::string_view as_of,
                              std::string_view as_known_at);

}  // namespace tby::learning
