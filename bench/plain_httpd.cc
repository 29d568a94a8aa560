// plain_httpd: the load benchmark's baseline. The same server facility as
// tallowby (listener, request handler, one request per connection, a pool of
// worker threads fed by one accept thread), answering every GET with a fixed
// JSON body and logging nothing.
//
// plain_httpd [--port P] [--workers N]
//   Prints "plain_httpd: listening on http://127.0.0.1:PORT" once listening;
//   stops on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/httpd/httpd.h"

namespace {

constexpr std::string_view kBody = R"({"status": "ok", "app": "plain", "engine": "none"})";

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop.store(true); }

class PlainHandler : public tby::httpd::RequestHandler {
 public:
  using RequestHandler::RequestHandler;
  std::string server_version() const override { return "plain/1.0"; }

 protected:
  bool handle_method(const std::string& method) override {
    if (method != "GET" && method != "HEAD") return false;
    send_response(200, "OK");
    send_header("Content-Type", "application/json; charset=utf-8");
    send_header("Content-Length", std::to_string(kBody.size()));
    send_header("Connection", "close");
    end_headers();
    if (method == "GET") write(kBody);
    return true;
  }
  void log_message(std::string_view) override {}
};

// Thread-safe. Connections waiting for a worker.
class Queue {
 public:
  void push(tby::httpd::Connection conn, tby::httpd::PeerAddress peer) {
    std::lock_guard lock(mutex_);
    items_.emplace_back(std::move(conn), std::move(peer));
    ready_.notify_one();
  }
  // False once closed and empty.
  bool pop(std::pair<tby::httpd::Connection, tby::httpd::PeerAddress>& out) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards items_ and closed_
  std::condition_variable ready_;
  std::deque<std::pair<tby::httpd::Connection, tby::httpd::PeerAddress>> items_;
  bool closed_ = false;
};

int parse_int(const char* text, const char* flag) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535) {
    fmt::print(stderr, "plain_httpd: bad {}: {}\n", flag, text);
    std::exit(2);
  }
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int workers = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") {
      port = parse_int(argv[i + 1], "--port");
    } else if (flag == "--workers") {
      workers = std::max(1, parse_int(argv[i + 1], "--workers"));
    } else {
      fmt::print(stderr, "usage: plain_httpd [--port P] [--workers N]\n");
      return 2;
    }
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  tby::httpd::Listener listener("127.0.0.1", static_cast<std::uint16_t>(port));
  Queue queue;
  std::vector<std::thread> pool;
  for (int i = 0; i < workers; ++i) {
    pool.emplace_back([&queue] {
      sigset_t signals;
      sigemptyset(&signals);
      sigaddset(&signals, SIGINT);
      sigaddset(&signals, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &signals, nullptr);
      std::pair<tby::httpd::Connection, tby::httpd::PeerAddress> item{
          tby::httpd::Connection(-1), tby::httpd::PeerAddress{}};
      while (queue.pop(item)) {
        try {
          PlainHandler handler(item.first, item.second);
          handler.serve();
        } catch (const std::exception&) {
          // a peer that went away
        }
        item.first.shutdown_and_close();
      }
    });
  }
  fmt::print("plain_httpd: listening on http://127.0.0.1:{}\n", listener.port());
  std::fflush(stdout);
  while (!g_stop.load()) {
    std::optional<std::pair<tby::httpd::Connection, tby::httpd::PeerAddress>> accepted;
    try {
      accepted = listener.accept(0.2);
    } catch (const std::system_error&) {
      continue;
    }
    if (accepted) queue.push(std::move(accepted->first), std::move(accepted->second));
  }
  listener.close();
  queue.close();
  for (auto& t : pool) t.join();
  return 0;
}
