// What S3's operation families share: the request's bucket and key, error
// factories, time and digest formats, and the XML reply writer.
//
// Wire formats used throughout:
//   path-style addressing: "/" (service), "/bucket", "/bucket/key"; the key is
//     everything after the bucket's slash, already percent-decoded, '+' kept.
//   timestamps: XML bodies and x-amz-object-lock-retain-until-date carry ISO
//     8601 UTC with milliseconds ("2026-12-21T04:39:41.000Z"); Last-Modified
//     carries the HTTP date ("Mon, 21 Dec 2026 04:39:41 GMT").
//   ETag: the quoted lower-case hex MD5 of the body (multipart: see
//     s3_multipart.cc).
//   replies: <?xml version="1.0" encoding="UTF-8"?> then one root element in
//     the namespace http://s3.amazonaws.com/doc/2006-03-01/.
// Internal to ops/s3_*. Thread-safe: stateless functions.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/core/api.h"
#include "nimbrel/core/bytes.h"
#include "nimbrel/ops/service_util.h"
#include "nimbrel/store/s3_store.h"

namespace nimbrel::s3 {

inline constexpr std::string_view kXmlNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";
inline constexpr size_t kMaxKeyBytes = 1024;

// The addressed resource of a path-style request.
struct Target {
  std::string bucket;  // empty: the service itself (ListBuckets)
  std::string key;     // empty: the bucket
  bool has_key() const { return !key.empty(); }
};
// Splits Call::path. "/b" and "/b/" name the bucket; "/b/k/" keeps "k/".
Target target_of(const Call& call);

// Error factories, each with S3's status, code and message.
ApiError no_such_bucket(std::string_view bucket);
ApiError no_such_key();
ApiError no_such_version();
ApiError malformed_xml();
ApiError invalid_argument(std::string message);
ApiError invalid_request(std::string message);
ApiError access_denied_by_lock();
ApiError not_implemented(std::string_view what);

// The bucket, or throws NoSuchBucket (404).
BucketRow get_bucket(Database& db, std::string_view name);

// True for names S3 accepts for new buckets: 3-63 of a-z 0-9 . -, starting
// and ending with a letter or digit, no "..", not an IPv4 address, no
// reserved prefix or suffix.
bool valid_bucket_name(std::string_view name);

// The clock and ISO 8601 ("2026-12-21T04:39:41.000Z") of every service.
using svc::iso8601;
using svc::now_millis;
// "Mon, 21 Dec 2026 04:39:41 GMT".
std::string http_date(int64_t ms);
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" (also without the
// time-zone colon); nullopt for anything else or an impossible date.
std::optional<int64_t> parse_iso8601(std::string_view text);

// CRC checksums of a body (digests and base64: nimbrel/core/bytes.h).
uint32_t crc32(std::string_view data);
uint32_t crc32c(std::string_view data);

// Checks Content-MD5 and x-amz-checksum-{crc32,crc32c,sha1,sha256} against the
// body when present. Returns true when at least one of them was sent.
// Throws: InvalidDigest (400) for a Content-MD5 that is not base64 of 16
// bytes; BadDigest (400) when a digest does not match; InvalidRequest (400)
// for a malformed checksum value.
bool check_integrity(const HttpRequest& http);
// The first x-amz-checksum-<algorithm> header as "name:value", or empty.
std::string checksum_header(const HttpRequest& http);

// The versionId query parameter: nullopt when absent. Throws:
// InvalidArgument (400) when it is neither "null" nor an id this server made.
std::optional<std::string> version_param(const Call& call);

// True when x-amz-bypass-governance-retention: true was sent.
bool bypass_governance(const HttpRequest& http);
// True while retention protects the version from deletion or shortening:
// COMPLIANCE until its date; GOVERNANCE until its date unless bypassed.
bool under_retention(const VersionRow& row, int64_t now, bool bypass_governance);

// The canonical user id of the account (64 hex digits) for <Owner>.
std::string owner_id(const Context& ctx);
void add_owner(pugi::xml_node parent, const Context& ctx);

// Appends <name>text</name> to parent.
pugi::xml_node add_text(pugi::xml_node parent, std::string_view name, std::string_view text);
// A reply document with its root element in S3's namespace.
pugi::xml_node new_reply(pugi::xml_document& doc, std::string_view root);
// 200 with the document as application/xml.
HttpResponse xml_reply(const pugi::xml_document& doc, int status = 200);
// Parses a request body. Throws: MalformedXML (400) when it is not one
// well-formed element named `root`.
pugi::xml_node parse_body(pugi::xml_document& doc, std::string_view body,
                          std::string_view root);
// The trimmed text of a child element, or nullopt when the child is absent.
std::optional<std::string> child_text(pugi::xml_node node, std::string_view name);

// An error reply that also carries headers (x-amz-delete-marker on a 404):
// the wire layer's S3 envelope (no body for HEAD) plus `headers`.
HttpResponse error_reply(const ApiError& error, HeaderList headers, bool head);

}  // namespace nimbrel::s3
