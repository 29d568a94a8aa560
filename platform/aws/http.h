// HTTP messages as the AWS client layer sends them and nimbrel receives them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tby::platform::aws {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request on the wire. `path` and `query` are exactly the bytes of the
// request line: already percent-encoded, `query` without the leading '?'.
struct HttpRequest {
  std::string method = "POST";
  std::string path = "/";
  std::string query;
  HeaderList headers;
  std::string body;

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Replaces every header of that name by one with this value.
  void set_header(std::string_view name, std::string value);
  // Whether the body goes on the wire: never for GET and HEAD, nor for a
  // DELETE without one.
  bool sends_body() const {
    return method != "GET" && method != "HEAD" && (method != "DELETE" || !body.empty());
  }
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const;
};

// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ ; keeps '/' when
// `keep_slash` is set (object keys in S3 paths).
std::string uri_encode(std::string_view text, bool keep_slash = false);

}  // namespace tby::platform::aws
