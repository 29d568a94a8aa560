#include "tests/support/seeded_api.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tests/support/nimbrel_fixture.h"

namespace tby::testing {
namespace {

// The seed writes a whole corp before the server listens; sanitizer builds
// are slow at it.
constexpr auto kStartTimeout = std::chrono::seconds(120);

constexpr std::string_view kListening = "listening on http://127.0.0.1:";

std::string tallowby_binary() {
  if (const char* path = std::getenv("TALLOWBY_BIN"); path && *path) return path;
  return std::string(TBY_BIN_DIR) + "/tallowby";
}

std::string fresh_name(int n) { return fmt::format("fresh-corp-{:02}", n); }

std::string allowed_corps() {
  std::string list = "alpha-corp,beta-corp,zz-probe";
  for (int n = 1; n <= kFreshCorpCount; ++n) list += "," + fresh_name(n);
  return list;
}

// The environment of the test process with the rate limits raised.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("RATE_LIMIT_")) continue;
    env.emplace_back(*e);
  }
  for (const char* name : {"RATE_LIMIT_BURST", "RATE_LIMIT_RPS", "RATE_LIMIT_SENSITIVE_BURST",
                           "RATE_LIMIT_SENSITIVE_RPS"}) {
    env.push_back(std::string(name) + "=1000000");
  }
  return env;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The port of the listening line in `log`, or 0 before it is there.
std::uint16_t listening_port(const std::string& log) {
  const std::size_t at = log.find(kListening);
  if (at == std::string::npos) return 0;
  unsigned port = 0;
  for (std::size_t i = at + kListening.size(); i < log.size() && log[i] >= '0' && log[i] <= '9';
       ++i) {
    port = port * 10 + static_cast<unsigned>(log[i] - '0');
  }
  return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace

SeededApi& SeededApi::shared() {
  static SeededApi* instance = [] {
    Nimbrel::shared();  // the endpoint variables, inherited by tallowby
    ::setenv("ALLOWED_CORPS", allowed_corps().c_str(), 1);
    auto* api = new SeededApi;
    api->launch();
    static SeededApi* to_stop = api;
    std::atexit([] {
      if (to_stop->pid_ > 0) {
        ::kill(to_stop->pid_, SIGKILL);
        ::waitpid(to_stop->pid_, nullptr, 0);
      }
      std::remove(to_stop->log_path_.c_str());
    });
    return api;
  }();
  return *instance;
}

void SeededApi::launch() {
  log_path_ = fmt::format("/tmp/tallowby-test-{}.log", ::getpid());
  const std::string binary = tallowby_binary();
  std::vector<std::string> args = {binary, "--host", "127.0.0.1", "--port", "0", "--seed"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Built before the fork: the child only calls what is safe there.
  std::vector<std::string> env = child_environment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot fork for tallowby");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log < 0) ::_exit(127);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(fmt::format("tallowby ({}) exited during start-up, status {}: {}",
                                           binary, status, read_file(log_path_)));
    }
    port_ = listening_port(read_file(log_path_));
    if (port_ != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error(
      fmt::format("tallowby did not listen within {} s; see {}", kStartTimeout.count(), log_path_));
}

std::string SeededApi::fresh_corp() {
  if (fresh_handed_out_ >= kFreshCorpCount) {
    throw std::runtime_error("every fresh corp of this process is taken");
  }
  return fresh_name(++fresh_handed_out_);
}

ApiReply SeededApi::send(std::string_view method, std::string_view target, std::string_view role,
                         std::string_view corp, std::string_view body,
                         const HeaderList& headers) const {
  HeaderList all;
  if (!corp.empty()) all.emplace_back("X-Corp-Id", corp);
  if (!role.empty()) all.emplace_back("X-Role", role);
  all.insert(all.end(), headers.begin(), headers.end());
  return porchlight::testing::request(port_, method, target, all, body);
}

}  // namespace tby::testing
