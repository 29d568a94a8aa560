#include "app/cloudhold/cloudhold_tx.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "app/cloudhold/cloudhold_internal.h"
#include "app/rowshape/rowshape.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace tby::cloudhold {
namespace {

constexpr std::size_t kSliceSize = 100;
// DynamoDB refuses a transaction whose items add up to more than 4 MB; an
// entry's JSON text is never smaller than the item's size as it counts it.
constexpr std::size_t kSliceBytes = 4 * 1024 * 1024;

thread_local TxState* t_tx = nullptr;

// _CORP_LOCKS_GUARD: a leaf lock, held only for one look-up or insertion.
std::mutex g_corp_locks_guard;
std::map<std::string, std::unique_ptr<CorpLock>, std::less<>> g_corp_locks;

detail::EventPublisher g_publisher;
std::function<void(std::string_view)> g_release_observer;

std::string error_text(const std::exception_ptr& exc) {
  try {
    std::rethrow_exception(exc);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The Put of a counter or head row on the condition that its `field` still
// holds `stored` (the attribute the transaction read), or is still absent
// when it read none.
Value still_as_read(const std::string& table, const Value& record, const char* field,
                    const Value& stored) {
  Value put = {{"TableName", table},
               {"Item", rowshape::from_plain(record)},
               {"ExpressionAttributeNames", {{"#f", field}}}};
  if (stored.is_null()) {
    put["ConditionExpression"] = "attribute_not_exists(#f)";
  } else {
    put["ConditionExpression"] = "#f = :f";
    put["ExpressionAttributeValues"] = {{":f", stored}};
  }
  return put;
}

// The write list and, entry for entry, the key each entry writes.
struct WriteList {
  Value entries = Value::array();
  std::vector<tidewash::RecordKey> keys;
};

WriteList build_write_list(const TxState& tx) {
  WriteList out;
  for (const auto& [key, op] : tx.staged) {
    if (op.is_delete()) {
      out.entries.push_back(
          {{"Delete", {{"TableName", key.table}, {"Key", detail::key_attr(key.corp_id, key.sk)}}}});
    } else {
      Value put = {{"TableName", key.table}, {"Item", rowshape::from_plain(op.item)}};
      if (op.if_absent) put["ConditionExpression"] = "attribute_not_exists(sk)";
      out.entries.push_back({{"Put", std::move(put)}});
    }
    out.keys.push_back({key.table, key.corp_id, key.sk});
  }
  const std::string seq_table(rowshape::SEQUENCES_TABLE);
  for (const auto& [counter, use] : tx.seq_cache) {
    Value record = {{"corp_id", counter.first}, {"sk", counter.second}, {"n", use.value}};
    out.entries.push_back({{"Put", still_as_read(seq_table, record, "n", use.stored)}});
    out.keys.push_back({seq_table, counter.first, counter.second});
  }
  const std::string heads_table = detail::table_name("audit_logs");
  for (const std::string& corp : tx.audit_head_dirty) {
    auto head = tx.audit_heads.find(corp);
    Value record = {{"corp_id", corp},
                    {"sk", rowshape::AUDIT_HEAD_SK},
                    {"head", head == tx.audit_heads.end() ? std::string() : head->second}};
    auto read = tx.audit_head_read.find(corp);
    const Value stored = read == tx.audit_head_read.end() ? Value() : read->second;
    out.entries.push_back({{"Put", still_as_read(heads_table, record, "head", stored)}});
    out.keys.push_back({heads_table, corp, std::string(rowshape::AUDIT_HEAD_SK)});
  }
  return out;
}

// The next ClientRequestToken of the transaction: its base and the number
// of the call, so a resent call repeats its token and no other call shares it.
std::string next_token(TxState& tx) {
  if (tx.token_base.empty()) tx.token_base = rowshape::new_party_ref().substr(4);
  return fmt::format("{}-{}", tx.token_base, tx.calls_sent++);
}

// Where each slice of the list ends: at most kSliceSize entries and, past
// its first entry, at most kSliceBytes of them.
std::vector<std::size_t> slice_ends(const WriteList& list) {
  std::vector<std::size_t> ends;
  const std::size_t total = list.entries.size();
  for (std::size_t start = 0, stop = 0; start < total; start = stop) {
    std::size_t bytes = 0;
    for (stop = start; stop < total && stop - start < kSliceSize; ++stop) {
      std::size_t size = list.entries[stop].dump().size();
      if (stop > start && bytes + size > kSliceBytes) break;
      bytes += size;
    }
    ends.push_back(stop);
  }
  return ends;
}

// Sends the slices in order. When a slice after the first fails, the rows of
// the slices already sent are put back from their pre-images: counters come
// last, so a half-sent transaction would leave rows whose ids the counters
// issue again. Returns normally when every slice went through.
void send_slices(TxState& tx, const std::shared_ptr<aws::DynamoDb>& client, const WriteList& list,
                 const std::vector<std::size_t>& ends, const tidewash::PreImages& pre) {
  std::size_t start = 0;
  for (std::size_t stop : ends) {
    Value slice = Value::array();
    for (std::size_t i = start; i < stop; ++i) slice.push_back(list.entries[i]);
    try {
      client->transact_write_items(
          {{"TransactItems", std::move(slice)}, {"ClientRequestToken", next_token(tx)}});
    } catch (...) {
      std::exception_ptr exc = std::current_exception();
      if (start > 0) {
        try {
          tidewash::restore_pre_images(
              client, tidewash::PreImages(pre.begin(), pre.begin() + static_cast<long>(start)));
        } catch (...) {
          detail::log_store(detail::LogLevel::kError,
                            fmt::format("slice compensation failed: {}",
                                        error_text(std::current_exception())));
          // Rows of the first slices stay; keep the objects they may name.
          tx.ddb_committed = true;
        }
      }
      raise_mapped(exc, "sim_unavailable");
    }
    start = stop;
  }
}

void publish(const QueuedEvent& ev) {
  if (g_publisher) {
    g_publisher(ev);
  } else {
    emit_domain_event(ev.corp_id, ev.event_type, ev.entity_id, ev.payload);
  }
}

// The publication turns of a committed transaction, one per corp it holds,
// taken while it still holds them all; ended on every way out.
class PublishTurns {
 public:
  explicit PublishTurns(const TxState& tx) {
    for (const HeldCorpLock& held : tx.locked_corps) turns_.emplace_back(held.lock, held.lock->take_turn());
  }
  ~PublishTurns() {
    for (auto& [lock, turn] : turns_) lock->end_turn(turn);
  }
  PublishTurns(const PublishTurns&) = delete;
  PublishTurns& operator=(const PublishTurns&) = delete;
  // In the order the turns were taken: a later transaction took each of its
  // turns after every earlier one of a corp they share, so no two wait on
  // each other. That holds while a publisher writes only in the corps whose
  // turns it is in (wait_turn lets those through); one that committed events
  // of another corp could wait behind a transaction that waits for it.
  void wait() {
    for (auto& [lock, turn] : turns_) lock->wait_turn(turn);
  }

 private:
  std::vector<std::pair<CorpLock*, std::uint64_t>> turns_;
};

void release_locks(TxState& tx) {
  for (auto it = tx.locked_corps.rbegin(); it != tx.locked_corps.rend(); ++it) {
    it->lock->unlock();
    if (g_release_observer) g_release_observer(it->corp_id);
  }
  tx.locked_corps.clear();
}

}  // namespace

TxState* current_tx() { return t_tx; }

CorpLock& corp_lock(std::string_view corp_id) {
  std::lock_guard guard(g_corp_locks_guard);
  auto it = g_corp_locks.find(corp_id);
  if (it == g_corp_locks.end()) {
    it = g_corp_locks.emplace(std::string(corp_id), std::make_unique<CorpLock>()).first;
  }
  return *it->second;
}

std::chrono::milliseconds corp_lock_wait() {
  const char* raw = std::getenv(std::string(kLockWaitVar).c_str());
  if (raw == nullptr) return kDefaultLockWait;
  std::string_view text = platform::text::strip(raw);
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) return kDefaultLockWait;
  return std::chrono::milliseconds(ms);
}

void lock_corp(CorpLock& lock) {
  if (!lock.try_lock_for(corp_lock_wait())) throw StoreConflict("conflict");
}

void acquire_tx_corp_lock(TxState& tx, std::string_view corp_id) {
  CorpLock& lock = corp_lock(corp_id);
  for (const HeldCorpLock& held : tx.locked_corps) {
    if (held.lock == &lock) return;
  }
  lock_corp(lock);
  tx.locked_corps.push_back({std::string(corp_id), &lock});
}

void put_s3_object(std::string_view bucket, std::string_view key, std::string_view data,
                   std::string_view ctype, bool worm, std::int64_t retain_days) {
  tidewash::put_s3_object(s3(), bucket, key, data, ctype, worm, retain_days,
                          rowshape::S3_WORM_BUCKET);
}

void cleanup_s3_keys(const std::vector<tidewash::ObjectKey>& keys, std::string_view stage) {
  if (keys.empty()) return;
  try {
    tidewash::cleanup_s3_keys(s3(), keys);
  } catch (...) {
    std::exception_ptr exc = std::current_exception();
    detail::log_store(detail::LogLevel::kWarning,
                      fmt::format("s3 {} cleanup failed: {}", stage, error_text(exc)));
    raise_mapped(exc, "blob_unavailable");
  }
}

void delete_s3_objects(const std::vector<tidewash::ObjectKey>& keys,
                       const std::vector<std::string>& folders) {
  if (!keys.empty()) tidewash::cleanup_s3_keys(s3(), keys);
  for (const std::string& folder : folders) {
    tidewash::purge_s3_bucket([] { return s3(); }, rowshape::S3_BUCKET, folder);
  }
}

void commit_tx_s3(TxState& tx) {
  if (tx.s3_staged.empty()) return;
  ensure_buckets();
  try {
    for (const StagedBlob& blob : tx.s3_staged) {
      put_s3_object(blob.bucket, blob.key, blob.data, blob.content_type, false, blob.retain_days);
      tx.s3_uploaded.push_back({blob.bucket, blob.key});
    }
  } catch (...) {
    std::exception_ptr exc = std::current_exception();
    cleanup_s3_keys(tx.s3_uploaded, "rollback");
    raise_mapped(exc, "blob_unavailable");
  }
}

void commit_tx_worm(TxState& tx) {
  if (tx.s3_worm_staged.empty()) return;
  ensure_buckets();
  with_mapping("blob_unavailable", [&] {
    for (const StagedBlob& blob : tx.s3_worm_staged) {
      put_s3_object(blob.bucket, blob.key, blob.data, blob.content_type, true, blob.retain_days);
    }
  });
}

void flush_tx(TxState& tx) {
  std::shared_ptr<aws::DynamoDb> client = ddb();
  WriteList list = build_write_list(tx);
  if (list.entries.empty() && tx.s3_staged.empty() && tx.s3_worm_staged.empty()) return;

  const bool has_worm = !tx.s3_worm_staged.empty();
  const std::vector<std::size_t> ends = slice_ends(list);
  tidewash::PreImages pre;
  if (has_worm || ends.size() > 1) pre = tidewash::snapshot_pre_images(client, list.keys);

  commit_tx_s3(tx);
  if (!list.entries.empty()) send_slices(tx, client, list, ends, pre);
  tx.ddb_committed = true;

  if (!has_worm) return;
  try {
    commit_tx_worm(tx);
  } catch (...) {
    try {
      tidewash::restore_pre_images(client, pre);
      cleanup_s3_keys(tx.s3_uploaded, "worm_rollback");
      tx.s3_uploaded.clear();
    } catch (...) {
      detail::log_store(detail::LogLevel::kError,
                        fmt::format("WORM compensation cleanup failed: {}",
                                    error_text(std::current_exception())));
    }
    throw;
  }
}

void flush_committed(TxState& tx) {
  flush_tx(tx);
  tx.staged.clear();
  tx.reads.clear();
  tx.query_answers.clear();
  tx.seq_cache.clear();
  for (const std::string& corp : tx.audit_head_dirty) {
    tx.audit_head_read[corp] = rowshape::to_attr(tx.audit_heads[corp]);
  }
  tx.audit_head_dirty.clear();
  tx.s3_staged.clear();
  tx.s3_worm_staged.clear();
  tx.s3_uploaded.clear();
  // What is left staged has not reached the tables yet.
  tx.ddb_committed = false;
}

namespace detail {

void set_event_publisher(EventPublisher publisher) { g_publisher = std::move(publisher); }

void set_lock_release_observer(std::function<void(std::string_view)> observer) {
  g_release_observer = std::move(observer);
}

void run_atomic(std::string_view corp, const std::function<void()>& body) {
  if (TxState* open = current_tx()) {
    if (!corp.empty()) acquire_tx_corp_lock(*open, corp);
    body();
    return;
  }

  auto tx = std::make_unique<TxState>(corp.empty() ? std::nullopt
                                                   : std::optional<std::string>(corp));
  t_tx = tx.get();
  // Runs on every way out: the slot is emptied first, then the locks go.
  struct BlockEnd {
    TxState& tx;
    ~BlockEnd() {
      t_tx = nullptr;
      release_locks(tx);
    }
  } end{*tx};

  try {
    if (!corp.empty()) acquire_tx_corp_lock(*tx, corp);
    body();
    flush_tx(*tx);
  } catch (...) {
    if (!tx->ddb_committed) cleanup_s3_keys(tx->s3_uploaded, "abort");
    throw;
  }
  if (tx->events_after_commit.empty()) return;
  // The events are sent after the locks go, so that the next writer of the
  // corp need not wait for them; the turns keep them in commit order.
  PublishTurns turns(*tx);
  t_tx = nullptr;
  release_locks(*tx);
  turns.wait();
  for (const QueuedEvent& ev : tx->events_after_commit) publish(ev);
}

}  // namespace detail
}  // namespace tby::cloudhold
