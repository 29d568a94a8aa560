#include "tests/nimbrel_cli/aws_cli.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

namespace tby::testing {

namespace {

constexpr const char* kAws = "/usr/bin/aws";
constexpr const char* kConfig =
    "[default]\n"
    "region = us-east-1\n"
    "s3 =\n"
    "    addressing_style = path\n";

}  // namespace

Value CliResult::json() const {
  if (out.find_first_not_of(" \n") == std::string::npos) return Value::object();
  return Value::parse(out, nullptr, false);
}

std::string CliResult::error_code() const {
  constexpr std::string_view kLead = "An error occurred (";
  size_t at = err.find(kLead);
  if (at == std::string::npos) return {};
  at += kLead.size();
  size_t end = err.find(')', at);
  return end == std::string::npos ? std::string() : err.substr(at, end - at);
}

AwsCli::AwsCli(std::string endpoint, Options opts)
    : endpoint_(std::move(endpoint)), opts_(std::move(opts)) {
  static std::atomic<int> counter{0};
  home_ = std::filesystem::temp_directory_path() /
          fmt::format("nimbrel-cli-{}-{}", ::getpid(), counter.fetch_add(1));
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
  if (!std::filesystem::create_directories(home_, ec)) {
    throw std::runtime_error("cannot make " + home_.string());
  }
  write_file("config", kConfig);
}

AwsCli::~AwsCli() {
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

bool AwsCli::available() { return ::access(kAws, X_OK) == 0; }

CliResult AwsCli::run(std::vector<std::string> args) const {
  args.insert(args.begin(), {kAws, "--endpoint-url", endpoint_, "--output", "json",
                             "--cli-connect-timeout", "5", "--cli-read-timeout", "30"});
  std::vector<std::string> env = {
      "HOME=" + home_.string(),
      "AWS_CONFIG_FILE=" + (home_ / "config").string(),
      "AWS_SHARED_CREDENTIALS_FILE=" + (home_ / "credentials").string(),
      "AWS_ACCESS_KEY_ID=" + opts_.access_key,
      "AWS_SECRET_ACCESS_KEY=" + opts_.secret_key,
      "AWS_PAGER=",
      "AWS_MAX_ATTEMPTS=1",
      "AWS_EC2_METADATA_DISABLED=true",
      "PATH=/usr/bin:/bin",
      "LANG=C.UTF-8",
  };
  std::string out_path = (home_ / "stdout").string();
  std::string err_path = (home_ / "stderr").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, kAws, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}: error {}", kAws, rc));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed for the AWS CLI");
  }
  return CliResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_path),
                   read_file(err_path)};
}

std::string AwsCli::write_file(const std::string& name, const std::string& bytes) const {
  std::string path = (home_ / name).string();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

std::string AwsCli::read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tby::testing
