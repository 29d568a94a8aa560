// nimbrel: the local AWS-service simulator.
//
// nimbrel [--host 127.0.0.1] [--data-dir DIR] [--gateway-port N] [--ports-file FILE]
//         [--access-key K --secret-key S] [--max-connections N]
//
// --max-connections: open connections at most (default 256); each holds a
// thread, so a connection beyond them is closed as soon as it is accepted.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nimbrel/core/api.h"
#include "nimbrel/server/http_server.h"
#include "nimbrel/store/stores.h"
#include "nimbrel/wire/dispatch.h"

namespace {

constexpr const char* kUsage =
    "usage: nimbrel [--host ADDR] [--data-dir DIR] [--gateway-port N] [--ports-file FILE]\n"
    "               [--access-key KEY --secret-key SECRET] [--max-connections N]\n";

struct Options {
  std::string host = "127.0.0.1";
  std::string data_dir;
  std::optional<int> gateway_port;
  std::string ports_file;
  std::string access_key, secret_key;
  int max_connections = nimbrel::ServerLimits{}.max_connections;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "nimbrel: " << problem << "\n" << kUsage;
  std::exit(2);
}

bool parse_port(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port <= 65535;
}

Options parse_args(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    std::string value;
    size_t eq = flag.find('=');
    if (flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      usage("missing value for " + flag);
    }
    if (flag == "--host") {
      if (value.empty()) usage("--host needs an address");
      opts.host = value;
    } else if (flag == "--data-dir") {
      opts.data_dir = value;
    } else if (flag == "--gateway-port") {
      int port;
      if (!parse_port(value, port)) usage("bad --gateway-port: " + value);
      opts.gateway_port = port;
    } else if (flag == "--max-connections") {
      int n = 0;
      if (!parse_port(value, n) || n < 1) usage("bad --max-connections: " + value);
      opts.max_connections = n;
    } else if (flag == "--ports-file") {
      opts.ports_file = value;
    } else if (flag == "--access-key") {
      opts.access_key = value;
    } else if (flag == "--secret-key") {
      opts.secret_key = value;
    } else {
      usage("unknown flag " + flag);
    }
  }
  if (opts.access_key.empty() != opts.secret_key.empty()) {
    usage("--access-key and --secret-key go together");
  }
  if (opts.access_key.empty()) {
    const char* key = std::getenv("NIMBREL_ACCESS_KEY");
    const char* secret = std::getenv("NIMBREL_SECRET_KEY");
    opts.access_key = key && *key ? key : "brisk";
    opts.secret_key = secret && *secret ? secret : "brisk";
  }
  return opts;
}

// Writes the file whole or not at all: a reader never sees half of it.
void write_atomically(const std::string& path, const std::string& text) {
  std::string temp = fmt::format("{}.tmp.{}", path, ::getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + temp);
  }
  std::filesystem::rename(temp, path);
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parse_args(argc, argv);

  // Signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    nimbrel::Registry registry;
    nimbrel::register_all_services(registry);
    nimbrel::Stores stores(opts.data_dir, registry);
    nimbrel::Context ctx{stores.get(nimbrel::Store::kDynamoDb)};
    stores.attach(ctx);
    nimbrel::WireOptions wire_opts;
    wire_opts.credentials = {opts.access_key, opts.secret_key, ""};
    nimbrel::Dispatcher dispatcher(registry, ctx, wire_opts);

    nimbrel::ServerLimits limits;
    limits.max_connections = opts.max_connections;
    nimbrel::HttpServer server(
        [&](const nimbrel::HttpRequest& req, const nimbrel::Peer& peer, const std::any& checked) {
          return dispatcher.handle(req, peer, checked);
        },
        limits,
        [&](const nimbrel::HttpRequest& head, const nimbrel::Peer& peer) {
          return dispatcher.check_head(head, peer);
        });
    dispatcher.add_server_stats(&server.stats());

    tby::Value ports = tby::Value::object();
    if (opts.gateway_port) {
      int port = server.listen(opts.host, *opts.gateway_port);
      for (const auto& entry : registry.all()) ports[entry->name] = port;
      ports["gateway"] = port;
      std::cerr << fmt::format("nimbrel: serving {} services on {}:{}\n", registry.all().size(),
                               opts.host, port);
    } else {
      if (registry.all().empty()) {
        std::cerr << "nimbrel: no services are built in; use --gateway-port\n";
        return 1;
      }
      std::map<int, int> bound;  // default port -> bound port
      for (const auto& entry : registry.all()) {
        if (!bound.count(entry->default_port)) {
          bound[entry->default_port] = server.listen(opts.host, entry->default_port);
        }
        ports[entry->name] = bound[entry->default_port];
        std::cerr << fmt::format("nimbrel: {} on {}:{}\n", entry->name, opts.host,
                                 bound[entry->default_port]);
      }
    }
    server.start();
    if (!opts.ports_file.empty()) write_atomically(opts.ports_file, ports.dump() + "\n");

    int signo = 0;
    sigwait(&stop_signals, &signo);
    std::cerr << "nimbrel: stopping\n";
    dispatcher.shutdown();
    if (!server.stop()) {
      // Busy connection threads still use the services; leave without destructors.
      std::cerr << "nimbrel: connections still busy; exiting anyway\n";
      std::fflush(nullptr);
      std::_Exit(0);
    }
  } catch (const std::exception& e) {
    std::cerr << "nimbrel: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
