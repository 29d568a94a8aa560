// DynamoDB attribute values: validation, ordering, sizes and key bytes.
//
// An attribute value is the wire form, a one-member object: {"S": "text"},
// {"N": "12.5"}, {"B": "<base64>"}, {"BOOL": true}, {"NULL": true},
// {"L": [values]}, {"M": {name: value}}, {"SS"|"NS"|"BS": [members]}.
// Numbers are kept in DynamoDB's canonical text: plain decimal, no exponent,
// no "+", no leading zeros, no trailing zeros after the point ("1e3" is
// "1000", "-0" is "0"); comparisons and keys use the numeric value.
//
// Key bytes (the sort columns of the item and index tables), compared as
// SQLite BLOBs (memcmp, then length), give DynamoDB's order:
//   S  the UTF-8 bytes;  B  the decoded bytes;
//   N  0x02 for zero; 0x03, exponent+0x8000 as 2 big-endian bytes, then the
//      significant digits as '0'..'9' for a positive number; 0x01, the
//      exponent inverted (0x7FFF-exponent), the digits as 0x7F-d, then 0xFF
//      for a negative one. The exponent E and digits d1..dn (no leading or
//      trailing zeros) mean 0.d1..dn x 10^E.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/core/bytes.h"
#include "platform/value/value.h"

namespace nimbrel::ddb {

using tby::Value;

// The type letter of a (valid) attribute value: "S", "N", "SS", ...
std::string_view type_of(const Value& av);

// Checks one attribute value recursively (shape, number text, base64, sets
// non-empty and without duplicates, numbers compared by value).
// Throws: ApiError ValidationException.
void validate_value(const Value& av);
// Checks every attribute of an item (an object of attribute values).
// Throws: ApiError ValidationException.
void validate_item(const Value& item);

// Whether every number in an attribute value (N, NS members, nested in L and
// M) is in canonical text already, and the rewrite of each into it.
// REQUIRES: validate_value accepted the value.
bool numbers_canonical(const Value& av);
void canonicalise(Value& av);
// The same over every attribute of an item (or key, or value map).
bool item_numbers_canonical(const Value& item);
void canonicalise_item(Value& item);

// A parsed decimal number. Returns nullopt when the text is not a number
// DynamoDB accepts (syntax, 38 significant digits, magnitude 1E-130..1E126).
struct Decimal {
  bool negative = false;
  std::string digits;  // significant digits, no leading/trailing zeros; empty for zero
  int exponent = 0;    // value = 0.digits x 10^exponent
};
std::optional<Decimal> parse_number(std::string_view text);
// The canonical text of a number: "-12.5", "0", "1000" (never an exponent).
std::string format_number(const Decimal& d);
// a + b, or a - b. Throws: ApiError ValidationException when the result
// needs more than 38 significant digits or leaves the supported range.
Decimal add_numbers(const Decimal& a, const Decimal& b, bool subtract = false);

// Order-preserving key bytes of an S, N or B value (see the format above).
// REQUIRES: av is a valid S, N or B value.
std::string key_bytes(const Value& av);

// Deep equality as DynamoDB sees it: numbers by value, sets in any order.
bool values_equal(const Value& a, const Value& b);
// -1/0/1 for two values of the same scalar type S, N or B; nullopt otherwise.
std::optional<int> compare_values(const Value& a, const Value& b);

// DynamoDB's size in bytes of an attribute value / of a whole item.
size_t value_size(const Value& av);
size_t item_size(const Value& item);
constexpr size_t kMaxItemSize = 400 * 1024;

}  // namespace nimbrel::ddb
