#include "tests/support/nimbrel_fixture.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace tby::testing {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(15);

std::string nimbrel_binary() {
  if (const char* path = std::getenv("NIMBREL_BIN"); path && *path) return path;
  return std::string(TBY_BIN_DIR) + "/nimbrel";
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits for the child's exit for at most `limit`; returns its status or -1.
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool dynamodb_is_nimbrel() {
  const char* url = std::getenv("TBY_TEST_DYNAMODB_URL");
  return url == nullptr || *url == '\0';
}

Nimbrel& Nimbrel::shared() {
  static Nimbrel* instance = [] {
    auto* n = new Nimbrel;
    n->launch({});
    setenv("NIMBREL_GATEWAY_URL", n->endpoint().c_str(), 1);
    setenv("AWS_ACCESS_KEY_ID", "brisk", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "brisk", 1);
    setenv("AWS_REGION", "us-east-1", 1);
    if (!dynamodb_is_nimbrel()) setenv("NIMBREL_DYNAMODB_URL", std::getenv("TBY_TEST_DYNAMODB_URL"), 1);
    static Nimbrel* to_stop = n;
    std::atexit([] {
      if (to_stop->running()) to_stop->kill_hard();
      std::remove(to_stop->ports_file_.c_str());
    });
    return n;
  }();
  return *instance;
}

std::unique_ptr<Nimbrel> Nimbrel::start(std::vector<std::string> extra_args) {
  std::unique_ptr<Nimbrel> n(new Nimbrel);
  n->launch(extra_args);
  return n;
}

Nimbrel::~Nimbrel() {
  if (running()) kill_hard();
  if (!ports_file_.empty()) std::remove(ports_file_.c_str());
}

void Nimbrel::launch(const std::vector<std::string>& extra_args) {
  static std::atomic<int> counter{0};
  ports_file_ = fmt::format("/tmp/nimbrel-ports-{}-{}.json", ::getpid(), counter.fetch_add(1));
  std::remove(ports_file_.c_str());

  std::string binary = nimbrel_binary();
  std::vector<std::string> args = {binary, "--gateway-port", "0", "--ports-file", ports_file_};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t parent = ::getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot fork for nimbrel");
  if (pid == 0) {
    // Dies with the test process, even when that one crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(127);
    execv(argv[0], argv.data());
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    _exit(127);
  }
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(fmt::format("nimbrel ({}) exited during start-up, status {}",
                                           binary, status));
    }
    std::string text = read_file(ports_file_);
    if (!text.empty()) {
      Value ports = Value::parse(text, nullptr, false);
      if (!ports.is_discarded() && ports.contains("gateway")) {
        port_ = ports["gateway"].get<int>();
        std::string body;
        try {
          if (control("GET", "/_nimbrel/health", "", &body) == 200) return;
        } catch (const std::runtime_error&) {
          // not answering yet
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill_hard();
  throw std::runtime_error("nimbrel did not start within 20 s");
}

std::string Nimbrel::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

platform::aws::ClientConfig Nimbrel::config() const {
  platform::aws::ClientConfig cfg;
  cfg.endpoint = endpoint();
  cfg.region = "us-east-1";
  cfg.credentials = {"brisk", "brisk", ""};
  return cfg;
}

long Nimbrel::control(const std::string& method, const std::string& path,
                      const std::string& request, std::string* body) {
  curl_init_once();
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  std::string url = endpoint() + path;
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "X-Nimbrel-Control: 1");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  if (method == "POST" || method == "PUT" || !request.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    throw std::runtime_error(fmt::format("nimbrel control {} {}: {}", method, path,
                                         curl_easy_strerror(rc)));
  }
  if (body) *body = std::move(reply);
  return status;
}

void Nimbrel::add_fault(const Value& spec) {
  std::string body;
  long status = control("POST", "/_nimbrel/faults", spec.dump(), &body);
  if (status != 200) {
    throw std::runtime_error(fmt::format("nimbrel refused the fault ({}): {}", status, body));
  }
}

void Nimbrel::clear_faults() {
  std::string body;
  long status = control("DELETE", "/_nimbrel/faults", "", &body);
  if (status != 200) throw std::runtime_error("nimbrel did not clear the faults: " + body);
}

void Nimbrel::reset() {
  std::string body;
  long status = control("POST", "/_nimbrel/reset", "", &body);
  if (status != 200) throw std::runtime_error("nimbrel did not reset: " + body);
}

Value Nimbrel::view(const std::string& service, const std::string& name) {
  std::string body;
  long status = control("GET", fmt::format("/_nimbrel/{}/{}", service, name), "", &body);
  if (status != 200) {
    throw std::runtime_error(fmt::format("nimbrel view {}/{} ({}): {}", service, name, status, body));
  }
  return Value::parse(body);
}

Value Nimbrel::stats() {
  std::string body;
  long status = control("GET", "/_nimbrel/stats", "", &body);
  if (status != 200) throw std::runtime_error("nimbrel stats: " + body);
  return Value::parse(body);
}

int Nimbrel::stop() {
  if (!running()) return -1;
  ::kill(pid_, SIGTERM);
  int status = wait_for_exit(pid_, std::chrono::duration_cast<std::chrono::milliseconds>(kStopTimeout));
  if (status == -1) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    status = -1;
  }
  pid_ = -1;
  return status;
}

void Nimbrel::kill_hard() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace tby::testing
