// The store behind one object, for callers handed a store rather than the
// module's functions. Methods take the corp first and the entity second and
// forward to the module-level operations; their own logic is only the key
// rule of insert, the client injection and the cache reset.
//
// Key rule of insert: the row's sk, else the row's value in the entity's
// primary-key column (ENTITY_PK_MAP), else "ROW-" + the corp's next "AUD"
// counter value (so such an insert consumes one audit number); the first of
// these that is truthy (not missing, null, "", 0, false or empty), in its
// text form ("5" for 5).
//
// Thread-safe: the instance holds no lock and no per-thread state;
// transactions stay with their thread. The _active_db field is not guarded
// (set it before sharing the instance).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cloudhold/cloudhold_atomic.h"
#include "app/sealcraft/sealcraft.h"
#include "platform/value/value.h"

// The client is only named here: callers of the facade do not take the
// client layer in with it.
namespace tby::platform::aws {
class DynamoDb;
}  // namespace tby::platform::aws

namespace tby::cloudhold {

// Thread-safe, but for set_active_db: no lock and no per-thread state of its
// own; every method forwards to a thread-safe module operation.
class StoreFacade {
 public:
  StoreFacade() = default;

  // The store's DynamoDB client, built on first use (or the injected one).
  std::shared_ptr<platform::aws::DynamoDb> ddb() const;
  // Injects a DynamoDB client used whatever the endpoint settings say; while
  // one is injected the lazy provisioning does nothing. Null drops it: the
  // next operation builds a client from the settings again.
  void ddb(std::shared_ptr<platform::aws::DynamoDb> client);

  // Remembers a path; nothing in the store reads it. Empty when none.
  void set_active_db(std::string_view path);
  const std::string& active_db() const { return active_db_; }

  // The module-level atomic block for corp (empty or omitted: no corp).
  template <class F>
  auto atomic(std::string_view corp, F&& fn) -> std::invoke_result_t<F&> {
    return cloudhold::atomic(corp, std::forward<F>(fn));
  }
  template <class F>
  auto atomic(F&& fn) -> std::invoke_result_t<F&> {
    return cloudhold::atomic(std::forward<F>(fn));
  }

  // put_item under the key of the key rule; returns what put_item returns.
  // Throws: as put_item and next_seq; WrongType "invalid_record" for a row
  // that is not a map.
  Value insert(std::string_view corp, std::string_view entity, const Value& row);
  // get_item: the record or null.
  Value find(std::string_view corp, std::string_view entity, std::string_view key);
  // query_corp: every record of the corp in the entity's table.
  std::vector<Value> find_all(std::string_view corp, std::string_view entity);
  // The module-level query_gsi.
  std::vector<Value> query_gsi(std::string_view corp, std::string_view entity,
                               std::string_view field, const Value& value);
  // delete_item (the word delete is reserved in C++).
  void remove(std::string_view corp, std::string_view entity, std::string_view key);
  // The next entity id of the prefix, such as "CHD-0005".
  std::string next_id(std::string_view corp, std::string_view prefix);

  // Commits the thread's open transaction now and drops what it committed,
  // so that the block's end sends only what was staged after the flush;
  // queued events are still published at the block's end. Nothing without an
  // open transaction. Throws: as flush_tx.
  void flush();
  void flush_all();

  // Under the boot lock: forgets the cached key ring and the messaging
  // handles and marks the store not ready, so that the next data operation
  // provisions again (unless a DynamoDB client is injected).
  void reset_cache();

  // The store's keyed token and receipt signature (cloudhold_crypto.h).
  std::string hmac_token(std::string_view corp, std::string_view domain, std::string_view value);
  sealcraft::ReceiptSignature sign_receipt(const Value& payload);

 private:
  std::string active_db_;
};

// The module's single instance.
extern StoreFacade store;

// Forgets the cached key ring (sealcraft::reset_keyring_cache).
void reset_pii_key_cache();

}  // namespace tby::cloudhold
