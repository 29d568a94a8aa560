// The parsers that see a request head before anything else does, on
// arbitrary bytes: the head-complete test of the accept thread's waiting
// room, the header-line reader and the Host rule. Each must settle every
// input without a crash, a field name never holds white space, and a Host
// the rule admits is one it can name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/porchlight/porchlight_errors.h"
#include "app/porchlight/porchlight_trust.h"
#include "platform/httpd/httpd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool complete = tby::httpd::request_head_complete(bytes);
  // More bytes never make a complete head incomplete.
  if (complete && !tby::httpd::request_head_complete(std::string(bytes) + "x")) std::abort();

  std::vector<tby::httpd::Header> fields;
  std::string_view rest = bytes.substr(bytes.find('\n') == std::string_view::npos
                                           ? bytes.size()
                                           : bytes.find('\n') + 1);
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
    rest.remove_prefix(line.size());
    tby::httpd::HeaderLine h = tby::httpd::parse_header_line(line);
    if (h.kind == tby::httpd::HeaderLine::Kind::kEnd) break;
    if (h.kind != tby::httpd::HeaderLine::Kind::kField) continue;
    if (h.field.name.find_first_of(" \t\r\n") != std::string::npos) std::abort();
    fields.push_back(std::move(h.field));
  }

  for (bool bearer : {false, true}) {
    for (std::string_view peer : {"127.0.0.1", "203.0.113.7"}) {
      try {
        tby::porchlight::check_host(fields, bearer, peer);
      } catch (const tby::porchlight::HttpError& e) {
        if (e.status() != 400 || e.code() != "invalid_host") std::abort();
      }
    }
  }
  return 0;
}
