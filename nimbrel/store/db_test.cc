#include "nimbrel/store/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace nimbrel {
namespace {

// Every way of binding bytes: an empty view is empty text or an empty blob,
// never NULL, and the row keeps what was bound even when the caller's
// buffer changes after the step (the in-place binds do not copy).
TEST(DatabaseTest, BindsStoreTheBytesWithTheirType) {
  using Bind = Statement& (Statement::*)(int, std::string_view);
  struct Case {
    const char* name;
    Bind bind;
    std::string_view type;
  };
  const Case cases[] = {
      {"bind", &Statement::bind, "text"},
      {"bind_ref", &Statement::bind_ref, "text"},
      {"bind_blob", &Statement::bind_blob, "blob"},
      {"bind_blob_ref", &Statement::bind_blob_ref, "blob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Database db("");
    db.exec("CREATE TABLE t (n INTEGER, v)");
    db.transaction([&](Database& tx) {
      std::string bytes = "kept\x01" "bytes";
      (tx.prepare("INSERT INTO t VALUES (1, ?)").*c.bind)(1, bytes).run();
      bytes.assign(bytes.size(), 'x');
      (tx.prepare("INSERT INTO t VALUES (2, ?)").*c.bind)(1, std::string_view{}).run();
      Statement st = tx.prepare("SELECT typeof(v), length(CAST(v AS BLOB)), v FROM t ORDER BY n");
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.text(0), c.type);
      EXPECT_EQ(st.blob(2), "kept\x01" "bytes");
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.text(0), c.type);
      EXPECT_EQ(st.integer(1), 0);
    });
  }
}

TEST(DatabaseTest, HalfSteppedQueryDoesNotBlockDrop) {
  Database db("");
  db.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);");
  db.transaction([](Database& tx) {
    Statement st = tx.prepare("SELECT v FROM t");
    ASSERT_TRUE(st.step());  // left mid-way on purpose
  });
  EXPECT_NO_THROW(db.transaction([](Database& tx) { tx.exec("DROP TABLE t"); }));
}

TEST(DatabaseTest, ThrowingTransactionLeavesNothingBehind) {
  Database db("");
  db.exec("CREATE TABLE t (v INTEGER)");
  EXPECT_THROW(db.transaction([](Database& tx) {
    tx.prepare("INSERT INTO t VALUES (1)").run();
    tx.transaction([](Database& inner) { inner.prepare("INSERT INTO t VALUES (2)").run(); });
    throw std::runtime_error("abort");
  }),
               std::runtime_error);
  int64_t rows = db.transaction([](Database& tx) {
    Statement st = tx.prepare("SELECT count(*) FROM t");
    st.step();
    return st.integer(0);
  });
  EXPECT_EQ(rows, 0);
}

// Callers queue behind a busy database and the holder runs their calls: each
// call still runs exactly once, in a transaction of its own, and its result
// or exception reaches its own caller. The first call holds the database long
// enough for the others to give up spinning and sleep.
TEST(DatabaseTest, ContendedCallsEachRunOnceAndAnswerTheirOwnCaller) {
  Database db("");
  db.exec("CREATE TABLE log (thread INTEGER, i INTEGER); CREATE TABLE n (v INTEGER);"
          "INSERT INTO n VALUES (0);");
  constexpr int kThreads = 8, kCalls = 200;
  std::atomic<int> ready{0}, wrong{0}, written{0};
  auto log_row = [](Database& tx, int thread, int i) {
    tx.prepare("INSERT INTO log VALUES (?, ?)").bind(1, int64_t{thread}).bind(2, int64_t{i}).run();
  };
  auto own_rows = [](Database& tx, int thread) {
    Statement st = tx.prepare("SELECT count(*) FROM log WHERE thread = ?");
    st.bind(1, int64_t{thread}).step();
    return st.integer(0);
  };
  auto caller = [&](int thread) {
    ++ready;
    while (ready.load() < kThreads) std::this_thread::yield();
    int64_t mine = 0;
    for (int i = 0; i < kCalls; ++i) {
      const std::string tag = std::to_string(thread) + "/" + std::to_string(i);
      switch (i % 4) {
        case 0: {  // a write that fails half-way: its row is rolled back
          try {
            db.transaction([&](Database& tx) {
              log_row(tx, thread, i);
              throw std::runtime_error(tag);
            });
            ++wrong;
          } catch (const std::runtime_error& e) {
            if (e.what() != tag) ++wrong;
          }
          break;
        }
        case 1:  // a read sees every write of this caller that came before
          if (db.read([&](Database& tx) { return own_rows(tx, thread); }) != mine) ++wrong;
          break;
        default: {  // a write with a nested one, answering its own tag
          std::string got = db.transaction([&](Database& tx) {
            if (thread == 0 && i == 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            log_row(tx, thread, i);
            tx.transaction([](Database& inner) { inner.prepare("UPDATE n SET v = v + 1").run(); });
            return tag;
          });
          if (got != tag) ++wrong;
          ++mine;
          ++written;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(caller, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  auto [rows, counted, failed] = db.read([](Database& tx) {
    auto one = [&](std::string_view sql) {
      Statement st = tx.prepare(sql);
      st.step();
      return st.integer(0);
    };
    return std::tuple{one("SELECT count(*) FROM log"), one("SELECT v FROM n"),
                      one("SELECT count(*) FROM log WHERE i % 4 = 0")};
  });
  EXPECT_EQ(rows, written.load());
  EXPECT_EQ(counted, written.load());
  EXPECT_EQ(failed, 0);
}

// Reads of two threads are inside the database at once, in memory and in a
// file alike; a write waits for a read in progress, which keeps seeing one
// state, and the next read sees the write.
TEST(DatabaseTest, ReadsRunSideBySideAndAWriteWaitsForThem) {
  auto dir = std::filesystem::temp_directory_path() /
             ("nimbrel-db-readers-" + std::to_string(::getpid()));
  for (const std::string& where : {std::string(), dir.string()}) {
    SCOPED_TRACE(where.empty() ? "in memory" : "in a file");
    std::filesystem::remove_all(dir);
    Database db(where);
    db.exec("CREATE TABLE IF NOT EXISTS t (v INTEGER)");
    auto count = [](Database& tx) {
      Statement st = tx.prepare("SELECT count(*) FROM t");
      st.step();
      return st.integer(0);
    };
    // Each waits inside its read for the other to come in: a lone reader
    // gives up after a while instead of hanging.
    std::atomic<int> inside{0};
    auto meet = [&] {
      return db.read([&](Database& tx) {
        ++inside;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        return inside.load() == 2 && count(tx) == 0;
      });
    };
    bool met_a = false, met_b = false;
    std::thread a([&] { met_a = meet(); });
    std::thread b([&] { met_b = meet(); });
    a.join();
    b.join();
    EXPECT_TRUE(met_a && met_b);

    std::atomic<bool> reading{false};
    int64_t before = -1, after = -1;
    std::thread reader([&] {
      db.read([&](Database& tx) {
        before = count(tx);
        reading = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = count(tx);
      });
    });
    while (!reading.load()) std::this_thread::yield();
    db.transaction([&](Database& tx) { tx.prepare("INSERT INTO t VALUES (1)").run(); });
    reader.join();
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(db.read(count), 1);
  }
  std::filesystem::remove_all(dir);
}

// A read sees the writer's temporary schema only on the writer's
// connection: always with Reads::kOnWriter, and with Reads::kBeside while
// reads are kept there. A transaction inside a reader's read is refused
// rather than left to wait for itself.
TEST(DatabaseTest, OnlyReadsOnTheWriterSeeItsTemporarySchema) {
  struct Case {
    const char* name;
    Reads reads;
    bool keep;
    bool sees;
  };
  const Case cases[] = {
      {"beside", Reads::kBeside, false, false},
      {"beside, kept on the writer", Reads::kBeside, true, true},
      {"on the writer", Reads::kOnWriter, false, true},
  };
  auto mine = [](Database& tx) {
    Statement st = tx.prepare("SELECT v FROM mine");
    st.step();
    return st.integer(0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Database db("", "nimbrel.db", c.reads);
    db.transaction([&](Database& tx) {
      tx.exec("CREATE TEMP TABLE mine (v); INSERT INTO mine VALUES (7)");
      tx.keep_reads_on_writer(c.keep);
    });
    if (c.sees) {
      EXPECT_EQ(db.read(mine), 7);
    } else {
      EXPECT_THROW(db.read(mine), std::runtime_error);
      EXPECT_THROW(db.read([](Database& tx) { tx.transaction([](Database&) {}); }),
                   std::logic_error);
    }
  }
}

TEST(DatabaseTest, DirectoryKeepsCommittedRowsAcrossReopen) {
  auto dir = std::filesystem::temp_directory_path() /
             ("nimbrel-db-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    Database db(dir.string());
    db.exec("CREATE TABLE t (v TEXT)");
    db.transaction([](Database& tx) { tx.prepare("INSERT INTO t VALUES ('kept')").run(); });
  }
  {
    Database db(dir.string());
    std::string v = db.transaction([](Database& tx) {
      Statement st = tx.prepare("SELECT v FROM t");
      EXPECT_TRUE(st.step());
      return st.text(0);
    });
    EXPECT_EQ(v, "kept");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel
