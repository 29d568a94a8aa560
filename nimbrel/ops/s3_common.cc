#include "nimbrel/ops/s3_common.h"

#include "nimbrel/wire/envelope.h"

#include <fmt/format.h>

#include <ctime>
#include <sstream>

namespace nimbrel::s3 {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || is_digit(c); }

// Reads exactly n digits at text[pos]; -1 when they are not there.
int digits(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(text[i])) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::tm utc_tm(int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

}  // namespace

Target target_of(const Call& call) {
  std::string_view path = call.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  Target t;
  auto slash = path.find('/');
  if (slash == std::string_view::npos) {
    t.bucket = std::string(path);
  } else {
    t.bucket = std::string(path.substr(0, slash));
    t.key = std::string(path.substr(slash + 1));
  }
  return t;
}

ApiError no_such_bucket(std::string_view bucket) {
  ApiError err(404, "NoSuchBucket", "The specified bucket does not exist");
  err.extra["BucketName"] = std::string(bucket);
  return err;
}
ApiError no_such_key() { return ApiError(404, "NoSuchKey", "The specified key does not exist."); }
ApiError no_such_version() {
  return ApiError(404, "NoSuchVersion",
                  "The specified version does not exist.");
}
ApiError malformed_xml() {
  return ApiError(400, "MalformedXML",
                  "The XML you provided was not well-formed or did not validate against our "
                  "published schema");
}
ApiError invalid_argument(std::string message) {
  return ApiError(400, "InvalidArgument", std::move(message));
}
ApiError invalid_request(std::string message) {
  return ApiError(400, "InvalidRequest", std::move(message));
}
ApiError access_denied_by_lock() {
  return ApiError(403, "AccessDenied", "Access Denied because object protected by object lock.");
}
ApiError not_implemented(std::string_view what) {
  return ApiError(501, "NotImplemented",
                  fmt::format("{} is not implemented by this server", what));
}

BucketRow get_bucket(Database& db, std::string_view name) {
  auto row = find_bucket(db, name);
  if (!row) throw no_such_bucket(name);
  return *row;
}

bool valid_bucket_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  if (!is_lower_or_digit(name.front()) || !is_lower_or_digit(name.back())) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!is_lower_or_digit(c) && c != '.' && c != '-') return false;
    if (c == '.' && i + 1 < name.size() && name[i + 1] == '.') return false;
  }
  if (name.starts_with("xn--") || name.starts_with("sthree-") || name.ends_with("-s3alias") ||
      name.ends_with("--ol-s3")) {
    return false;
  }
  // Four dot-separated runs of digits read as an IPv4 address.
  int parts = 1;
  bool all_digits_or_dots = true;
  for (char c : name) {
    if (c == '.') ++parts;
    else if (!is_digit(c)) all_digits_or_dots = false;
  }
  return !(all_digits_or_dots && parts == 4);
}

std::string http_date(int64_t ms) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = utc_tm(ms);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> parse_iso8601(std::string_view s) {
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return std::nullopt;
  }
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  size_t pos = 19;
  int64_t ms = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100;
    while (pos < s.size() && is_digit(s[pos])) {
      ms += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset_min = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = digits(s, pos + 1, 2);
    size_t mpos = pos + 3;
    if (mpos < s.size() && s[mpos] == ':') ++mpos;
    int om = digits(s, mpos, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
    offset_min = sign * (oh * 60 + om);
    pos = mpos + 2;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t days = days_from_civil(year, month, day);
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_min * 60;
  return secs * 1000 + ms;
}

std::optional<std::string> version_param(const Call& call) {
  const std::string* v = call.query_param("versionId");
  if (!v) return std::nullopt;
  if (*v != kNullVersion && !decode_version_id(*v)) {
    throw invalid_argument("Invalid version id specified");
  }
  return *v;
}

bool bypass_governance(const HttpRequest& http) {
  auto v = http.header("x-amz-bypass-governance-retention");
  return v && (*v == "true" || *v == "True");
}

bool under_retention(const VersionRow& row, int64_t now, bool bypass_governance) {
  if (row.lock_mode.empty() || row.retain_until_ms <= now) return false;
  return row.lock_mode == "COMPLIANCE" || !bypass_governance;
}

std::string owner_id(const Context& ctx) { return encode_hex(sha256(ctx.account_id)); }

void add_owner(pugi::xml_node parent, const Context& ctx) {
  auto owner = parent.append_child("Owner");
  add_text(owner, "ID", owner_id(ctx));
  add_text(owner, "DisplayName", "nimbrel");
}

pugi::xml_node add_text(pugi::xml_node parent, std::string_view name, std::string_view text) {
  auto node = parent.append_child(std::string(name).c_str());
  node.append_child(pugi::node_pcdata).set_value(text.data(), text.size());
  return node;
}

pugi::xml_node new_reply(pugi::xml_document& doc, std::string_view root) {
  auto node = doc.append_child(std::string(root).c_str());
  node.append_attribute("xmlns") = std::string(kXmlNamespace).c_str();
  return node;
}

HttpResponse xml_reply(const pugi::xml_document& doc, int status) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  HttpResponse resp;
  resp.status = status;
  resp.headers.emplace_back("Content-Type", "application/xml");
  resp.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + out.str();
  return resp;
}

pugi::xml_node parse_body(pugi::xml_document& doc, std::string_view body,
                          std::string_view root) {
  auto result = doc.load_buffer(body.data(), body.size(), pugi::parse_default,
                                pugi::encoding_utf8);
  if (!result) throw malformed_xml();
  pugi::xml_node top;
  int elements = 0;
  for (auto child : doc.children()) {
    if (child.type() == pugi::node_element) {
      top = child;
      ++elements;
    }
  }
  if (elements != 1 || std::string_view(top.name()) != root) throw malformed_xml();
  return top;
}

std::optional<std::string> child_text(pugi::xml_node node, std::string_view name) {
  auto child = node.child(std::string(name).c_str());
  if (!child) return std::nullopt;
  std::string_view text = child.child_value();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' ||
                           text.front() == '\t' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

HttpResponse error_reply(const ApiError& error, HeaderList headers, bool head) {
  auto resp = wire::error_response(wire::Protocol::kRest, nullptr, error,
                                   wire::new_request_id(), false, head);
  for (auto& h : headers) resp.headers.push_back(std::move(h));
  return resp;
}

}  // namespace nimbrel::s3
