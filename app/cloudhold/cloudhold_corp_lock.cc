// The corp lock: first come, first served, re-entrant, with the
// publication turns of the corp's events.
#include <algorithm>
#include <vector>

#include "app/cloudhold/cloudhold_tx.h"

namespace tby::cloudhold {
namespace {

// The corp locks whose publication turn this thread is in, once per turn.
thread_local std::vector<const CorpLock*> t_in_turn;

}  // namespace

bool CorpLock::take_now(std::thread::id me) {
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return true;
  }
  if (depth_ > 0 || !waiters_.empty()) return false;
  owner_ = me;
  depth_ = 1;
  return true;
}

bool CorpLock::try_lock() {
  std::lock_guard guard(mutex_);
  return take_now(std::this_thread::get_id());
}

bool CorpLock::try_lock_for(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock guard(mutex_);
  const std::thread::id me = std::this_thread::get_id();
  if (take_now(me)) return true;
  Waiter waiter;
  waiter.id = me;
  waiters_.push_back(&waiter);
  // unlock() makes a granted waiter the owner before it wakes it.
  if (waiter.cv.wait_until(guard, deadline, [&] { return waiter.granted; })) return true;
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
  return false;
}

void CorpLock::unlock() {
  std::lock_guard guard(mutex_);
  if (--depth_ > 0) return;
  if (waiters_.empty()) {
    owner_ = std::thread::id();
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  owner_ = next->id;
  depth_ = 1;
  next->granted = true;
  // Under the mutex: the waiter cannot return, and take its Waiter off the
  // stack, before this call is done with it.
  next->cv.notify_one();
}

std::size_t CorpLock::waiting() {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

std::uint64_t CorpLock::take_turn() {
  std::lock_guard guard(mutex_);
  return next_turn_++;
}

void CorpLock::wait_turn(std::uint64_t turn) {
  const bool nested = std::find(t_in_turn.begin(), t_in_turn.end(), this) != t_in_turn.end();
  if (!nested) {
    std::unique_lock guard(mutex_);
    turn_cv_.wait(guard, [&] { return serving_turn_ == turn; });
  }
  t_in_turn.push_back(this);
}

void CorpLock::end_turn(std::uint64_t turn) {
  auto mine = std::find(t_in_turn.begin(), t_in_turn.end(), this);
  if (mine != t_in_turn.end()) t_in_turn.erase(mine);
  {
    std::lock_guard guard(mutex_);
    ended_early_.insert(turn);
    while (!ended_early_.empty() && *ended_early_.begin() == serving_turn_) {
      ended_early_.erase(ended_early_.begin());
      ++serving_turn_;
    }
  }
  turn_cv_.notify_all();
}

}  // namespace tby::cloudhold
