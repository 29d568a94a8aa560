#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "app/porchlight/porchlight_handler.h"
#include "app/porchlight/porchlight_json.h"
#include "app/porchlight/porchlight_request.h"
#include "app/validation/validation.h"
#include "platform/text/text.h"

namespace tby::porchlight {
namespace {

// The value of a text of ASCII digits, saturating far above every cap;
// nullopt for an empty text or any other character.
std::optional<std::int64_t> plain_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kSaturated = std::numeric_limits<std::int64_t>::max() / 16;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(kSaturated, value * 10 + (c - '0'));
  }
  return value;
}

}  // namespace

std::int64_t body_limit() {
  const char* raw = std::getenv("MAX_REQUEST_BODY_BYTES");
  if (raw == nullptr) return kDefaultBodyCap;
  std::optional<std::int64_t> cap = plain_digits(platform::text::strip(raw));
  return cap && *cap > 0 ? *cap : kDefaultBodyCap;
}

std::int64_t declared_length(std::span<const std::string_view> values, bool upload) {
  if (values.empty()) return 0;
  if (values.size() > 1 || values.front().find(',') != std::string_view::npos) {
    throw HttpError(400, "invalid_request");
  }
  std::optional<std::int64_t> length = plain_digits(platform::text::strip(values.front()));
  if (!length) throw HttpError(400, "invalid_request");
  std::int64_t cap = upload ? std::max(body_limit(), kUploadPreReadCap) : body_limit();
  if (*length > cap) throw HttpError(413, "payload_too_large");
  return *length;
}

std::int64_t SpaHandler::check_content_length(std::string_view norm_path) {
  std::vector<std::string_view> values = header_values("content-length");
  const std::string method = command().value_or("");
  const std::int64_t length = declared_length(values, is_upload_request(method, norm_path));
  expect_body(static_cast<std::size_t>(length));
  return length;
}

std::string SpaHandler::read_request_body(std::size_t n) {
  try {
    return read_body(n);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::timed_out) throw HttpError(408, "request_timeout");
    throw ClientGone(e.what());
  }
}

Value SpaHandler::read_json_body(std::int64_t clen) {
  if (clen <= 0) return Value::object();
  std::string body = read_request_body(static_cast<std::size_t>(clen));
  // A short body means the peer gave up mid-request: nothing of it is used.
  if (body.size() < static_cast<std::size_t>(clen)) throw HttpError(400, "invalid_request");
  Value value;
  try {
    value = parse_json_text(body);
  } catch (const JsonSyntaxError&) {
    throw HttpError(400, "invalid_json", {}, {}, std::current_exception());
  }
  if (!value.is_object()) throw HttpError(400, "invalid_json");
  validation::validate_json_finite(value);
  return value;
}

std::string SpaHandler::read_upload_bytes(std::int64_t clen) {
  if (clen <= 0) throw InvalidValue("invalid_document");
  if (clen > kUploadMax) {
    // Drained so that the client, still sending, reads the refusal.
    std::int64_t remaining = std::min(clen, kUploadPreReadCap);
    while (remaining > 0) {
      std::string piece =
          read_request_body(static_cast<std::size_t>(std::min(remaining, kDrainPiece)));
      if (piece.empty()) break;
      remaining -= static_cast<std::int64_t>(piece.size());
    }
    throw InvalidValue("document_too_large");
  }
  std::string bytes = read_request_body(static_cast<std::size_t>(clen));
  if (bytes.size() < static_cast<std::size_t>(clen)) throw InvalidValue("invalid_document");
  return bytes;
}

}  // namespace tby::porchlight
