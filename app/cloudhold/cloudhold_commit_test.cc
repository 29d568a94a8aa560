// What keeps a commit from undoing or overwriting another: the request token
// of every commit call, the conditions on counters and audit heads, the
// consistent reads that decide a write, the rows a transaction remembers, and
// the bound on every corp-lock wait.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/cloudhold/cloudhold.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "tests/support/outcome.h"
#include "tests/support/scoped_env.h"

namespace tby::cloudhold {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using tby::testing::outcome;
using tby::testing::ScopedEnv;
using tby::testing::set_switches;
using Clock = std::chrono::steady_clock;

// Forwards to the store's own client and keeps every TransactWriteItems
// request. Thread-safe: the list is under a mutex.
class RecordingDynamoDb : public platform::aws::DynamoDb {
 public:
  explicit RecordingDynamoDb(std::shared_ptr<platform::aws::DynamoDb> inner) : inner_(std::move(inner)) {}
  Value call(std::string_view operation, const Value& request) override {
    if (operation == "TransactWriteItems") {
      std::lock_guard lock(mu_);
      commits_.push_back(request);
    }
    return inner_->call(operation, request);
  }
  std::vector<Value> commits() {
    std::lock_guard lock(mu_);
    return commits_;
  }

 private:
  std::shared_ptr<platform::aws::DynamoDb> inner_;
  std::mutex mu_;
  std::vector<Value> commits_;
};

class CommitTest : public ReadyStoreTest {
 protected:
  void TearDown() override {
    inject_ddb_client(nullptr);
    ReadyStoreTest::TearDown();
  }

  // One registration-like write: a new id, its row (put only when the key is
  // free, unless told to put it outright) and its audit entry.
  std::string write_one(const std::string& corp, bool if_absent = true) {
    return atomic(corp, [&] {
      const std::string id = new_id("CHD", next_seq(corp, "CHD"));
      const Value row = {{"child_id", id}};
      if (if_absent) {
        EXPECT_TRUE(put_if_absent("children", corp, id, row)) << id << " is taken";
      } else {
        put_item("children", corp, id, row);
      }
      append_audit(corp, "child", id, "owner", "create", Value{{"child_id", id}});
      return id;
    });
  }

  // The corp's audit entries, checked to form one chain from the genesis hash.
  std::vector<Value> checked_chain(const std::string& corp) {
    std::vector<Value> entries = query_corp("audit_logs", corp, {.consistent = true});
    std::string prev(GENESIS_HASH);
    for (const Value& e : entries) {
      EXPECT_EQ(e["prev_hash"], prev) << e["audit_id"];
      prev = e["entry_hash"].get<std::string>();
    }
    EXPECT_EQ(raw_row("audit_logs", corp, std::string(rowshape::AUDIT_HEAD_SK))["head"], prev);
    return entries;
  }
};

TEST_F(CommitTest, EveryCommitCallCarriesATokenOfItsOwn) {
  auto recorder = std::make_shared<RecordingDynamoDb>(ddb());
  inject_ddb_client(recorder);
  const std::string corp = fresh_corp("token");
  write_one(corp);
  write_one(corp);
  atomic(corp, [&] {  // 230 rows: three calls of one transaction
    for (int i = 0; i < 230; ++i) put_item("rooms", corp, fmt::format("R-{:03}", i), Value::object());
  });
  std::vector<Value> commits = recorder->commits();
  ASSERT_EQ(commits.size(), 5u);
  std::set<std::string> tokens;
  for (const Value& c : commits) {
    ASSERT_TRUE(c.contains("ClientRequestToken")) << c.dump();
    const std::string token = c["ClientRequestToken"];
    EXPECT_GE(token.size(), 1u);
    EXPECT_LE(token.size(), 36u) << token;
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), commits.size()) << "no two calls share a token";
}

// The transport sends a commit again when the first attempt times out; the
// service may still carry out that first attempt afterwards. Its token makes
// it a repeat of the one already done, so a later write is not undone.
TEST_F(CommitTest, StalledFirstAttemptOfACommitUndoesNothingLater) {
  TBY_NIMBREL_ONLY();
  const std::string corp = fresh_corp("stall");
  // Longer than the client's 5 s read time-out, so the second attempt goes
  // through first.
  nimbrel.add_fault(Value{{"service", "dynamodb"},
                          {"operation", "TransactWriteItems"},
                          {"action", "delay"},
                          {"delay_ms", 7000}});
  const auto start = Clock::now();
  atomic(corp, [&] { put_item("children", corp, "CHD-0900", Value{{"legal_hold", true}}); });
  EXPECT_EQ(raw_row("children", corp, "CHD-0900")["legal_hold"], true);
  atomic(corp, [&] { put_item("children", corp, "CHD-0900", Value{{"legal_hold", false}}); });
  const std::string later = write_one(corp);

  std::this_thread::sleep_until(start + 8s);  // the stalled attempt has now run
  EXPECT_EQ(raw_row("children", corp, "CHD-0900")["legal_hold"], false) << "the later change stays";
  EXPECT_EQ(stored_seq(corp, "CHD"), 1);
  EXPECT_EQ(stored_seq(corp, "AUD"), 1);
  EXPECT_EQ(checked_chain(corp).size(), 1u);
  EXPECT_EQ(later, "CHD-0001");
}

// Another writer (another process: the corp lock cannot reach it) moves a
// counter or the head between this transaction's read and its commit: the
// commit is refused whole instead of putting its older view back.
TEST_F(CommitTest, CounterOrHeadMovedBeforeTheCommitIsAConflict) {
  const std::string corp = fresh_corp("moved");
  write_one(corp);  // CHD 1, AUD 1, a head
  struct Case {
    const char* name;
    std::function<void(const std::string&)> meanwhile;  // after the reads, before the commit
  } cases[] = {
      {"counter moved on",
       [&](const std::string& c) { raw_put(rowshape::SEQUENCES_TABLE, {{"corp_id", c}, {"sk", "CHD"}, {"n", 7}}); }},
      {"counter created",
       [&](const std::string& c) { raw_put(rowshape::SEQUENCES_TABLE, {{"corp_id", c}, {"sk", "ROOM"}, {"n", 1}}); }},
      {"head moved on",
       [&](const std::string& c) {
         raw_put("audit_logs", {{"corp_id", c}, {"sk", rowshape::AUDIT_HEAD_SK}, {"head", std::string(64, 'f')}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fresh = fresh_corp("moved");
    write_one(fresh);
    const Value head_before = raw_row("audit_logs", fresh, std::string(rowshape::AUDIT_HEAD_SK));
    const std::string result = outcome([&] {
      atomic(fresh, [&] {
        next_seq(fresh, "CHD");
        next_seq(fresh, "ROOM");
        append_audit(fresh, "room", "ROOM-0001", "owner", "create");
        put_item("rooms", fresh, "ROOM-0001", Value::object());
        c.meanwhile(fresh);
      });
    });
    EXPECT_EQ(result, "conflict:conflict");
    EXPECT_TRUE(raw_row("rooms", fresh, "ROOM-0001").is_null()) << "nothing of it was written";
    EXPECT_TRUE(raw_row("audit_logs", fresh, "AUD-0002").is_null());
    if (std::string(c.name) != "head moved on") {
      EXPECT_EQ(raw_row("audit_logs", fresh, std::string(rowshape::AUDIT_HEAD_SK)), head_before);
    }
  }
  // Undisturbed, the same transaction commits.
  EXPECT_EQ(write_one(corp), "CHD-0002");
  EXPECT_EQ(checked_chain(corp).size(), 2u);
}

// With reads that may answer from before the latest write, as DynamoDB's
// may: ids never repeat, the chain stays whole, and a replay that looks its
// first answer up finds it instead of making a second record.
TEST_F(CommitTest, StaleReadsNeitherRepeatIdsNorLetAReplayWriteTwice) {
  TBY_NIMBREL_ONLY();
  set_switches(nimbrel, Value{{"stale_reads", true}});
  const std::string corp = fresh_corp("stale");
  std::set<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.insert(write_one(corp));
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(stored_seq(corp, "CHD"), 6);
  EXPECT_EQ(stored_seq(corp, "AUD"), 6);
  EXPECT_EQ(checked_chain(corp).size(), 6u);

  auto register_once = [&](const std::string& token) {
    return atomic(corp, [&] {
      const Value prior = get_item("child_dedupe", corp, token);
      if (!prior.is_null()) return prior["child_id"].get<std::string>();
      const std::string id = new_id("CHD", next_seq(corp, "CHD"));
      put_item("children", corp, id, Value{{"child_id", id}});
      put_if_absent("child_dedupe", corp, token, Value{{"child_id", id}});
      append_audit(corp, "child", id, "owner", "create");
      return id;
    });
  };
  const std::string first = register_once("tok-1");
  EXPECT_EQ(register_once("tok-1"), first);
  EXPECT_EQ(register_once("tok-1"), first);
  EXPECT_EQ(stored_seq(corp, "CHD"), 7);
  EXPECT_EQ(query_corp("children", corp, {.consistent = true}).size(), 7u);

  // Outside a transaction a read is eventual unless it asks.
  put_item("rooms", corp, "R-1", Value{{"name", "Oak"}});
  EXPECT_TRUE(get_item("rooms", corp, "R-1").is_null()) << "the switch answers from before";
  EXPECT_EQ(get_item("rooms", corp, "R-1", {.consistent = true})["name"], "Oak");
  EXPECT_TRUE(query_corp("rooms", corp).empty());
  EXPECT_EQ(query_corp("rooms", corp, {.consistent = true}).size(), 1u);
}

// A registration reads its dedupe key, then puts it if absent: the second
// look is answered from what the transaction already read. With the audit
// entry the whole write is three calls: the id's counter, the head with the
// audit counter, the commit.
TEST_F(CommitTest, TransactionReadsEachKeyOnceAndWritesInThreeCalls) {
  TBY_NIMBREL_ONLY();
  const std::string corp = fresh_corp("once");
  write_one(corp);
  const std::int64_t gets = served_calls(nimbrel, "dynamodb", "GetItem");
  const std::int64_t total = served_total(nimbrel, "dynamodb");
  atomic(corp, [&] {
    EXPECT_TRUE(get_item("child_dedupe", corp, "tok").is_null());
    EXPECT_TRUE(get_item("child_dedupe", corp, "tok").is_null());
    EXPECT_TRUE(put_if_absent("child_dedupe", corp, "tok", Value{{"child_id", "CHD-0002"}}));
    EXPECT_FALSE(put_if_absent("child_dedupe", corp, "tok", Value{{"child_id", "CHD-0003"}}));
  });
  EXPECT_EQ(served_calls(nimbrel, "dynamodb", "GetItem") - gets, 1);

  const std::int64_t before = served_total(nimbrel, "dynamodb");
  write_one(corp, /*if_absent=*/false);
  EXPECT_EQ(served_total(nimbrel, "dynamodb") - before, 3);
  EXPECT_EQ(before - total, 2) << "one read and one commit";
}

// A row the transaction has read, then written through an early flush, is
// read afresh after it: what the transaction remembered is gone with the
// flush, and the head a later commit expects is the one just written.
TEST_F(CommitTest, EarlyFlushForgetsReadsAndMovesTheExpectedHead) {
  const std::string corp = fresh_corp("flush");
  atomic(corp, [&] {
    EXPECT_TRUE(get_item("rooms", corp, "R-1").is_null());
    put_item("rooms", corp, "R-1", Value{{"v", 1}});
    append_audit(corp, "room", "R-1", "owner", "create");
    flush_committed(*current_tx());
    EXPECT_EQ(get_item("rooms", corp, "R-1")["v"], 1);
    append_audit(corp, "room", "R-1", "owner", "update");
  });
  EXPECT_EQ(stored_seq(corp, "AUD"), 2);
  EXPECT_EQ(checked_chain(corp).size(), 2u);
}

TEST(CorpLockWait, TheSettingOrFiveSeconds) {
  struct Case {
    const char* value;  // null: unset
    std::chrono::milliseconds want;
  } cases[] = {{nullptr, 5000ms}, {"250", 250ms}, {" 300 ", 300ms}, {"0", 5000ms},
               {"-5", 5000ms},    {"1.5", 5000ms}, {"abc", 5000ms}, {"", 5000ms}};
  for (const Case& c : cases) {
    ScopedEnv env(std::string(kLockWaitVar).c_str(), c.value);
    EXPECT_EQ(corp_lock_wait(), c.want) << (c.value ? c.value : "(unset)");
  }
  EXPECT_EQ(kDefaultLockWait, 5000ms);
}

// The first wait for a corp's lock is bounded too, whether a transaction or
// a direct write waits; the shipped bound, then a shorter setting.
TEST_F(CommitTest, WaitingForABusyCorpEndsInAConflict) {
  const std::string corp = fresh_corp("busy");
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    atomic(corp, [&] {
      held.set_value();
      released.wait();
    });
  });
  held.get_future().wait();
  auto timed = [](const std::function<void()>& fn) {
    const auto start = Clock::now();
    const std::string result = outcome(fn);
    return std::make_pair(result, Clock::now() - start);
  };
  auto [in_tx, tx_waited] = timed([&] { atomic(corp, [&] { put_item("rooms", corp, "R-1", Value::object()); }); });
  EXPECT_EQ(in_tx, "conflict:conflict");
  EXPECT_GE(tx_waited, 4900ms);
  {
    ScopedEnv env(std::string(kLockWaitVar).c_str(), "200");
    auto [direct, direct_waited] = timed([&] { put_item("rooms", corp, "R-2", Value::object()); });
    EXPECT_EQ(direct, "conflict:conflict");
    EXPECT_LT(direct_waited, 4000ms);
    EXPECT_EQ(outcome([&] { next_seq(corp, "ROOM"); }), "conflict:conflict");
  }
  release.set_value();
  holder.join();
  EXPECT_EQ(outcome([&] { put_item("rooms", corp, "R-3", Value::object()); }), "ok");
  EXPECT_TRUE(raw_row("rooms", corp, "R-1").is_null());
}

}  // namespace
}  // namespace tby::cloudhold
