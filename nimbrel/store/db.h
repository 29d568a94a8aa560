// nimbrel's storage: one SQLite database, a service's store (see stores.h).
//
// Thread-safe: writes go through `transaction`, which holds the database
// mutex for the whole call and runs it in one SQLite transaction (BEGIN
// IMMEDIATE ... COMMIT), rolled back when the function throws. So a
// multi-item write is never half-applied, even when the process is killed
// mid-way (SQLite's journal undoes it on the next open). While another
// call holds the database, fn is queued and the holder runs it, so fn may run
// on another thread than its caller's: it must not rely on thread-local
// state, and it must not wait for a thread that waits for this database.
// Lookups go through `read`. With Reads::kBeside it runs on the caller's
// thread with a read-only connection of its own, beside other reads; the
// holder of the mutex waits for the reads in progress before it runs a call,
// and reads wait for it. Otherwise, and while reads are kept on the writer,
// it is queued like a transaction (without BEGIN/COMMIT).
//
// In memory by default; with a directory, the file DIR/<file> in WAL mode
// with synchronous=NORMAL, which keeps every committed write across a crash
// of the process. In memory with Reads::kBeside, the database is one memdb
// image that reader connections share, which SQLite allocates in one block:
// it holds at most about 2 GiB.
#pragma once

#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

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

// Where `read` runs: beside other reads, or on the writer's connection.
enum class Reads { kBeside, kOnWriter };

class Database {
 public:
  // Opens the database; `dir` empty means in memory. Throws std::runtime_error.
  explicit Database(const std::string& dir, std::string_view file = "nimbrel.db",
                    Reads reads = Reads::kBeside);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs fn(Database&) in one transaction under the database mutex.
  // Inside a transaction of this database it joins it; inside a read of it
  // it throws std::logic_error.
  template <class F>
  auto transaction(F&& fn) -> decltype(fn(*this)) {
    return run(fn, true);
  }

  // Runs fn(Database&) beside other reads (see above), never beside a
  // write, so its statements see one committed state. Inside a transaction
  // or read of this database it joins it. REQUIRES: fn only reads (a reader
  // connection refuses writes; the writer's would commit them statement by
  // statement), relies on no thread-local state, and starts no transaction
  // of this database (std::logic_error: it would wait for itself).
  template <class F>
  auto read(F&& fn) -> decltype(fn(*this)) {
    if (holder_.load(std::memory_order_relaxed) == std::this_thread::get_id() || reading()) {
      return fn(*this);
    }
    if (beside_) {
      ReadLease lease(*this);
      if (lease.held()) return fn(*this);
    }
    return run(fn, false);
  }

  // Whether reads must use the writer's connection, because what they read
  // lives in its temporary schema. REQUIRES: inside `transaction`.
  void keep_reads_on_writer(bool on) { reads_on_writer_.store(on, std::memory_order_relaxed); }

  // A cached prepared statement of the connection in use. REQUIRES: called
  // inside `transaction` or `read`.
  Statement prepare(std::string_view sql);
  // Runs one or more statements without results. REQUIRES: inside `transaction`,
  // or at start-up before any other thread exists.
  void exec(std::string_view sql);
  // Changes whenever something read from the database and kept outside it
  // may have gone stale: after a rollback, and after every exec (schema
  // changes, the control endpoint's reset). Never repeats, not even across
  // Database objects. REQUIRES: inside `transaction` or `read`.
  uint64_t generation() const { return generation_; }
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // The file's path; empty in memory.
  const std::string& path() const { return path_; }

 private:
  // A call waiting for the database. The thread that holds the database runs
  // the waiting calls before it lets go (a few rounds of them at most), so
  // under contention the database's pages stay in one core's cache for a
  // batch instead of moving to the next core at every call.
  struct Call {
    Call(void (*invoke_fn)(void*, Database&), void* fn_in, bool write_in)
        : invoke(invoke_fn), fn(fn_in), write(write_in) {}
    void (*invoke)(void* fn, Database& db);
    void* fn;
    bool write;  // in a transaction of its own
    Call* next = nullptr;
    std::exception_ptr error;
    std::atomic<bool> done{false};
  };

  // Looked up by string_view, so a cache hit allocates nothing.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // One SQLite connection and the statements prepared on it.
  struct Connection {
    sqlite3* db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();
  };
  // A read-only connection, and while a read uses it, the read around it
  // (of another database) that this one is nested in.
  struct Reader {
    const Database* owner = nullptr;
    Connection conn;
    Reader* outer = nullptr;
  };
  // Holds the database shared, with a reader connection of its own, for
  // the life of one `read`: lookups of many threads run side by side, and
  // the holder of `transaction` waits for them to finish before it writes.
  class ReadLease {
   public:
    explicit ReadLease(Database& db);
    ~ReadLease();
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;
    // False when reads were kept on the writer meanwhile: nothing is held.
    bool held() const { return reader_ != nullptr; }

   private:
    Database& db_;
    std::unique_ptr<Reader> reader_;
  };
  // This thread's read of this database in progress, else null.
  Reader* reader_here() const;
  bool reading() const { return reader_here() != nullptr; }
  // The connection this thread's statements use: its read's, else the writer's.
  Connection& current() {
    Reader* r = reader_here();
    return r ? r->conn : main_;
  }

  template <class F>
  auto run(F& fn, bool write) -> decltype(fn(*this)) {
    using R = decltype(fn(*this));
    if (holder_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return fn(*this);
    // A read gets here only outside any read of this database (see `read`).
    if (write) refuse_write_in_read();
    if constexpr (std::is_void_v<R>) {
      auto body = [&fn](Database& db) { fn(db); };
      wait_for(body, write);
    } else {
      std::optional<R> result;
      auto body = [&fn, &result](Database& db) { result.emplace(fn(db)); };
      wait_for(body, write);
      return std::move(*result);
    }
  }
  template <class Body>
  void wait_for(Body& body, bool write) {
    Call call([](void* f, Database& db) { (*static_cast<Body*>(f))(db); }, &body, write);
    execute(call);
  }
  // Queues the call and waits until it has run, running the queue itself
  // whenever it gets the mutex; rethrows what the call threw.
  void execute(Call& call);
  // Runs the queued calls. REQUIRES: holding mu_.
  void drain();
  void run_one(Call& call);
  void begin();
  void commit();
  void rollback();
  // Steps one of the transaction-control statements below.
  void step_control(sqlite3_stmt* stmt, std::string_view what);
  // Throws std::logic_error inside a `read` of this database: waiting for
  // the writer's turn there would wait for this thread itself.
  void refuse_write_in_read() const;
  // Opens `c` on uri_ with the access `mode` (SQLITE_OPEN_* flags); a
  // failure's message is `what` and the uri. Throws std::runtime_error.
  void open(Connection& c, int mode, std::string_view what);
  std::unique_ptr<Reader> open_reader();

  std::string path_;
  std::mutex mu_;
  std::atomic<Call*> waiting_{nullptr};  // a stack: the newest call first
  // The thread running calls, so that a call's own nested calls join it.
  std::atomic<std::thread::id> holder_{};
  const bool beside_;  // Reads::kBeside
  // What reader connections open: the file, or the shared in-memory image.
  std::string uri_;
  // Readers hold it shared; the holder of mu_ holds it exclusively while it
  // runs calls. Writers go first, so a stream of lookups cannot starve them.
  pthread_rwlock_t rw_;
  std::mutex idle_mu_;
  std::vector<std::unique_ptr<Reader>> idle_;  // guarded by idle_mu_
  static thread_local Reader* reading_;
  std::atomic<bool> reads_on_writer_{false};  // changed only under rw_ exclusive
  // Guarded by mu_ (generation_ also read under rw_ shared):
  Connection main_;
  uint64_t generation_;
  // Prepared once: sqlite3_exec would parse them again on every transaction.
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
};

}  // namespace nimbrel
