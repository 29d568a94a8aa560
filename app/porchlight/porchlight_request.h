// Request-level rules of the front end that need no connection: the split
// of the request target, the query map, path normalisation, the transfer
// coding rule, the declared body length, the access log's form of a
// request line and the download's Content-Disposition.
//
// Thread-safe: pure functions; body_limit reads the environment.
//
// Request target: split as a URL reference. A scheme ("http:") is a letter
// followed by letters, digits, "+", "-" or "." up to the first ":"; after it
// (or at the start) "//" opens an authority that runs to the next "/", "?"
// or "#". Then "#" starts the fragment, the first "?" the query, and a ";"
// in the last path segment its parameters; only the path (without the
// parameters) and the query are kept.
//
// Percent-decoding (paths and queries): "%" and two hex digits (either
// case) give a byte; the bytes run with the literal ASCII characters around
// them and are read as UTF-8, each ill-formed run becoming U+FFFD; a "%"
// without two hex digits stays as it is. A literal byte at or above 0x80
// stands for its Latin-1 character (the facility reads the request line as
// Latin-1), so every decoded text is well-formed UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tby::porchlight {

// The same type as lanewise::QueryMap (kept free of that header so that the
// fuzz targets build without the dispatch core).
using QueryMap = std::map<std::string, std::vector<std::string>, std::less<>>;

inline constexpr std::int64_t kDefaultBodyCap = 1048576;
inline constexpr std::int64_t kUploadPreReadCap = 16777216;
inline constexpr std::int64_t kUploadMax = 10485760;
inline constexpr std::int64_t kDrainPiece = 65536;

// The two parts of a request target the front end uses.
struct RequestTarget {
  std::string path;   // the path component as sent (percent-escapes intact)
  std::string query;  // the text after "?", "" when there is none
};

// The path and query of `target` (see the top of this file). Never throws.
RequestTarget split_target(std::string_view target);

// The decoded text (see the top of this file); `plus_is_space` turns "+"
// into a blank first, as queries want.
std::string percent_decode(std::string_view text, bool plus_is_space);

// The query map: pieces split at "&" (empty pieces skipped), each at its
// first "=" (no "=": empty value), names and values percent-decoded with
// "+" as a blank; every name lists its values in order, empty ones kept.
QueryMap parse_query(std::string_view query);

// The normalised path of `raw_path`: begins with "/", no empty, "." or ".."
// segments, no trailing "/" (the root is "/"). A raw path beginning with
// "//" is first reduced to one leading "/".
// Throws: HttpError 400 "invalid_request" when the decoded path holds a NUL
// (raw or "%00"); HttpError 404 "not_found" when the decoded path holds a
// backslash, the raw path holds "%5c" or "%2f" in any letter case, or a
// decoded segment is "..".
std::string normalize_path(std::string_view raw_path);

// Returns normally when the Transfer-Encoding lines allow a body read by its
// length: none, or a single line whose comma-separated pieces are all
// "identity" (trimmed, any letter case).
// Throws: HttpError 400 "unsupported_transfer_encoding" otherwise (two
// lines, chunked, an empty value).
void check_transfer_encoding(std::span<const std::string_view> values);

// True when FORCE_HTTPS, trimmed and lower-cased, is "true". Read at every
// call. Never throws.
bool force_https_enabled();

// True for a document upload's shape: PUT or POST, the normalised path
// under "/api/documents/" ending in "/content" or "/bytes" (no route needed).
bool is_upload_request(std::string_view method, std::string_view norm_path);

// The general body cap: MAX_REQUEST_BODY_BYTES (trimmed) when it is plain
// ASCII digits with a value above 0, else kDefaultBodyCap. Read at every
// call. Never throws.
std::int64_t body_limit();

// The declared length of the Content-Length `values` (in order received);
// 0 when there are none. An upload's cap is the larger of body_limit() and
// kUploadPreReadCap, any other request's body_limit().
// Throws: HttpError 400 "invalid_request" for two or more values, a comma,
// or a trimmed value that is empty or not all ASCII digits; HttpError 413
// "payload_too_large" above the cap (equal passes).
std::int64_t declared_length(std::span<const std::string_view> values, bool upload);

// The query names whose values the access log keeps.
inline constexpr std::string_view kLoggedQueryValues[] = {"limit", "offset", "as_of",
                                                          "as_known_at"};

// The request line as the access log keeps it: every word (a run of bytes
// other than ASCII white space) that holds a "?" or "#" keeps what comes
// before it and, of the query after "?", the names only: each piece
// "name=value" becomes "name=***" unless the name, decoded as queries are,
// is one of kLoggedQueryValues; a piece without "=" stays; a fragment is
// dropped. Other words and the white space between words stay as they are.
std::string loggable_request_line(std::string_view line);

// The Content-Disposition of a downloaded document: "attachment", and for a
// non-empty `file_name` `; filename="..."` with every byte outside
// printable ASCII, every quote, backslash and "/" as "_" (one per
// character), then, when that differs from the name, `; filename*=UTF-8''`
// and the name's UTF-8 (ill-formed sequences repaired, control characters
// left out) percent-encoded outside the attribute characters of RFC 8187.
std::string content_disposition(std::string_view file_name);

}  // namespace tby::porchlight
