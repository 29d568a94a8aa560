// Store transactions inside the store: per-thread staged state, per-corp
// re-entrant locks and the single commit of the block of cloudhold_atomic.h.
//
// While a transaction is open the record operations, the audit chain and the
// document objects stage into it (see the staging contract in
// cloudhold_records.h); nothing is written before the outermost block ends.
//
// Commit (flush_tx), in this order:
//   1. write list: staged rows in first-staging order ({"Delete": {TableName,
//      Key}} or {"Put": {TableName, Item, ConditionExpression
//      "attribute_not_exists(sk)" when if_absent}}), then every counter
//      {"Put": tby_sequences {corp_id, sk=name, n}}, then every dirty audit head
//      {"Put": tby_audit_logs {corp_id, sk="_audit_head", head}}; a counter and
//      a head carry the condition that the stored n or head is still the value
//      the transaction read ("#n = :n", "#h = :h"), or still absent
//      ("attribute_not_exists(#n)") when it read none, so that a commit that
//      another writer overtook fails with a conflict instead of putting an
//      older value back;
//   2. pre-images of every written key, when evidence objects are staged or
//      the write list needs more than one call;
//   3. document objects (s3_staged) uploaded, each recorded in s3_uploaded;
//   4. the write list in TransactWriteItems calls of at most 100 entries,
//      each with its own ClientRequestToken (the transaction's random base,
//      "-", the number of the call within the transaction; at most 36
//      characters), so that a call the transport sends again after a
//      time-out is carried out once; ddb_committed = true. With more than 100 entries the pre-images are
//      taken too, and when a later slice fails the slices already sent are
//      put back, so that no half of a transaction stays;
//   5. evidence objects (s3_worm_staged) under retention; when they fail the
//      rows are restored from their pre-images and the uploads deleted.
// Then, outside flush_tx, atomic takes a publication turn of every corp it
// holds, releases the locks, and publishes events_after_commit in order once
// its turns come.
//
// Corp locks: one re-entrant, first-come first-served lock per corp. Every
// wait for one, inside a transaction or for a direct write, ends after
// corp_lock_wait() with StoreConflict "conflict".
//
// Lock order of the store, outermost first: corp locks, the boot lock, the
// key-ring lock, then the leaf guards (client cache, corp-lock registry,
// clock). No corp lock is requested while a later lock is held.
//
// Thread-safety: TxState belongs to one thread and is never shared; the
// corp-lock registry is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/cloudhold/cloudhold_atomic.h"
#include "app/tidewash/tidewash.h"
#include "platform/value/value.h"

namespace tby::cloudhold {

// Not thread-safe: a map that remembers the order in which keys were first
// inserted; assigning an existing key replaces its value in place.
template <class K, class V>
class InsertionMap {
 public:
  using Entry = std::pair<K, V>;

  // The value of `key`, or null. Valid until the next insertion.
  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  // Sets key to value; a new key goes to the end, an existing one keeps its place.
  V& assign(const K& key, V value) {
    auto [it, fresh] = index_.emplace(key, entries_.size());
    if (fresh) {
      entries_.emplace_back(key, std::move(value));
      return entries_.back().second;
    }
    entries_[it->second].second = std::move(value);
    return entries_[it->second].second;
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  void clear() {
    entries_.clear();
    index_.clear();
  }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::map<K, std::size_t> index_;
};

// Not thread-safe (a plain value): key of a staged row, (physical table
// name, corp id, sort key).
struct StageKey {
  std::string table;
  std::string corp_id;
  std::string sk;
  auto operator<=>(const StageKey&) const = default;
};

// Not thread-safe (a plain value): one staged row write. A put carries the
// whole plain record (corp_id and sk included) and whether it is a
// put-if-absent; a delete carries nothing.
struct StagedOp {
  std::string action;  // "put" or "delete"
  Value item;          // the record for a put; null for a delete
  bool if_absent = false;

  static StagedOp put(Value record, bool if_absent = false) {
    return StagedOp{"put", std::move(record), if_absent};
  }
  static StagedOp del() { return StagedOp{"delete", nullptr, false}; }
  bool is_delete() const { return action == "delete"; }
};

// Not thread-safe (a plain value): one staged object. `data` is a copy of the
// bytes; child_id is carried along and not used by the commit.
struct StagedBlob {
  std::string bucket;
  std::string key;
  std::string child_id;
  std::string data;
  std::string content_type = "application/octet-stream";
  std::int64_t retain_days = 2555;
};

// Thread-safe: the lock of one corp. Re-entrant for its holder; a release
// hands it to the longest waiter, so that a thread that has just released it
// cannot take it again ahead of threads already waiting and no waiter's turn
// is put off past the ones queued before it.
//
// It also orders the corp's events: a committing holder takes a publication
// turn before it releases the lock, and publishes once every earlier turn has
// ended, so that events leave in the order of the commits without the lock
// being held while they are sent.
class CorpLock {
 public:
  CorpLock() = default;
  CorpLock(const CorpLock&) = delete;
  CorpLock& operator=(const CorpLock&) = delete;

  // True when taken now: held by this thread already, or free with no waiter.
  bool try_lock();
  // Waits at most `wait`, behind every thread that came earlier; false when
  // the wait runs out (the thread then leaves the queue).
  bool try_lock_for(std::chrono::milliseconds wait);
  // By the holder only: one release per take.
  void unlock();
  // Threads queued for the lock now.
  std::size_t waiting();

  // By the holder: the next publication turn of the corp.
  std::uint64_t take_turn();
  // Returns once every turn before `turn` has ended; at once for a thread
  // that is itself in a turn of this corp (a publisher that writes).
  void wait_turn(std::uint64_t turn);
  // Ends `turn`, whether or not its events went out.
  void end_turn(std::uint64_t turn);

 private:
  struct Waiter {
    std::thread::id id;
    std::condition_variable cv;
    bool granted = false;
  };

  // Under mutex_: takes the lock when try_lock would.
  bool take_now(std::thread::id me);

  std::mutex mutex_;
  std::thread::id owner_;
  int depth_ = 0;
  std::deque<Waiter*> waiters_;
  std::condition_variable turn_cv_;
  std::uint64_t next_turn_ = 0;
  std::uint64_t serving_turn_ = 0;  // every turn below it has ended
  std::set<std::uint64_t> ended_early_;
};

// Not thread-safe (a plain value): a corp lock held by a transaction.
struct HeldCorpLock {
  std::string corp_id;
  CorpLock* lock;
};

// Not thread-safe (a plain value): a counter used in a transaction.
struct CounterUse {
  std::int64_t value = 0;  // after the latest increment
  Value stored;            // the n attribute ({"N": ...}) read at first use; null: none
};

// Not thread-safe: the state of one thread's open transaction.
struct TxState {
  explicit TxState(std::optional<std::string> corp) : corp_id(std::move(corp)) {}

  std::optional<std::string> corp_id;  // the outermost block's corp; null when none
  InsertionMap<StageKey, StagedOp> staged;
  // Rows read from the tables in this transaction (null: none stored), so
  // that no key is read twice; dropped once a flush has written.
  std::map<StageKey, Value> reads;
  // What the service answered to queries run ahead, by first request, each
  // for one query_corp; dropped once a flush has written.
  std::map<std::string, std::vector<Value>> query_answers;
  // (corp id, counter name) -> its use, in first-use order.
  InsertionMap<std::pair<std::string, std::string>, CounterUse> seq_cache;
  std::map<std::string, std::string> audit_heads;  // corp -> head as this tx sees it
  // corp -> the head attribute ({"S": ...}) stored when this transaction
  // first read it (null: none); the commit's condition on the head.
  std::map<std::string, Value> audit_head_read;
  std::set<std::string> audit_head_dirty;          // corps whose head the commit writes
  std::vector<StagedBlob> s3_staged;
  std::vector<StagedBlob> s3_worm_staged;
  std::vector<tidewash::ObjectKey> s3_uploaded;  // uploaded by a flush so far
  std::vector<QueuedEvent> events_after_commit;
  std::vector<HeldCorpLock> locked_corps;  // each at most once, acquisition order
  bool ddb_committed = false;
  std::string token_base;      // random, made at the first commit call
  std::uint64_t calls_sent = 0;  // TransactWriteItems calls made so far
};

// The re-entrant lock of a corp, created on first request; it lives as long
// as the process. Thread-safe.
CorpLock& corp_lock(std::string_view corp_id);

// The setting of how long a wait for a corp lock lasts: STORE_LOCK_WAIT_MS, a
// whole number of milliseconds above 0, read at every wait; anything else
// gives the default. A bound also ends two transactions that take two corps
// in opposite orders, which would otherwise wait for each other forever.
inline constexpr std::string_view kLockWaitVar = "STORE_LOCK_WAIT_MS";
inline constexpr std::chrono::milliseconds kDefaultLockWait{5000};
std::chrono::milliseconds corp_lock_wait();

// Takes the corp's lock, waiting at most corp_lock_wait().
// Throws: StoreConflict "conflict" when the wait runs out.
void lock_corp(CorpLock& lock);

// Holds a corp's lock for one direct write (taken as lock_corp does).
// Not thread-safe: one scope of one thread.
class DirectCorpLock {
 public:
  explicit DirectCorpLock(std::string_view corp_id) : lock_(corp_lock(corp_id)) { lock_corp(lock_); }
  ~DirectCorpLock() { lock_.unlock(); }
  DirectCorpLock(const DirectCorpLock&) = delete;
  DirectCorpLock& operator=(const DirectCorpLock&) = delete;

 private:
  CorpLock& lock_;
};

// Makes `tx` hold the corp's lock: nothing when it already does, else takes
// it as lock_corp does and appends it to tx.locked_corps.
// Throws: StoreConflict "conflict" when the wait runs out.
void acquire_tx_corp_lock(TxState& tx, std::string_view corp_id);

// The commit of the header comment. Reads `tx` and changes only s3_uploaded
// and ddb_committed. An empty transaction still obtains the table client but
// makes no call.
// Throws: StoreConflict "conflict" (a slice refused: a failed condition, such
// as a key a put-if-absent wanted taken meanwhile or a counter or head that
// another writer moved; earlier slices are then put back from their
// pre-images);
// StoreUnavailable "sim_unavailable" (table service) or "blob_unavailable"
// (object service); a codec error of a staged record unchanged (nothing
// written then); the evidence phase's error after its compensation.
void flush_tx(TxState& tx);

// flush_tx, then drops what it committed (staged rows, counters, dirty heads,
// staged and uploaded objects) and the rows it had read, so that the block's
// own end does not send them again; the committed heads become the ones a
// later commit expects. Queued events stay for the end of the block. For an
// early flush of an open transaction. Throws: as flush_tx (nothing is dropped
// then).
void flush_committed(TxState& tx);

// Document phase: ensures the buckets, uploads s3_staged in order, recording
// each in s3_uploaded. On an upload failure deletes the uploads (stage
// "rollback") and throws StoreUnavailable "blob_unavailable" (or the clean-up's
// error); a bucket failure passes on unchanged.
void commit_tx_s3(TxState& tx);
// Evidence phase: ensures the buckets, writes s3_worm_staged under retention.
// Throws: StoreUnavailable "blob_unavailable" for a write; a bucket failure
// unchanged.
void commit_tx_worm(TxState& tx);

// Writes one object through tidewash::put_s3_object with the object client;
// under compliance retention of retain_days when worm or the bucket is the
// evidence bucket. Throws: AwsError unchanged.
void put_s3_object(std::string_view bucket, std::string_view key, std::string_view data,
                   std::string_view ctype, bool worm, std::int64_t retain_days);

// Publishes one domain event to the configured messaging services. Defined by
// the event fan-out (cloudhold_events.cc); atomic calls it for each queued
// event after the commit. Throws: StoreUnavailable "sim_unavailable".
void emit_domain_event(std::string_view corp_id, std::string_view event_type,
                       std::string_view entity_id, const Value& payload);

namespace detail {
// Test seam: told each corp id as its lock is released at the end of a
// transaction. Set it only while no transaction is open on any thread.
void set_lock_release_observer(std::function<void(std::string_view)> observer);
}  // namespace detail

}  // namespace tby::cloudhold
