// The bytes of a document: stored as its object, and read back.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/children/children.h"
#include "app/cloudhold/cloudhold.h"
#include "app/learning/learning_internal.h"
#include "platform/errors/errors.h"

namespace tby::learning {
namespace {

using detail::kDocumentFields;
using detail::kDocuments;
using detail::text_of;

// The stored document when it exists and is visible at the stamps.
Value visible_document(std::string_view corp_id, std::string_view document_id,
                       std::string_view as_of, std::string_view as_known_at) {
  Value row = detail::visible_row(kDocuments, corp_id, document_id, as_of, as_known_at);
  if (row.is_null()) throw document_not_found();
  return row;
}

}  // namespace

Value upload_document_bytes(std::string_view corp_id, std::string_view document_id,
                            std::string_view data, std::string_view content_type,
                            std::string_view as_of, std::string_view as_known_at,
                            std::string_view actor_role) {
  const std::string role = detail::admit(corp_id, actor_role);
  const std::string stamp = rowshape::operation_now(as_of, as_known_at);
  // The type is sent on as a header of the object and of every download.
  for (char c : content_type) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) throw invalid_document();
  }
  const std::string ctype = content_type.empty() ? std::string(cloudhold::kDefaultContentType)
                                                 : std::string(content_type);
  const auto size = static_cast<std::int64_t>(data.size());

  std::string replaced_key;
  Value stored = cloudhold::atomic(corp_id, [&] {
    Value row = visible_document(corp_id, document_id, as_of, as_known_at);
    const std::string child_id = text_of(row, "child_id");
    // An erased child's documents keep no bytes.
    const Value child = children::get_child_raw(corp_id, child_id);
    if (!child.is_null() && text_of(child, "erasure_status") == children::ERASURE_SHREDDED) {
      throw children::child_erased();
    }
    const auto [key, digest] = cloudhold::s3_put_bytes(corp_id, child_id, document_id, data, ctype);
    const std::string before = text_of(row, "s3_key");
    replaced_key = before != key ? before : std::string();
    row["s3_key"] = key;
    row["content_ref"] = fmt::format("s3://{}/{}", rowshape::S3_BUCKET, key);
    row["content_type"] = ctype;
    row["has_bytes"] = true;
    row["sha256"] = digest;
    row["size_bytes"] = size;
    row["updated_at"] = stamp;
    cloudhold::put_item(kDocuments, corp_id, document_id,
                        rowshape::in_field_order(row, kDocumentFields));
    cloudhold::append_audit(
        corp_id, "document", document_id, role, "document_bytes_uploaded",
        Value{{"content_type", ctype}, {"sha256", digest}, {"size_bytes", size}}, stamp);
    return row;
  });
  // The older object goes once the row no longer names it; a failure here is
  // logged by the store and leaves the upload in place.
  if (!replaced_key.empty()) {
    try {
      cloudhold::cleanup_s3_keys({{std::string(rowshape::S3_BUCKET), replaced_key}}, "replace");
    } catch (const AppError&) {
    }
  }
  return detail::reply(kDocuments, stored, kDocumentFields, role);
}

Value download_document_bytes(std::string_view corp_id, std::string_view document_id,
                              std::string_view actor_role, std::string_view as_of,
                              std::string_view as_known_at) {
  tenants::check_caller(corp_id, actor_role);
  const Value row = visible_document(corp_id, document_id, as_of, as_known_at);
  const auto [bytes, ctype] = cloudhold::s3_get_bytes(
      corp_id, text_of(row, "child_id"), document_id,
      {.s3_key = text_of(row, "s3_key"), .sha256_hex = text_of(row, "sha256")});
  return Value{{"data", bytes}, {"content_type", ctype}, {"name", text_of(row, "name")}};
}

}  // namespace tby::learning
