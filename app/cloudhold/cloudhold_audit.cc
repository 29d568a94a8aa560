#include "app/cloudhold/cloudhold_audit.h"

#include <string>

#include "app/cloudhold/cloudhold_internal.h"
#include "app/cloudhold/cloudhold_read_ahead.h"
#include "app/validation/validation.h"

namespace tby::cloudhold {
namespace {

constexpr std::string_view kAuditTable = "audit_logs";
constexpr std::string_view kAuditPrefix = "AUD";

std::string text_field(const Value& record, const char* field) {
  if (!record.is_object()) return {};
  auto it = record.find(field);
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

namespace detail {

std::string get_audit_head(std::string_view corp_id) {
  TxState* tx = current_tx();
  if (tx != nullptr) {
    auto it = tx->audit_heads.find(std::string(corp_id));
    if (it != tx->audit_heads.end()) return it->second;
  }
  const Value row = get_item(kAuditTable, corp_id, rowshape::AUDIT_HEAD_SK, {.consistent = true});
  std::string head = text_field(row, "head");
  if (head.empty()) head = std::string(GENESIS_HASH);
  if (tx != nullptr) {
    tx->audit_heads[std::string(corp_id)] = head;
    // The commit writes the head on the condition that it is still this one.
    const bool stored = row.is_object() && row.contains("head");
    tx->audit_head_read[std::string(corp_id)] = stored ? rowshape::to_attr(row["head"]) : Value();
  }
  return head;
}

}  // namespace detail

std::vector<RowKey> audit_keys() {
  return {{std::string(kAuditTable), std::string(rowshape::AUDIT_HEAD_SK)},
          counter_key(kAuditPrefix)};
}

namespace {

// The entry, staged in `tx`, of already scrubbed and written details.
Value append_in_tx(TxState& tx, std::string_view corp_id, std::string_view entity_type,
                   std::string_view entity_id, std::string_view actor_role,
                   std::string_view action, const std::string& details_text,
                   const std::string& created_at) {
  // The head read, the counter draw and the head move must not interleave
  // with another writer of the same corp, whatever corp the transaction has.
  // The transaction would take this lock at the counter draw anyway; taking
  // it first, through the transaction, keeps the head read under it and the
  // transaction's rule for a second corp's lock in force.
  acquire_tx_corp_lock(tx, corp_id);
  // The head and the counter of a corp's first entry in the transaction come
  // in one read.
  const std::string corp(corp_id);
  if (!tx.audit_heads.count(corp) && tx.seq_cache.find({corp, std::string(kAuditPrefix)}) == nullptr) {
    std::vector<StageKey> keys;
    for (const RowKey& key : audit_keys()) {
      keys.push_back(StageKey{detail::table_name(key.table), corp, key.sk});
    }
    detail::read_ahead(tx, keys);
  }
  const std::string prev_hash = detail::get_audit_head(corp_id);
  const std::string audit_id = rowshape::new_id(kAuditPrefix, next_seq(corp_id, kAuditPrefix));
  const std::string entry_hash = audit_entry_hash(prev_hash, audit_id, entity_type, entity_id,
                                                  actor_role, action, details_text, created_at);

  Value entry = Value::object();
  entry["audit_id"] = audit_id;
  entry["entity_type"] = std::string(entity_type);
  entry["entity_id"] = std::string(entity_id);
  entry["actor_role"] = std::string(actor_role);
  entry["action"] = std::string(action);
  entry["details"] = details_text;
  entry["prev_hash"] = prev_hash;
  entry["entry_hash"] = entry_hash;
  entry["created_at"] = created_at;
  put_item(kAuditTable, corp_id, audit_id, entry);

  tx.audit_heads[std::string(corp_id)] = entry_hash;
  tx.audit_head_dirty.insert(std::string(corp_id));
  tx.events_after_commit.push_back(QueuedEvent{std::string(corp_id),
                                               std::string(entity_type) + "." + std::string(action),
                                               std::string(entity_id),
                                               Value{{"audit_id", audit_id}}});

  Value result = Value::object();
  result["corp_id"] = std::string(corp_id);
  for (auto it = entry.begin(); it != entry.end(); ++it) result[it.key()] = it.value();
  return result;
}

}  // namespace

Value append_audit(std::string_view corp_id, std::string_view entity_type,
                   std::string_view entity_id, std::string_view actor_role,
                   std::string_view action, const Value& details, rowshape::TextArg as_of) {
  ensure_infra_ready();
  const Value clean = validation::scrub_dict(details.is_null() ? Value::object() : details);
  const std::string details_text = rowshape::sorted_json(clean, rowshape::JsonLayout::kSpaced);
  const std::string created_at = rowshape::clamp_as_of(as_of);

  if (TxState* tx = current_tx()) {
    return append_in_tx(*tx, corp_id, entity_type, entity_id, actor_role, action, details_text,
                        created_at);
  }
  return atomic(corp_id, [&] {
    return append_in_tx(*current_tx(), corp_id, entity_type, entity_id, actor_role, action,
                        details_text, created_at);
  });
}

}  // namespace tby::cloudhold
