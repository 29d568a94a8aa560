#include "app/rowshape/rowshape_texts.h"

#include <initializer_list>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace tby::rowshape {
namespace {

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) text.push_back('|');
    first = false;
    text.append(part);
  }
  return text;
}

}  // namespace

std::string audit_chain_text(std::string_view prev_hash, std::string_view audit_id,
                             std::string_view entity_type, std::string_view entity_id,
                             std::string_view actor_role, std::string_view action,
                             std::string_view details, std::string_view created_at) {
  return joined(
      {prev_hash, audit_id, entity_type, entity_id, actor_role, action, details, created_at});
}

std::string audit_entry_hash(std::string_view prev_hash, std::string_view audit_id,
                             std::string_view entity_type, std::string_view entity_id,
                             std::string_view actor_role, std::string_view action,
                             std::string_view details, std::string_view created_at) {
  return platform::crypto::sha256_hex(audit_chain_text(prev_hash, audit_id, entity_type, entity_id,
                                                    actor_role, action, details, created_at));
}

std::string sealed_field_aad(std::string_view corp_id, std::string_view table,
                             std::string_view record_id, std::string_view field) {
  return joined({corp_id, table, record_id, field});
}

std::string child_dedupe_text(std::string_view first_name, std::string_view last_name,
                              std::string_view dob) {
  return joined({platform::text::lower(first_name), platform::text::lower(last_name), dob});
}

}  // namespace tby::rowshape
