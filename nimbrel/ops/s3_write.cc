#include "nimbrel/ops/s3_write.h"

#include "platform/text/encoding.h"

namespace nimbrel::s3 {
namespace {

constexpr size_t kMaxMetadataBytes = 2048;

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Header names are ASCII tokens, so an ASCII fold is exact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (is_ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

LockRequest read_lock_headers(const HttpRequest& http, int64_t now) {
  auto mode = http.header("x-amz-object-lock-mode");
  auto until = http.header("x-amz-object-lock-retain-until-date");
  if (!mode && !until) return {};
  if (!mode || !until) {
    throw invalid_argument(
        "x-amz-object-lock-retain-until-date and x-amz-object-lock-mode must both be supplied");
  }
  if (*mode != "COMPLIANCE" && *mode != "GOVERNANCE") {
    throw invalid_argument("Unknown wormMode directive.");
  }
  auto ms = parse_iso8601(*until);
  if (!ms) {
    throw invalid_argument("The retain until date must be provided in ISO 8601 format");
  }
  if (*ms <= now) throw invalid_argument("The retain until date must be in the future!");
  return LockRequest{std::string(*mode), *ms};
}


std::string read_metadata(const HttpRequest& http) {
  Value meta = Value::object();
  size_t bytes = 0;
  for (const auto& [name, value] : http.headers) {
    std::string lower = ascii_lower(name);
    if (!lower.starts_with("x-amz-meta-")) continue;
    std::string key = lower.substr(11);
    bytes += key.size() + value.size();
    if (meta.contains(key)) {
      meta[key] = meta[key].get<std::string>() + "," + value;
    } else {
      meta[key] = value;
    }
  }
  if (bytes > kMaxMetadataBytes) {
    throw ApiError(400, "MetadataTooLarge",
                   "Your metadata headers exceed the maximum allowed metadata size.");
  }
  return meta.dump(-1, ' ', false, Value::error_handler_t::replace);
}

void add_version_header(HeaderList& headers, const BucketRow& bucket, const VersionRow& row) {
  if (bucket.versioning != Versioning::kUnversioned || row.version_id != kNullVersion) {
    headers.emplace_back("x-amz-version-id", row.version_id);
  }
}

std::optional<HttpRequest> decode_aws_chunked(const HttpRequest& http) {
  auto sha = http.header("x-amz-content-sha256");
  auto encoding = http.header("Content-Encoding");
  bool chunked = (sha && sha->starts_with("STREAMING-")) ||
                 (encoding && encoding->find("aws-chunked") != std::string_view::npos);
  if (!chunked) return std::nullopt;
  auto broken = [] {
    return ApiError(400, "IncompleteBody",
                    "You did not provide the number of bytes specified by the Content-Length "
                    "HTTP header.");
  };
  HttpRequest out = http;
  out.body.clear();
  std::string_view rest = http.body;
  auto line = [&]() -> std::string_view {
    auto end = rest.find("\r\n");
    if (end == std::string_view::npos) throw broken();
    std::string_view l = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    return l;
  };
  while (true) {
    std::string_view head = line();
    std::string_view hex_size = head.substr(0, head.find(';'));
    if (hex_size.empty() || hex_size.size() > 15) throw broken();
    size_t size = 0;
    for (char c : hex_size) {
      const int d = tby::platform::text::hex_digit_value(c);
      if (d < 0) throw broken();
      size = size * 16 + static_cast<size_t>(d);
    }
    if (size == 0) break;
    if (rest.size() < size + 2 || rest.substr(size, 2) != "\r\n") throw broken();
    out.body.append(rest.substr(0, size));
    rest.remove_prefix(size + 2);
  }
  // Trailers until the blank line (or the end, which some clients leave off).
  while (!rest.empty()) {
    std::string_view trailer = line();
    if (trailer.empty()) break;
    auto colon = trailer.find(':');
    if (colon == std::string_view::npos) throw broken();
    std::string name(trailer.substr(0, colon));
    if (name == "x-amz-trailer-signature") continue;
    out.set_header(name, std::string(trailer.substr(colon + 1)));
  }
  if (auto decoded = http.header("x-amz-decoded-content-length")) {
    if (*decoded != std::to_string(out.body.size())) throw broken();
  }
  return out;
}

void apply_default_retention(const BucketRow& bucket, VersionRow& row, int64_t now) {
  if (!row.lock_mode.empty() || bucket.default_mode.empty()) return;
  row.lock_mode = bucket.default_mode;
  row.retain_until_ms = now + (bucket.default_days + 365 * bucket.default_years) * 86400 * 1000;
}

void write_version(Database& db, const BucketRow& bucket, VersionRow& row) {
  row.seq = next_seq(db);
  if (bucket.versioning == Versioning::kEnabled) {
    row.version_id = encode_version_id(row.seq);
  } else {
    row.version_id = std::string(kNullVersion);
    if (auto old = find_version(db, bucket.name, row.key, kNullVersion, false)) {
      delete_version(db, old->seq);
    }
  }
  insert_version(db, row);
}

}  // namespace nimbrel::s3
