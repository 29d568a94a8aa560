#include "app/cloudhold/cloudhold_facade.h"

#include <mutex>

#include "app/cloudhold/cloudhold_internal.h"
#include "app/rowshape/rowshape.h"
#include "platform/errors/errors.h"
#include "platform/value/value_helpers.h"

namespace tby::cloudhold {

StoreFacade store;

std::shared_ptr<platform::aws::DynamoDb> StoreFacade::ddb() const { return cloudhold::ddb(); }

void StoreFacade::ddb(std::shared_ptr<platform::aws::DynamoDb> client) {
  inject_ddb_client(std::move(client));
}

void StoreFacade::set_active_db(std::string_view path) { active_db_ = std::string(path); }

Value StoreFacade::insert(std::string_view corp, std::string_view entity, const Value& row) {
  if (!row.is_object()) throw WrongType("invalid_record");
  std::string key;
  auto pick = [&](std::string_view field) {
    auto it = row.find(field);
    if (key.empty() && it != row.end() && truthy(*it)) key = text_form(*it);
  };
  pick("sk");
  if (auto pk = rowshape::find_pk_field(entity)) pick(*pk);
  if (key.empty()) key = rowshape::new_id("ROW", next_seq(corp, "AUD"));
  return put_item(entity, corp, key, row);
}

Value StoreFacade::find(std::string_view corp, std::string_view entity, std::string_view key) {
  return get_item(entity, corp, key);
}

std::vector<Value> StoreFacade::find_all(std::string_view corp, std::string_view entity) {
  return query_corp(entity, corp);
}

std::vector<Value> StoreFacade::query_gsi(std::string_view corp, std::string_view entity,
                                          std::string_view field, const Value& value) {
  return cloudhold::query_gsi(entity, corp, field, value);
}

void StoreFacade::remove(std::string_view corp, std::string_view entity, std::string_view key) {
  delete_item(entity, corp, key);
}

std::string StoreFacade::next_id(std::string_view corp, std::string_view prefix) {
  return rowshape::new_id(prefix, next_seq(corp, prefix));
}

void StoreFacade::flush() {
  if (TxState* tx = current_tx()) flush_committed(*tx);
}

void StoreFacade::flush_all() { flush(); }

void StoreFacade::reset_cache() {
  std::lock_guard<std::recursive_mutex> hold(boot_lock());
  sealcraft::reset_keyring_cache();
  mark_not_ready();
}

std::string StoreFacade::hmac_token(std::string_view corp, std::string_view domain,
                                    std::string_view value) {
  return cloudhold::hmac_token(corp, domain, value);
}

sealcraft::ReceiptSignature StoreFacade::sign_receipt(const Value& payload) {
  return cloudhold::sign_receipt(payload);
}

void reset_pii_key_cache() { sealcraft::reset_keyring_cache(); }

}  // namespace tby::cloudhold
