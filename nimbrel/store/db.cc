#include "nimbrel/store/db.h"

#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace nimbrel {

namespace {
constexpr int kSpins = 2000;
constexpr int kRounds = 4;

uint64_t next_generation() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

// SQLite's allocation counters take one process-wide mutex on every
// allocation, which the holders of every store's database then queued for.
// Nothing here reads them. Set before the first database opens; refused,
// and harmless, once SQLite is running.
void configure_sqlite_once() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

// Calls are short, and a thread put to sleep takes far longer to wake than a
// holder takes to finish, so a waiter spins for a while before it sleeps on
// the mutex: `take` only tries for it within the first kSpins spins.
bool take(std::mutex& mu, int spin) {
  if (spin < kSpins) return mu.try_lock();
  mu.lock();
  return true;
}

void back_off(int spin) {
  if (spin % 16 == 15) {
    std::this_thread::yield();
    return;
  }
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

// A default-constructed view has no data pointer, which SQLite would bind as
// NULL, so an empty one is bound as empty text or a zero-length blob.
void bind_text_as(sqlite3_stmt* stmt, int index, std::string_view text,
                  sqlite3_destructor_type how) {
  const char* data = text.data() ? text.data() : "";
  sqlite3_bind_text(stmt, index, data, static_cast<int>(text.size()), how);
}
void bind_blob_as(sqlite3_stmt* stmt, int index, std::string_view bytes,
                  sqlite3_destructor_type how) {
  if (!bytes.data()) {
    sqlite3_bind_zeroblob(stmt, index, 0);
    return;
  }
  sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), how);
}
}  // namespace

Statement& Statement::bind(int index, std::string_view text) {
  bind_text_as(stmt_, index, text, SQLITE_TRANSIENT);
  return *this;
}
Statement& Statement::bind_blob(int index, std::string_view bytes) {
  bind_blob_as(stmt_, index, bytes, SQLITE_TRANSIENT);
  return *this;
}
Statement& Statement::bind_ref(int index, std::string_view text) {
  bind_text_as(stmt_, index, text, SQLITE_STATIC);
  return *this;
}
Statement& Statement::bind_blob_ref(int index, std::string_view bytes) {
  bind_blob_as(stmt_, index, bytes, SQLITE_STATIC);
  return *this;
}
Statement& Statement::bind(int index, int64_t number) {
  sqlite3_bind_int64(stmt_, index, number);
  return *this;
}
Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(sqlite3_db_handle(stmt_), "sqlite step");
}

void Statement::run() {
  while (step()) {
  }
}

std::string Statement::text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}
std::string Statement::blob(int col) const {
  auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}
int64_t Statement::integer(int col) const { return sqlite3_column_int64(stmt_, col); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Database::Database(const std::string& dir, std::string_view file, Reads reads)
    : beside_(reads == Reads::kBeside), generation_(next_generation()) {
  configure_sqlite_once();
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (dir.empty()) {
    // Readers need a named memdb image to open; ":memory:" is private to
    // its connection but has no size cap. The name only has to be unique
    // within the process.
    uri_ = beside_ ? "file:/nimbrel-" + std::to_string(generation_) + "?vfs=memdb" : ":memory:";
  } else {
    std::filesystem::create_directories(dir);
    uri_ = path_ = (std::filesystem::path(dir) / file).string();
  }
  open(main_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "cannot open ");
  if (!dir.empty()) {
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  } else if (beside_) {
    // Past memdb's default cap of 1 GiB, up to what one allocation can hold.
    sqlite3_int64 limit = std::numeric_limits<sqlite3_int64>::max();
    sqlite3_file_control(main_.db, "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
  }
  exec("PRAGMA foreign_keys=OFF;");
  for (auto [sql, stmt] : {std::pair{"BEGIN IMMEDIATE", &begin_}, std::pair{"COMMIT", &commit_},
                           std::pair{"ROLLBACK", &rollback_}}) {
    if (sqlite3_prepare_v2(main_.db, sql, -1, stmt, nullptr) != SQLITE_OK) {
      fail(main_.db, "sqlite prepare");
    }
  }
}

Database::Connection::~Connection() {
  for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
  sqlite3_close(db);
}

Database::~Database() {
  idle_.clear();
  for (sqlite3_stmt* stmt : {begin_, commit_, rollback_}) sqlite3_finalize(stmt);
  pthread_rwlock_destroy(&rw_);
}

thread_local Database::Reader* Database::reading_ = nullptr;

Database::Reader* Database::reader_here() const {
  for (Reader* r = reading_; r; r = r->outer) {
    if (r->owner == this) return r;
  }
  return nullptr;
}

void Database::refuse_write_in_read() const {
  if (reading()) throw std::logic_error("a transaction cannot start inside a read of its database");
}

void Database::open(Connection& c, int mode, std::string_view what) {
  const int flags = mode | SQLITE_OPEN_NOMUTEX | (path_.empty() ? SQLITE_OPEN_URI : 0);
  if (sqlite3_open_v2(uri_.c_str(), &c.db, flags, nullptr) != SQLITE_OK) {
    fail(c.db, std::string(what) + uri_);
  }
  sqlite3_busy_timeout(c.db, 5000);
}

std::unique_ptr<Database::Reader> Database::open_reader() {
  auto reader = std::make_unique<Reader>();
  reader->owner = this;
  open(reader->conn, SQLITE_OPEN_READONLY, "cannot open a reader of ");
  return reader;
}

Database::ReadLease::ReadLease(Database& db) : db_(db) {
  pthread_rwlock_rdlock(&db.rw_);
  // Checked under the shared hold: it only changes under the exclusive one.
  if (db.reads_on_writer_.load(std::memory_order_relaxed)) {
    pthread_rwlock_unlock(&db.rw_);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(db.idle_mu_);
    if (!db.idle_.empty()) {
      reader_ = std::move(db.idle_.back());
      db.idle_.pop_back();
    }
  }
  if (!reader_) {
    try {
      reader_ = db.open_reader();
    } catch (...) {
      pthread_rwlock_unlock(&db.rw_);
      throw;
    }
  }
  reader_->outer = reading_;
  reading_ = reader_.get();
}

Database::ReadLease::~ReadLease() {
  if (!reader_) return;
  reading_ = reader_->outer;
  pthread_rwlock_unlock(&db_.rw_);
  std::lock_guard<std::mutex> lock(db_.idle_mu_);
  db_.idle_.push_back(std::move(reader_));
}

Statement Database::prepare(std::string_view sql) {
  Connection& c = current();
  auto it = c.cache.find(sql);
  if (it != c.cache.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return Statement(it->second);
  }
  std::string key(sql);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(c.db, key.c_str(), static_cast<int>(key.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    fail(c.db, "sqlite prepare");
  }
  c.cache.emplace(std::move(key), stmt);
  return Statement(stmt);
}

void Database::exec(std::string_view sql) {
  generation_ = next_generation();
  std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(main_.db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    throw std::runtime_error("sqlite exec: " + msg);
  }
}

int64_t Database::changes() const { return sqlite3_changes64(main_.db); }
int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(main_.db); }

void Database::execute(Call& call) {
  call.next = waiting_.load(std::memory_order_relaxed);
  while (!waiting_.compare_exchange_weak(call.next, &call, std::memory_order_release,
                                         std::memory_order_relaxed)) {
  }
  for (int spin = 0; !call.done.load(std::memory_order_acquire); ++spin) {
    if (!take(mu_, spin)) {
      back_off(spin);
      continue;
    }
    // This call is queued, so it is either done already or runs now.
    pthread_rwlock_wrlock(&rw_);
    drain();
    pthread_rwlock_unlock(&rw_);
    mu_.unlock();
  }
  if (call.error) std::rethrow_exception(call.error);
}

void Database::drain() {
  holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // A few rounds at most: the holder's own caller waits meanwhile, and calls
  // queued later are run by their own threads, which take the mutex in turn.
  for (int round = 0; round < kRounds; ++round) {
    Call* newest = waiting_.exchange(nullptr, std::memory_order_acquire);
    if (!newest) break;
    Call* oldest = nullptr;  // reversed, to run them in the order they came
    while (newest) {
      Call* next = newest->next;
      newest->next = oldest;
      oldest = newest;
      newest = next;
    }
    while (oldest) {
      Call* call = oldest;
      oldest = call->next;  // read first: the caller may leave once done
      run_one(*call);
      call->done.store(true, std::memory_order_release);
    }
  }
  holder_.store(std::thread::id(), std::memory_order_relaxed);
}

void Database::run_one(Call& call) {
  try {
    if (!call.write) {
      call.invoke(call.fn, *this);
      return;
    }
    begin();
    try {
      call.invoke(call.fn, *this);
      commit();
    } catch (...) {
      rollback();
      throw;
    }
  } catch (...) {
    call.error = std::current_exception();
  }
}

void Database::step_control(sqlite3_stmt* stmt, std::string_view what) {
  int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) fail(main_.db, what);
}

void Database::begin() { step_control(begin_, "sqlite begin"); }
void Database::commit() { step_control(commit_, "sqlite commit"); }
void Database::rollback() {
  generation_ = next_generation();
  // Only when a transaction is still open: SQLite may already have rolled
  // back on its own (after SQLITE_FULL, for one).
  if (!sqlite3_get_autocommit(main_.db)) {
    sqlite3_step(rollback_);
    sqlite3_reset(rollback_);
  }
}

}  // namespace nimbrel
