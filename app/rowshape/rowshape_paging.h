// Paging of list results, the blank-filter test, entity ids, random
// references, and the probe of whether an optional service is configured.
//
// Formats: entity id = prefix "-" sequence number, zero-padded to at least
// four digits ("CHD-0001", "AUD-12345"); access key = "key-" + 24 lower-case
// hex digits of 12 secure random bytes; party reference = "pty-" + the same;
// subject reference = a version-4 UUID in canonical lower-case text.
//
// Thread-safe: the validators, slice_page, has_blank_filter and new_id are
// pure; the reference makers draw from OpenSSL's secure generator;
// is_service_configured reads only the environment and the map it is given.
//
// Error codes (InvalidValue): "invalid_limit", "invalid_offset";
// (RuntimeFailure) "random_unavailable" when the secure generator fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/value/value.h"

namespace tby::rowshape {

// One page of a list, with the paging values that produced it.
struct ListResult {
  std::vector<Value> items;
  std::int64_t total = 0;                // rows before the cut
  std::optional<std::int64_t> limit;     // null: the page ran to the end
  std::int64_t offset = 0;               // held at the largest 64-bit value
  // The offset in decimal when it was given beyond the 64-bit range (offset
  // then holds the largest value); empty otherwise.
  std::string offset_beyond_range = {};
};

// The decimal text of the page's offset: the number as given, however large.
std::string offset_text(const ListResult& page);

// The decimal text of an offset given as digits (leading zeros dropped)
// when it lies beyond the 64-bit range, else "".
std::string offset_beyond_range(std::string_view digits);

// The page size of a list call: an integer, or a text of ASCII digits only
// ("007" is 7), from 1 to MAX_LIST_LIMIT.
// Throws: InvalidValue "invalid_limit" for a boolean, null, empty or other
// text (signs and spaces included), a float, any other kind, or a value
// outside 1..500.
std::int64_t validate_limit(const Value& limit);

// nullopt (no limit) for null; anything else, empty text included, as
// validate_limit. Throws: InvalidValue "invalid_limit" as validate_limit.
std::optional<std::int64_t> resolve_limit(const Value& limit);

// The row offset of a list call: 0 for null or empty text; an integer or a
// text of ASCII digits only, 0 or more, without upper bound (a number beyond
// the 64-bit range reads as the largest 64-bit value, which pages nothing).
// Throws: InvalidValue "invalid_offset" for a boolean, a negative number, a
// float, other text or any other kind.
std::int64_t validate_offset(const Value& offset);

// The rows from position offset on, at most limit of them (all of them for
// nullopt); empty when offset is at or past the end. Pass rows by std::move to
// avoid copying.
// REQUIRES: offset from validate_offset, limit from resolve_limit.
template <class T>
std::vector<T> slice_page(std::vector<T> rows, std::int64_t offset,
                          std::optional<std::int64_t> limit) {
  auto size = static_cast<std::int64_t>(rows.size());
  std::int64_t begin = std::clamp<std::int64_t>(offset, 0, size);
  std::int64_t end = size;
  if (limit) end = begin + std::clamp<std::int64_t>(*limit, 0, size - begin);
  rows.erase(rows.begin() + end, rows.end());
  rows.erase(rows.begin(), rows.begin() + begin);
  return rows;
}

namespace detail {
// True for text that is not empty and holds only the system's whitespace.
bool is_blank_text(std::string_view text);

template <class T>
bool is_blank_filter_value(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v.is_string() && is_blank_text(v.template get_ref<const std::string&>());
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return false;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return is_blank_text(std::string_view(v));
  } else if constexpr (requires { v.has_value(); *v; }) {
    return v.has_value() && is_blank_filter_value(*v);
  } else {
    return false;
  }
}
}  // namespace detail

// True when at least one value is a text that is not empty and consists only
// of whitespace (the system's set; U+200B is not in it). Null, empty text,
// absent optionals and values that are not text never count; no values: false.
template <class... Vs>
bool has_blank_filter(const Vs&... values) {
  return (detail::is_blank_filter_value(values) || ...);
}

// prefix + "-" + seq zero-padded to at least four digits.
// REQUIRES: seq >= 1.
std::string new_id(std::string_view prefix, std::int64_t seq);

// "key-" + 24 lower-case hex digits. Throws: RuntimeFailure "random_unavailable".
std::string new_access_key();

// "pty-" + 24 lower-case hex digits. Throws: RuntimeFailure "random_unavailable".
std::string new_party_ref();

// A random version-4 UUID, canonical lower-case text (36 characters).
// Throws: RuntimeFailure "random_unavailable".
std::string new_subject_ref();

// True when one of the service's endpoint variables (EXTENDED_ENV_VARS, none
// for another name), else NIMBREL_GATEWAY_URL or AWS_ENDPOINT_URL, holds text
// that is not blank after trimming whitespace. Unset counts as empty. Read
// afresh at every call.
bool service_endpoint_configured(std::string_view service);

// True when `clients` (the store's service clients by name; any map or set
// keyed by std::string) holds an entry for the service, whatever the entry;
// otherwise service_endpoint_configured(service).
template <class ClientMap>
bool is_service_configured(std::string_view service, const ClientMap& clients) {
  if (clients.count(typename ClientMap::key_type(service)) > 0) return true;
  return service_endpoint_configured(service);
}

}  // namespace tby::rowshape
