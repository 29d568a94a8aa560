#include "app/porchlight/porchlight_static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/porchlight/porchlight_handler.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace tby::porchlight {
namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return absolute_text_path(path);
  std::string out(real);
  std::free(real);
  return out;
}

// The bytes of the file, or nullopt when it cannot be opened or a read
// fails part way (streams would hand back a silently short text).
std::optional<std::string> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string find_frontend_dir() {
  if (const char* env = std::getenv("TBY_FRONTEND_DIR"); env != nullptr && *env != '\0') {
    return resolved(env);
  }
  // An installed or built program finds the tree it was started from; a
  // library loaded by a test binary in build/bin finds the checkout above.
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n > 0) {
    std::string dir = parent_of(std::string(buf.data(), static_cast<std::size_t>(n)));
    for (;;) {
      if (is_directory(dir + "/app") && is_directory(dir + "/frontend")) {
        return resolved(dir + "/frontend");
      }
      if (dir == "/") break;
      dir = parent_of(dir);
    }
  }
  // This file lives at <root>/app/porchlight/.
  std::string root = parent_of(parent_of(parent_of(absolute_text_path(__FILE__))));
  return resolved(root + "/frontend");
}

std::mutex& dirs_mutex() {
  static std::mutex m;
  return m;
}

// Guarded by dirs_mutex().
std::optional<StaticDirs>& dirs_slot() {
  static std::optional<StaticDirs> dirs;
  return dirs;
}

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr ContentType kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "application/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
};

constexpr std::string_view kDistPrefixes[] = {"/css/", "/images/", "/assets/", "/static/"};

}  // namespace

StaticDirs static_dirs() {
  std::lock_guard lock(dirs_mutex());
  if (!dirs_slot()) {
    std::string frontend = find_frontend_dir();
    dirs_slot() = StaticDirs{frontend, frontend + "/dist", frontend + "/js"};
  }
  return *dirs_slot();
}

void set_static_dirs(StaticDirs dirs) {
  std::lock_guard lock(dirs_mutex());
  dirs_slot() = std::move(dirs);
}

std::string absolute_text_path(std::string_view path) {
  std::string full;
  if (!path.starts_with('/')) {
    std::vector<char> cwd(4096);
    if (::getcwd(cwd.data(), cwd.size()) != nullptr) full = cwd.data();
    full.push_back('/');
  }
  full.append(path);
  std::vector<std::string_view> kept;
  std::string_view rest = full;
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::string_view segment : kept) out.append("/").append(segment);
  return out.empty() ? "/" : out;
}

std::pair<std::string, std::string> static_roots() {
  StaticDirs dirs = static_dirs();
  std::string dist = dirs.dist;
  if (!is_directory(dist) && is_directory(dirs.frontend + "/dist")) dist = dirs.frontend + "/dist";
  std::string js = dirs.js;
  if (!is_directory(js) && is_directory(dirs.frontend + "/js")) js = dirs.frontend + "/js";
  return {absolute_text_path(dist), absolute_text_path(js)};
}

std::string_view content_type_for(std::string_view file_path) {
  std::string_view name = file_path.substr(file_path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find_first_not_of('.') >= dot) {
    return "application/octet-stream";
  }
  std::string extension = platform::text::lower(name.substr(dot));
  for (const ContentType& c : kContentTypes) {
    if (c.extension == extension) return c.type;
  }
  return "application/octet-stream";
}

std::optional<std::string> resolve_static_file(std::string_view raw_path,
                                               std::string_view norm_path) {
  if (raw_path.find('\\') != std::string_view::npos) return std::nullopt;
  if (platform::text::icontains_ascii(raw_path, "%5c") ||
      platform::text::icontains_ascii(raw_path, "%2f")) {
    return std::nullopt;
  }
  if (norm_path.find('\0') != std::string_view::npos) return std::nullopt;
  auto [dist_root, js_root] = static_roots();
  std::string root, target;
  if (norm_path == "/" || norm_path == "/index.html") {
    root = dist_root;
    target = dist_root + "/index.html";
  } else if (norm_path == "/favicon.ico") {
    root = dist_root;
    target = dist_root + "/favicon.ico";
  } else if (norm_path.starts_with("/js/")) {
    root = js_root;
    target = js_root + "/" + std::string(norm_path.substr(4));
  } else {
    for (std::string_view prefix : kDistPrefixes) {
      if (norm_path.starts_with(prefix)) {
        root = dist_root;
        target = dist_root + "/" + std::string(norm_path.substr(norm_path.find_first_not_of('/')));
        break;
      }
    }
    if (root.empty()) return std::nullopt;
  }
  target = absolute_text_path(target);
  std::string prefix = root == "/" ? root : root + "/";
  if (!target.starts_with(prefix) || !is_regular_file(target)) return std::nullopt;
  return target;
}

bool SpaHandler::serve_static(std::string_view raw_path, std::string_view norm_path) {
  std::optional<std::string> file = resolve_static_file(raw_path, norm_path);
  if (!file) return false;
  std::optional<std::string> data = read_whole_file(*file);
  // A file that passed the checks but cannot be read is the server's fault.
  if (!data) throw RuntimeFailure("static_file_unreadable");
  send_bytes(200, *data, content_type_for(*file), {});
  return true;
}

}  // namespace tby::porchlight
