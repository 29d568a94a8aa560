/*
 * Runs whole transactions against the store's services and checks what each leaves behind. A test
 * opens atomic blocks, stages rows, counters, objects and events through the record helpers or
 * straight into current_tx(), and compares the outcome with rows and objects read back by raw_row
 * and object_exists. The fixture records lock releases and published events, so the order of
 * commit, unlock and publish can be asserted. Failures come from planted faults, from a competing
 * raw_put after a put-if-absent was staged, or from a bucket that refuses the object. Tests that
 * count service calls or plant faults start with TBY_NIMBREL_ONLY.
 */
#include "app/cloudhold/cloudhold_tx.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/cloudhold/cloudhold_clients.h"
#include "app/cloudhold/cloudhold_nimbrel_test_support.h"
#include "tests/support/outcome.h"

namespace tby::cloudhold {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using tby::testing::outcome;

// Fills StagedBlob by position, so the order here must follow the struct's fields. For corp "c"
// and name "a" the key is "c/DOC-1/a.bin". Equal arguments give an equal key, so a test can call
// this again after a commit to find the object it staged. The last value keeps retention at 1 day
// in place of the default 2555.
StagedBlob doc_blob(const std::string& corp, const std::string& name, std::string bucket = "tby-docs") {
  return StagedBlob{std::move(bucket), corp + "/DOC-1/" + name + ".bin", "CHD-1", "bytes of " + name,
                    "text/plain", 1};
}

// True when the object is stored (S3 answers NoSuchKey otherwise).
bool object_exists(const std::string& bucket, const std::string& key) {
  try {
    s3()->get_object(bucket, key);
    return true;
  } catch (const aws::AwsError& e) {
    // Just this code counts as absent. Other service errors are thrown on, so an outage or a
    // refused call fails the test instead of passing for a deleted object.
    if (e.code() == "NoSuchKey") return false;
    throw;
  }
}

// True when another thread can take the corp's lock right now.
bool lock_is_free(const std::string& corp) {
  // The probe needs a thread of its own: the lock is re-entrant, so try_lock on the thread that
  // holds it would succeed and report a held lock as free. The get() below waits for the probe,
  // which keeps the captured reference to corp valid.
  return std::async(std::launch::async, [&] {
           CorpLock& lock = corp_lock(corp);
           if (!lock.try_lock()) return false;
           lock.unlock();
           return true;
         })
      .get();
}

// Fixture that listens in on the end of a transaction. released_ lists corps in the order their
// locks go, published_ lists events in the order the publisher is called, and on_publish_ lets a
// test look at the store or throw in the middle of publishing. Tests that need other behaviour
// install their own publisher over the one set here.
class TxTest : public ReadyStoreTest {
 protected:
  void SetUp() override {
    ReadyStoreTest::SetUp();
    detail::set_lock_release_observer([this](std::string_view corp) {
      std::lock_guard g(mu_);
      released_.emplace_back(corp);
    });
    detail::set_event_publisher([this](const QueuedEvent& ev) {
      std::lock_guard g(mu_);
      // The event is recorded before the hook runs, so an event whose hook throws still appears in
      // published_. The hook also runs with mu_ held: it must not call released(), which takes the
      // same non-recursive mutex.
      published_.push_back(ev);
      if (on_publish_) on_publish_(ev);
    });
  }
  std::vector<std::string> released() {
    std::lock_guard g(mu_);
    return released_;
  }
  // A 4 MB commit can keep nimbrel's sanitizer build busy past the store's
  // 5 s idle limit on a loaded machine; the tests of such commits wait longer.
  struct PatientClient {
    PatientClient() {
      platform::aws::ClientConfig cfg = tby::testing::Nimbrel::shared().dynamodb_config();
      cfg.read_timeout_ms = 60 * 1000;
      inject_ddb_client(platform::aws::make_dynamodb(cfg));
    }
    // Null is injected on the way out, so the object has to be declared ahead of the blocks that
    // need the long timeout and stay in scope until their commits are done.
    ~PatientClient() { inject_ddb_client(nullptr); }
  };

  std::mutex mu_;
  std::vector<std::string> released_;
  std::vector<QueuedEvent> published_;
  std::function<void(const QueuedEvent&)> on_publish_;
};

TEST_F(TxTest, EmptyBlockMakesNoCallAndPublishesNothing) {
  TBY_NIMBREL_ONLY();
  std::string corp = fresh_corp("empty");
  std::int64_t before = served_total(nimbrel, "dynamodb");
  // Starts as true so that the false expected at the end can only come from the assignment inside
  // the second block. That block calls flush_tx by hand, which shows that an empty write list
  // leaves ddb_committed unset as well as sending nothing.
  bool committed = true;
  atomic(corp, [&] {
    EXPECT_NE(current_tx(), nullptr);
    EXPECT_EQ(current_tx()->corp_id, corp);
  });
  atomic(corp, [&] {
    flush_tx(*current_tx());
    committed = current_tx()->ddb_committed;
  });
  EXPECT_EQ(served_total(nimbrel, "dynamodb"), before);
  EXPECT_FALSE(committed);
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(current_tx(), nullptr);
}

TEST_F(TxTest, NestedBlocksJoinAndLocksGoInReverseOrder) {
  std::string a = fresh_corp("outer");
  std::string b = fresh_corp("inner");
  atomic(a, [&] {
    TxState* outer = current_tx();
    put_item("rooms", a, "R-1", Value::object());
    atomic(b, [&] {
      EXPECT_EQ(current_tx(), outer);
      put_item("rooms", b, "R-2", Value::object());
    });
    // Asking again for a corp the transaction already holds adds no entry, so locked_corps stays
    // at two: a from the outer block, then b from the first nested one.
    atomic(a, [&] { put_item("rooms", a, "R-3", Value::object()); });
    ASSERT_EQ(outer->locked_corps.size(), 2u);
    EXPECT_EQ(outer->locked_corps[1].corp_id, b);
    EXPECT_TRUE(released().empty()) << "the nested block keeps its lock";
    EXPECT_FALSE(lock_is_free(b));
    // The row is staged at this point and a raw read of the table still finds nothing. The same
    // read after the outer block has ended finds it.
    EXPECT_TRUE(raw_row("rooms", b, "R-2").is_null()) << "the nested block does not commit";
  });
  EXPECT_EQ(released(), (std::vector<std::string>{b, a}));
  EXPECT_FALSE(raw_row("rooms", b, "R-2").is_null());
  EXPECT_FALSE(raw_row("rooms", a, "R-3").is_null());
  EXPECT_TRUE(lock_is_free(a));
  EXPECT_TRUE(lock_is_free(b));
}

TEST_F(TxTest, NoCorpTakesNoLockUntilTheFirstWrite) {
  std::string corp = fresh_corp("late");
  // This form of atomic names no corp, so the transaction starts without a lock and put_item takes
  // the corp's lock when it stages. It also hands the body's return value to the caller.
  std::string value = atomic([&] {
    EXPECT_TRUE(current_tx()->locked_corps.empty());
    EXPECT_FALSE(current_tx()->corp_id.has_value());
    put_item("rooms", corp, "R-1", Value::object());
    EXPECT_EQ(current_tx()->locked_corps.size(), 1u);
    return std::string("result");
  });
  EXPECT_EQ(value, "result");
  EXPECT_EQ(released(), (std::vector<std::string>{corp}));
}

TEST_F(TxTest, FailureCaughtInsideTheOuterBlockUndoesNothing) {
  std::string corp = fresh_corp("caught");
  atomic(corp, [&] {
    // A nested block has no savepoint. Its row went into the outer transaction's staged map before
    // the throw, so once the error is caught inside the outer body, the outer commit writes that
    // row with the rest.
    try {
      atomic(corp, [&] {
        put_item("rooms", corp, "R-1", Value::object());
        throw std::runtime_error("inner");
      });
    } catch (const std::runtime_error&) {
    }
  });
  EXPECT_FALSE(raw_row("rooms", corp, "R-1").is_null());
}

TEST_F(TxTest, BodyFailureDiscardsEverything) {
  TBY_NIMBREL_ONLY();
  std::string corp = fresh_corp("discard");
  // Written outside a block, so it is stored at once. It gives the staged delete below a real row
  // to spare, and it comes before the call counts are read so that it cannot disturb them.
  put_item("rooms", corp, "R-old", {{"v", 1}});
  std::int64_t puts = served_calls(nimbrel, "s3", "PutObject");
  std::int64_t txs = served_calls(nimbrel, "dynamodb", "TransactWriteItems");
  try {
    atomic(corp, [&] {
      put_item("rooms", corp, "R-new", Value::object());
      delete_item("rooms", corp, "R-old");
      next_seq(corp, "ROOM");
      // One item of each staged kind is pending when the body throws: a put, a delete, a counter,
      // an object and an event. Each has its own check below, so a kind that leaks past the abort
      // is noticed.
      current_tx()->s3_staged.push_back(doc_blob(corp, "a"));
      current_tx()->events_after_commit.push_back({corp, "room.create", "R-new", Value::object()});
      throw InvalidValue("body_said_no");
    });
    FAIL() << "no error";
  } catch (const InvalidValue& e) {
    EXPECT_EQ(e.code(), "body_said_no");
  }
  EXPECT_TRUE(raw_row("rooms", corp, "R-new").is_null());
  EXPECT_FALSE(raw_row("rooms", corp, "R-old").is_null());
  EXPECT_EQ(stored_seq(corp, "ROOM"), 0);
  EXPECT_EQ(served_calls(nimbrel, "s3", "PutObject"), puts);
  EXPECT_EQ(served_calls(nimbrel, "dynamodb", "TransactWriteItems"), txs);
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(current_tx(), nullptr);
  EXPECT_TRUE(lock_is_free(corp));
}

// Whatever way the block ends, the slot is empty and both locks are released,
// second corp first.
TEST_F(TxTest, LocksAreReleasedInReverseOrderOnEveryPath) {
  TBY_NIMBREL_ONLY();
  struct Case {
    const char* name;
    std::function<void()> arrange;  // runs before the block
    bool body_throws;
    bool publish_throws;
    std::string expected_code;  // "" for success
  };
  const std::vector<Case> cases = {
      {"success", [] {}, false, false, ""},
      {"body throws", [] {}, true, false, "body_failed"},
      {"commit fails",
       [this] { nimbrel.add_fault(server_fault("dynamodb", "TransactWriteItems")); }, false, false,
       "sim_unavailable"},
      {"publish fails", [] {}, false, true, "sim_unavailable"},
  };
  for (const Case& c : cases) {
    std::string a = fresh_corp("first");
    std::string b = fresh_corp("second");
    {
      std::lock_guard g(mu_);
      released_.clear();
    }
    // Set anew in each pass because it captures that pass's case by reference.
    on_publish_ = [&](const QueuedEvent&) {
      if (c.publish_throws) throw StoreUnavailable("sim_unavailable");
    };
    c.arrange();
    std::string code;
    try {
      atomic(a, [&] {
        // Writing to b inside a block of a takes the second lock. It comes before the possible
        // throw, so two locks are held in the body-failure case too and the same expected order
        // {b, a} fits all four cases.
        put_item("rooms", b, "R-1", Value::object());
        current_tx()->events_after_commit.push_back({b, "room.create", "R-1", Value::object()});
        if (c.body_throws) throw RuntimeFailure("body_failed");
      });
    } catch (const AppError& e) {
      code = e.code();
    }
    // Cleared before the checks so that a planted fault cannot reach the next case, whose own
    // outcome would then be wrong.
    nimbrel.clear_faults();
    EXPECT_EQ(code, c.expected_code) << c.name;
    EXPECT_EQ(released(), (std::vector<std::string>{b, a})) << c.name;
    EXPECT_EQ(current_tx(), nullptr) << c.name;
    EXPECT_TRUE(lock_is_free(a) && lock_is_free(b)) << c.name;
  }
}

TEST_F(TxTest, WritesGoInSlicesOfAtMostOneHundredAndFourMegabytes) {
  TBY_NIMBREL_ONLY();
  struct Case {
    int rows;
    int counters;
    std::size_t row_bytes;  // of padding in each row
    int expected_calls;
  };
  // By count: 250 rows split as 100 + 100 + 50, which is 3 calls; 99 rows and a counter make
  // exactly 100 entries and fit in one; 100 rows and a counter make 101 and need two. By size: 14
  // rows of 300,000 bytes are 4,200,000, just over the limit, while 13 are 3,900,000. So 27 such
  // rows go as 13 + 13 + 1.
  const std::vector<Case> cases = {
      {250, 0, 0, 3}, {100, 0, 0, 1}, {99, 1, 0, 1}, {100, 1, 0, 2}, {1, 0, 0, 1},
      // 13 rows of 300 KB fit under 4 MB with a counter beside them; a 14th
      // row starts the next slice.
      {14, 0, 300 * 1000, 2}, {13, 1, 300 * 1000, 1}, {27, 0, 300 * 1000, 3},
  };
  PatientClient patient;
  for (const Case& c : cases) {
    std::string corp = fresh_corp("slices");
    std::int64_t before = served_calls(nimbrel, "dynamodb", "TransactWriteItems");
    atomic(corp, [&] {
      for (int i = 0; i < c.rows; ++i) {
        put_item("rooms", corp, fmt::format("R-{:04d}", i), {{"i", i}, {"pad", std::string(c.row_bytes, 'p')}});
      }
      for (int i = 0; i < c.counters; ++i) next_seq(corp, "ROOM");
    });
    EXPECT_EQ(served_calls(nimbrel, "dynamodb", "TransactWriteItems") - before, c.expected_calls)
        << c.rows << " rows of " << c.row_bytes << ", " << c.counters << " counters";
    // Counting calls alone would miss a row dropped at a slice boundary. DynamoDB ends a query
    // page at 1 MB, so in the 300 KB cases this count also depends on query_corp following the
    // pages.
    EXPECT_EQ(query_corp("rooms", corp).size(), static_cast<std::size_t>(c.rows));
  }
}

// DynamoDB refuses a transaction over 4 MB, so a commit bigger than that
// only goes through in slices of less.
TEST_F(TxTest, CommitsOverFourMegabytesGoThrough) {
  PatientClient patient;
  std::string corp = fresh_corp("large");
  atomic(corp, [&] {
    // 20 rows of 300,000 bytes are 6,000,000 bytes, so 13 rows fill the first slice and the other
    // 7 travel with the counter in the second.
    for (int i = 0; i < 20; ++i) {
      put_item("rooms", corp, fmt::format("R-{:04d}", i), {{"pad", std::string(300 * 1000, 'p')}});
    }
    next_seq(corp, "ROOM");
  });
  EXPECT_EQ(query_corp("rooms", corp).size(), 20u);
  EXPECT_EQ(stored_seq(corp, "ROOM"), 1);
}

TEST_F(TxTest, StagingAgainKeepsThePlaceAndTheLastOperation) {
  std::string corp = fresh_corp("restage");
  put_item("rooms", corp, "R-1", Value::object());
  atomic(corp, [&] {
    put_item("rooms", corp, "R-1", {{"v", 1}});
    put_item("rooms", corp, "R-2", Value::object());
    delete_item("rooms", corp, "R-1");
    TxState* tx = current_tx();
    // DynamoDB refuses a transaction that names the same item twice, so a key may have just one
    // staged operation. The delete replaces the first put in place: R-1 stays ahead of R-2
    // although its last operation was staged after R-2's. R-1 was stored before the block, which
    // makes the delete visible afterwards.
    ASSERT_EQ(tx->staged.size(), 2u);
    EXPECT_EQ(tx->staged.begin()->first.sk, "R-1");
    EXPECT_TRUE(tx->staged.begin()->second.is_delete());
  });
  EXPECT_TRUE(raw_row("rooms", corp, "R-1").is_null());
}

// A later slice failing puts the earlier slices back: counters and heads go
// in the last slice, so rows left from a half-sent commit would have ids that
// are issued again. Slices end by count or by size.
TEST_F(TxTest, FailingSecondSliceLeavesNothingOfTheFirst) {
  struct Case {
    const char* name;
    int rows;
    std::size_t row_bytes;  // of padding in each row
  };
  const Case cases[] = {{"over 100 items", 150, 0}, {"over 4 MB in fewer items", 20, 300 * 1000}};
  PatientClient patient;
  for (const Case& c : cases) {
    std::string corp = fresh_corp("halfway");
    put_item("rooms", corp, "R-0000", {{"v", "before"}});
    try {
      atomic(corp, [&] {
        for (int i = 0; i < c.rows; ++i) {
          put_item("rooms", corp, fmt::format("R-{:04d}", i),
                   {{"v", "tx"}, {"pad", std::string(c.row_bytes, 'p')}});
        }
        // Staged after the loop so that it falls in the second slice. With 150 rows the first
        // slice takes R-0000 to R-0099; with 20 large rows it takes the first 13. By the time this
        // entry's condition is refused, the first slice has already been written.
        EXPECT_TRUE(put_if_absent("rooms", corp, "R-taken", Value::object()));
        next_seq(corp, "ROOM");
        current_tx()->events_after_commit.push_back({corp, "room.create", "R-0001", Value::object()});
        // The competing write must follow put_if_absent: the key was still free when that call
        // checked, so it returned true and the clash shows up only as a failed condition at
        // commit.
        raw_put("rooms", {{"corp_id", corp}, {"sk", "R-taken"}, {"v", "other writer"}});
      });
      ADD_FAILURE() << c.name << ": no error";
    } catch (const StoreConflict& e) {
      EXPECT_EQ(e.code(), "conflict") << c.name;
    }
    // R-0000 existed before and must return to its old content; the other rows of the first slice
    // are new and must be deleted. R-0001 and the middle row (75 or 10) both lie in the first
    // slice. R-taken belongs to the other writer, and putting the slices back must not touch it.
    EXPECT_EQ(raw_row("rooms", corp, "R-0000")["v"], "before") << c.name;
    EXPECT_TRUE(raw_row("rooms", corp, "R-0001").is_null()) << c.name;
    EXPECT_TRUE(raw_row("rooms", corp, fmt::format("R-{:04d}", c.rows / 2)).is_null()) << c.name;
    EXPECT_EQ(raw_row("rooms", corp, "R-taken")["v"], "other writer") << c.name;
    EXPECT_EQ(stored_seq(corp, "ROOM"), 0) << c.name;
    EXPECT_TRUE(published_.empty()) << c.name;
  }
}

TEST_F(TxTest, EventsArePublishedInOrderOnlyAfterTheCommit) {
  TBY_NIMBREL_ONLY();
  std::string corp = fresh_corp("events");
  std::vector<bool> stored_at_publish;
  on_publish_ = [&](const QueuedEvent& ev) {
    // Reads the table from inside the publisher, so each entry tells whether that event's row was
    // already stored when the event went out. Checking after the block could not tell the two
    // orders apart.
    stored_at_publish.push_back(!raw_row("rooms", corp, ev.entity_id).is_null());
  };
  atomic(corp, [&] {
    put_item("rooms", corp, "R-1", Value::object());
    put_item("rooms", corp, "R-2", Value::object());
    current_tx()->events_after_commit.push_back({corp, "room.create", "R-1", {{"audit_id", "AUD-1"}}});
    current_tx()->events_after_commit.push_back({corp, "room.create", "R-2", {{"audit_id", "AUD-2"}}});
    EXPECT_TRUE(published_.empty());
  });
  ASSERT_EQ(published_.size(), 2u);
  EXPECT_EQ(published_[0].entity_id, "R-1");
  EXPECT_EQ(published_[1].payload["audit_id"], "AUD-2");
  EXPECT_EQ(stored_at_publish, (std::vector<bool>{true, true}));

  published_.clear();
  nimbrel.add_fault(server_fault("dynamodb", "TransactWriteItems"));
  expect_error<StoreUnavailable>(
      [&] {
        atomic(corp, [&] {
          put_item("rooms", corp, "R-3", Value::object());
          current_tx()->events_after_commit.push_back({corp, "room.create", "R-3", Value::object()});
        });
      },
      "sim_unavailable");
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(raw_row("rooms", corp, "R-3").is_null());
}

// The lock is not held while events are sent: the next transaction of the
// corp commits meanwhile, and its events still leave after the first one's.
TEST_F(TxTest, EventsLeaveInCommitOrderWithoutHoldingTheLock) {
  std::string corp = fresh_corp("order");
  std::promise<void> first_publishing;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  // An event leaves when its publish returns; the first one's is held back.
  std::mutex sent_mu;
  std::vector<std::string> sent;
  // Replaces the fixture's publisher, which records an event on entry and keeps mu_ while the hook
  // runs. That would make a second publisher wait and hide a wrong order. Here sent_mu is taken
  // after the wait, so if R-2 were published too early it would be listed ahead of R-1.
  detail::set_event_publisher([&](const QueuedEvent& ev) {
    if (ev.entity_id == "R-1") {
      first_publishing.set_value();
      going.wait();
    }
    std::lock_guard g(sent_mu);
    sent.push_back(ev.entity_id);
  });
  const auto write = [&](const char* id) {
    atomic(corp, [&] {
      put_item("rooms", corp, id, Value::object());
      current_tx()->events_after_commit.push_back({corp, "room.create", id, Value::object()});
    });
  };
  auto first = std::async(std::launch::async, write, "R-1");
  first_publishing.get_future().wait();
  auto second = std::async(std::launch::async, write, "R-2");
  // Until the second commit is stored, or the second call has ended (its
  // wait for the lock ran out).
  while (raw_row("rooms", corp, "R-2").is_null() &&
         second.wait_for(10ms) != std::future_status::ready) {
  }
  const bool committed_meanwhile = !raw_row("rooms", corp, "R-2").is_null();
  // Must come before first.get(): the first transaction sits in its publisher until this promise
  // is set, and waiting for it earlier would never end. For the same reason the result is kept in
  // a variable above and checked only after both threads can finish.
  go.set_value();
  first.get();
  EXPECT_TRUE(committed_meanwhile) << "the first transaction held the lock while it published";
  EXPECT_EQ(outcome([&] { second.get(); }), "ok");
  EXPECT_EQ(sent, (std::vector<std::string>{"R-1", "R-2"}));
}

TEST_F(TxTest, PublishFailureReachesTheCallerAndKeepsTheData) {
  std::string corp = fresh_corp("pubfail");
  on_publish_ = [&](const QueuedEvent& ev) {
    if (ev.entity_id == "R-2") throw StoreUnavailable("sim_unavailable");
  };
  expect_error<StoreUnavailable>(
      [&] {
        atomic(corp, [&] {
          current_tx()->s3_staged.push_back(doc_blob(corp, "kept"));
          for (const char* id : {"R-1", "R-2", "R-3"}) {
            put_item("rooms", corp, id, Value::object());
            current_tx()->events_after_commit.push_back({corp, "room.create", id, Value::object()});
          }
        });
      },
      "sim_unavailable");
  // Two entries, not one, because the fixture records R-2 before its hook throws. R-3 is never
  // offered to the publisher, yet its row is stored: the commit was complete before the first
  // event, and a publish error does not undo it.
  ASSERT_EQ(published_.size(), 2u);
  EXPECT_EQ(published_[0].entity_id, "R-1");
  EXPECT_EQ(published_[1].entity_id, "R-2");
  EXPECT_FALSE(raw_row("rooms", corp, "R-3").is_null());
  EXPECT_TRUE(object_exists("tby-docs", doc_blob(corp, "kept").key)) << "committed objects stay";
}

TEST_F(TxTest, UploadsAreDeletedWhenTheTablePhaseFails) {
  TBY_NIMBREL_ONLY();
  struct Case {
    const char* name;
    bool conflict;  // a put-if-absent beaten by another writer, else a failing service
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{"service down", false, "sim_unavailable"},
                                         {"condition failed", true, "conflict"}}) {
    // Objects are uploaded before the table write, so at the moment either failure strikes the
    // object exists without a row that points to it. Both ways of failing must remove it.
    std::string corp = fresh_corp("orphans");
    StagedBlob blob = doc_blob(corp, "doc");
    if (!c.conflict) nimbrel.add_fault(server_fault("dynamodb", "TransactWriteItems"));
    try {
      atomic(corp, [&] {
        current_tx()->s3_staged.push_back(blob);
        EXPECT_TRUE(put_if_absent("documents", corp, "DOC-1", {{"s3_key", blob.key}}));
        if (c.conflict) raw_put("documents", {{"corp_id", corp}, {"sk", "DOC-1"}});
      });
      ADD_FAILURE() << c.name << ": no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      if (c.conflict) {
        // The type is checked besides the code, so that a lost race and a service that is down
        // stay distinguishable for callers that catch by type.
        EXPECT_NE(dynamic_cast<const StoreConflict*>(&e), nullptr) << c.name;
      } else {
        EXPECT_NE(dynamic_cast<const StoreUnavailable*>(&e), nullptr) << c.name;
      }
    }
    nimbrel.clear_faults();
    EXPECT_FALSE(object_exists(blob.bucket, blob.key)) << c.name;
  }
}

TEST_F(TxTest, FailedUploadRemovesEarlierUploadsAndSendsNoTableWrite) {
  TBY_NIMBREL_ONLY();
  std::string corp = fresh_corp("upfail");
  StagedBlob first = doc_blob(corp, "first");
  StagedBlob second = doc_blob(corp, "second", "tby-no-such-bucket");
  std::vector<std::string> warnings;
  detail::set_log_sink([&](detail::LogLevel, std::string_view m) { warnings.emplace_back(m); });
  std::int64_t txs = served_calls(nimbrel, "dynamodb", "TransactWriteItems");
  std::int64_t deletes = served_calls(nimbrel, "s3", "DeleteObject");
  expect_error<StoreUnavailable>(
      [&] {
        atomic(corp, [&] {
          put_item("rooms", corp, "R-1", Value::object());
          current_tx()->s3_staged.push_back(first);
          current_tx()->s3_staged.push_back(second);
        });
      },
      "blob_unavailable");
  EXPECT_FALSE(object_exists(first.bucket, first.key));
  // One object was uploaded but two deletes are counted: commit_tx_s3 removes what it uploaded,
  // and the abort of the block goes through the same list again. S3 answers a delete of a missing
  // key with success, so the second pass raises no error and no warning is logged.
  EXPECT_EQ(served_calls(nimbrel, "s3", "DeleteObject") - deletes, 2) << "deleted at rollback and again at abort";
  EXPECT_EQ(served_calls(nimbrel, "dynamodb", "TransactWriteItems"), txs);
  EXPECT_TRUE(raw_row("rooms", corp, "R-1").is_null());
  EXPECT_TRUE(warnings.empty());
}

TEST_F(TxTest, CleanupFailureIsLoggedAndReplacesTheError) {
  TBY_NIMBREL_ONLY();
  std::string corp = fresh_corp("cleanfail");
  std::vector<std::string> warnings;
  detail::set_log_sink([&](detail::LogLevel level, std::string_view m) {
    if (level == detail::LogLevel::kWarning) warnings.emplace_back(m);
  });
  nimbrel.add_fault(server_fault("dynamodb", "TransactWriteItems"));
  // Two failures meet here. The table write fails first, which on its own would give
  // "sim_unavailable"; the refused delete during the abort then replaces it, and the caller sees
  // "blob_unavailable" while the object stays in the bucket.
  nimbrel.add_fault(refusal("s3", "DeleteObject", 403, "AccessDenied", 2));
  expect_error<StoreUnavailable>(
      [&] {
        atomic(corp, [&] {
          put_item("rooms", corp, "R-1", Value::object());
          current_tx()->s3_staged.push_back(doc_blob(corp, "stuck"));
        });
      },
      "blob_unavailable");
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the text, which comes from the service error, open.
  EXPECT_EQ(warnings[0].rfind("s3 abort cleanup failed: ", 0), 0u) << warnings[0];
}

// The evidence object goes to a bucket without Object Lock, which refuses
// retention: the evidence phase fails after the tables were written.
TEST_F(TxTest, EvidenceFailureRestoresRowsAndDeletesUploads) {
  std::string corp = fresh_corp("worm");
  put_item("rooms", corp, "R-changed", {{"v", "before"}});
  put_item("rooms", corp, "R-deleted", {{"v", "before"}});
  // Gives the counter a stored value to return to: next_seq hands out 6 inside the block, and
  // after the compensation the row must hold 5 again. A counter that had no row could not tell a
  // restore from a delete.
  raw_put(rowshape::SEQUENCES_TABLE, {{"corp_id", corp}, {"sk", "ROOM"}, {"n", 5}});
  StagedBlob doc = doc_blob(corp, "doc");
  StagedBlob evidence = doc_blob(corp, "evidence", "tby-docs");
  expect_error<StoreUnavailable>(
      [&] {
        atomic(corp, [&] {
          TxState* tx = current_tx();
          put_item("rooms", corp, "R-changed", {{"v", "after"}});
          delete_item("rooms", corp, "R-deleted");
          put_item("rooms", corp, "R-created", Value::object());
          EXPECT_EQ(next_seq(corp, "ROOM"), 6);
          // The head is staged by hand. Both steps are needed, since the commit writes heads just
          // for the corps in audit_head_dirty and takes the value from audit_heads. No head row
          // existed before, so restoring it means deleting it.
          tx->audit_heads[corp] = std::string(64, 'b');
          tx->audit_head_dirty.insert(corp);
          tx->s3_staged.push_back(doc);
          tx->s3_worm_staged.push_back(evidence);
          tx->events_after_commit.push_back({corp, "room.update", "R-changed", Value::object()});
        });
      },
      "blob_unavailable");
  EXPECT_EQ(raw_row("rooms", corp, "R-changed")["v"], "before");
  EXPECT_EQ(raw_row("rooms", corp, "R-deleted")["v"], "before");
  EXPECT_TRUE(raw_row("rooms", corp, "R-created").is_null());
  EXPECT_EQ(stored_seq(corp, "ROOM"), 5);
  EXPECT_TRUE(raw_row("audit_logs", corp, std::string(rowshape::AUDIT_HEAD_SK)).is_null());
  EXPECT_FALSE(object_exists(doc.bucket, doc.key));
  EXPECT_TRUE(published_.empty());
}

TEST_F(TxTest, EvidenceObjectsAreWrittenAfterTheTables) {
  std::string corp = fresh_corp("wormok");
  StagedBlob evidence = doc_blob(corp, "evidence", std::string(rowshape::S3_WORM_BUCKET));
  // The success side of the evidence phase: the object goes to the bucket meant for retention,
  // under the 1 day set by doc_blob, and neither the row nor the object is taken back.
  atomic(corp, [&] {
    put_item("rooms", corp, "R-1", Value::object());
    current_tx()->s3_worm_staged.push_back(evidence);
  });
  EXPECT_TRUE(object_exists(evidence.bucket, evidence.key));
  EXPECT_FALSE(raw_row("rooms", corp, "R-1").is_null());
}

TEST_F(TxTest, CompensationFailureIsLoggedAndTheEvidenceErrorPassesOn) {
  TBY_NIMBREL_ONLY();
  std::string corp = fresh_corp("wormlog");
  std::vector<std::string> errors;
  detail::set_log_sink([&](detail::LogLevel level, std::string_view m) {
    if (level == detail::LogLevel::kError) errors.emplace_back(m);
  });
  StagedBlob doc = doc_blob(corp, "doc");
  // Undoing a created row takes a DeleteItem, so this fault leaves the commit itself alone and
  // hits the compensation. The rows are restored before the uploads are deleted, and the restore
  // stops at its first error, which is why the row and the document object both remain.
  nimbrel.add_fault(server_fault("dynamodb", "DeleteItem"));
  expect_error<StoreUnavailable>(
      [&] {
        atomic(corp, [&] {
          put_item("rooms", corp, "R-created", Value::object());
          current_tx()->s3_staged.push_back(doc);
          current_tx()->s3_worm_staged.push_back(doc_blob(corp, "evidence", "tby-docs"));
        });
      },
      "blob_unavailable");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("WORM compensation cleanup failed: ", 0), 0u) << errors[0];
  EXPECT_FALSE(raw_row("rooms", corp, "R-created").is_null()) << "the restore stopped";
  EXPECT_TRUE(object_exists(doc.bucket, doc.key)) << "not reached by the compensation";
}

TEST_F(TxTest, DirectWritesWaitForATransactionOfTheirCorp) {
  std::string corp = fresh_corp("wait");
  std::atomic<bool> written{false};
  std::thread writer;
  atomic(corp, [&] {
    put_item("rooms", corp, "R-1", Value::object());
    writer = std::thread([&] {
      put_item("rooms", corp, "R-2", Value::object());
      written = true;
    });
    // Long enough for the writer to reach the lock, and far below the default wait of 5000 ms.
    // Holding the lock past that wait would make put_item throw StoreConflict in the writer, and
    // an exception leaving a std::thread ends the process.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(written.load());
  });
  // Joined after the block, because the writer cannot finish while this thread still holds the
  // corp's lock.
  writer.join();
  EXPECT_TRUE(written.load());
}

// With the shipped bound: two transactions taking two corps in opposite
// orders do not wait for each other forever.
TEST_F(TxTest, OppositeCorpOrdersEndInAConflictInsteadOfWaitingForever) {
  std::string a = fresh_corp("ab");
  std::string b = fresh_corp("ba");
  std::promise<void> a_held, b_held;
  std::shared_future<void> a_ready = a_held.get_future().share();
  std::shared_future<void> b_ready = b_held.get_future().share();
  auto run = [&](const std::string& first, const std::string& second, std::promise<void>& mine,
                 std::shared_future<void> theirs) -> std::string {
    try {
      atomic(first, [&] {
        // Each side announces its first lock and waits for the other's before asking for the
        // second, so the crossing happens on every run and not by luck of timing.
        mine.set_value();
        theirs.wait();
        put_item("rooms", second, "R-1", Value::object());
      });
      return "";
    } catch (const StoreConflict& e) {
      return e.code();
    }
  };
  auto t1 = std::async(std::launch::async, run, a, b, std::ref(a_held), b_ready);
  auto t2 = std::async(std::launch::async, run, b, a, std::ref(b_held), a_ready);
  std::string r1 = t1.get();
  std::string r2 = t2.get();
  // One conflict is enough. The side whose wait runs out first releases its lock on the way out,
  // and the other may still get it within its own wait and commit; if both waits end together,
  // both report a conflict.
  EXPECT_TRUE(r1 == "conflict" || r2 == "conflict") << r1 << "/" << r2;
  EXPECT_TRUE(lock_is_free(a) && lock_is_free(b));
}

TEST_F(TxTest, EarlyFlushCommitsOnceAndTheEndSendsOnlyWhatCameAfter) {
  std::string corp = fresh_corp("early");
  atomic(corp, [&] {
    // The put-if-absent makes a double send visible: if the end of the block sent R-1 again, its
    // condition would find the row already stored and the block would end in a conflict.
    EXPECT_TRUE(put_if_absent("rooms", corp, "R-1", Value::object()));
    current_tx()->events_after_commit.push_back({corp, "room.create", "R-1", Value::object()});
    flush_committed(*current_tx());
    EXPECT_FALSE(raw_row("rooms", corp, "R-1").is_null());
    EXPECT_TRUE(published_.empty()) << "events wait for the end of the block";
    put_item("rooms", corp, "R-2", Value::object());
  });
  EXPECT_FALSE(raw_row("rooms", corp, "R-2").is_null());
  EXPECT_EQ(published_.size(), 1u);
}

// The real fan-out: the queued event reaches the alert queue after the
// commit, and a commit that fails sends nothing.
TEST_F(TxTest, QueuedEventsReachTheAlertQueueThroughTheFanOut) {
  TBY_NIMBREL_ONLY();
  detail::set_event_publisher({});
  ASSERT_TRUE(sqs_queue_url().has_value());
  std::string url = *sqs_queue_url();
  // Every message now in the queue, other tests' included.
  auto drain = [&] {
    std::vector<std::string> all;
    // SQS hands out at most 10 messages per call, so 50 rounds cover up to 500. The bound keeps
    // the loop finite if other writers keep filling the queue.
    for (int round = 0; round < 50; ++round) {
      Value reply = sqs()->receive_message(
          {{"QueueUrl", url}, {"MaxNumberOfMessages", 10}, {"WaitTimeSeconds", 0}});
      if (!reply.contains("Messages") || reply["Messages"].empty()) break;
      for (const Value& m : reply["Messages"]) all.push_back(m["Body"].get<std::string>());
    }
    return all;
  };
  auto bodies_for = [](const std::vector<std::string>& all, const std::string& corp) {
    std::vector<std::string> found;
    for (const std::string& body : all) {
      // The corp is searched with its quotes, as a whole JSON string, so an id that is merely the
      // beginning of a longer one does not match.
      if (body.find("\"" + corp + "\"") != std::string::npos) found.push_back(body);
    }
    return found;
  };
  std::string failed = fresh_corp("fanfail");
  nimbrel.add_fault(server_fault("dynamodb", "TransactWriteItems"));
  EXPECT_THROW(atomic(failed, [&] {
                 put_item("rooms", failed, "R-1", Value::object());
                 current_tx()->events_after_commit.push_back(
                     {failed, "room.create", "R-1", {{"audit_id", "AUD-0001"}}});
               }),
               StoreUnavailable);
  nimbrel.clear_faults();

  std::string corp = fresh_corp("fanout");
  atomic(corp, [&] {
    put_item("rooms", corp, "R-1", Value::object());
    current_tx()->events_after_commit.push_back({corp, "room.create", "R-1", {{"audit_id", "AUD-0007"}}});
  });
  // Drained once and used for both checks. A received message is hidden from later receives for
  // its visibility timeout, so a second drain could come back empty and prove nothing about the
  // failed corp. The failed block ran first, so a message it had sent would be among these.
  std::vector<std::string> all = drain();
  std::vector<std::string> bodies = bodies_for(all, corp);
  ASSERT_EQ(bodies.size(), 1u);
  // The match includes the space after the colon, so it depends on how the fan-out formats its
  // JSON as well as on the values.
  EXPECT_NE(bodies[0].find("\"audit_id\": \"AUD-0007\""), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find("\"event_type\": \"room.create\""), std::string::npos) << bodies[0];
  EXPECT_TRUE(bodies_for(all, failed).empty());
}

}  // namespace
}  // namespace tby::cloudhold
