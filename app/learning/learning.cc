#include "app/learning/learning.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/rowshape/rowshape.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation.h"
#include "platform/errors/errors.h"

namespace tby::learning {
namespace {

constexpr std::string_view kDocumentsTable = "documents";

std::string text_field(const Value& row, std::string_view field) {
  auto it = row.find(field);
  return (it != row.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// The stored document when it exists and is visible at the stamps.
Value visible_document(std::string_view corp_id, std::string_view document_id,
                       std::string_view as_of, std::string_view as_known_at) {
  Value row = cloudhold::get_item(kDocumentsTable, corp_id, document_id);
  if (row.is_null()) throw NotFound("document_not_found");
  std::vector<Value> rows;
  rows.push_back(std::move(row));
  rows = rowshape::visible_at(std::move(rows), as_of, as_known_at);
  if (rows.empty()) throw NotFound("document_not_found");
  return std::move(rows.front());
}

}  // namespace

Value upload_document_bytes(std::string_view corp_id, std::string_view document_id,
                            std::string_view data, std::string_view content_type,
                            std::string_view as_of, std::string_view as_known_at,
                            std::string_view actor_role) {
  const std::string corp = tenants::check_corp(corp_id);
  const std::string role = tenants::normalize_role(actor_role);
  const std::string stamp = rowshape::clamp_as_of(as_of);
  // The type is sent on as a header of the object and of every download.
  for (char c : content_type) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) throw InvalidValue("invalid_document");
  }
  const std::string ctype =
      content_type.empty() ? std::string(cloudhold::kDefaultContentType) : std::string(content_type);

  Value stored = cloudhold::atomic(corp, [&] {
    Value row = visible_document(corp, document_id, as_of, as_known_at);
    const auto [key, digest] = cloudhold::s3_put_bytes(corp, text_field(row, "child_id"),
                                                       document_id, data, ctype);
    row["s3_key"] = key;
    row["content_ref"] = fmt::format("s3://{}/{}", rowshape::S3_BUCKET, key);
    row["content_type"] = ctype;
    row["has_bytes"] = true;
    row["sha256"] = digest;
    row["size_bytes"] = static_cast<std::int64_t>(data.size());
    row["updated_at"] = stamp;
    Value written = cloudhold::put_item(kDocumentsTable, corp, document_id, row);
    cloudhold::append_audit(corp, "document", document_id, role, "document_bytes_uploaded",
                            Value{{"content_type", ctype},
                                  {"sha256", digest},
                                  {"size_bytes", static_cast<std::int64_t>(data.size())}},
                            as_of);
    return written;
  });
  stored.erase("corp_id");
  stored.erase("sk");
  return validation::mask_pii_row(kDocumentsTable, std::move(stored), role);
}

Value download_document_bytes(std::string_view corp_id, std::string_view document_id,
                              std::string_view actor_role, std::string_view as_of,
                              std::string_view as_known_at) {
  const std::string corp = tenants::check_corp(corp_id);
  tenants::normalize_role(actor_role);
  const Value row = visible_document(corp, document_id, as_of, as_known_at);
  const auto [bytes, ctype] = cloudhold::s3_get_bytes(
      corp, text_field(row, "child_id"), document_id,
      {.s3_key = text_field(row, "s3_key"), .sha256_hex = text_field(row, "sha256")});
  return Value{{"data", bytes}, {"content_type", ctype}, {"name", text_field(row, "name")}};
}

}  // namespace tby::learning
