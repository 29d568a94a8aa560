// The store's transaction block, as the domain modules use it:
//
//   atomic(corp, [&] { ... });           // opens or joins the thread's transaction
//   auto r = atomic(corp, [&] { return x; });
//
// While a block is open the record operations, the audit chain and the
// document objects stage into its transaction; nothing is written before the
// outermost block ends, and then all of it at once (the commit is described
// in cloudhold_tx.h, which only the store itself includes).
//
// Thread-safety: a transaction belongs to the thread that opened it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/value/value.h"

namespace tby::cloudhold {

// The state of one open transaction; only the store sees inside it.
struct TxState;

// The calling thread's open outermost transaction, or null. The pointer stays
// valid until that transaction's outermost block ends.
TxState* current_tx();

// Not thread-safe (a plain value): one domain event queued for publication
// after the commit.
struct QueuedEvent {
  std::string corp_id;
  std::string event_type;  // entity type "." action
  std::string entity_id;
  Value payload = Value::object();
};

namespace detail {
// Runs body inside the block of atomic. Empty corp: no lock at entry.
void run_atomic(std::string_view corp, const std::function<void()>& body);

// Test seam: the publisher replaces the messaging fan-out for the events of
// committed transactions (empty: the fan-out). Set it only while no
// transaction is open on any thread.
using EventPublisher = std::function<void(const QueuedEvent&)>;
void set_event_publisher(EventPublisher publisher);
}  // namespace detail

// The scoped transaction block. With an open transaction on this thread the
// block joins it (taking the lock of a non-empty corp it does not hold yet)
// and its end does nothing more. Otherwise it opens one, takes the corp's lock
// (non-empty corp), runs fn, commits, releases the corp locks and then
// publishes the queued events, each corp's in the order of its commits. A
// failure of fn, the commit or a publication reaches the caller (after a
// publication failure, later writers of the corp may have committed); the
// objects uploaded by a commit that did not reach the tables are deleted
// (stage "abort"). In every case the thread's slot is emptied and the corp locks are
// released, in reverse order of acquisition. Returns what fn returns.
// Throws: fn's error unchanged; StoreConflict "conflict" (a corp lock not had
// in time, or a commit another writer overtook); StoreUnavailable
// "sim_unavailable" / "blob_unavailable" from the commit or the publication;
// a clean-up's error in place of the one being handled.
template <class F>
auto atomic(std::string_view corp, F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    detail::run_atomic(corp, [&] { fn(); });
  } else {
    std::optional<R> result;
    detail::run_atomic(corp, [&] { result.emplace(fn()); });
    return std::move(*result);
  }
}

// atomic without a corp: the first write to a corp takes its lock.
template <class F>
auto atomic(F&& fn) -> std::invoke_result_t<F&> {
  return atomic(std::string_view(), std::forward<F>(fn));
}

}  // namespace tby::cloudhold
