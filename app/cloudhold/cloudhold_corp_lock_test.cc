#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/cloudhold/cloudhold_tx.h"

namespace tby::cloudhold {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until `n` threads are queued for the lock; false after ten seconds.
bool queued(CorpLock& lock, std::size_t n) {
  const auto deadline = Clock::now() + 10s;
  while (lock.waiting() < n) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// True when another thread can take the lock right now.
bool free_for_others(CorpLock& lock) {
  return std::async(std::launch::async, [&] {
           if (!lock.try_lock()) return false;
           lock.unlock();
           return true;
         })
      .get();
}

// A thread that waits for the lock, says through `got` whether it came (on
// the test thread, which then never hangs on a failed wait) and releases it.
std::thread taker(CorpLock& lock, std::promise<bool>& got) {
  return std::thread([&lock, &got] {
    const bool taken = lock.try_lock_for(10s);
    got.set_value(taken);
    if (taken) lock.unlock();
  });
}

// A release hands the lock to the longest waiter: the releaser cannot take it
// straight back, and a later request queues behind every earlier one.
TEST(CorpLockTest, WaitersTakeTheLockInTheOrderTheyCame) {
  CorpLock lock;
  ASSERT_TRUE(lock.try_lock());
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> waiters;
  // The first waiter keeps the lock until the releaser has tried to take it back.
  std::promise<void> tried;
  std::shared_future<void> tried_back = tried.get_future().share();
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(lock.try_lock_for(10s));
      {
        std::lock_guard g(mu);
        order.push_back(std::to_string(i));
      }
      if (i == 0) tried_back.wait();
      lock.unlock();
    });
    ASSERT_TRUE(queued(lock, static_cast<std::size_t>(i) + 1));
  }
  lock.unlock();
  EXPECT_FALSE(lock.try_lock()) << "the releaser took the lock back ahead of the queue";
  tried.set_value();
  ASSERT_TRUE(lock.try_lock_for(10s));
  {
    std::lock_guard g(mu);
    order.push_back("releaser");
  }
  lock.unlock();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4", "releaser"}));
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_TRUE(free_for_others(lock));
}

// The holder takes the lock again at once, even with threads queued, and it
// goes only with the last release.
TEST(CorpLockTest, TheHolderTakesItAgainAndKeepsItUntilTheLastRelease) {
  CorpLock lock;
  ASSERT_TRUE(lock.try_lock());
  std::promise<bool> got;
  std::thread waiter = taker(lock, got);
  ASSERT_TRUE(queued(lock, 1));
  EXPECT_TRUE(lock.try_lock());
  EXPECT_TRUE(lock.try_lock_for(0ms));
  lock.unlock();
  lock.unlock();
  EXPECT_EQ(lock.waiting(), 1u) << "released before the last release";
  EXPECT_FALSE(free_for_others(lock));
  lock.unlock();
  EXPECT_TRUE(got.get_future().get());
  waiter.join();
  EXPECT_TRUE(free_for_others(lock));
}

// A waiter whose wait runs out leaves the queue: the lock is never handed to
// it, and the next release goes to the waiter behind it.
TEST(CorpLockTest, AWaitThatRunsOutLeavesTheQueue) {
  CorpLock lock;
  ASSERT_TRUE(lock.try_lock());
  auto gave_up = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    const bool taken = lock.try_lock_for(300ms);
    return std::make_pair(taken, Clock::now() - start);
  });
  ASSERT_TRUE(queued(lock, 1));
  std::promise<bool> got;
  std::thread patient = taker(lock, got);
  ASSERT_TRUE(queued(lock, 2));
  const auto [taken, waited] = gave_up.get();
  EXPECT_FALSE(taken);
  EXPECT_GE(waited, 300ms);
  EXPECT_EQ(lock.waiting(), 1u);
  lock.unlock();
  EXPECT_TRUE(got.get_future().get());
  patient.join();
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_TRUE(free_for_others(lock)) << "the lock stayed with a waiter that had left";
}

// A turn comes only once every earlier turn has ended, in whatever order they
// end; a thread already in a turn of the corp is not made to wait for itself.
TEST(CorpLockTest, PublicationTurnsComeInTheOrderTheyWereTaken) {
  CorpLock lock;
  const std::uint64_t first = lock.take_turn();
  const std::uint64_t second = lock.take_turn();
  const std::uint64_t third = lock.take_turn();
  std::promise<void> third_came;
  std::shared_future<void> came = third_came.get_future().share();
  std::thread last([&] {
    lock.wait_turn(third);
    third_came.set_value();
    lock.end_turn(third);
  });
  lock.end_turn(second);
  EXPECT_EQ(came.wait_for(200ms), std::future_status::timeout) << "came before the first ended";
  lock.end_turn(first);
  EXPECT_EQ(came.wait_for(10s), std::future_status::ready);
  last.join();

  auto nested = std::async(std::launch::async, [&] {
    const std::uint64_t outer = lock.take_turn();
    lock.wait_turn(outer);
    const std::uint64_t inner = lock.take_turn();
    lock.wait_turn(inner);
    lock.end_turn(inner);
    lock.end_turn(outer);
  });
  EXPECT_EQ(nested.wait_for(10s), std::future_status::ready) << "a turn waited for its own thread";
  const std::uint64_t next = lock.take_turn();
  auto after = std::async(std::launch::async, [&] { lock.wait_turn(next); });
  EXPECT_EQ(after.wait_for(10s), std::future_status::ready) << "ended turns held up the next";
  lock.end_turn(next);
}

}  // namespace
}  // namespace tby::cloudhold
