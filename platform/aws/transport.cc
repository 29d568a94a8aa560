#include "platform/aws/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace tby::platform::aws {
namespace {

// The hosts every request reaches directly, whatever proxy the environment
// names (libcurl's NOPROXY list).
constexpr const char* kNoProxy = "127.0.0.1,localhost,::1";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

struct ThreadHandles {
  std::unordered_map<std::string, Handle> by_endpoint;
  std::uint64_t connects = 0;
};

ThreadHandles& thread_handles() {
  thread_local ThreadHandles handles;
  return handles;
}

CURL* handle_for(const std::string& base_url) {
  auto& map = thread_handles().by_endpoint;
  auto it = map.find(base_url);
  if (it == map.end()) {
    global_init();
    Handle h(curl_easy_init());
    if (!h) throw std::runtime_error("curl_easy_init failed");
    it = map.emplace(base_url, std::move(h)).first;
  }
  return it->second.get();
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<HeaderList*>(user);
  std::string_view line(data, size * n);
  // A new status line (after "100 Continue", say) starts a fresh header set.
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(std::string(line.substr(0, colon)),
                          std::string(trim_blanks(line.substr(colon + 1))));
  }
  return size * n;
}

std::string amz_date_now() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// libcurl's low-speed check averages over a window and fires seconds late
// after a small upload, so idleness is timed here: the transfer is aborted
// once no byte has moved either way for the read time-out. libcurl calls
// this at least once a second while idle.
struct IdleWatch {
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_total = 0;
  std::chrono::milliseconds limit{5000};
  bool fired = false;
};

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow) {
  auto* w = static_cast<IdleWatch*>(user);
  auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != w->last_total) {
    w->last_total = dlnow + ulnow;
    w->last_activity = now;
    return 0;
  }
  if (now - w->last_activity >= w->limit) {
    w->fired = true;
    return 1;
  }
  return 0;
}

struct Outcome {
  bool ok = false;  // a reply came, whatever its status
  bool timed_out = false;
  std::string error_text;
  HttpResponse reply;
};

Outcome perform_curl(CURL* h, const std::string& url, const HttpRequest& req,
                     const ClientConfig& cfg) {
  Outcome out;
  curl_easy_reset(h);  // keeps the connection cache
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, kNoProxy);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, cfg.connect_timeout_ms);
  IdleWatch watch;
  watch.limit = std::chrono::milliseconds(cfg.read_timeout_ms);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.sends_body()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* raw = nullptr;
  for (const auto& [name, value] : req.headers) {
    std::string line = name;
    line.append(": ").append(value);
    raw = curl_slist_append(raw, line.c_str());
  }
  bool has_content_type = req.header("content-type").has_value();
  // No "Expect: 100-continue" round trip, and no form content type curl
  // would otherwise add to a bodied request of ours.
  raw = curl_slist_append(raw, "Expect:");
  if (!has_content_type) raw = curl_slist_append(raw, "Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.reply.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.reply.headers);

  CURLcode code = curl_easy_perform(h);
  if (code == CURLE_ABORTED_BY_CALLBACK && watch.fired) code = CURLE_OPERATION_TIMEDOUT;
  long connects = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    thread_handles().connects += static_cast<std::uint64_t>(connects);
  }
  out.ok = code == CURLE_OK;
  out.timed_out = code == CURLE_OPERATION_TIMEDOUT;
  if (out.ok) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    out.reply.status = static_cast<int>(status);
  } else if (watch.fired) {
    out.error_text = fmt::format("no data for {} ms", cfg.read_timeout_ms);
  } else {
    out.error_text = errbuf[0] ? errbuf : curl_easy_strerror(code);
    out.reply = HttpResponse{};
  }
  // The handle must not keep pointers into this frame's buffers.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  return out;
}

Outcome perform_plain(const detail::PlainEndpoint& ep, const HttpRequest& req,
                      const ClientConfig& cfg) {
  detail::PlainExchange x =
      detail::plain_exchange(ep, req, cfg.connect_timeout_ms, cfg.read_timeout_ms);
  thread_handles().connects += static_cast<std::uint64_t>(x.connects);
  return Outcome{x.ok, x.timed_out, std::move(x.error_text), std::move(x.reply)};
}

// libcurl would send plain http through a proxy named in the environment
// (not to the hosts of kNoProxy); such endpoints stay with it.
bool proxy_applies(std::string_view host) {
  for (std::string_view names = kNoProxy; !names.empty();) {
    const std::size_t comma = names.find(',');
    if (names.substr(0, comma) == host) return false;
    names.remove_prefix(comma == std::string_view::npos ? names.size() : comma + 1);
  }
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace

Transport::Transport(ClientConfig cfg, std::string signing_name)
    : cfg_(std::move(cfg)), signing_name_(std::move(signing_name)) {
  std::string_view ep = cfg_.endpoint;
  while (!ep.empty() && ep.back() == '/') ep.remove_suffix(1);
  size_t sep = ep.find("://");
  if (sep == std::string_view::npos || sep == 0 || sep + 3 >= ep.size() ||
      ep.find('/', sep + 3) != std::string_view::npos) {
    throw std::invalid_argument(fmt::format("endpoint is not scheme://host[:port]: {}", ep));
  }
  base_url_ = std::string(ep);
  host_ = std::string(ep.substr(sep + 3));
  if (cfg_.max_attempts < 1) cfg_.max_attempts = 1;
  if (ep.substr(0, sep) == "http") {
    detail::PlainEndpoint plain = detail::plain_endpoint(base_url_);
    if (!proxy_applies(plain.host)) plain_ = std::move(plain);
  }
}

HttpResponse Transport::send(std::string_view operation, HttpRequest req) const {
  req.set_header("Host", host_);
  SigningInput in{cfg_.region, signing_name_, "", signing_name_ != "s3", signing_name_ == "s3"};
  CURL* h = plain_ ? nullptr : handle_for(base_url_);
  std::string url;  // libcurl's alone
  if (!plain_) {
    url = base_url_ + req.path;
    if (!req.query.empty()) url.append("?").append(req.query);
  }

  for (int attempt = 1;; ++attempt) {
    in.amz_date = amz_date_now();
    sign_request(req, cfg_.credentials, in);
    Outcome out = plain_ ? perform_plain(*plain_, req, cfg_) : perform_curl(h, url, req, cfg_);
    bool last = attempt >= cfg_.max_attempts;
    if (!out.ok) {
      if (!last) continue;
      throw AwsError(signing_name_, std::string(operation), 0, "", out.error_text,
                     /*got_reply=*/false, out.timed_out);
    }
    if (out.reply.status >= 200 && out.reply.status < 300) return std::move(out.reply);
    AwsError err = error_from_reply(signing_name_, operation, out.reply);
    bool retryable = err.status() >= 500 || is_throttling_code(err.code());
    if (!retryable || last) throw err;
    // A brief pause lets a throttled or restarting service recover.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::uint64_t thread_connection_count() { return thread_handles().connects; }

}  // namespace tby::platform::aws
