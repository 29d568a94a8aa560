// tallowby: the application host. Creates the front end's server, optionally
// seeds the demo corp, runs the accept loop on the main thread and stops on
// SIGINT or SIGTERM.
//
// tallowby [--host H] [--port P] [--seed]
//   HOST and PORT in the environment give the defaults (127.0.0.1, 13805);
//   the flags win over them. Port 0 takes an ephemeral port.
// Exit status: 0 after a signal-initiated stop; 1 when the server cannot
// listen or the seed fails; 2 for a bad command line.
#include <malloc.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "app/cloudhold/cloudhold.h"
#include "app/porchlight/porchlight.h"
#include "platform/errors/errors.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// How long a stop waits for connections still being served.
constexpr std::chrono::seconds kStopGrace{10};

constexpr std::string_view kUsage =
    "usage: tallowby [--host HOST] [--port PORT] [--seed]\n"
    "  HOST and PORT in the environment give the defaults (127.0.0.1, 13805).\n";

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_stop_signal(int) { g_stop.store(true); }

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 13805;
  bool seed = false;
};

[[noreturn]] void usage_error(std::string_view problem) {
  fmt::print(stderr, "tallowby: {}\n{}", problem, kUsage);
  std::exit(kExitUsage);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Options parse_options(int argc, char** argv) {
  Options opts;
  if (const char* host = std::getenv("HOST"); host != nullptr && *host != '\0') opts.host = host;
  if (const char* port = std::getenv("PORT"); port != nullptr && *port != '\0') {
    auto parsed = parse_port(port);
    if (!parsed) usage_error(fmt::format("bad PORT in the environment: {}", port));
    opts.port = *parsed;
  }
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      fmt::print("{}", kUsage);
      std::exit(0);
    }
    if (flag == "--seed") {
      opts.seed = true;
      continue;
    }
    std::string value;
    std::size_t eq = flag.find('=');
    if (flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    } else if (flag == "--host" || flag == "--port") {
      if (i + 1 >= argc) usage_error(fmt::format("{} needs a value", flag));
      value = argv[++i];
    } else {
      usage_error(fmt::format("unknown argument {}", flag));
    }
    if (flag == "--host") {
      if (value.empty()) usage_error("--host needs an address");
      opts.host = value;
    } else if (flag == "--port") {
      auto parsed = parse_port(value);
      if (!parsed) usage_error(fmt::format("bad --port: {}", value));
      opts.port = *parsed;
    } else {
      usage_error(fmt::format("unknown argument {}", flag));
    }
  }
  return opts;
}

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the accept wait returns at once and sees the flag.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// 0 when seeded, else the exit status.
int seed_demo_corp() {
  try {
    tby::cloudhold::seed_all();
    fmt::print(stderr, "tallowby: demo corp seeded\n");
    return 0;
  } catch (const tby::AppError& e) {
    fmt::print(stderr, "tallowby: seeding failed: {}\n", e.code());
  } catch (const std::exception& e) {
    fmt::print(stderr, "tallowby: seeding failed: {}\n", e.what());
  }
  return kExitFailure;
}

std::string url_host(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks of a megabyte or more (a scrypt run's 16 MiB, a large reply) are
  // mapped and handed back when freed. The allocator would otherwise raise
  // this bound after the first such free and keep one block per worker
  // thread's arena: 32 workers, 512 MiB after a burst of portal sign-ins.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  Options opts = parse_options(argc, argv);
  install_signal_handlers();

  std::unique_ptr<tby::porchlight::BoundedThreadedHttpServer> server;
  try {
    server = tby::porchlight::create_server(opts.host, opts.port);
  } catch (const std::system_error& e) {
    fmt::print(stderr, "tallowby: cannot listen on {}:{}: {}\n", opts.host, opts.port, e.what());
    return kExitFailure;
  } catch (const std::exception& e) {
    fmt::print(stderr, "tallowby: cannot start: {}\n", e.what());
    return kExitFailure;
  }

  if (opts.seed) {
    if (int status = seed_demo_corp(); status != 0) {
      server->server_close();
      return status;
    }
    // The seed's buffers are free now; hand their pages back before serving.
    ::malloc_trim(0);
  }

  fmt::print("tallowby: listening on http://{}:{} ({} workers)\n", url_host(opts.host),
             server->port(), server->worker_count());
  std::fflush(stdout);

  server->serve_until(g_stop);

  fmt::print(stderr, "tallowby: stopping\n");
  server->server_close();
  tby::porchlight::shutdown_pool();
  if (!server->join_workers_for(kStopGrace)) {
    // A client that sends nothing holds its worker until the read time limit.
    fmt::print(stderr, "tallowby: connections still busy; exiting anyway\n");
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
