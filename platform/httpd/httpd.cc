// The request handler base: request line, header block, reply head.
#include <cstdio>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "platform/httpd/httpd.h"
#include "platform/text/text.h"

namespace tby::httpd {
namespace {

using platform::text::iequals_ascii;

constexpr std::size_t kMaxLine = 65536;
// The empty line that ends the block counts as one of these.
constexpr int kMaxHeaderLines = 100;
constexpr std::size_t kReadChunk = 16384;

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

std::string_view trim_header_space(std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return v;
}

// A quoted form of request text for the facility's messages: printable
// ASCII as is, every other byte as \xNN.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (unsigned char c : text) {
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "'";
  return out;
}

// "HTTP/" digits "." digits, each part 1 to 10 ASCII digits.
bool parse_version(std::string_view version, int& major, int& minor) {
  if (version.substr(0, 5) != "HTTP/") return false;
  std::string_view rest = version.substr(5);
  std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || rest.find('.', dot + 1) != std::string_view::npos) return false;
  auto number = [](std::string_view part, int& out) {
    if (part.empty() || part.size() > 10) return false;
    long long v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v > 1000000 ? 1000000 : static_cast<int>(v);
    return true;
  };
  return number(rest.substr(0, dot), major) && number(rest.substr(dot + 1), minor);
}

std::string_view default_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

const std::string& runtime_token() {
  static const std::string token =
#if defined(__clang__)
      fmt::format("clang/{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
      fmt::format("gcc/{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
      std::string("cxx");
#endif
  return token;
}

// A request line's outcome as parse_request decides it: true when headers
// follow it (HTTP/1.x with three words).
bool reads_header_block(std::string_view raw_line) {
  while (!raw_line.empty() && (raw_line.back() == '\n' || raw_line.back() == '\r')) {
    raw_line.remove_suffix(1);
  }
  std::vector<std::string> words = split_words(raw_line);
  if (words.size() != 3) return false;
  int major = 0, minor = 0;
  return parse_version(words.back(), major, minor) && major < 2;
}

}  // namespace

HeaderLine parse_header_line(std::string_view line) {
  HeaderLine out;
  if (line == "\r\n" || line == "\n" || line.empty()) {
    out.kind = HeaderLine::Kind::kEnd;
    return out;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    out.kind = HeaderLine::Kind::kFolded;
    return out;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return out;
  std::string_view name = line.substr(0, colon);
  if (name.find_first_of(" \t\r\v\f") != std::string_view::npos) {
    out.kind = HeaderLine::Kind::kSpaceBeforeColon;
    return out;
  }
  out.kind = HeaderLine::Kind::kField;
  out.field = Header{std::string(name), std::string(trim_header_space(line.substr(colon + 1)))};
  return out;
}

bool request_head_complete(std::string_view bytes) noexcept {
  std::size_t lf = bytes.find('\n');
  if (lf == std::string_view::npos) return bytes.size() > kMaxLine;
  if (lf + 1 > kMaxLine) return true;
  std::string_view line = bytes.substr(0, lf + 1);
  if (line == "\n" || line == "\r\n") return true;
  try {
    if (!reads_header_block(line)) return true;
  } catch (...) {
    return true;  // out of memory: let the handler meet it
  }
  // The block ends at its first empty line, bare LF or CR LF.
  std::string_view rest = bytes.substr(lf);
  return rest.find("\n\n") != std::string_view::npos ||
         rest.find("\n\r\n") != std::string_view::npos;
}

std::string http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

RequestHandler::RequestHandler(Connection& conn, PeerAddress peer)
    : conn_(conn), peer_(std::move(peer)) {}

const Header* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (iequals_ascii(h.name, name)) return &h;
  }
  return nullptr;
}

const std::string* RequestHandler::header(std::string_view name) const {
  if (!headers_) return nullptr;
  const Header* found = find_header(*headers_, name);
  return found ? &found->value : nullptr;
}

std::vector<std::string_view> RequestHandler::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  if (!headers_) return out;
  for (const auto& h : *headers_) {
    if (iequals_ascii(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

bool RequestHandler::fill_buffer() {
  if (peer_closed_) return false;
  std::size_t old = read_buffer_.size();
  read_buffer_.resize(old + kReadChunk);
  std::size_t n;
  try {
    n = conn_.receive(read_buffer_.data() + old, kReadChunk, conn_.request_deadline().head);
  } catch (...) {
    read_buffer_.resize(old);
    throw;
  }
  read_buffer_.resize(old + n);
  if (n == 0) peer_closed_ = true;
  return n > 0;
}

std::optional<std::string> RequestHandler::read_line(std::size_t limit, bool& too_long) {
  too_long = false;
  std::size_t scanned = 0;
  for (;;) {
    std::size_t lf = read_buffer_.find('\n', scanned);
    if (lf != std::string::npos) {
      if (lf + 1 > limit) {
        too_long = true;
        return std::nullopt;
      }
      std::string line = read_buffer_.substr(0, lf + 1);
      read_buffer_.erase(0, lf + 1);
      return line;
    }
    if (read_buffer_.size() > limit) {
      too_long = true;
      return std::nullopt;
    }
    scanned = read_buffer_.size();
    if (!fill_buffer()) {
      if (read_buffer_.empty()) return std::nullopt;
      std::string line = std::move(read_buffer_);
      read_buffer_.clear();
      return line;
    }
  }
}

std::optional<Clock::time_point> RequestHandler::body_deadline(std::size_t n) {
  const RequestDeadline& limits = conn_.request_deadline();
  if (!limits.head || limits.body_min_rate <= 0) return std::nullopt;
  if (!body_deadline_) {
    double bytes = static_cast<double>(std::max(expected_body_, n));
    auto allowed = std::chrono::duration<double>(bytes / limits.body_min_rate);
    body_deadline_ = *limits.head + std::chrono::duration_cast<Clock::duration>(allowed);
  }
  return body_deadline_;
}

std::string RequestHandler::read_body(std::size_t n) {
  const std::optional<Clock::time_point> until = body_deadline(n);
  std::string out;
  std::size_t from_buffer = std::min(n, read_buffer_.size());
  out.assign(read_buffer_, 0, from_buffer);
  read_buffer_.erase(0, from_buffer);
  while (out.size() < n && !peer_closed_) {
    std::size_t want = std::min<std::size_t>(n - out.size(), 65536);
    std::size_t old = out.size();
    out.resize(old + want);
    std::size_t got;
    try {
      got = conn_.receive(out.data() + old, want, until);
    } catch (...) {
      out.resize(old);
      throw;
    }
    out.resize(old + got);
    if (got == 0) peer_closed_ = true;
  }
  return out;
}

void RequestHandler::serve() {
  conn_.set_timeout(timeout_seconds());
  try {
    bool too_long = false;
    std::optional<std::string> raw = read_line(kMaxLine, too_long);
    if (too_long) {
      requestline_.clear();
      request_version_.reset();
      command_.reset();
      send_error(414, {});
      return;
    }
    if (!raw || raw->empty()) {
      close_connection = true;
      return;
    }
    if (!parse_request(*raw)) return;
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::timed_out) throw;
    close_connection = true;
    // Nothing has been written yet, so the refusal fits in the socket.
    try {
      if (!headers_) headers_.emplace();
      send_error(408, "Request timed out");
    } catch (const std::system_error&) {
      log_message(fmt::format("Request timed out: {}", e.what()));
    }
    return;
  }
  try {
    if (!handle_method(*command_)) {
      send_error(501, fmt::format("Unsupported method ({})", quoted(*command_)));
    }
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::timed_out) throw;
    log_message(fmt::format("Request timed out: {}", e.what()));
    close_connection = true;
  }
}

bool RequestHandler::parse_request(std::string_view raw) {
  command_.reset();
  request_version_ = "HTTP/0.9";
  close_connection = true;
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  requestline_ = std::string(raw);
  std::vector<std::string> words = split_words(requestline_);
  if (words.empty()) return false;

  int major = 0, minor = 9;
  if (words.size() >= 3) {
    const std::string& version = words.back();
    if (!parse_version(version, major, minor)) {
      send_error(400, fmt::format("Bad request version ({})", quoted(version)));
      return false;
    }
    if (major >= 2) {
      send_error(505, fmt::format("Invalid HTTP version ({})", version.substr(5)));
      return false;
    }
    request_version_ = version;
  }
  if (words.size() < 2 || words.size() > 3) {
    send_error(400, fmt::format("Bad request syntax ({})", quoted(requestline_)));
    return false;
  }
  if (words.size() == 2 && words[0] != "GET") {
    send_error(400, fmt::format("Bad HTTP/0.9 request type ({})", quoted(words[0])));
    return false;
  }
  command_ = words[0];
  path_ = words[1];

  std::vector<Header> parsed;
  int lines = 0;
  for (;;) {
    bool too_long = false;
    std::optional<std::string> line = read_line(kMaxLine, too_long);
    if (too_long) {
      send_error(431, "Line too long");
      return false;
    }
    if (++lines > kMaxHeaderLines) {
      send_error(431, "Too many headers");
      return false;
    }
    if (!line) break;
    HeaderLine h = parse_header_line(*line);
    if (h.kind == HeaderLine::Kind::kEnd) break;
    if (h.kind == HeaderLine::Kind::kFolded || h.kind == HeaderLine::Kind::kSpaceBeforeColon) {
      headers_ = std::move(parsed);
      send_error(400, h.kind == HeaderLine::Kind::kFolded ? "Folded header line"
                                                           : "White space before the colon");
      return false;
    }
    if (h.kind == HeaderLine::Kind::kField) parsed.push_back(std::move(h.field));
  }
  headers_ = std::move(parsed);

  bool at_least_11 = major > 1 || (major == 1 && minor >= 1);
  if (at_least_11 && protocol_version() >= "HTTP/1.1") {
    const std::string* expect = header("Expect");
    if (expect != nullptr && iequals_ascii(*expect, "100-continue")) {
      conn_.send_all("HTTP/1.1 100 Continue\r\n\r\n");
    }
  }
  return true;
}

bool RequestHandler::is_http09() const noexcept {
  return request_version_ && *request_version_ == "HTTP/0.9";
}

void RequestHandler::send_response(int status, std::string_view reason) {
  log_message(fmt::format("\"{}\" {} -", loggable_request_line(), status));
  if (!is_http09()) {
    head_buffer_ += fmt::format("{} {} {}\r\n", protocol_version(), status, reason);
  }
  send_header("Server", server_version() + " " + runtime_token());
  send_header("Date", http_date());
}

void RequestHandler::send_header(std::string_view name, std::string_view value) {
  if (!is_http09()) {
    head_buffer_.append(name).append(": ").append(value).append("\r\n");
  }
  if (iequals_ascii(name, "connection")) {
    if (iequals_ascii(value, "close")) {
      close_connection = true;
    } else if (iequals_ascii(value, "keep-alive")) {
      close_connection = false;
    }
  }
}

void RequestHandler::end_headers() {
  if (!is_http09()) head_buffer_ += "\r\n";
  std::string head;
  head.swap(head_buffer_);
  if (!head.empty()) conn_.send_all(head);
}

void RequestHandler::write(std::string_view data) {
  if (!data.empty()) conn_.send_all(data);
}

void RequestHandler::send_error(int status, std::string_view message) {
  std::string_view reason = default_reason(status);
  std::string body = fmt::format("{} {}\n", status, message.empty() ? reason : message);
  send_response(status, reason);
  send_header("Content-Type", "text/plain; charset=utf-8");
  send_header("Connection", "close");
  bool with_body = status >= 200 && status != 204 && status != 304 &&
                   !(command_ && *command_ == "HEAD");
  if (with_body) send_header("Content-Length", std::to_string(body.size()));
  end_headers();
  if (with_body) write(body);
}

void RequestHandler::log_message(std::string_view text) {
  std::string line = fmt::format("{} - - [{}] {}\n", peer_.host, http_date(), text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tby::httpd
