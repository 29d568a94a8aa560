// The nimbrel program as tests meet it: started by the shared fixture, over
// real sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/nimbrel_fixture.h"

namespace nimbrel {
namespace {

using tby::Value;
using tby::testing::Nimbrel;

// Connects to addr:port.
int connect_to(const std::string& addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &remote.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ADD_FAILURE() << "connect to " << addr << ":" << port;
  }
  return fd;
}

// Sends a request and reads one reply with a Content-Length body.
std::string exchange(int fd, const std::string& request) {
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    size_t head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t at = buf.find("Content-Length: ");
      size_t length = at < head_end ? std::stoul(buf.substr(at + 16)) : 0;
      if (buf.size() >= head_end + 4 + length) return buf;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return buf;
}

Value json_body(const std::string& reply) {
  return Value::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ProgramTest, SharedInstancePointsTheEnvironmentAtItself) {
  Nimbrel& n = Nimbrel::shared();
  EXPECT_EQ(std::string(std::getenv("NIMBREL_GATEWAY_URL")), n.endpoint());
  EXPECT_STREQ(std::getenv("AWS_ACCESS_KEY_ID"), "brisk");
  EXPECT_STREQ(std::getenv("AWS_REGION"), "us-east-1");
  EXPECT_EQ(n.config().endpoint, n.endpoint());
  std::string body;
  EXPECT_EQ(n.control("GET", "/_nimbrel/health", "", &body), 200);
  EXPECT_EQ(body, R"({"status":"ok"})");
}

TEST(ProgramTest, PortsFileNamesTheGatewayForEveryService) {
  auto n = Nimbrel::start();
  Value ports = Value::parse(slurp(n->ports_file()));
  ASSERT_TRUE(ports.is_object());
  EXPECT_EQ(ports["gateway"], n->port());
  for (auto it = ports.begin(); it != ports.end(); ++it) {
    EXPECT_EQ(it.value(), n->port()) << it.key();
  }
}

TEST(ProgramTest, OneConnectionCarriesManyRequests) {
  Nimbrel& n = Nimbrel::shared();
  int fd = connect_to("127.0.0.1", n.port());
  const std::string stats = "GET /_nimbrel/stats HTTP/1.1\r\nHost: x\r\nX-Nimbrel-Control: 1\r\n\r\n";
  Value first = json_body(exchange(fd, stats));
  Value second = json_body(exchange(fd, stats));
  ::close(fd);
  ASSERT_TRUE(first.is_object() && second.is_object());
  EXPECT_EQ(second["connections_accepted"], first["connections_accepted"]);
  EXPECT_GE(second["requests"].get<int64_t>(), first["requests"].get<int64_t>() + 1);
  EXPECT_GE(second["open_connections"].get<int64_t>(), 1);
}

TEST(ProgramTest, UnsignedRequestsAreRefused) {
  Nimbrel& n = Nimbrel::shared();
  int fd = connect_to("127.0.0.1", n.port());
  std::string reply = exchange(
      fd,
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 17\r\n\r\nAction=ListTopics");
  ::close(fd);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 403");
  EXPECT_NE(reply.find("<Code>MissingAuthenticationToken</Code>"), std::string::npos) << reply;
}

TEST(ProgramTest, AnUnsignedHugeBodyIsRefusedFromItsHead) {
  Nimbrel& n = Nimbrel::shared();
  int fd = connect_to("127.0.0.1", n.port());
  // 60 MiB announced, none of it sent: the refusal cannot wait for it.
  auto started = std::chrono::steady_clock::now();
  std::string reply = exchange(
      fd,
      "POST / HTTP/1.1\r\nHost: x\r\nX-Amz-Target: DynamoDB_20120810.PutItem\r\n"
      "Content-Type: application/x-amz-json-1.0\r\nContent-Length: 62914560\r\n\r\n");
  ::close(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << reply;
  EXPECT_NE(reply.find("MissingAuthenticationTokenException"), std::string::npos) << reply;
}

TEST(ProgramTest, ControlNeedsItsHeaderAndNoOrigin) {
  Nimbrel& n = Nimbrel::shared();
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"cross-site simple POST",
       "POST /_nimbrel/reset HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\n"
       "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n",
       "403"},
      {"preflight",
       "OPTIONS /_nimbrel/faults HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\n"
       "Access-Control-Request-Method: POST\r\n\r\n",
       "403"},
      {"no header", "GET /_nimbrel/stats HTTP/1.1\r\nHost: x\r\n\r\n", "403"},
      {"the header", "GET /_nimbrel/health HTTP/1.1\r\nHost: x\r\nX-Nimbrel-Control: 1\r\n\r\n",
       "200"},
  };
  for (const Case& c : cases) {
    int fd = connect_to("127.0.0.1", n.port());
    std::string reply = exchange(fd, c.request);
    ::close(fd);
    EXPECT_EQ(reply.substr(9, 3), c.status) << c.name << ": " << reply;
    EXPECT_EQ(reply.find("Access-Control-"), std::string::npos) << c.name;
  }
}

TEST(ProgramTest, MaxConnectionsFlagCapsOpenConnections) {
  auto n = Nimbrel::start({"--max-connections", "3"});
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connect_to("127.0.0.1", n->port()));
    std::string reply = exchange(idle.back(), "GET /_nimbrel/health HTTP/1.1\r\nX-Nimbrel-Control: 1\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << i;
  }
  int beyond = connect_to("127.0.0.1", n->port());
  std::string refused =
      exchange(beyond, "GET /_nimbrel/health HTTP/1.1\r\nX-Nimbrel-Control: 1\r\n\r\n");
  ::close(beyond);
  EXPECT_EQ(refused, "") << "a connection beyond the cap was served";
  ::close(idle.back());
  idle.pop_back();
  std::string body;
  long status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    try {
      status = n->control("GET", "/_nimbrel/stats", "", &body);
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_EQ(status, 200);
  EXPECT_GE(Value::parse(body)["connections_refused"].get<int64_t>(), 1);
  for (int fd : idle) ::close(fd);
}

TEST(ProgramTest, FaultsForUnknownServicesAreRefused) {
  Nimbrel& n = Nimbrel::shared();
  EXPECT_THROW(n.add_fault(Value{{"service", "nosuchservice"}}), std::runtime_error);
  n.clear_faults();
  n.reset();
  std::string body;
  EXPECT_EQ(n.control("GET", "/_nimbrel/faults", "", &body), 200);
  EXPECT_EQ(body, R"({"faults":[]})");
}

TEST(ProgramTest, TermSignalEndsTheProcessCleanly) {
  auto n = Nimbrel::start();
  int idle = connect_to("127.0.0.1", n->port());
  exchange(idle, "GET /_nimbrel/health HTTP/1.1\r\nX-Nimbrel-Control: 1\r\n\r\n");  // a kept-alive, idle connection
  auto started = std::chrono::steady_clock::now();
  int status = n->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ::close(idle);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProgramTest, DataDirHoldsTheDatabaseFile) {
  std::string dir = "/tmp/nimbrel-data-" + std::to_string(::getpid());
  std::system(("rm -rf " + dir).c_str());
  {
    auto n = Nimbrel::start({"--data-dir", dir});
    EXPECT_EQ(n->stop(), 0);
  }
  EXPECT_TRUE(std::ifstream(dir + "/nimbrel.db").good());
  // A second start on the same directory opens the existing schema.
  auto again = Nimbrel::start({"--data-dir", dir});
  EXPECT_TRUE(again->running());
  EXPECT_EQ(again->stop(), 0);
  std::system(("rm -rf " + dir).c_str());
}

TEST(ProgramTest, BadFlagsPrintUsageAndExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--gateway-port", "http"},
      {"--gateway-port", "70000"},
      {"--no-such-flag", "x"},
      {"--access-key", "k"},
      {"--gateway-port"},
      {"--max-connections", "0"},
      {"--max-connections", "many"},
  };
  std::string binary = std::string(TBY_BIN_DIR) + "/nimbrel";
  for (const auto& args : cases) {
    std::string cmd = binary;
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    SCOPED_TRACE(cmd);
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char chunk[512];
    while (size_t got = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, got);
    int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(out.find("usage: nimbrel"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace nimbrel
