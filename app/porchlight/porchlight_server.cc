#include "app/porchlight/porchlight_server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/porchlight/porchlight_handler.h"
#include "app/porchlight/porchlight_log.h"
#include "app/validation/validation.h"
#include "platform/httpd/httpd_room.h"
#include "platform/text/text.h"

namespace tby::porchlight {
namespace {

constexpr int kDefaultWorkers = 32;
constexpr long long kWorkerCeiling = 1 << 20;

constexpr std::string_view kBusyBody =
    R"({"ok":false,"error":"server_busy","code":"server_busy","status":503,"detail":"server_busy"})";

constexpr std::string_view kRaw503Start =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n";

constexpr std::string_view kLateBody =
    R"({"ok":false,"error":"request_timeout","code":"request_timeout","status":408,)"
    R"("detail":"request_timeout"})";

constexpr std::string_view kRaw408Start =
    "HTTP/1.1 408 Request Timeout\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Connection: close\r\n";

// `start`, the security headers, Content-Length, the empty line and `body`.
std::string raw_reply(std::string_view start, std::string_view body) {
  std::string out(start);
  for (const auto& [name, value] : kSecurityHeaders) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out.append(body);
  return out;
}

const std::string& raw_503_text() {
  static const std::string text = raw_reply(kRaw503Start, kBusyBody);
  return text;
}

const std::string& raw_408_text() {
  static const std::string text = raw_reply(kRaw408Start, kLateBody);
  return text;
}

// Built when the module loads, not on the first refusal.
[[maybe_unused]] const std::string& kRaw503Built = raw_503_text();
[[maybe_unused]] const std::string& kRaw408Built = raw_408_text();

constexpr int kDefaultHeadTimeout = 10;
constexpr long long kHeadTimeoutCeiling = 86400;

// The waiting room holds a descriptor per guest: half the process's
// allowance, within bounds, leaves the rest to workers and store clients.
std::size_t waiting_room_capacity() {
  rlimit limit{};
  rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  if (soft == RLIM_INFINITY) soft = 1 << 20;
  return std::clamp<std::size_t>(static_cast<std::size_t>(soft / 2), 64, 4096);
}

detail::ThreadStart& thread_start() {
  static detail::ThreadStart start;
  return start;
}

std::thread start_thread(std::function<void()> body) {
  if (thread_start()) return thread_start()(std::move(body));
  return std::thread(std::move(body));
}

void serve_with_spa_handler(httpd::Connection& conn, const httpd::PeerAddress& peer) {
  SpaHandler handler(conn, peer);
  handler.serve();
}

}  // namespace

int max_workers() {
  const char* env = std::getenv("MAX_WORKER_THREADS");
  std::string_view text = (env == nullptr || *env == '\0') ? "32" : env;
  text = platform::text::strip(text);
  if (text.empty()) return kDefaultWorkers;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultWorkers;
    if (value < kWorkerCeiling) value = value * 10 + (c - '0');
  }
  if (value > kWorkerCeiling) value = kWorkerCeiling;
  return value < 1 ? 1 : static_cast<int>(value);
}

int request_head_timeout() {
  const char* env = std::getenv("REQUEST_HEAD_TIMEOUT");
  std::string_view text = platform::text::strip(env == nullptr ? "" : env);
  if (text.empty()) return kDefaultHeadTimeout;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultHeadTimeout;
    value = std::min(kHeadTimeoutCeiling, value * 10 + (c - '0'));
  }
  return value < 1 ? kDefaultHeadTimeout : static_cast<int>(value);
}

std::string_view busy_body() noexcept { return kBusyBody; }
std::string_view raw_503() noexcept { return raw_503_text(); }
std::string_view raw_408() noexcept { return raw_408_text(); }

// ---- the worker pool --------------------------------------------------------

// Thread-safe. At most `limit` threads, started when a task finds no idle
// one. A task goes straight to the worker that went idle last, whose stack,
// caches and keep-alive store connection are the warmest (under light load
// one worker serves every request); when every worker is busy it waits in a
// FIFO queue without a bound of its own (the slot counter bounds it).
class BoundedThreadedHttpServer::Pool {
 public:
  using Task = std::function<void()>;

  explicit Pool(int limit) : limit_(limit) {}
  ~Pool() {
    shutdown();
    join();
  }

  // False once shut down, and when no thread runs and none can be started.
  bool submit(Task task) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    if (!idlers_.empty()) {
      Idler* idler = idlers_.back();
      idlers_.pop_back();
      idler->task = std::move(task);
      idler->wake.notify_one();
      return true;
    }
    // Every worker is busy: the first to finish takes it, or a new one.
    queue_.push_back(std::move(task));
    if (static_cast<int>(threads_.size()) < limit_ && !start_worker() && threads_.empty()) {
      // Out of threads or memory with none running: it would wait for ever.
      queue_.pop_back();
      return false;
    }
    return true;
  }

  int idle() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(idlers_.size());
  }

  void shutdown() {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    for (Idler* idler : idlers_) idler->wake.notify_one();
  }

  // Waits until every thread has left its loop (after shutdown), at most
  // `limit`; true when they all have, and then they are joined.
  bool wait_ended(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(mutex_);
      if (!ended_.wait_for(lock, limit, [this] { return live_ == 0; })) return false;
    }
    join();
    return true;
  }

  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  // Under mutex_. False when the system refuses the thread (logged).
  bool start_worker() {
    int number = static_cast<int>(threads_.size());
    try {
      // Reserved first: a thread that started must never be dropped unjoined.
      threads_.reserve(threads_.size() + 1);
      threads_.push_back(start_thread([this, number] { work(number); }));
    } catch (const std::exception& e) {
      log_line(kSpaLogger, LogLevel::kWarning,
               fmt::format("worker thread could not start: {}", e.what()));
      return false;
    }
    // The new thread counts itself out under mutex_, which is held here.
    ++live_;
    return true;
  }

  void work(int number) {
    // Process signals belong to the host's accept thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::string name = fmt::format("tby-http{}", number);
    pthread_setname_np(pthread_self(), name.c_str());

    Idler self;
    std::unique_lock lock(mutex_);
    for (;;) {
      Task task;
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
      } else if (!shut_down_) {
        idlers_.push_back(&self);
        self.wake.wait(lock, [&] { return self.task != nullptr || shut_down_; });
        if (self.task == nullptr) {
          std::erase(idlers_, &self);
          continue;
        }
        task = std::move(self.task);
        self.task = nullptr;
      } else {  // shut down and drained
        if (--live_ == 0) ended_.notify_all();
        return;
      }
      lock.unlock();
      task();
      lock.lock();
    }
  }

  // An idle worker, waiting on its own wake for a task handed to it.
  struct Idler {
    std::condition_variable wake;
    Task task;
  };

  const int limit_;
  // mutex_ guards everything below.
  std::mutex mutex_;
  std::condition_variable ended_;
  std::deque<Task> queue_;
  std::vector<Idler*> idlers_;  // the last to go idle at the back
  std::vector<std::thread> threads_;
  int live_ = 0;
  bool shut_down_ = false;
};

// ---- the server -------------------------------------------------------------

BoundedThreadedHttpServer::BoundedThreadedHttpServer(std::string_view host, std::uint16_t port,
                                                     HandlerFactory handler, Admission admission)
    : listener_(host, port, /*reuse_address=*/true),
      admission_(admission),
      head_timeout_s_(request_head_timeout()),
      workers_(max_workers()),
      max_slots_(2 * workers_),
      free_slots_(max_slots_),
      handler_(handler ? std::move(handler) : HandlerFactory(serve_with_spa_handler)),
      pool_(std::make_unique<Pool>(workers_)) {}

BoundedThreadedHttpServer::~BoundedThreadedHttpServer() {
  server_close();
  join_workers();
}

std::uint16_t BoundedThreadedHttpServer::port() const noexcept { return listener_.port(); }

bool BoundedThreadedHttpServer::take_slot() noexcept {
  int free = free_slots_.load();
  while (free > 0) {
    if (free_slots_.compare_exchange_weak(free, free - 1)) return true;
  }
  return false;
}

void BoundedThreadedHttpServer::give_slot() {
  int before = free_slots_.fetch_add(1);
  if (before >= max_slots_) {
    free_slots_.fetch_sub(1);
    throw std::logic_error("slot given back that was never taken");
  }
}

void BoundedThreadedHttpServer::process_request(httpd::Connection conn, httpd::PeerAddress peer) {
  if (!take_slot()) {
    reject_saturated(conn);
    return;
  }
  // The task owns the connection; a refused submission leaves it unmoved.
  auto owned = std::make_shared<std::pair<httpd::Connection, httpd::PeerAddress>>(
      std::move(conn), std::move(peer));
  bool accepted = pool_->submit([this, owned] { run_worker(owned->first, owned->second); });
  if (!accepted) {
    give_slot();
    reject_saturated(owned->first);
  }
}

void BoundedThreadedHttpServer::reject_saturated(httpd::Connection& conn) {
  refuse(conn, raw_503());
}

void BoundedThreadedHttpServer::refuse(httpd::Connection& conn, std::string_view reply) {
  // What the client has sent already is read and dropped before the close,
  // never parsed: left in the socket it would turn the close into a reset
  // that can destroy the reply.
  try {
    conn.send_all(reply);
  } catch (const std::system_error& e) {
    log_line(kSpaLogger, LogLevel::kDebug,
             fmt::format("{} reject send failed: {}", reply.substr(9, 3), e.what()));
  } catch (...) {
    conn.shutdown_and_close();
    throw;
  }
  conn.shutdown_and_close();
}

void BoundedThreadedHttpServer::stamp_deadline(httpd::Connection& conn) const {
  conn.set_request_deadline({.head = httpd::Clock::now() + std::chrono::seconds(head_timeout_s_),
                             .body_min_rate = kMinBodyBytesPerSecond});
}

void BoundedThreadedHttpServer::run_worker(httpd::Connection& conn,
                                           const httpd::PeerAddress& peer) {
  try {
    handler_(conn, peer);
  } catch (...) {
    handle_error(peer, std::current_exception());
  }
  conn.shutdown_and_close();
  give_slot();
}

void BoundedThreadedHttpServer::handle_error(const httpd::PeerAddress& peer,
                                             const std::exception_ptr& error) noexcept {
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::string line = fmt::format("error while serving a request from ('{}', {}): {}\n", peer.host,
                                 peer.port, what);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void BoundedThreadedHttpServer::serve_until(const std::atomic<bool>& stop, double poll_seconds) {
  std::optional<httpd::HeadWaitRoom> room;
  if (admission_ == Admission::kHeadFirst) room.emplace(waiting_room_capacity());
  std::vector<httpd::HeadWaitRoom::Guest> ready, turned_away, expired;
  while (!stop.load() && !listener_.is_closed()) {
    double wait = poll_seconds;
    if (room) {
      wait = std::min(wait, room->seconds_to_next_deadline(httpd::Clock::now()).value_or(wait));
    }
    std::optional<std::pair<httpd::Connection, httpd::PeerAddress>> accepted;
    try {
      accepted = listener_.accept(wait, room ? room->fd() : -1);
    } catch (const std::system_error&) {
      // Out of descriptors or memory: the connection stays queued, so retrying
      // at once would spin; back off and keep serving.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (accepted) stamp_deadline(accepted->first);
    if (!room) {
      if (accepted) process_request(std::move(accepted->first), std::move(accepted->second));
      continue;
    }
    if (accepted) {
      httpd::Clock::time_point deadline = *accepted->first.request_deadline().head;
      room->admit({std::move(accepted->first), std::move(accepted->second), deadline}, ready,
                  turned_away);
    }
    room->collect_ready(ready);
    room->collect_expired(httpd::Clock::now(), expired);
    for (auto& guest : ready) process_request(std::move(guest.conn), std::move(guest.peer));
    for (auto& guest : turned_away) reject_saturated(guest.conn);
    for (auto& guest : expired) refuse(guest.conn, raw_408());
    ready.clear();
    turned_away.clear();
    expired.clear();
  }
  if (room) {
    for (auto& guest : room->take_all()) {
      process_request(std::move(guest.conn), std::move(guest.peer));
    }
  }
}

void BoundedThreadedHttpServer::server_close() {
  pool_->shutdown();
  listener_.close();
}

int BoundedThreadedHttpServer::idle_workers() const { return pool_->idle(); }

void BoundedThreadedHttpServer::join_workers() { pool_->join(); }

bool BoundedThreadedHttpServer::join_workers_for(std::chrono::milliseconds limit) {
  return pool_->wait_ended(limit);
}

std::unique_ptr<BoundedThreadedHttpServer> create_server(std::string_view host,
                                                         std::uint16_t port) {
  validation::install_log_scrubbing();
  return std::make_unique<BoundedThreadedHttpServer>(host, port);
}

void shutdown_pool() noexcept {}

namespace detail {
void set_thread_start(ThreadStart start) { thread_start() = std::move(start); }
}  // namespace detail

}  // namespace tby::porchlight
