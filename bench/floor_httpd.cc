// floor_httpd: the loopback floor of the nimbrel load benchmark. A keep-alive
// HTTP/1.1 server with nimbrel's threading (one accept thread, a thread per
// connection, blocking reads) that answers every request with one fixed
// reply. It parses nothing beyond framing: the end of the head, and the
// Content-Length value to skip the body. Whatever a server does on top of
// this costs it its share of the floor's rate.
//
// floor_httpd [--port P] [--reply-bytes N]
//   Prints "floor_httpd: listening on http://127.0.0.1:PORT" once listening
//   (port 0, the default, picks a free one); the reply body is N bytes of
//   JSON (default 160, about a GetItem reply of a small item); stops on
//   SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace {

// The Content-Length of a head, 0 when it has none. ASCII case folding only:
// header names are ASCII.
size_t content_length(std::string_view head) {
  constexpr std::string_view kName = "\ncontent-length:";
  for (size_t i = 0; i + kName.size() <= head.size(); ++i) {
    size_t j = 0;
    while (j < kName.size()) {
      char c = head[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kName[j]) break;
      ++j;
    }
    if (j < kName.size()) continue;
    size_t at = i + kName.size();
    while (at < head.size() && head[at] == ' ') ++at;
    size_t n = 0;
    while (at < head.size() && head[at] >= '0' && head[at] <= '9') n = n * 10 + (head[at++] - '0');
    return n;
  }
  return 0;
}

void serve(int fd, const std::string& reply) {
  std::string buffer;
  char chunk[16384];
  for (;;) {
    size_t end = buffer.find("\r\n\r\n");
    while (end == std::string::npos) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      end = buffer.find("\r\n\r\n");
    }
    size_t total = end + 4 + content_length(std::string_view(buffer).substr(0, end + 2));
    while (buffer.size() < total) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buffer.append(chunk, static_cast<size_t>(n));
    }
    buffer.erase(0, total);
    for (size_t sent = 0; sent < reply.size();) {
      ssize_t n = ::write(fd, reply.data() + sent, reply.size() - sent);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      sent += static_cast<size_t>(n);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  size_t reply_bytes = 160;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "--reply-bytes") {
      reply_bytes = static_cast<size_t>(std::atol(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: floor_httpd [--port P] [--reply-bytes N]\n");
      return 2;
    }
  }
  std::string body = "{\"Item\":{\"v\":{\"S\":\"";
  body += std::string(reply_bytes > body.size() + 4 ? reply_bytes - body.size() - 4 : 0, 'x');
  body += "\"}}}";
  const std::string reply = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);

  signal(SIGPIPE, SIG_IGN);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 512) != 0) {
    std::perror("floor_httpd: cannot listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("floor_httpd: listening on http://127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(serve, fd, std::cref(reply)).detach();
  }
}
