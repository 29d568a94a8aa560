// nimbrel's storage: one SQLite database, a service's store (see stores.h).
//
// Thread-safe: all access goes through `transaction`, which holds the
// database mutex for the whole call and runs it in one SQLite transaction
// (BEGIN IMMEDIATE ... COMMIT), rolled back when the function throws (or
// through `read`, the same mutex without BEGIN/COMMIT, for lookups). So a
// multi-item write is never half-applied, even when the process is killed
// mid-way (SQLite's journal undoes it on the next open).
//
// In memory by default; with a directory, the file DIR/<file> in WAL mode
// with synchronous=NORMAL, which keeps every committed write across a crash
// of the process.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nimbrel {

// A prepared statement, reset when handed out again. Not thread-safe: use it
// only inside the transaction that prepared it. The cache hands out the same
// statement for the same SQL text, so finish stepping one before preparing
// the same text again (copy rows out first when a loop needs a nested read).
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // Resetting on destruction releases the read lock a half-stepped query
  // holds, so a later DROP or write in the same connection is not refused.
  ~Statement() {
    if (stmt_) sqlite3_reset(stmt_);
  }
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Bind a copy of the bytes.
  Statement& bind(int index, std::string_view text);
  Statement& bind_blob(int index, std::string_view bytes);
  // Bind the bytes in place, without the copy (and its allocation) that
  // bind makes. REQUIRES: they outlive every step of this statement.
  Statement& bind_ref(int index, std::string_view text);
  Statement& bind_blob_ref(int index, std::string_view bytes);
  Statement& bind(int index, int64_t number);
  Statement& bind_null(int index);
  // Advances to the next row; false when done. Throws std::runtime_error on failure.
  bool step();
  // Runs a statement that returns no rows.
  void run();
  std::string text(int col) const;
  std::string blob(int col) const;
  int64_t integer(int col) const;
  bool is_null(int col) const;
  sqlite3_stmt* raw() { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  // Opens the database; `dir` empty means in memory. Throws std::runtime_error.
  explicit Database(const std::string& dir, std::string_view file = "nimbrel.db");
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs fn(Database&) in one transaction under the database mutex.
  template <class F>
  auto transaction(F&& fn) -> decltype(fn(*this)) {
    acquire();
    std::lock_guard<std::recursive_mutex> lock(mu_, std::adopt_lock);
    if (depth_ > 0) {  // nested: join the open transaction
      ++depth_;
      struct Leave { int& d; ~Leave() { --d; } } leave{depth_};
      return fn(*this);
    }
    begin();
    ++depth_;
    try {
      if constexpr (std::is_void_v<decltype(fn(*this))>) {
        fn(*this);
        --depth_;
        commit();
      } else {
        auto result = fn(*this);
        --depth_;
        commit();
        return result;
      }
    } catch (...) {
      if (depth_ > 0) --depth_;
      rollback();
      throw;
    }
  }

  // Runs fn(Database&) under the database mutex like `transaction`, but
  // without BEGIN/COMMIT of its own, which a single lookup does not need:
  // no other writer can run meanwhile, so its statements see one committed
  // state. Inside a transaction it joins it. REQUIRES: fn only reads (a write
  // would commit statement by statement).
  template <class F>
  auto read(F&& fn) -> decltype(fn(*this)) {
    acquire();
    std::lock_guard<std::recursive_mutex> lock(mu_, std::adopt_lock);
    ++depth_;
    struct Leave { int& d; ~Leave() { --d; } } leave{depth_};
    return fn(*this);
  }

  // A cached prepared statement. REQUIRES: called inside `transaction`.
  Statement prepare(std::string_view sql);
  // Runs one or more statements without results. REQUIRES: inside `transaction`,
  // or at start-up before any other thread exists.
  void exec(std::string_view sql);
  // Changes whenever something read from the database and kept outside it
  // may have gone stale: after a rollback, and after every exec (schema
  // changes, the control endpoint's reset). Never repeats, not even across
  // Database objects. REQUIRES: inside `transaction`.
  uint64_t generation() const { return generation_; }
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // The file's path; empty in memory.
  const std::string& path() const { return path_; }

 private:
  // Takes mu_, spinning briefly first: transactions are short, and a thread
  // put to sleep on the mutex takes far longer to wake than the holder takes
  // to finish, which left the database idle between transactions.
  void acquire();
  void begin();
  void commit();
  void rollback();
  // Steps one of the transaction-control statements below.
  void step_control(sqlite3_stmt* stmt, std::string_view what);

  std::string path_;
  // Guarded by mu_:
  std::recursive_mutex mu_;
  sqlite3* db_ = nullptr;
  int depth_ = 0;
  uint64_t generation_;
  // Looked up by string_view, so a cache hit allocates nothing.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
  // Prepared once: sqlite3_exec would parse them again on every transaction.
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
};

}  // namespace nimbrel
