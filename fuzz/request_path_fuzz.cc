// The request-target split, the path normaliser, the query parser, the
// access log's form of a request line and the download's disposition on
// arbitrary text: refusals are HttpErrors of the documented codes, an
// accepted path keeps the normaliser's promises, a logged line masks once
// and for all, and a disposition is one safe header value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/porchlight/porchlight_errors.h"
#include "app/porchlight/porchlight_request.h"
#include "platform/text/text.h"

namespace {

void check_normalised(const std::string& path) {
  if (path.empty() || path.front() != '/') std::abort();
  if (!tby::platform::text::is_valid_utf8(path)) std::abort();
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) std::abort();
  if (path == "/" || path == "/.") return;  // the root, and a relative "." target
  if (path.back() == '/') std::abort();
  std::string_view rest(path);
  rest.remove_prefix(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") std::abort();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  tby::porchlight::RequestTarget parts = tby::porchlight::split_target(target);
  if (parts.path.size() + parts.query.size() > target.size()) std::abort();
  std::string raw = parts.path.empty() ? "/" : parts.path;
  try {
    check_normalised(tby::porchlight::normalize_path(raw));
  } catch (const tby::porchlight::HttpError& e) {
    bool known = (e.status() == 404 && e.code() == "not_found") ||
                 (e.status() == 400 && e.code() == "invalid_request");
    if (!known) std::abort();
  }
  for (const auto& [name, values] : tby::porchlight::parse_query(parts.query)) {
    if (!tby::platform::text::is_valid_utf8(name) || values.empty()) std::abort();
    for (const std::string& v : values) {
      if (!tby::platform::text::is_valid_utf8(v)) std::abort();
    }
  }

  const std::string logged = tby::porchlight::loggable_request_line(target);
  if (logged.size() > target.size() + 3 * target.size()) std::abort();
  if (tby::porchlight::loggable_request_line(logged) != logged) std::abort();

  const std::string disposition = tby::porchlight::content_disposition(target);
  if (disposition.rfind("attachment", 0) != 0) std::abort();
  for (unsigned char c : disposition) {
    if (c < 0x20 || c >= 0x7f) std::abort();  // one printable ASCII header value
  }
  return 0;
}
